// softhaul: the request server.  Started by the network listener with the
// connection on standard input and output, it serves one request and exits.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "dialogue.hpp"
#include "log.hpp"
#include "messages.hpp"
#include "netio.hpp"
#include "options.hpp"
#include "peer_address.hpp"
#include "privileges.hpp"
#include "services.hpp"
#include "settings.hpp"
#include "sources.hpp"
#include "sys/keepalive.hpp"
#include "sys/spawn.hpp"

namespace {

struct service_entry {
    const char* name;
    service_handler handler;
};

const service_entry service_table[] = {
    {"parceldup", serve_copy},
    {"parcelpipe", serve_copy},
    {"parcelshow", serve_list},
    {"parcelsetup", serve_install},
};

// The search path of every command the server starts.
constexpr char command_path[] = "/usr/bin:/bin";

std::string requesting_host;
std::string service_name;

service_handler find_service(const std::string& name)
{
    for (const service_entry& entry : service_table)
        if (name == entry.name)
            return entry.handler;
    return nullptr;
}

void greeting()
{
    for (;;) {
        int count = read_words();
        if (count == LINE_ENDED)
            terminate(RC_NETWORK);
        if (count == 2 && line_key == "HELO")
            break;
        reply(msg_text(MSG_EXPECTING, line_key.c_str(), "HELO"));
    }
    requesting_host = line_value;
    reply(msg_text(MSG_HELLO, requesting_host.c_str()));
}

service_handler service_request()
{
    for (;;) {
        int count = read_words();
        if (count == LINE_ENDED) {
            log_line(msg_text(MSG_RC_PROTOCOL).c_str());
            terminate(RC_NETWORK);
        }
        if (count != 2 || line_key != "SERVICE") {
            reply(msg_text(MSG_EXPECTING, line_key.c_str(), "SERVICE"));
            continue;
        }
        service_name = line_value;
        service_handler handler = find_service(service_name);
        if (handler == nullptr) {
            reply(msg_text(MSG_BAD_SERVICE, service_name.c_str()));
            continue;
        }
        reply(msg_text(MSG_READY, service_name.c_str()));
        return handler;
    }
}

// A peer that sends nothing for that long ends the dialogue as a failed read
// does.  Standard input that is not a socket has no limit.
void limit_idle_peer(int seconds)
{
    if (set_read_limit(STDIN_FILENO, seconds) == -1 && errno != ENOTSOCK)
        terminate(RC_NETWORK);
}

// A peer that takes none of the replies for that long ends the run as one
// that sends nothing does.  The limit stays for the handler's first line;
// a command's output is bounded by the data limit instead.
void limit_unread_replies(int seconds)
{
    if (set_write_limit(STDOUT_FILENO, seconds) == -1 && errno != ENOTSOCK)
        terminate(RC_NETWORK);
}

// Two seconds, during which a fatal signal still ends the run.
void pause_after_service()
{
    timespec left{2, 0};
    at_wait_point();
    while (nanosleep(&left, &left) == -1 && errno == EINTR)
        end_if_signalled();
}

// Every reply and listing line is written as soon as it is formed; held
// back until the last one is acknowledged, it would wait for the client's
// delayed acknowledgement.  A connection that is not TCP has nothing to
// switch off, so the result is not needed.
void send_without_delay()
{
    int on = 1;
    static_cast<void>(setsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
}

// A peer gone without a word (a partition, a reset lost on the way) is
// found out by the kernel even while the server only writes.  Not TCP:
// nothing to turn on.
void probe_idle_peer()
{
    static_cast<void>(sys::keep_alive(STDOUT_FILENO));
}

// The address beside the host the greeting named: the peer's own, or the
// client a proxy spoke for, with the proxy's.
void log_peer()
{
    std::string peer = peer_address(STDIN_FILENO);
    if (settings.client_address.empty())
        log_line(msg_text(MSG_HOST_CONNECTED, requesting_host.c_str(), peer.c_str()).c_str());
    else
        log_line(msg_text(MSG_HOST_PROXIED, requesting_host.c_str(),
                          settings.client_address.c_str(), peer.c_str())
                     .c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    msg_init();
    read_settings(argc, argv);
    set_mail_limit(settings.mail_seconds);
    sys::fix_child_environment(command_path);
    limit_device_wait(settings.data_idle_seconds);
    drop_privileges();
    catch_signals();
    send_without_delay();
    probe_idle_peer();

    limit_idle_peer(settings.dialogue_idle_seconds);
    limit_unread_replies(settings.dialogue_idle_seconds);
    greeting();
    opt_init(requesting_host.c_str());
    service_handler handler = service_request();
    options_dialogue();
    limit_idle_peer(0);

    log_open(service_name.c_str());
    opt_list();
    log_line(msg_text(MSG_HOST_REQUESTED, requesting_host.c_str(), service_name.c_str()).c_str());
    log_peer();
    int status = handler();
    pause_after_service();
    terminate(status);
}

// softhaul-listener: accepts connections on the service's port and starts one
// server for each, with the connection on descriptors 0 and 1.

#include "listen_sockets.hpp"
#include "listener_log.hpp"
#include "servers.hpp"
#include "settings.hpp"
#include "signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Descriptors 0 to 2 must be taken, so that no socket lands on them and
// the dup2 calls in a new server always move something.
bool keep_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd == -1) {
            fprintf(stderr, "softhaul-listener: cannot open /dev/null: %s\n", strerror(errno));
            return false;
        }
    }
    return true;
}

// A server for the connection, unless its address has its cap of servers;
// then the connection is closed at once.
void serve_connection(int connection, const sockaddr* peer, socklen_t peer_length,
                      const listener_settings& settings)
{
    std::string from = address_text(peer, peer_length);
    std::string source = host_text(peer, peer_length);
    size_t per_address_max = static_cast<size_t>(settings.per_address_max);
    size_t serving_source = servers_running_for(source);
    if (serving_source >= per_address_max) {
        // One of them may have ended without its end being read yet.
        reap_servers();
        serving_source = servers_running_for(source);
    }
    if (serving_source >= per_address_max) {
        log_info("connection from %s refused: %zu servers running for %s, the cap per address",
                 from.c_str(), serving_source, source.c_str());
    } else {
        pid_t pid = start_server(settings.server, connection, log_descriptor(), source);
        if (pid == -1)
            log_info("connection from %s dropped: cannot start a server: %s", from.c_str(),
                     strerror(errno));
        else
            log_info("connection from %s, server pid %ld", from.c_str(), static_cast<long>(pid));
    }
    if (close(connection) == -1)
        log_info("cannot close the connection from %s: %s", from.c_str(), strerror(errno));
}

void accept_connection(const listen_socket& listening, const listener_settings& settings)
{
    sockaddr_storage peer {};
    socklen_t peer_length = sizeof peer;
    int connection = accept4(listening.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                             SOCK_CLOEXEC);
    if (connection == -1) {
        // Gone before it was taken, or taken by nobody yet: nothing to do.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            log_info("cannot accept on %s: %s", listening.name.c_str(), strerror(errno));
        return;
    }
    serve_connection(connection, reinterpret_cast<sockaddr*>(&peer), peer_length, settings);
}

// Accepts and starts servers until SIGTERM or SIGINT, which it returns.  At
// the cap the listening sockets are left out of the poll, so connections
// wait in the backlog until a server ends.
int serve(const std::vector<listen_socket>& sockets, int signal_fd,
          const listener_settings& settings)
{
    const size_t cap = static_cast<size_t>(settings.max_children);
    std::vector<pollfd> watched;
    bool was_at_cap = false;
    for (;;) {
        bool at_cap = servers_running() >= cap;
        if (at_cap && !was_at_cap)
            log_info("%zu servers running, the cap; accepting again when one ends", cap);
        was_at_cap = at_cap;
        watched.assign(1, pollfd {signal_fd, POLLIN, 0});
        for (const listen_socket& listening : sockets)
            watched.push_back(pollfd {listening.fd, static_cast<short>(at_cap ? 0 : POLLIN), 0});
        if (poll(watched.data(), watched.size(), -1) == -1) {
            if (errno == EINTR)
                continue;
            fatal(LISTENER_FAILED, "poll: %s", strerror(errno));
        }
        if (watched[0].revents & POLLIN) {
            int number = signals_next(signal_fd);
            if (number == SIGCHLD)
                reap_servers();
            else if (number == SIGTERM || number == SIGINT)
                return number;
            else if (number == SIGHUP)
                log_reopen();
        }
        for (size_t i = 0; i < sockets.size(); ++i) {
            if ((watched[i + 1].revents & POLLIN) && servers_running() < cap)
                accept_connection(sockets[i], settings);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (!keep_standard_descriptors())
        return LISTENER_FAILED;
    listener_settings settings;
    std::string error;
    if (!parse_command_line(argc, argv, settings, error)) {
        fprintf(stderr, "softhaul-listener: %s\n%s", error.c_str(), usage_text);
        return LISTENER_USAGE;
    }
    if (!log_setup(settings.log_path, error))
        fatal(LISTENER_FAILED, "%s", error.c_str());
    const char* program = settings.server[0].c_str();
    if (access(program, X_OK) == -1)
        fatal(LISTENER_FAILED, "cannot run the server %s: %s", program, strerror(errno));
    int signal_fd = signals_open();
    if (signal_fd == -1)
        fatal(LISTENER_FAILED, "cannot set up the signals: %s", strerror(errno));
    std::vector<listen_socket> sockets;
    if (!open_listen_sockets(settings.address, settings.port, sockets, error))
        fatal(LISTENER_FAILED, "%s", error.c_str());
    for (const listen_socket& listening : sockets)
        log_info("listening on %s, server %s, at most %d at once", listening.name.c_str(),
                 program, settings.max_children);
    int number = serve(sockets, signal_fd, settings);
    // The exit closes the listening sockets; the servers hold none of them.
    log_info("ending on signal %d; servers still running: %zu", number, servers_running());
    return 0;
}

// softhaul-listener: accepts connections on the service's port and starts one
// server for each, with the connection on descriptors 0 and 1.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "listen_sockets.hpp"
#include "listener_log.hpp"
#include "proxied_connections.hpp"
#include "servers.hpp"
#include "settings.hpp"
#include "signals.hpp"
#include "sys/keepalive.hpp"

namespace {

using steady = std::chrono::steady_clock;

// Connections from a named proxy whose PROXY header has not come whole yet.
std::vector<awaited_header> awaiting;

// Descriptors 0 to 2 must be taken, so that no socket lands on them and
// the dup2 calls in a new server always move something.
void keep_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        if (open("/dev/null", O_RDWR) == -1)
            fatal("cannot open /dev/null");
    }
}

// "192.0.2.7 port 40312", with " through proxy ..." for a proxied one.
std::string connection_text(const sockaddr* peer, socklen_t peer_length, const sockaddr* proxy,
                            socklen_t proxy_length)
{
    std::string text = address_text(peer, peer_length);
    if (proxy != nullptr)
        text += " through proxy " + address_text(proxy, proxy_length);
    return text;
}

// A server for the connection from peer (the client a proxy speaks for,
// when proxy is given), unless that address has its cap of servers; then
// the connection is closed at once.
void serve_connection(int connection, const sockaddr* peer, socklen_t peer_length,
                      const sockaddr* proxy, socklen_t proxy_length,
                      const listener_settings& settings)
{
    std::string from = connection_text(peer, peer_length, proxy, proxy_length);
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
        pid_t pid = start_server(settings.server, connection, log_descriptor(), source,
                                 proxy != nullptr);
        if (pid == -1)
            log_warn("connection from %s dropped: cannot start a server", from.c_str());
        else
            log_info("connection from %s, server pid %ld", from.c_str(), static_cast<long>(pid));
    }
    if (close(connection) == -1)
        log_warn("cannot close the connection from %s", from.c_str());
}

bool from_proxy(const sockaddr* peer, socklen_t peer_length, const listener_settings& settings)
{
    if (settings.proxies.empty())
        return false;
    std::string source = host_text(peer, peer_length);
    return std::find(settings.proxies.begin(), settings.proxies.end(), source) !=
           settings.proxies.end();
}

void await_header(int connection, const sockaddr_storage& peer, socklen_t peer_length,
                  const listener_settings& settings)
{
    awaited_header awaited;
    awaited.connection.reset(connection);
    awaited.proxy = peer;
    awaited.proxy_length = peer_length;
    awaited.deadline = steady::now() + std::chrono::seconds(settings.header_seconds);
    awaiting.push_back(std::move(awaited));
}

void accept_connection(const listen_socket& listening, const listener_settings& settings)
{
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int connection = accept4(listening.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                             SOCK_CLOEXEC);
    if (connection == -1) {
        // Gone before it was taken, or taken by nobody yet: nothing to do.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            log_warn("cannot accept on %s", listening.name.c_str());
        return;
    }
    const sockaddr* from = reinterpret_cast<sockaddr*>(&peer);
    // A vanished peer is found out by the kernel, for the server's sake.
    if (!sys::keep_alive(connection))
        log_warn("cannot turn on keepalive for %s", address_text(from, peer_length).c_str());
    if (from_proxy(from, peer_length, settings))
        await_header(connection, peer, peer_length, settings);
    else
        serve_connection(connection, from, peer_length, nullptr, 0, settings);
}

// Takes in what has come of the header awaited at index; true when the
// entry is done with (served or closed).
bool take_header(awaited_header& awaited, const listener_settings& settings)
{
    proxy_source client;
    std::string reason;
    header_progress progress = read_header(awaited, client, reason);
    const sockaddr* proxy = reinterpret_cast<const sockaddr*>(&awaited.proxy);
    switch (progress) {
    case header_progress::waiting:
        return false;
    case header_progress::proxied:
        serve_connection(awaited.connection.release(),
                         reinterpret_cast<const sockaddr*>(&client.address), client.length, proxy,
                         awaited.proxy_length, settings);
        return true;
    case header_progress::local:
        serve_connection(awaited.connection.release(), proxy, awaited.proxy_length, nullptr, 0,
                         settings);
        return true;
    case header_progress::failed:
        break;
    }
    log_info("connection from %s closed: %s", address_text(proxy, awaited.proxy_length).c_str(),
             reason.c_str());
    return true;
}

// Closes the connections whose header has not come within the limit.
void end_late_headers(const listener_settings& settings)
{
    steady::time_point now = steady::now();
    std::erase_if(awaiting, [&](const awaited_header& awaited) {
        if (awaited.deadline > now)
            return false;
        log_info("connection from %s closed: no PROXY header within %d seconds",
                 address_text(reinterpret_cast<const sockaddr*>(&awaited.proxy),
                              awaited.proxy_length)
                     .c_str(),
                 settings.header_seconds);
        return true;
    });
}

// Milliseconds until the first header is due, or -1 (no limit) with none.
int time_to_first_deadline()
{
    if (awaiting.empty())
        return -1;
    steady::time_point first = awaiting.front().deadline;
    for (const awaited_header& awaited : awaiting)
        first = std::min(first, awaited.deadline);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first - steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

void take_headers(const std::vector<pollfd>& watched, size_t first,
                  const listener_settings& settings)
{
    size_t count = std::min(awaiting.size(), watched.size() - first);
    std::vector<bool> done(count, false);
    for (size_t i = 0; i < count; ++i)
        if (watched[first + i].revents != 0)
            done[i] = take_header(awaiting[i], settings);
    for (size_t i = count; i-- > 0;)
        if (done[i])
            awaiting.erase(awaiting.begin() + static_cast<long>(i));
}

// Servers and connections that wait for their header, which will each
// become a server.
size_t connections_held()
{
    return servers_running() + awaiting.size();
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
        bool at_cap = connections_held() >= cap;
        if (at_cap && !was_at_cap)
            log_info("%zu servers running, the cap; accepting again when one ends", cap);
        was_at_cap = at_cap;
        watched.assign(1, pollfd{signal_fd, POLLIN, 0});
        for (const listen_socket& listening : sockets)
            watched.push_back(pollfd{listening.fd, static_cast<short>(at_cap ? 0 : POLLIN), 0});
        size_t first_awaited = watched.size();
        for (const awaited_header& awaited : awaiting)
            watched.push_back(pollfd{awaited.connection.get(), POLLIN, 0});
        if (poll(watched.data(), watched.size(), time_to_first_deadline()) == -1) {
            if (errno == EINTR)
                continue;
            fatal("poll");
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
        take_headers(watched, first_awaited, settings);
        end_late_headers(settings);
        for (size_t i = 0; i < sockets.size(); ++i) {
            if ((watched[i + 1].revents & POLLIN) && connections_held() < cap)
                accept_connection(sockets[i], settings);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_descriptors();
    listener_settings settings;
    std::string error;
    if (!parse_command_line(argc, argv, settings, error)) {
        fprintf(stderr, "softhaul-listener: %s\n%s", error.c_str(), usage_text);
        return LISTENER_USAGE;
    }
    if (!log_setup(settings.log_path, error))
        fatalx("%s", error.c_str());
    const char* program = settings.server[0].c_str();
    if (access(program, X_OK) == -1)
        fatal("cannot run the server %s", program);
    int signal_fd = signals_open();
    if (signal_fd == -1)
        fatal("cannot set up the signals");
    std::vector<listen_socket> sockets;
    if (!open_listen_sockets(settings.address, settings.port, sockets, error))
        fatalx("%s", error.c_str());
    for (const listen_socket& listening : sockets)
        log_info("listening on %s, server %s, at most %d at once", listening.name.c_str(), program,
                 settings.max_children);
    int number = serve(sockets, signal_fd, settings);
    // The exit closes the listening sockets; the servers hold none of them.
    log_info("ending on signal %d; servers still running: %zu", number, servers_running());
    return 0;
}

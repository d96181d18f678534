/*
 * Turns an address and a port into listening sockets, and socket addresses into numeric text. The
 * list from getaddrinfo is walked once: repeated entries are dropped, and each remaining one gets
 * a socket that is stored with its text. One address that fails makes the whole call fail, except
 * a wildcard whose family the host lacks. The descriptors already stored stay with the caller even
 * then.
 */
#include "listen_sockets.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listener_log.hpp"

namespace {

// Every address to listen on; with no address, the two wildcards.
addrinfo* resolve(const std::string& address, uint16_t port, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // AI_PASSIVE turns a null node into the wildcards and has no effect on a given address.
    // AI_NUMERICSERV fits because the port is passed as digits.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    const char* node = address.empty() ? nullptr : address.c_str();
    std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    int status = getaddrinfo(node, service.c_str(), &hints, &found);
    if (status != 0) {
        error = "cannot resolve " + address + ": " + gai_strerror(status);
        return nullptr;
    }
    return found;
}

// The resolver may give one address twice, and a second bind to the same address and port would
// fail and take the whole call with it.
bool seen_before(const addrinfo* first, const addrinfo* entry)
{
    for (const addrinfo* earlier = first; earlier != entry; earlier = earlier->ai_next) {
        if (earlier->ai_addrlen == entry->ai_addrlen &&
            memcmp(earlier->ai_addr, entry->ai_addr, entry->ai_addrlen) == 0)
            return true;
    }
    return false;
}

bool set_option(int fd, int level, int name)
{
    int on = 1;
    return setsockopt(fd, level, name, &on, sizeof on) == 0;
}

// A listening socket on one address; -1 with errno set on failure.
int listen_on(const addrinfo* entry)
{
    int fd = socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    entry->ai_protocol);
    if (fd == -1)
        return -1;
    // The options must be set before bind to count. Without IPV6_V6ONLY the IPv6 wildcard would
    // also claim the IPv4 port, and the two wildcards would collide. The chain stops at the first
    // failure, so errno is that call's.
    bool ready = set_option(fd, SOL_SOCKET, SO_REUSEADDR) &&
                 (entry->ai_family != AF_INET6 || set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY)) &&
                 bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 &&
                 listen(fd, LISTEN_BACKLOG) == 0;
    if (!ready) {
        // close may change errno, which the caller tests for EAFNOSUPPORT and puts in its message.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace

bool open_listen_sockets(const std::string& address, uint16_t port,
                         std::vector<listen_socket>& sockets, std::string& error)
{
    addrinfo* found = resolve(address, port, error);
    if (found == nullptr)
        return false;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (seen_before(found, entry))
            continue;
        // Made before listen_on, so that the lookup cannot disturb the errno tested below.
        std::string name = address_text(entry->ai_addr, entry->ai_addrlen);
        int fd = listen_on(entry);
        if (fd == -1 && address.empty() && errno == EAFNOSUPPORT) {
            // A host without IPv6 (or IPv4) still serves on the other one.
            log_info("no support for the address family of %s; skipped", name.c_str());
            continue;
        }
        if (fd == -1) {
            error = "cannot listen on " + name + ": " + strerror(errno);
            freeaddrinfo(found);
            return false;
        }
        sockets.push_back({fd, name});
    }
    freeaddrinfo(found);
    // Reached with nothing stored when each wildcard was skipped for its family.
    if (sockets.empty()) {
        error = "no address to listen on";
        return false;
    }
    return true;
}

namespace {

// The numeric flags avoid a name lookup, which could hold up the caller. A failure comes back as
// text, so the result can be logged as it is.
std::string numeric_name(const sockaddr* address, socklen_t length, bool with_port)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    int status = getnameinfo(address, length, host, sizeof host, service, sizeof service,
                             NI_NUMERICHOST | NI_NUMERICSERV);
    if (status != 0)
        return std::string("unknown address (") + gai_strerror(status) + ")";
    return with_port ? std::string(host) + " port " + service : std::string(host);
}

}  // namespace

std::string address_text(const sockaddr* address, socklen_t length)
{
    return numeric_name(address, length, true);
}

std::string host_text(const sockaddr* address, socklen_t length)
{
    return numeric_name(address, length, false);
}

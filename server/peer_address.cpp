/*
 * Asks the kernel for the other end of a descriptor and writes its address as digits, without a
 * name lookup; also tests text for being a numeric address.
 */
#include "peer_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

std::string peer_address(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == -1)
        return "unknown";
    if (peer.ss_family == AF_UNIX)
        return "local";
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return "unknown";
    return host;
}

bool is_numeric_address(const std::string& text)
{
    // Sixteen bytes hold either family; an IPv4 address fills only the first four.
    in6_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

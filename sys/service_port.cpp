/*
 * Turns a service name into a TCP port in host byte order, or gives the caller's fallback.
 */
#include "sys/service_port.hpp"

#include <netdb.h>
#include <netinet/in.h>

namespace sys {

bool lookup_service_port(const char* name, std::uint16_t& port)
{
    const servent* entry = getservbyname(name, "tcp");
    if (entry == nullptr)
        return false;
    // s_port is in network order: port 80 reads as 20480 on a little-endian host until ntohs.
    port = ntohs(static_cast<std::uint16_t>(entry->s_port));
    return true;
}

std::uint16_t service_port(const char* name, std::uint16_t fallback)
{
    std::uint16_t port = fallback;
    if (!lookup_service_port(name, port))
        return fallback;
    return port;
}

}  // namespace sys

/*
 * Switches on TCP keepalive for a socket and sets its timing; the chain stops at the first refused
 * option, with errno from setsockopt and the earlier options still set.
 */
#include "sys/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace sys {

namespace {

bool set_int(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

bool keep_alive(int fd)
{
    return set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_seconds) &&
           set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_seconds) &&
           set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, keepalive_probes);
}

}  // namespace sys

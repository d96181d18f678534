// The sockets the listener accepts on: one per address, bound with
// SO_REUSEADDR, IPv6 ones with IPV6_V6ONLY, non-blocking and close-on-exec.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

struct listen_socket {
    int fd = -1;
    std::string name;  // "127.0.0.1 port 7117", for the log
};

// Room for a burst of connections while servers start; the kernel cuts it
// to net.core.somaxconn.
inline constexpr int LISTEN_BACKLOG = 4096;

// Binds and listens on every address of address (empty: the IPv4 and the
// IPv6 wildcard) at port; false with the reason in error.
bool open_listen_sockets(const std::string& address, uint16_t port,
                         std::vector<listen_socket>& sockets, std::string& error);

// "192.0.2.7 port 40312", "2001:db8::7 port 40312".
std::string address_text(const sockaddr* address, socklen_t length);

// The address alone: "192.0.2.7", "2001:db8::7".
std::string host_text(const sockaddr* address, socklen_t length);

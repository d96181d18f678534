// The address of the peer on the server's connection, for the request log.
#pragma once

#include <string>

// The numeric address of the peer of fd ("192.0.2.7", "2001:db8::7"),
// "local" for a UNIX socket, "unknown" when fd is no socket.
std::string peer_address(int fd);

// True when text is a numeric IPv4 or IPv6 address.
bool is_numeric_address(const std::string& text);

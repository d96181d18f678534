// TCP connections that the test process itself opens inside the network
// namespace of a test host, to speak a protocol byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "sys/unique_fd.hpp"
#include "whole_read.hpp"

namespace testhost {

// Reads and writes on these connections give up after this long, so a peer
// that says nothing fails the test instead of hanging it.
inline constexpr std::chrono::seconds socket_timeout{30};

// Connects to a numeric IPv4 or IPv6 address (brackets allowed) and port
// from inside the network namespace net_fd.  Invalid on failure, with the
// reason in *error when given.
sys::unique_fd connect_in_network(int net_fd, const std::string& address, int port,
                                  std::string* error = nullptr);

// A socket listening on address:port inside net_fd (SO_REUSEADDR, a
// backlog of one).  Invalid on failure, with the reason in *error when
// given.
sys::unique_fd listen_in_network(int net_fd, const std::string& address, int port,
                                 std::string* error = nullptr);

// Succeeds once address:port accepts a connection inside net_fd; fails with
// the last error when nothing has accepted within limit.  Each probe is a
// real connection, closed at once: a listener may start a server for it.
testing::AssertionResult wait_for_port_in_network(int net_fd, const std::string& address, int port,
                                                  std::chrono::milliseconds limit);

// Writes all of bytes; false on failure.  A peer that has gone gives EPIPE,
// not SIGPIPE: this process ignores that signal from then on.
bool send_all(int fd, std::string_view bytes);

// Reads up to and including the next newline, or what came before the end
// of the connection, an error or the timeout.
std::string read_line(int fd);

}  // namespace testhost

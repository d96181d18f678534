// Texts of the programs that tests of several areas expect to the byte.
#pragma once

#include <string>
#include <vector>

// The server's reply to DATA when the data follows.
extern const std::string data_follows;

// The server's reply to DATA when no data follows.
extern const std::string no_data;

// The options a server on beta holds for a request from alpha.
struct server_options {
    std::string package;
    std::string source = "beta:/var/spool/dist";
    std::string xopts = " ";
    std::string mail = "none";
    // Where the connection comes from: on one network the kernel takes
    // 127.0.0.1 for IPv4, and the server's own address for IPv6.
    std::string peer = "127.0.0.1";
};

// How a server's request log for a request from alpha at verbose level 1
// opens, after its BEGIN line: the options it holds, the request line and
// the peer's address.
std::vector<std::string> request_opening(const std::string& service, const server_options& options);

// What a verbose client on alpha writes on standard error and in its
// request log for a request of service for package from source over tcp,
// from finding the network to the reply that data follows.
std::vector<std::string> verbose_dialogue(const std::string& service, const std::string& package,
                                          const std::string& source);

// The usage message the client writes on standard error when invoked as
// invoked (its argv[0]).
std::string usage_text(const std::string& invoked);

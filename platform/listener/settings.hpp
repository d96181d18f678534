// The listener's command line:
//   softhaul-listener [-a address] [-p port] [-m max-children]
//                     [-c per-address-max] [-l logfile] [-P proxy]...
//                     [-t header-seconds] [server [arg ...]]
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout.hpp"

struct listener_settings {
    std::string address;               // empty: the IPv4 and the IPv6 wildcard
    uint16_t port = 0;                 // host byte order
    int max_children = 0;              // servers running at once
    int per_address_max = 0;           // of those, for connections from one address
    std::string log_path;              // empty: standard error
    std::vector<std::string> proxies;  // numeric addresses that send a PROXY header
    int header_seconds = 0;            // the most a proxy may take for its header
    std::vector<std::string> server;   // the program and its arguments
};

inline constexpr int default_per_address_max = layout::max_per_address;
// As long as the server waits for a line of the dialogue.
inline constexpr int default_header_seconds = 120;

extern const char usage_text[];

// Fills settings from the command line, defaults for what it leaves out;
// false with the reason in error.
bool parse_command_line(int argc, char** argv, listener_settings& settings, std::string& error);

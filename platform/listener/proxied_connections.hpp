// Connections from a proxy the administrator named: held by the listener
// until their PROXY header has come whole, within a time limit, so that
// the caps and the log count the client the proxy speaks for.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "proxy_header.hpp"
#include "sys/unique_fd.hpp"

struct awaited_header {
    sys::unique_fd connection;
    sockaddr_storage proxy{};
    socklen_t proxy_length = 0;
    std::chrono::steady_clock::time_point deadline;
    proxy_reading reading;
};

enum class header_progress {
    waiting,  // not whole yet
    proxied,  // client holds the address the proxy speaks for
    local,    // the proxy's own connection: its own address counts
    failed,   // reason says why; the connection is to be closed
};

// Reads what may be read of the header without blocking and without taking
// a byte past its end.
header_progress read_header(awaited_header& awaited, proxy_source& client, std::string& reason);

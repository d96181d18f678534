// The PROXY protocol header (version 1, a text line, or version 2, binary)
// that a proxy in front of the listener sends before its client's bytes,
// naming the client's address.  It is read piece by piece, never a byte
// past its end, so that what follows stays on the socket for the server.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

// A version 1 line is at most 107 bytes; a version 2 header is 16 bytes and
// an address block, here at most 512 bytes with its extensions.
inline constexpr size_t proxy_v1_max = 107;
inline constexpr size_t proxy_v2_fixed = 16;
inline constexpr size_t proxy_v2_block_max = 512;
inline constexpr size_t proxy_header_max = proxy_v2_fixed + proxy_v2_block_max;

struct proxy_reading {
    unsigned char bytes[proxy_header_max]{};
    size_t have = 0;
};

enum class proxy_state {
    more,       // read proxy_bytes_wanted more bytes, then parse again
    proxied,    // source holds the client's address and port
    local,      // the proxy's own connection (a health check): no client address
    malformed,  // not a header; the reason is in error
};

struct proxy_source {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// How many bytes may be read next without passing the end of the header;
// at least 1 while the header is not complete.
size_t proxy_bytes_wanted(const proxy_reading& reading);

// Parses what has been read so far.
proxy_state proxy_parse(const proxy_reading& reading, proxy_source& source, std::string& error);

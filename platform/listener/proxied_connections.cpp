/*
 * Takes one step of a header read: asks the parser how many bytes may be taken, receives at most
 * that many and parses what has gathered. While the answer is waiting, the caller keeps the
 * reading and calls again.
 */
#include "proxied_connections.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

header_progress read_header(awaited_header& awaited, proxy_source& client, std::string& reason)
{
    proxy_reading& reading = awaited.reading;
    size_t wanted = proxy_bytes_wanted(reading);
    // With nothing wanted, recv is skipped: a read of zero bytes would return 0 and pass for the
    // end of the connection.
    if (wanted > 0) {
        ssize_t got = recv(awaited.connection.get(), reading.bytes + reading.have, wanted,
                           MSG_DONTWAIT);
        if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return header_progress::waiting;
        if (got == -1) {
            reason = std::string("cannot read its PROXY header: ") + strerror(errno);
            return header_progress::failed;
        }
        if (got == 0) {
            reason = "ended before its PROXY header was whole";
            return header_progress::failed;
        }
        reading.have += static_cast<size_t>(got);
    }
    std::string error;
    switch (proxy_parse(reading, client, error)) {
    case proxy_state::more:
        return header_progress::waiting;
    case proxy_state::proxied:
        return header_progress::proxied;
    case proxy_state::local:
        return header_progress::local;
    case proxy_state::malformed:
        break;
    }
    reason = "bad PROXY header: " + error;
    return header_progress::failed;
}

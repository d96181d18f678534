// Attacks the PROXY protocol header reader of the listener, which a proxy
// (or whoever speaks from a proxy's address) feeds before any server runs.
// The input is read as the listener reads it, as many bytes at a time as
// proxy_bytes_wanted allows, once in the largest pieces and once a byte at
// a time, each read taking what there is up to what is wanted, as recv
// does: the reader must never ask for a byte past its buffer, must end
// within proxy_header_max bytes, must never stop with "more" when it asks
// for nothing, and both readings must agree on the outcome and, for a
// header taken, on how many bytes it took.

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proxy_header.hpp"

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "proxy header: %s\n", what);
    std::abort();
}

struct outcome {
    proxy_state state = proxy_state::more;
    size_t taken = 0;
    proxy_source source;
};

outcome read_all(const uint8_t* data, size_t size, size_t piece_limit)
{
    proxy_reading reading;
    outcome result;
    for (;;) {
        std::string error;
        result.state = proxy_parse(reading, result.source, error);
        result.taken = reading.have;
        size_t wanted = proxy_bytes_wanted(reading);
        if (result.state != proxy_state::more)
            return result;
        if (wanted == 0)
            broken("more wanted but nothing to read");
        if (reading.have + wanted > proxy_header_max)
            broken("asks for a byte past the buffer");
        size_t piece = wanted < piece_limit ? wanted : piece_limit;
        if (piece > size - reading.have)
            piece = size - reading.have;
        if (piece == 0)
            return result;  // the input ended before the header did
        memcpy(reading.bytes + reading.have, data + reading.have, piece);
        reading.have += piece;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    outcome whole = read_all(data, size, proxy_header_max);
    outcome bytewise = read_all(data, size, 1);
    if (whole.state != bytewise.state)
        broken("the outcome depends on how the bytes arrive");
    bool taken = whole.state == proxy_state::proxied || whole.state == proxy_state::local;
    if (taken && whole.taken != bytewise.taken)
        broken("the header's length depends on how the bytes arrive");
    if (whole.taken > proxy_header_max)
        broken("a header longer than the bound");
    if (whole.state == proxy_state::proxied) {
        sa_family_t family = whole.source.address.ss_family;
        if ((family != AF_INET && family != AF_INET6) || whole.source.length == 0)
            broken("a proxied client without an address");
    }
    return 0;
}

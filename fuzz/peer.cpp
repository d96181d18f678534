/*
 * Swaps the C library's stdin and stdout pointers for other streams and later puts them back.
 * connect_peer saves the process's own pair, so disconnect_peer must run before the next
 * connect_peer, or that pair is lost.
 */
#include "peer.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

FILE* own_stdin = nullptr;
FILE* own_stdout = nullptr;
FILE* null_stream = nullptr;
std::vector<char> peer_bytes;

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::abort();
}

}  // namespace

int null_output()
{
    static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        fail("/dev/null");
    return fd;
}

void connect_peer(const std::uint8_t* data, std::size_t size)
{
    if (null_stream == nullptr)
        null_stream = fdopen(null_output(), "w");
    if (null_stream == nullptr)
        fail("fdopen /dev/null");
    // fmemopen reads this buffer in place, so the copy must outlive the stream.
    peer_bytes.assign(data, data + size);
    own_stdin = stdin;
    own_stdout = stdout;
    // A memory stream of no bytes cannot be made; /dev/null reads as one.
    FILE* input = size > 0 ? fmemopen(peer_bytes.data(), size, "r") : std::fopen("/dev/null", "re");
    if (input == nullptr)
        fail("fmemopen");
    stdin = input;
    stdout = null_stream;
}

void disconnect_peer()
{
    std::fflush(stdout);
    std::clearerr(stdout);
    // The output is only flushed: null_stream stays open for the next connect_peer.
    std::fclose(stdin);
    stdin = own_stdin;
    stdout = own_stdout;
}

// relay_floor: the least a client can do to relay what a server sends, the
// baseline of the client's relay.  It makes the calls the request log and
// the relay require and nothing else: a request log with its BEGIN line,
// seven dialogue lines each answered by one reply, then per piece of at
// most 255 bytes (up to a newline) read through a 64 KiB buffer one write
// to standard output, one write of "* " and the piece's text, its controls
// escaped as every log entry's are, to the log and one fsync, up to the
// log's default bound of 16 MiB of pieces (past it the bytes are counted
// and logged in one line); at the end the END line, the append to the
// central log under a lock, and the removal of the log.
//
// usage: relay_floor host port admin-dir

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "piece_input.hpp"

namespace {

using floor_kit::write_all;

// The relayed bytes the request log takes by default; past them the
// pieces are only counted.
constexpr unsigned long long log_limit = 16ULL << 20;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "relay_floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void write_mark(int log, const char* which)
{
    char when[32];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    char line[256];
    int length = std::snprintf(line, sizeof line, "=== %s %s parceldup.\n", when, which);
    if (length > 0)
        write_all(log, line, static_cast<size_t>(length));
}

void write_unlogged(int log, unsigned long long bytes)
{
    char line[64];
    int length = std::snprintf(line, sizeof line, "* %llu bytes relayed but not logged\n", bytes);
    if (length > 0)
        write_all(log, line, static_cast<size_t>(length));
    fsync(log);
}

int connect_to(const char* host, const char* port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0)
        fail("getaddrinfo");
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        fail("socket");
    if (connect(fd, found->ai_addr, found->ai_addrlen) == -1)
        fail("connect");
    freeaddrinfo(found);
    return fd;
}

void append_to_central(const std::string& log_path, const std::string& central)
{
    int in = open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(central.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (in == -1 || out == -1)
        fail("central log");
    flock(out, LOCK_EX);
    static char chunk[65536];
    ssize_t got;
    while ((got = read(in, chunk, sizeof chunk)) > 0)
        write_all(out, chunk, static_cast<size_t>(got));
    fsync(out);
    flock(out, LOCK_UN);
    close(out);
    close(in);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: relay_floor host port admin-dir\n");
        return 2;
    }
    std::string admin = argv[3];
    std::string log_path = admin + "/floorXXXXXX";
    int log = mkostemp(log_path.data(), O_CLOEXEC);
    if (log == -1)
        fail("log");
    write_mark(log, "BEGIN");

    static floor_kit::input connection;
    connection.fd = connect_to(argv[1], argv[2]);
    const char* lines[] = {"HELO bench\n",
                           "SERVICE parceldup\n",
                           "OPTIONS\n",
                           "package big:\n",
                           "source localhost:/var/spool/dist\n",
                           "xopts \n",
                           "DATA\n"};
    const char* reply;
    for (const char* line : lines) {
        write_all(connection.fd, line, std::strlen(line));
        if (connection.next(reply) == 0)
            fail("dialogue");
    }
    const char* piece;
    size_t length;
    unsigned long long logged = 0;
    unsigned long long unlogged = 0;
    while ((length = connection.next(piece)) > 0) {
        write_all(STDOUT_FILENO, piece, length);
        if (unlogged == 0 && logged + length <= log_limit) {
            logged += length;
            floor_kit::log_piece(log, piece, length);
        } else {
            unlogged += length;
        }
    }
    if (unlogged > 0)
        write_unlogged(log, unlogged);

    write_mark(log, "END");
    close(log);
    append_to_central(log_path, admin + "/log");
    unlink(log_path.c_str());
    return 0;
}

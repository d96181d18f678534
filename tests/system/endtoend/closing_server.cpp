// A stand-in for the server that leaves in the middle of the dialogue.
//
//   endtoend_closing_server ADDRESS PORT REPLY...
//
// Listens on ADDRESS (an IPv4 or IPv6 literal) and PORT and writes "ready\n"
// on standard output once it listens.  It accepts one connection, reads one
// line per REPLY and answers it with that REPLY and a newline, copying each
// line it read to standard output; after the last reply it closes the
// connection and ends.  An alarm ends a run that nobody connects to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr unsigned safety_seconds = 30;

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::exit(2);
}

int listen_on(const char* address, const char* port_text)
{
    auto port = htons(static_cast<uint16_t>(std::atoi(port_text)));
    sockaddr_in v4 {};
    sockaddr_in6 v6 {};
    sockaddr* where = nullptr;
    socklen_t length = 0;
    if (inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        where = reinterpret_cast<sockaddr*>(&v4);
        length = sizeof v4;
    } else if (inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = port;
        where = reinterpret_cast<sockaddr*>(&v6);
        length = sizeof v6;
    } else {
        std::fprintf(stderr, "not an address: %s\n", address);
        std::exit(2);
    }
    int fd = socket(where->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        fail("socket");
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
        fail("setsockopt");
    if (bind(fd, where, length) == -1)
        fail("bind");
    if (listen(fd, 1) == -1)
        fail("listen");
    return fd;
}

// One line from the peer, newline included; empty when it has gone.
std::string read_line(int fd)
{
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

void send_all(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0)
            fail("write");
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s address port reply...\n", argv[0]);
        return 2;
    }
    alarm(safety_seconds);
    int listener = listen_on(argv[1], argv[2]);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection == -1)
        fail("accept");
    close(listener);
    for (int reply = 3; reply < argc; ++reply) {
        std::string line = read_line(connection);
        if (line.empty())
            break;
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
        send_all(connection, std::string(argv[reply]) + "\n");
    }
    close(connection);
    return 0;
}

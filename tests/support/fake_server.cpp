// A scripted stand-in for the server, for driving the client from outside.
//
//   fake-server ADDRESS PORT RECORD SCRIPT
//
// Listens on ADDRESS (IPv4 or IPv6 literal) and PORT, writes "ready\n" on
// standard output once it listens, accepts one connection and plays SCRIPT,
// one step per line:
//
//   read         read one line (up to and including a newline) from the client
//   send BYTES   send BYTES; \\ and \xHH escapes, nothing else is special
//   close        close the connection and end
//
// Every byte read from the client is appended to RECORD.  A read that finds
// the connection ended ends the script.  The script's end closes the
// connection.  An alarm ends a run that a faulty client leaves hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr unsigned safety_seconds = 30;

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::exit(2);
}

int listen_on(const char* address, int port)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        std::fprintf(stderr, "not an address: %s\n", address);
        std::exit(2);
    }
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        fail("socket");
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
        fail("setsockopt");
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == -1)
        fail("bind");
    if (listen(fd, 1) == -1)
        fail("listen");
    return fd;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string& text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            bytes += text[i];
            continue;
        }
        if (text[i + 1] == 'x' && i + 3 < text.size() && hex_digit(text[i + 2]) >= 0 &&
            hex_digit(text[i + 3]) >= 0) {
            bytes += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
            i += 3;
            continue;
        }
        bytes += text[i + 1];
        ++i;
    }
    return bytes;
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

// One line from the client into the record; false when the connection ended
// before any byte.
bool read_line(int fd, std::ofstream& record)
{
    bool any = false;
    char c = 0;
    while (read(fd, &c, 1) == 1) {
        any = true;
        record.put(c);
        if (c == '\n')
            break;
    }
    record.flush();
    return any;
}

void play(int connection, std::ifstream& script, std::ofstream& record)
{
    std::string step;
    while (std::getline(script, step)) {
        if (step == "read") {
            if (!read_line(connection, record))
                return;
        } else if (step.rfind("send ", 0) == 0) {
            send_all(connection, unescape(step.substr(5)));
        } else if (step == "close") {
            return;
        } else {
            std::fprintf(stderr, "unknown step: %s\n", step.c_str());
            std::exit(2);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s address port record script\n", argv[0]);
        return 2;
    }
    alarm(safety_seconds);
    std::ifstream script(argv[4]);
    std::ofstream record(argv[3], std::ios::binary | std::ios::trunc);
    if (!script || !record)
        fail("script or record");
    int listener = listen_on(argv[1], std::atoi(argv[2]));
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection == -1)
        fail("accept");
    close(listener);
    play(connection, script, record);
    close(connection);
    return 0;
}

/*
 * Opens TCP sockets in another network namespace and does simple blocking input and output on
 * them. Both connect_in_network and listen_in_network get their socket from socket_in_network,
 * which parses the address, visits the namespace just long enough to create the socket, and
 * returns to the thread's own. wait_for_port_in_network repeats the connect until it succeeds or
 * time runs out. An invalid descriptor signals failure throughout, with the reason in the optional
 * error string.
 */
#include "host_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "namespaces.hpp"
#include "sys/whole_write.hpp"

namespace testhost {

namespace {

bool parse_address(std::string address, int port, sockaddr_storage& storage, socklen_t& length)
{
    // inet_pton takes no brackets, so "[::1]" is cut to "::1".
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    storage = {};
    // Both pointers view the same storage, and the family set below tells which view holds. The
    // length must match that family, as bind and connect are given it.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

// Called before connect, because on Linux the send timeout also limits how long a connect may
// block.
void set_timeouts(int fd)
{
    timeval limit{};
    limit.tv_sec = socket_timeout.count();
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A socket belongs to the namespace it was made in, so only its making needs
// the visit; the connect can happen back home.
// The address is parsed into storage and length first.
sys::unique_fd socket_in_network(int net_fd, const std::string& address, int port,
                                 sockaddr_storage& storage, socklen_t& length, std::string* error)
{
    if (!parse_address(address, port, storage, length)) {
        if (error)
            *error = "not a numeric address: " + address;
        return {};
    }
    network_visit visit(net_fd);
    if (!visit.entered()) {
        if (error)
            *error = std::string("cannot enter the host's network: ") + std::strerror(errno);
        return {};
    }
    sys::unique_fd fd(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The message is made while the visit still lives, since the system calls of its destructor
    // could change errno.
    if (!fd.valid() && error)
        *error = std::string("socket: ") + std::strerror(errno);
    return fd;
}

}  // namespace

sys::unique_fd connect_in_network(int net_fd, const std::string& address, int port,
                                  std::string* error)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    sys::unique_fd fd = socket_in_network(net_fd, address, port, storage, length, error);
    if (!fd.valid())
        return fd;
    set_timeouts(fd.get());
    int rc = 0;
    do
        rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length);
    while (rc == -1 && errno == EINTR);
    if (rc == -1) {
        if (error)
            *error = std::string("connect: ") + std::strerror(errno);
        return {};
    }
    return fd;
}

sys::unique_fd listen_in_network(int net_fd, const std::string& address, int port,
                                 std::string* error)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    sys::unique_fd fd = socket_in_network(net_fd, address, port, storage, length, error);
    if (!fd.valid())
        return fd;
    int on = 1;
    // Names the first step that failed. The chain stops there, so errno still belongs to that step
    // when the message is built.
    const char* failed = nullptr;
    // Has to precede bind to have effect; it lets a port be bound again while old connections on
    // it linger in TIME_WAIT.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
        failed = "setsockopt";
    else if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == -1)
        failed = "bind";
    else if (listen(fd.get(), 1) == -1)
        failed = "listen";
    if (failed == nullptr)
        return fd;
    if (error)
        *error = std::string(failed) + ": " + std::strerror(errno);
    return {};
}

// The deadline is checked after an attempt, so even a limit of zero gives one try. An attempt
// under way is not cut short, so a connect that blocks can run past the limit.
testing::AssertionResult wait_for_port_in_network(int net_fd, const std::string& address, int port,
                                                  std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string error;
    for (;;) {
        if (connect_in_network(net_fd, address, port, &error).valid())
            return testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testing::AssertionFailure()
           << "nothing accepted connections on " << address << " port " << port << " within "
           << limit.count() << " ms (last error: " << error << ")";
}

bool send_all(int fd, std::string_view bytes)
{
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return false;
    return sys::write_whole(fd, bytes.data(), bytes.size());
}

// Takes one byte at a time so that nothing beyond the newline is consumed: of "ab\ncd" it returns
// "ab\n" and leaves "cd" for the next read.
std::string read_line(int fd)
{
    std::string line;
    char byte = 0;
    for (;;) {
        ssize_t n = recv(fd, &byte, 1, 0);
        if (n == -1 && errno == EINTR)
            continue;
        // End of connection, error and timeout all end here; the caller can tell by the missing
        // newline.
        if (n <= 0)
            return line;
        line += byte;
        if (byte == '\n')
            return line;
    }
}

}  // namespace testhost

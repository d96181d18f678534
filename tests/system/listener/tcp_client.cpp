/*
 * Connects a TCP socket to a numeric address and exchanges newline-terminated text over it.
 * Received bytes collect in pending_, from which read_line cuts one line per call, going to the
 * socket only when no whole line is buffered. A successful connect resets that buffer and the
 * closed mark, while disconnect leaves both alone.
 */
#include "tcp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// A numeric address as a socket address; false when it is not one.
bool make_address(const std::string& address, int port, sockaddr_storage& storage, socklen_t& length)
{
    storage = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton returns 1 only for a well-formed address of the given family: "::1" fails here and
    // passes as IPv6 below, and "localhost" fails both.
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

}  // namespace

tcp_client::~tcp_client()
{
    disconnect();
}

int tcp_client::try_connect(const std::string& address, int port)
{
    disconnect();
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!make_address(address, port, storage, length))
        return EINVAL;
    fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ == -1)
        return errno;
    if (connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) == -1) {
        // Saved first, since close inside disconnect may change errno.
        int reason = errno;
        disconnect();
        return reason;
    }
    closed_ = false;
    pending_.clear();
    return 0;
}

bool tcp_client::connect_to(const std::string& address, int port, std::chrono::milliseconds patience)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    // Tries at least once, even with no patience, and retries after any failure, each time on a
    // new socket.
    while (try_connect(address, port) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool tcp_client::send_line(const std::string& line)
{
    std::string text = line + "\n";
    // MSG_NOSIGNAL makes a send to a closed connection fail with false instead of raising SIGPIPE.
    return fd_ != -1 && send(fd_, text.data(), text.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(text.size());
}

std::optional<std::string> tcp_client::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // With "a\nb\n" received at once, this call returns "a" and the next returns "b" without
        // touching the socket, even after the other side has closed.
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (fd_ == -1 || closed_)
            return std::nullopt;
        // The deadline covers the whole line, not each recv, so slow fragments cannot extend it;
        // less than a millisecond left rounds to 0 and counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched {fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        // An error counts as closed too. Text without a final newline stays in pending_ and is not
        // returned.
        if (n <= 0)
            closed_ = true;
        else
            pending_.append(buffer, static_cast<size_t>(n));
    }
}

int tcp_client::local_port() const
{
    sockaddr_storage storage {};
    socklen_t length = sizeof storage;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == -1)
        return -1;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

void tcp_client::disconnect()
{
    if (fd_ != -1)
        close(fd_);
    fd_ = -1;
}

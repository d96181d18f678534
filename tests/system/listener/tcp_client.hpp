// A client of a listener over loopback TCP, reading line by line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

using namespace std::chrono_literals;

class tcp_client {
public:
    tcp_client() = default;
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;
    ~tcp_client();

    // One attempt to connect to a numeric address and port: 0 when connected,
    // else the errno of the failure (ECONNREFUSED: nobody listens).
    int try_connect(const std::string& address, int port);

    // Connects, retrying while the listener is still starting.
    bool connect_to(const std::string& address, int port, std::chrono::milliseconds patience = 10s);

    bool send_line(const std::string& line);

    // The next line without its newline; none on timeout or at the end.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);

    // True once the other side has closed the connection.
    bool closed() const { return closed_; }

    int local_port() const;
    void disconnect();

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};

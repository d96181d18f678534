/*
 * Plays a script of reads and sends on one accepted connection, in a thread of its own, and
 * records what the client sent. start opens the listening socket and hands it to play with a copy
 * of the steps. The thread appends to record_ without a lock, so other code may read it only after
 * a join, as finish does. stop writes a byte to a pipe that wait_readable polls beside the socket.
 */
#include "scripted_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "host_socket.hpp"
#include "sys/whole_write.hpp"

namespace testhost {

namespace {

using steady = std::chrono::steady_clock;

// Bounds the accept and all reads together, and separately each blocking send.
constexpr std::chrono::seconds safety_limit{30};

// Waits until fd can be read; false once the server is told to stop or the
// deadline has passed.
bool wait_readable(int fd, int stop_fd, steady::time_point deadline)
{
    for (;;) {
        // Worked out anew each round, so an interrupted poll does not extend the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready == -1 && errno == EINTR)
            continue;
        // A stop request wins even when the client's data is ready too.
        if (ready == -1 || fds[1].revents != 0)
            return false;
        if (fds[0].revents != 0)
            return true;
    }
}

// One line from the client into the record; false when the connection
// ended before any byte, or the server stops.
bool read_line_into(int fd, int stop_fd, steady::time_point deadline, std::string& record)
{
    bool any = false;
    char byte = 0;
    for (;;) {
        if (!wait_readable(fd, stop_fd, deadline))
            return false;
        // Reading byte by byte leaves whatever follows the newline in the socket for the next read
        // step.
        ssize_t n = recv(fd, &byte, 1, 0);
        if (n == -1 && errno == EINTR)
            continue;
        // If the client sends "HEL" and closes, the partial line is recorded and the step
        // succeeds; the next read finds nothing and ends the script.
        if (n <= 0)
            return any;
        any = true;
        record += byte;
        if (byte == '\n')
            return true;
    }
}

void play(sys::unique_fd listener, std::vector<script_step> steps, int stop_fd, std::string& record)
{
    steady::time_point deadline = steady::now() + safety_limit;
    if (!wait_readable(listener.get(), stop_fd, deadline))
        return;
    sys::unique_fd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Only one connection is served, so the listening socket goes as soon as it is accepted.
    listener.reset();
    if (!connection.valid())
        return;
    // A send does not watch stop_fd, so this timeout is what ends one to a client that has stopped
    // reading.
    timeval limit{.tv_sec = safety_limit.count(), .tv_usec = 0};
    if (setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == -1)
        return;
    for (const script_step& step : steps) {
        // A close step leaves this false, which ends the script; the connection closes as play
        // returns.
        bool go_on = false;
        if (step.what == script_step::kind::read)
            go_on = read_line_into(connection.get(), stop_fd, deadline, record);
        else if (step.what == script_step::kind::send)
            go_on = send_all(connection.get(), step.bytes);
        if (!go_on)
            return;
    }
}

}  // namespace

server_script& server_script::read(int lines)
{
    for (int line = 0; line < lines; ++line)
        steps_.push_back({script_step::kind::read});
    return *this;
}

server_script& server_script::send(const std::string& bytes)
{
    steps_.push_back({script_step::kind::send, bytes});
    return *this;
}

server_script& server_script::close()
{
    steps_.push_back({script_step::kind::close});
    return *this;
}

// Destroying a thread that is still joinable would terminate the test process.
scripted_server::~scripted_server()
{
    stop();
}

testing::AssertionResult scripted_server::start(test_host& host, const std::string& address,
                                                int port, const server_script& script)
{
    stop();
    std::string error;
    // The socket listens before the thread exists, so a client can connect as soon as start
    // returns.
    sys::unique_fd listener = listen_in_network(host.net_fd(), address, port, &error);
    int link[2];
    if (listener.valid() && pipe2(link, O_CLOEXEC) == -1)
        error = std::string("pipe: ") + std::strerror(errno);
    if (!error.empty())
        return testing::AssertionFailure() << "the fake server did not start on " << address
                                           << " port " << port << ": " << error;
    stop_read_ = sys::unique_fd(link[0]);
    stop_write_ = sys::unique_fd(link[1]);
    record_.clear();
    // std::thread copies its arguments: the steps may outlive the script, while the record needs
    // std::ref to reach this object.
    player_ = std::thread(play, std::move(listener), script.steps(), stop_read_.get(),
                          std::ref(record_));
    return testing::AssertionSuccess();
}

// Waits for the script to run out without asking it to stop. A second call, or one after stop,
// returns "".
std::string scripted_server::finish()
{
    if (!player_.joinable())
        return "";
    player_.join();
    return record_;
}

void scripted_server::stop()
{
    if (!player_.joinable())
        return;
    // The byte is left unread in the pipe, so each later poll by the player sees the request as
    // well.
    char byte = 0;
    if (!sys::write_whole(stop_write_.get(), &byte, 1))
        std::perror("scripted server: cannot tell the server to stop");
    player_.join();
}

}  // namespace testhost

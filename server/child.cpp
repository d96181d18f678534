#include "child.hpp"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "log.hpp"
#include "messages.hpp"
#include "netio.hpp"
#include "sys/unique_fd.hpp"
#include "sys/whole_write.hpp"

namespace {

// How often the progress of the connection is looked at.
constexpr int watch_interval_ms = 1000;

time_t now_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// The bytes the peer has acknowledged on the connection so far; false when
// descriptor fd is no TCP socket.
bool bytes_acknowledged(int fd, uint64_t& acknowledged)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == -1)
        return false;
    acknowledged = info.tcpi_bytes_acked;
    return true;
}

// Whether the data phase goes on: bytes the peer acknowledges on descriptor
// 1 or bytes the command hands over (moved) are progress; a reset ends it at
// once.  A peer that has shut down its side may still read: it counts as
// gone only when nothing moves for a short while after.
class connection_watch {
public:
    explicit connection_watch(int idle_seconds)
        : tcp_(bytes_acknowledged(STDOUT_FILENO, acknowledged_)),
          idle_seconds_(idle_seconds),
          last_(now_seconds())
    {
    }
    bool tcp() const { return tcp_; }
    void moved() { last_ = now_seconds(); }

    // The peer end to poll, when it is TCP; poll passes over -1.  Errors and
    // hang-ups are always reported.
    pollfd peer() const
    {
        return pollfd{tcp_ ? STDIN_FILENO : -1, static_cast<short>(shut_ ? 0 : POLLRDHUP), 0};
    }

    // After a poll with peer(): 0 while the phase goes on, else the status
    // that ends the command.
    int verdict(short peer_events)
    {
        if (!tcp_)
            return 0;
        if ((peer_events & (POLLHUP | POLLERR)) != 0)
            return RC_CLOSED;
        time_t now = now_seconds();
        if ((peer_events & POLLRDHUP) != 0 && !shut_) {
            shut_ = true;
            shut_at_ = now;
        }
        uint64_t acknowledged = acknowledged_;
        if (bytes_acknowledged(STDOUT_FILENO, acknowledged) && acknowledged != acknowledged_) {
            acknowledged_ = acknowledged;
            last_ = now;
        }
        if (shut_ && now - std::max(last_, shut_at_) >= shut_peer_grace_seconds)
            return RC_CLOSED;
        if (idle_seconds_ > 0 && now - last_ >= idle_seconds_)
            return RC_NETWORK;
        return 0;
    }

private:
    static constexpr int shut_peer_grace_seconds = 3;
    bool tcp_;
    uint64_t acknowledged_ = 0;
    int idle_seconds_;
    time_t last_;
    bool shut_ = false;
    time_t shut_at_ = 0;
};

int end_command(pid_t pid, int status)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    wait_command(pid);
    return status;
}

// A poll that the run's end by a listed signal cuts short; poll's result.
int watch(pollfd* watched, nfds_t count)
{
    int ready = poll(watched, count, watch_interval_ms);
    if (ready == -1 && errno == EINTR)
        end_if_signalled();
    return ready;
}

// The output of a command, read from a pipe in pieces of at most 255
// characters that end at a newline, as the protocol's lines are read.
class piece_reader {
public:
    // buffer_ stays uninitialised: read fills it before any use.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
    explicit piece_reader(int fd) : fd_(fd) {}
    bool ended() const { return ended_; }

    // The next whole piece, NUL-terminated, and its length; 0 when none is
    // buffered yet.  At the end a last, shorter piece counts as whole.
    size_t take(char* piece)
    {
        size_t buffered = end_ - start_;
        size_t limit = buffered < LINE_SIZE - 1 ? buffered : LINE_SIZE - 1;
        const char* newline = static_cast<const char*>(std::memchr(buffer_ + start_, '\n', limit));
        size_t length = newline != nullptr ? static_cast<size_t>(newline - (buffer_ + start_)) + 1
                                           : limit;
        if (newline == nullptr && length < LINE_SIZE - 1 && !ended_)
            return 0;
        std::memcpy(piece, buffer_ + start_, length);
        piece[length] = '\0';
        start_ += length;
        return length;
    }

    // Reads what the pipe holds; false when nothing came.
    bool fill()
    {
        if (start_ > 0) {
            std::memmove(buffer_, buffer_ + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        ssize_t got = read(fd_, buffer_ + end_, sizeof buffer_ - end_);
        if (got == -1 && (errno == EINTR || errno == EAGAIN))
            return false;
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        end_ += static_cast<size_t>(got);
        return true;
    }

private:
    int fd_;
    char buffer_[65536];
    size_t start_ = 0;
    size_t end_ = 0;
    bool ended_ = false;
};

// Writes a piece to the connection on descriptor 1; 0, or the status that
// ends the command.
int send_piece(const char* piece, size_t length, connection_watch& connection)
{
    size_t done = 0;
    // A piece that the socket takes at once needs no poll and no look at
    // the peer's progress; only a full socket buffer makes the server wait
    // and watch.  A reset peer fails the send as it would fail the write.
    if (connection.tcp()) {
        ssize_t written = send(STDOUT_FILENO, piece, length, MSG_DONTWAIT);
        if (written == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            end_if_signalled();
            return RC_CLOSED;
        }
        if (written > 0)
            done = static_cast<size_t>(written);
    }
    while (done < length) {
        pollfd watched[2] = {{STDOUT_FILENO, POLLOUT, 0}, connection.peer()};
        if (watch(watched, 2) == -1 && errno != EINTR)
            return RC_CLOSED;
        if (watched[0].revents != 0) {
            ssize_t written = write(STDOUT_FILENO, piece + done, length - done);
            if (written == -1 && errno != EINTR && errno != EAGAIN) {
                end_if_signalled();
                return RC_CLOSED;
            }
            if (written > 0)
                done += static_cast<size_t>(written);
        }
        int verdict = connection.verdict(watched[1].revents);
        if (verdict != 0)
            return verdict;
    }
    return 0;
}

}  // namespace

pid_t start_command(const std::vector<std::string>& argv, sys::spawn_plan plan)
{
    // The command writes into the connection under the data limit, which
    // the server watches; the replies' limit would fail its writes.
    if (set_write_limit(STDOUT_FILENO, 0) == -1 && errno != ENOTSOCK)
        return -1;
    plan.own_group = true;
    plan.ends_with_parent = true;  // a server killed outright takes it along
    pid_t pid = sys::spawn(argv, plan);
    if (pid != -1)
        note_command(pid);
    return pid;
}

int wait_command(pid_t pid)
{
    int status = 0;
    at_wait_point();
    for (;;) {
        if (waitpid(pid, &status, 0) != -1)
            break;
        if (errno != EINTR) {
            status = -1;
            break;
        }
        end_if_signalled();
    }
    note_command(0);
    return wait_to_status(status);
}

int watch_command(pid_t pid, int idle_seconds)
{
    connection_watch connection(idle_seconds);
    if (!connection.tcp())
        return wait_command(pid);
    sys::unique_fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!process.valid())
        return wait_command(pid);
    at_wait_point();
    for (;;) {
        pollfd watched[2] = {{process.get(), POLLIN, 0}, connection.peer()};
        if (watch(watched, 2) == -1) {
            if (errno != EINTR)
                return wait_command(pid);
            continue;
        }
        if (watched[0].revents != 0)
            return wait_command(pid);
        int verdict = connection.verdict(watched[1].revents);
        if (verdict != 0)
            return end_command(pid, verdict);
    }
}

int relay_command(pid_t pid, int from, int idle_seconds)
{
    connection_watch connection(idle_seconds);
    piece_reader output(from);
    char piece[LINE_SIZE];
    at_wait_point();
    for (;;) {
        size_t length;
        while ((length = output.take(piece)) > 0) {
            log_line(piece);
            int failed = send_piece(piece, length, connection);
            if (failed != 0)
                return end_command(pid, failed);
        }
        if (output.ended())
            return wait_command(pid);
        pollfd watched[2] = {{from, POLLIN, 0}, connection.peer()};
        if (watch(watched, 2) == -1 && errno != EINTR)
            return end_command(pid, RC_CLOSED);
        if (watched[0].revents != 0 && output.fill())
            connection.moved();
        int verdict = connection.verdict(watched[1].revents);
        if (verdict != 0)
            return end_command(pid, verdict);
    }
}

sys::unique_fd go_pipe()
{
    sys::pipe_ends ends = sys::make_pipe();
    if (!ends.read.valid())
        return {};
    if (!sys::write_whole(ends.write.get(), "go\n", 3))
        return {};
    return std::move(ends.read);
}

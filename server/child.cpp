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

#include <cerrno>
#include <cstdint>

#include "messages.hpp"
#include "sys/unique_fd.hpp"
#include "sys/whole_write.hpp"

namespace {

// How often the progress of the connection is looked at.
constexpr int watch_interval_ms = 1000;

// The bytes the peer has acknowledged on the connection so far; false when
// descriptor fd is no TCP socket.
bool bytes_acknowledged(int fd, uint64_t& acknowledged)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == -1)
        return false;
    acknowledged = info.tcpi_bytes_acked;
    return true;
}

time_t now_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

int end_command(pid_t pid, int status)
{
    kill(-pid, SIGKILL);
    wait_command(pid);
    return status;
}

bool peer_gone(short events)
{
    return (events & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

pid_t start_command(const std::vector<std::string>& argv, sys::spawn_plan plan)
{
    plan.own_group = true;
    pid_t pid = sys::spawn(argv, plan);
    if (pid != -1)
        note_command(pid);
    return pid;
}

int wait_command(pid_t pid)
{
    int status = 0;
    wait_point waiting;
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
    uint64_t acknowledged = 0;
    if (!bytes_acknowledged(STDOUT_FILENO, acknowledged))
        return wait_command(pid);
    sys::unique_fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!process.valid())
        return wait_command(pid);
    time_t last_progress = now_seconds();
    wait_point waiting;
    for (;;) {
        pollfd watched[2] = {{process.get(), POLLIN, 0}, {STDIN_FILENO, POLLRDHUP, 0}};
        if (poll(watched, 2, watch_interval_ms) == -1) {
            if (errno != EINTR)
                return wait_command(pid);
            end_if_signalled();
            continue;
        }
        if (watched[0].revents != 0)
            return wait_command(pid);
        if (peer_gone(watched[1].revents))
            return end_command(pid, RC_CLOSED);
        uint64_t now_acknowledged = acknowledged;
        if (bytes_acknowledged(STDOUT_FILENO, now_acknowledged) && now_acknowledged != acknowledged) {
            acknowledged = now_acknowledged;
            last_progress = now_seconds();
        }
        if (idle_seconds > 0 && now_seconds() - last_progress >= idle_seconds)
            return end_command(pid, RC_NETWORK);
    }
}

int go_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        return -1;
    bool written = sys::write_whole(ends[1], "go\n", 3);
    close(ends[1]);
    if (!written) {
        close(ends[0]);
        return -1;
    }
    return ends[0];
}

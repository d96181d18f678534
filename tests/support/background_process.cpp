/*
 * Looks after one child process from its pid to its exit status. Every wait goes through reap,
 * which sets ended_ once the child is collected. After that no signal is sent, since the system
 * may give the pid to another process.
 */
#include "background_process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

namespace testhost {

background_process::background_process(pid_t pid, std::string out_path, std::string err_path)
    : pid_(pid), out_path_(std::move(out_path)), err_path_(std::move(err_path))
{
}

background_process::~background_process()
{
    if (ended_)
        return;
    // A negative pid addresses the whole group; the second kill reaches the process even if it
    // leads no group.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    reap(0);
}

bool background_process::reap(int flags)
{
    if (ended_)
        return true;
    int status = 0;
    pid_t rc = 0;
    do
        rc = waitpid(pid_, &status, flags);
    while (rc == -1 && errno == EINTR);
    // Zero comes only with WNOHANG: the child is still running.
    if (rc == 0)
        return false;
    // Set even when waitpid fails, so that wait's loop ends; result_ then gets no decoded status.
    ended_ = true;
    if (rc == pid_)
        decode_wait_status(status, result_);
    return true;
}

bool background_process::running()
{
    return !reap(WNOHANG);
}

bool background_process::signal(int number) const
{
    return !ended_ && kill(pid_, number) == 0;
}

process_result background_process::wait(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            result_.timed_out = true;
            reap(0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result_.out = out();
    result_.err = err();
    return result_;
}

process_result background_process::stop(int number, std::chrono::milliseconds limit)
{
    signal(number);
    return wait(limit);
}

std::string background_process::out() const
{
    return read_file(out_path_);
}

std::string background_process::err() const
{
    return read_file(err_path_);
}

}  // namespace testhost

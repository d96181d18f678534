/*
 * Forks a child, points its standard streams at /dev/null and an output file, and execs the
 * program. The pid kept by start is what signalling, waiting and destruction work on. wait_for_end
 * sets it back to -1 once the child is reaped, so later calls cannot hit a process that reuses the
 * number.
 */
#include "spawned_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

void disturb_signals()
{
    signal(SIGHUP, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
}

[[noreturn]] void exec_child(char* const* argv, int output_fd, bool odd_signals)
{
    int null_fd = open("/dev/null", O_RDONLY);
    // dup2 copies lack close-on-exec, so 0 to 2 survive execv although output_fd was opened with
    // O_CLOEXEC.
    if (null_fd == -1 || dup2(null_fd, 0) == -1 || dup2(output_fd, 1) == -1 ||
        dup2(output_fd, 2) == -1)
        _exit(126);
    closefrom(3);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Must follow the mask reset, which would unblock SIGUSR1 again; ignored signals and the mask
    // both pass through execv.
    if (odd_signals)
        disturb_signals();
    execv(argv[0], argv);
    _exit(127);
}

}  // namespace

spawned_process::~spawned_process()
{
    if (pid_ == -1)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool spawned_process::start(const std::vector<std::string>& argv, const std::string& output_path,
                            bool odd_signals)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int output_fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output_fd == -1)
        return false;
    pid_ = fork();
    if (pid_ == 0)
        exec_child(args.data(), output_fd, odd_signals);
    close(output_fd);
    return pid_ != -1;
}

bool spawned_process::send_signal(int number) const
{
    return pid_ != -1 && kill(pid_, number) == 0;
}

int spawned_process::wait_for_end(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ != -1) {
        int status = 0;
        // WNOHANG yields 0 while the child runs, which leads to another look 10 ms later.
        pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            pid_ = -1;
            return status;
        }
        if (ended == -1 || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

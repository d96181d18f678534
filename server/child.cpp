#include "child.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "messages.hpp"

namespace {

void move_to(int fd, int target)
{
    if (fd != -1 && fd != target)
        dup2(fd, target);
}

}  // namespace

pid_t start_child(const std::vector<std::string>& argv, const child_io& io)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    sigset_t saved;
    hold_signals(&saved);
    pid_t pid = fork();
    if (pid != 0) {
        release_signals(&saved);
        return pid;
    }
    reset_signals_for_exec();
    move_to(io.input, STDIN_FILENO);
    move_to(io.output, STDOUT_FILENO);
    move_to(io.error, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
}

int wait_child(pid_t pid)
{
    int status = 0;
    wait_point waiting;
    for (;;) {
        if (waitpid(pid, &status, 0) != -1)
            return status;
        if (errno != EINTR)
            return -1;
        end_if_signalled();
    }
}

int go_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        return -1;
    ssize_t written = write(ends[1], "go\n", 3);
    close(ends[1]);
    if (written != 3) {
        close(ends[0]);
        return -1;
    }
    return ends[0];
}

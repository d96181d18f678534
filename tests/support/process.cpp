#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using steady = std::chrono::steady_clock;

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

[[noreturn]] void fail_child(const std::string& what)
{
    std::string message = "run_process: " + what + ": " + std::strerror(errno) + "\n";
    ssize_t ignored = write(2, message.data(), message.size());
    (void)ignored;
    _exit(127);
}

// Puts from on descriptor to, open across exec even when they are the same.
bool move_descriptor(int from, int to)
{
    if (from == to)
        return fcntl(to, F_SETFD, 0) != -1;
    return dup2(from, to) != -1;
}

std::vector<char*> pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (const std::string& text : texts)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const process_options& options,
                             int in_fd, int out_fd, int err_fd)
{
    if (!move_descriptor(in_fd, 0) || !move_descriptor(out_fd, 1) || !move_descriptor(err_fd, 2))
        _exit(127);
    if (options.in_child && !options.in_child())
        fail_child("setting up the child");
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) == -1)
        fail_child("chdir " + options.cwd);
    std::vector<char*> args = pointers(argv);
    if (options.replace_env) {
        std::vector<char*> envp = pointers(options.env);
        execve(args[0], args.data(), envp.data());
    } else {
        for (const std::string& pair : options.env)
            putenv(const_cast<char*>(pair.c_str()));
        execv(args[0], args.data());
    }
    fail_child("exec " + argv[0]);
}

int poll_timeout(steady::time_point deadline, bool limited)
{
    if (!limited)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    if (left.count() <= 0)
        return 0;
    return static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
}

// Feeds input and drains both outputs until both are closed; false when the
// deadline passed first.
bool pump(int in_fd, int out_fd, int err_fd, const std::string& input, process_result& result,
          steady::time_point deadline, bool limited)
{
    size_t written = 0;
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    char buffer[65536];
    bool finished = true;
    while (out_fd != -1 || err_fd != -1) {
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        int ready = poll(fds, 3, poll_timeout(deadline, limited));
        if (ready == -1) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0 && limited && steady::now() >= deadline) {
            finished = false;
            break;
        }
        int* readers[2] = {&out_fd, &err_fd};
        std::string* sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            if (*readers[i] == -1 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(*readers[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                close(*readers[i]);
                *readers[i] = -1;
            }
        }
        if (in_fd != -1 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if (n < 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd != -1)
            close(fd);
    return finished;
}

bool make_pipes(int (&in_pipe)[2], int (&out_pipe)[2], int (&err_pipe)[2])
{
    if (pipe2(in_pipe, O_CLOEXEC) == -1)
        return false;
    if (pipe2(out_pipe, O_CLOEXEC) == 0) {
        if (pipe2(err_pipe, O_CLOEXEC) == 0)
            return true;
        close(out_pipe[0]);
        close(out_pipe[1]);
    }
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
}

}  // namespace

void decode_wait_status(int status, process_result& result)
{
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
        result.signal = 0;
    } else if (WIFSIGNALED(status)) {
        result.exit_code = -1;
        result.signal = WTERMSIG(status);
    }
}

process_result run_process(const std::vector<std::string>& argv, const process_options& options)
{
    process_result result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (!make_pipes(in_pipe, out_pipe, err_pipe)) {
        result.err = std::string("run_process: pipe: ") + std::strerror(errno) + "\n";
        return result;
    }
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, options, in_pipe[0], out_pipe[1], err_pipe[1]);
    int fork_errno = errno;
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid == -1) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
            close(fd);
        result.err = std::string("run_process: fork: ") + std::strerror(fork_errno) + "\n";
        return result;
    }
    set_nonblocking(in_pipe[1]);
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);
    bool limited = options.timeout.count() > 0;
    steady::time_point deadline = steady::now() + options.timeout;
    if (!pump(in_pipe[1], out_pipe[0], err_pipe[0], options.input, result, deadline, limited)) {
        kill(pid, SIGKILL);
        result.timed_out = true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    decode_wait_status(status, result);
    return result;
}

pid_t spawn_process(const std::vector<std::string>& argv, const process_options& options,
                    int in_fd, int out_fd, int err_fd)
{
    // The child holds the write end until it has executed the program or
    // given up, so the end of the pipe says it is running.
    int started[2];
    if (pipe2(started, O_CLOEXEC) == -1)
        return -1;
    pid_t pid = fork();
    if (pid == 0)
        exec_child(argv, options, in_fd, out_fd, err_fd);
    close(started[1]);
    char byte = 0;
    if (pid != -1)
        while (read(started[0], &byte, 1) == -1 && errno == EINTR) {
        }
    close(started[0]);
    return pid;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

bool write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return static_cast<bool>(out);
}

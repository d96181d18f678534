#include "servers.hpp"

#include "listener_log.hpp"
#include "signals.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::vector<pid_t> running;

// Everything from descriptor 3 up: the listening sockets and the log are
// close-on-exec already; this covers anything the listener inherited.
bool close_from_three()
{
    if (close_range(3, ~0U, 0) == 0)
        return true;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit == -1)
        return false;
    for (long fd = 3; fd < limit; ++fd)
        close(static_cast<int>(fd));   // most are not open: EBADF is expected
    return true;
}

// In the child, when a step fails: a line in the log, and the status a
// shell gives for a command it cannot run.
[[noreturn]] void child_fails(const char* step, const char* program)
{
    int reason = errno;
    char line[512];
    int length = snprintf(line, sizeof line, "softhaul-listener[%ld]: cannot %s %s: %s\n",
                          static_cast<long>(getpid()), step, program, strerror(reason));
    if (length > 0) {
        ssize_t written = write(STDERR_FILENO, line, std::min(static_cast<size_t>(length), sizeof line - 1));
        static_cast<void>(written);   // nowhere left to report a failure
    }
    _exit(127);
}

// In the child: the connection becomes 0 and 1, the log 2, then exec.
[[noreturn]] void run_server(char* const* argv, int connection, int log_fd)
{
    if (!signals_reset())
        child_fails("reset the signals for", argv[0]);
    if (dup2(connection, STDIN_FILENO) == -1 || dup2(connection, STDOUT_FILENO) == -1)
        child_fails("pass the connection to", argv[0]);
    if (log_fd != STDERR_FILENO && dup2(log_fd, STDERR_FILENO) == -1)
        child_fails("pass the log to", argv[0]);
    if (!close_from_three())
        child_fails("close the descriptors for", argv[0]);
    execv(argv[0], argv);
    child_fails("run", argv[0]);
}

void log_end(pid_t pid, int status)
{
    if (WIFEXITED(status))
        log_info("server pid %ld exited with status %d", static_cast<long>(pid), WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        log_info("server pid %ld killed by signal %d", static_cast<long>(pid), WTERMSIG(status));
}

}  // namespace

pid_t start_server(const std::vector<std::string>& server, int connection, int log_fd)
{
    // The argument vector is built before the fork; the child only execs.
    std::vector<char*> argv;
    for (const std::string& word : server)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == -1)
        return -1;
    if (pid == 0)
        run_server(argv.data(), connection, log_fd);
    running.push_back(pid);
    return pid;
}

void reap_servers()
{
    int status = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto found = std::find(running.begin(), running.end(), pid);
        if (found == running.end())
            continue;
        running.erase(found);
        log_end(pid, status);
    }
}

size_t servers_running()
{
    return running.size();
}

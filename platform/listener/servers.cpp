/*
 * Starts servers as child processes and keeps a table of them, from which the counts are taken.
 * start_server adds an entry and reap_servers removes it, so a server that has ended still counts
 * until reap_servers has run.
 */
#include "servers.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "listener_log.hpp"
#include "sys/spawn.hpp"
#include "sys/whole_write.hpp"

namespace {

struct running_server {
    pid_t pid;
    std::string source;
};

std::vector<running_server> running;

// In the child, when a step fails: a line in the log, its standard error.
void child_fails(const char* step, const char* program, int reason)
{
    char line[512];
    int length = snprintf(line, sizeof line, "softhaul-listener[%ld]: cannot %s %s: %s\n",
                          static_cast<long>(getpid()), step, program, strerror(reason));
    // snprintf returns the length the full line would have had, so a line that was cut short must
    // be limited to what the buffer holds.
    if (length > 0)
        sys::write_whole(STDERR_FILENO, line,
                         std::min(static_cast<size_t>(length), sizeof line - 1));
}

void log_end(pid_t pid, int status)
{
    if (WIFEXITED(status))
        log_info("server pid %ld exited with status %d", static_cast<long>(pid),
                 WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        log_info("server pid %ld killed by signal %d", static_cast<long>(pid), WTERMSIG(status));
}

}  // namespace

// The connection becomes 0 and 1, the log 2.
pid_t start_server(const std::vector<std::string>& server, int connection, int log_fd,
                   const std::string& source, bool proxied)
{
    sys::spawn_plan plan{connection, connection, log_fd};
    plan.report = child_fails;
    std::vector<std::string> argv = server;
    if (proxied)
        argv.insert(argv.begin() + 1, {"-a", source});
    pid_t pid = sys::spawn(argv, plan);
    if (pid == -1)
        return -1;
    running.push_back({pid, source});
    return pid;
}

void reap_servers()
{
    int status = 0;
    pid_t pid = 0;
    // Loops because several children ending close together may raise only one SIGCHLD. WNOHANG
    // ends the loop when the rest are still running.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto found = std::find_if(running.begin(), running.end(),
                                  [pid](const running_server& entry) { return entry.pid == pid; });
        // A child that start_server did not record is collected without a log line.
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

// Sources are compared as text, so one address must be spelled the same way each time.
size_t servers_running_for(const std::string& source)
{
    return static_cast<size_t>(
        std::count_if(running.begin(), running.end(),
                      [&source](const running_server& entry) { return entry.source == source; }));
}

/*
 * Starts a program as a child process and collects its output and wait status. run_process makes
 * three pipes, starts the child through start_child, lets pump move the bytes until both outputs
 * close or the deadline passes, and then reaps the child. spawn_process also goes through
 * start_child, but takes the caller's descriptors and leaves the waiting to the caller. Pipe ends
 * are closed by hand, so a new early return must close those open at that point.
 */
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

#include "sys/spawn.hpp"
#include "sys/whole_write.hpp"

namespace {

using steady = std::chrono::steady_clock;

// pump needs this on the parent's ends: poll reports a pipe writable when it has some room, and a
// blocking write of more than that would stall while the child stalls on its own full output.
void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Says in the child, on its standard error, why it could not run.
void report_failure(const char* step, const char* program, int error)
{
    // The step called "run" is shown as "exec" and other steps under their own names, as in
    // "run_process: exec /bin/x: No such file or directory".
    const char* action = std::strcmp(step, "run") == 0 ? "exec" : step;
    const char* parts[] = {"run_process: ", action, " ", program, ": ", std::strerror(error), "\n"};
    for (const char* part : parts)
        if (!sys::write_whole(STDERR_FILENO, part, std::strlen(part)))
            return;
}

// A plain function pointer carries no captures, so context brings the std::function that
// start_child holds.
bool run_in_child(void* context)
{
    return (*static_cast<std::function<bool()>*>(context))();
}

// The words of a command or an environment, as exec takes them.
struct word_list {
    explicit word_list(const std::vector<std::string>& texts)
    {
        // The pointers lead into the caller's strings, so texts must outlive this object and stay
        // unchanged; a temporary vector would leave them dangling.
        for (const std::string& text : texts)
            pointers.push_back(text.c_str());
        // exec finds the end of the list by this null pointer.
        pointers.push_back(nullptr);
    }
    std::vector<const char*> pointers;
};

// This process's environment with the additions, or the options' alone.
std::vector<std::string> child_env(const process_options& options)
{
    if (options.replace_env)
        return options.env;
    std::vector<std::string> env;
    for (char** variable = environ; *variable != nullptr; ++variable)
        env.emplace_back(*variable);
    return merged_env(std::move(env), options.env);
}

// Starts argv with the options' environment, directory and own step.
pid_t start_child(const std::vector<std::string>& argv, const process_options& options,
                  sys::spawn_plan plan)
{
    // The plan and the word lists only point at env, argv and own_step, so these locals must live
    // until sys::spawn returns.
    std::vector<std::string> env = child_env(options);
    word_list words(argv);
    word_list env_words(env);
    plan.environment = env_words.pointers.data();
    plan.report = report_failure;
    if (!options.cwd.empty())
        plan.directory = options.cwd.c_str();
    std::function<bool()> own_step = options.in_child;
    if (own_step) {
        plan.prepare = run_in_child;
        plan.context = &own_step;
    }
    return sys::spawn(words.pointers.data(), plan);
}

int poll_timeout(steady::time_point deadline, bool limited)
{
    // A negative timeout makes poll wait without limit.
    if (!limited)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    if (left.count() <= 0)
        return 0;
    // The cast rounds down, so one is added to wake at the deadline and not just before it: 2.7 ms
    // left becomes 2, then 3. The cap keeps a long limit within poll's int.
    return static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
}

// Feeds input and drains both outputs until both are closed; false when the
// deadline passed first.
bool pump(int in_fd, int out_fd, int err_fd, const std::string& input, process_result& result,
          steady::time_point deadline, bool limited)
{
    size_t written = 0;
    // With nothing to feed, closing at once gives the child end of file on its first read.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    char buffer[65536];
    bool finished = true;
    // Only the outputs keep the loop going; a child that closes them without reading all its input
    // still ends it.
    while (out_fd != -1 || err_fd != -1) {
        // poll skips negative descriptors and clears their revents, so a closed stream can keep
        // its slot.
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        int ready = poll(fds, 3, poll_timeout(deadline, limited));
        if (ready == -1) {
            // The next round works out the timeout afresh from the deadline, so signals do not
            // stretch the limit.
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
            // A pipe whose writer has gone may report POLLHUP without POLLIN; the read then
            // returns 0 and the descriptor gets closed.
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
            // The write may be partial: of 100000 bytes, a pipe with room for 65536 takes that
            // many, and the other 34464 wait for a later round.
            ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // A failed write, such as EPIPE from a child that closed its standard input, drops the
            // rest of the input while the outputs are still drained.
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
    // O_CLOEXEC keeps the parent's ends out of the program; a child holding the write end of its
    // own input would not see it end.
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

// Additions apply in order, so the last of two with the same name wins. With {"A=1", "AB=2"} and
// the addition "A=3" the result is {"AB=2", "A=3"}: the "=" in the searched name spares AB.
std::vector<std::string> merged_env(std::vector<std::string> env,
                                    const std::vector<std::string>& additions)
{
    for (const std::string& pair : additions) {
        size_t equals = pair.find('=');
        std::string name = (equals == std::string::npos ? pair : pair.substr(0, equals)) + "=";
        std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name); });
        env.push_back(pair);
    }
    return env;
}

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
    // Without this, writing to a child that has closed its input would kill the test process
    // instead of failing with EPIPE. It stays in force for the whole process after the call.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = start_child(argv, options, {in_pipe[0], out_pipe[1], err_pipe[1]});
    // Saved here because the closes below may overwrite errno.
    int fork_errno = errno;
    // The parent must drop its copies of the child's ends, or the outputs would not reach end of
    // file and pump would not finish.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid == -1) {
        for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]})
            close(fd);
        result.err = std::string("run_process: cannot start ") + argv.at(0) + ": " +
                     std::strerror(fork_errno) + "\n";
        return result;
    }
    set_nonblocking(in_pipe[1]);
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);
    bool limited = options.timeout.count() > 0;
    steady::time_point deadline = steady::now() + options.timeout;
    if (!pump(in_pipe[1], out_pipe[0], err_pipe[0], options.input, result, deadline, limited)) {
        // The child has not been reaped yet, so its pid cannot have passed to another process. The
        // wait below then reports signal 9 and exit code -1.
        kill(pid, SIGKILL);
        result.timed_out = true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    decode_wait_status(status, result);
    return result;
}

pid_t spawn_process(const std::vector<std::string>& argv, const process_options& options, int in_fd,
                    int out_fd, int err_fd, bool own_group)
{
    // The child holds the write end until it has executed the program or
    // given up, so the end of the pipe says it is running.
    int started[2];
    if (pipe2(started, O_CLOEXEC) == -1)
        return -1;
    sys::spawn_plan plan{in_fd, out_fd, err_fd};
    plan.own_group = own_group;
    pid_t pid = start_child(argv, options, plan);
    int spawn_errno = errno;
    // Unless the parent's own write end goes first, the read below would not see the end of the
    // pipe.
    close(started[1]);
    char byte = 0;
    if (pid != -1)
        while (read(started[0], &byte, 1) == -1 && errno == EINTR) {
        }
    close(started[0]);
    // Puts back the errno of the start, which tells the caller why the pid is -1.
    errno = spawn_errno;
    return pid;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    // For a missing or empty file this inserts nothing and only sets the stream's fail bit, so the
    // result is "".
    contents << in.rdbuf();
    return contents.str();
}

bool write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    return static_cast<bool>(out);
}

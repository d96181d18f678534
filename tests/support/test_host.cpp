/*
 * Keeps a test host alive as one process that holds its network, UTS and mount namespaces. The
 * constructor forks that process, waits for its report and opens the namespaces. run and spawn
 * pass their options through on_host, which makes the child enter the namespaces before its own
 * step. The file methods enter nothing and go through /proc/<pid>/root, so they work only while
 * the host process lives. The destructor ends the background processes first and the host process
 * last.
 */
#include "test_host.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "host_socket.hpp"
#include "layout.hpp"
#include "namespaces.hpp"
#include "sys/whole_write.hpp"

namespace fs = std::filesystem;

namespace testhost {

namespace {

// The host process, born in the network's PID namespace: joins the
// network, takes new mount and UTS namespaces, builds the host, says
// "ready" or what failed, and then only holds the namespaces until it is
// killed, or the namespace ends with the test process.
[[noreturn]] void host_main(int net_fd, const host_plan& plan, int report_fd)
{
    std::string error;
    if (setns(net_fd, CLONE_NEWNET) == -1)
        error = std::string("join the network namespace: ") + std::strerror(errno);
    else if (unshare(CLONE_NEWNS | CLONE_NEWUTS) == -1)
        error = std::string("unshare mount and UTS namespaces: ") + std::strerror(errno);
    else
        error = build_host(plan);
    std::string report = error.empty() ? "ready" : error;
    // _exit is used because a forked copy must not run the test process's exit handlers or flush
    // its buffered output again.
    if (!sys::write_whole(report_fd, report.data(), report.size()))
        _exit(1);
    if (!error.empty())
        _exit(1);
    // Closes everything inherited and also report_fd, which gives start_host the end of file that
    // completes the report.
    close_range(0, ~0U, 0);
    for (;;)
        pause();
}

pid_t start_host(int net_fd, int pid_fd, const host_plan& plan)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) == -1)
        throw std::runtime_error(std::string("test host: pipe: ") + std::strerror(errno));
    pid_t pid = -1;
    {
        // The fork is tried only when the visit succeeded, and the block ends the visit before the
        // parent waits for the report.
        pid_visit visit(pid_fd);
        pid = visit.entered() ? fork() : -1;
        if (pid == 0) {
            close(report[0]);
            host_main(net_fd, plan, report[1]);
        }
    }
    int fork_errno = errno;
    // With the parent's write end open, the report pipe would not reach its end even after the
    // host had closed its own.
    close(report[1]);
    std::string message = pid == -1 ? std::string("fork: ") + std::strerror(fork_errno)
                                    : read_all(report[0]);
    close(report[0]);
    // A host that dies before reporting leaves an empty message, which counts as failure just like
    // an error text.
    if (message == "ready")
        return pid;
    if (pid != -1) {
        // The failed host is killed and reaped before the throw, since no test_host will exist to
        // do it.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    throw std::runtime_error("test host " + plan.name + ": " + message);
}

// The mode matters only when flags include O_CREAT. O_CLOEXEC keeps the descriptor out of programs
// started meanwhile.
sys::unique_fd open_for_spawn(const std::string& path, int flags)
{
    return sys::unique_fd(open(path.c_str(), flags | O_CLOEXEC, 0644));
}

}  // namespace

// Members are initialised in the order the class declares them, so runtime_ must come before pid_,
// and pid_ before the three namespaces opened from it.
test_host::test_host(int net_fd, const host_plan& plan, host_address address, host_runtime runtime)
    : name_(plan.name),
      address_(std::move(address)),
      runtime_(std::move(runtime)),
      pid_(start_host(net_fd, runtime_.pid_fd, plan)),
      net_(open_namespace(pid_, "net")),
      uts_(open_namespace(pid_, "uts")),
      mnt_(open_namespace(pid_, "mnt"))
{
    // A constructor that throws gets no destructor call, so the host process has to be ended here.
    if (!net_.valid() || !uts_.valid() || !mnt_.valid()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("test host " + name_ + ": cannot open its namespaces");
    }
}

test_host::~test_host()
{
    // Background processes go while the host process and its namespaces are still there.
    spawned_.clear();
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

// inside must begin with a slash: for pid 42, "/etc/x" becomes "/proc/42/root/etc/x".
std::string test_host::path(const std::string& inside) const
{
    return "/proc/" + std::to_string(pid_) + "/root" + inside;
}

// Moves the calling process itself, so it belongs in a child after the fork, where on_host places
// it. The first step that fails stops the rest and gives false.
bool test_host::enter() const
{
    return setns(net_.get(), CLONE_NEWNET) == 0 && setns(uts_.get(), CLONE_NEWUTS) == 0 &&
           setns(mnt_.get(), CLONE_NEWNS) == 0 && chdir("/") == 0;
}

process_options test_host::on_host(process_options options) const
{
    // The host's own variables are the base and the caller's replace those of the same name. The
    // flag set next makes child_env take the list as it is, which keeps the test process's
    // variables out.
    if (!options.replace_env)
        options.env = merged_env(runtime_.env, options.env);
    options.replace_env = true;
    std::function<bool()> own = std::move(options.in_child);
    // The caller's step runs only once the child is inside the host. The lambda keeps this, so the
    // options must not outlive the host.
    options.in_child = [this, own] { return enter() && (!own || own()); };
    return options;
}

process_result test_host::run(const std::vector<std::string>& argv, process_options options) const
{
    // Zero means no limit to run_process, but here it selects the host's default limit.
    if (options.timeout.count() == 0)
        options.timeout = runtime_.run_timeout;
    pid_visit visit(runtime_.pid_fd);
    if (!visit.entered())
        return {.exit_code = 127, .err = "cannot enter the PID namespace of the network\n"};
    return run_process(argv, on_host(std::move(options)));
}

// Files are numbered by the count of processes spawned so far: the first gets 0.out and 0.err, the
// second 1.out and 1.err. They are opened from outside the host and passed on as descriptors,
// which this function closes on return while the child keeps its own.
background_process& test_host::spawn(const std::vector<std::string>& argv, process_options options)
{
    // The host process works in its scratch tmpfs.
    std::string base = "/proc/" + std::to_string(pid_) + "/cwd/" + spawn_subdir + "/" +
                       std::to_string(spawned_.size());
    sys::unique_fd in;
    // /dev/null gives end of file at once, like the closed pipe of run_process.
    if (options.input.empty()) {
        in = open_for_spawn("/dev/null", O_RDONLY);
    } else {
        if (!::write_file(base + ".in", options.input))
            throw std::runtime_error("test host " + name_ + ": cannot write " + base + ".in");
        in = open_for_spawn(base + ".in", O_RDONLY);
    }
    sys::unique_fd out = open_for_spawn(base + ".out", O_WRONLY | O_CREAT | O_TRUNC);
    sys::unique_fd err = open_for_spawn(base + ".err", O_WRONLY | O_CREAT | O_TRUNC);
    if (!in.valid() || !out.valid() || !err.valid())
        throw std::runtime_error("test host " + name_ + ": cannot open the files of " + base);
    pid_t pid = -1;
    {
        pid_visit visit(runtime_.pid_fd);
        if (visit.entered())
            pid = spawn_process(argv, on_host(std::move(options)), in.get(), out.get(), err.get(),
                                true);
    }
    if (pid == -1)
        throw std::runtime_error("test host " + name_ + ": fork: " + std::strerror(errno));
    // Each process is held by pointer, so references returned earlier stay valid when the vector
    // grows.
    spawned_.push_back(std::make_unique<background_process>(pid, base + ".out", base + ".err"));
    return *spawned_.back();
}

std::string test_host::read_file(const std::string& inside) const
{
    return ::read_file(path(inside));
}

// The mode is set after writing because the umask limits a new file's mode and an existing file
// keeps its old one.
bool test_host::write_file(const std::string& inside, const std::string& contents,
                           mode_t mode) const
{
    return ::write_file(path(inside), contents) && change_mode(inside, mode);
}

// Missing parents are created too, but the mode goes to the last directory only. One that already
// exists is no error and still gets the mode.
bool test_host::make_directory(const std::string& inside, mode_t mode) const
{
    std::error_code error;
    fs::create_directories(path(inside), error);
    return !error && change_mode(inside, mode);
}

bool test_host::change_mode(const std::string& inside, mode_t mode) const
{
    return chmod(path(inside).c_str(), mode) == 0;
}

bool test_host::copy_tree(const std::string& from, const std::string& inside) const
{
    std::error_code error;
    // Symbolic links are copied as links, not as the files they point to.
    fs::copy(from, path(inside), fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
    return !error;
}

sys::unique_fd test_host::connect_tcp(const std::string& address, int port) const
{
    return connect_in_network(net_.get(), address, port);
}

testing::AssertionResult test_host::wait_for_port(const std::string& address, int port,
                                                  std::chrono::milliseconds limit) const
{
    return wait_for_port_in_network(net_.get(), address, port, limit);
}

std::vector<recorded_call> test_host::recorded_calls(const std::string& name) const
{
    std::string dir = call_record_dir(name);
    std::vector<std::string> names;
    std::error_code error;
    // A command that was not called has no directory; the error code turns that into an empty
    // list. Names starting with a dot are records the recorder is still writing, which it renames
    // when complete.
    for (const fs::directory_entry& entry : fs::directory_iterator(path(dir), error))
        if (!entry.path().filename().string().starts_with("."))
            names.push_back(entry.path().filename().string());
    // Directory order is arbitrary, so sorting by name gives the calls a fixed order.
    std::sort(names.begin(), names.end());
    std::vector<recorded_call> calls;
    for (const std::string& record : names) {
        std::string file = dir + "/" + record;
        std::optional<recorded_call> call = parse_call_record(read_file(file));
        if (!call)
            throw std::runtime_error("test host " + name_ + ": damaged call record " + file);
        call->file = file;
        calls.push_back(*call);
    }
    return calls;
}

std::vector<mail_call> test_host::mail_calls() const
{
    // The recorder files its records under the last part of argv[0], so the path is cut down to
    // that.
    return recorded_calls(fs::path(layout::mailx).filename());
}

bool test_host::clear_recorded_calls(const std::string& name) const
{
    std::error_code error;
    // Removing a directory that does not exist is no error, so clearing twice also gives true.
    fs::remove_all(path(call_record_dir(name)), error);
    return !error;
}

bool test_host::set_recorder_reply(const std::string& name, const std::string& text) const
{
    return write_file(call_reply_file(name), text, 0644);
}

std::vector<std::string> test_host::leftover_request_logs() const
{
    const std::string central_log = fs::path(layout::central_log).filename();
    const std::string defaults_file = fs::path(layout::defaults_file).filename();
    std::vector<std::string> names;
    // Called without an error code, so a missing directory throws here, unlike in recorded_calls.
    for (const fs::directory_entry& entry : fs::directory_iterator(path(layout::admin_dir))) {
        std::string name = entry.path().filename();
        if (name != central_log && name != defaults_file)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testhost

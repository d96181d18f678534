#include "sys/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "sys/above_stderr.hpp"

namespace sys {

namespace {

// What a child gets of this process's environment once it is fixed.
constexpr const char* passed_variables[] = {
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_ADDRESS",
    "LC_COLLATE",
    "LC_CTYPE",
    "LC_IDENTIFICATION",
    "LC_MEASUREMENT",
    "LC_MESSAGES",
    "LC_MONETARY",
    "LC_NAME",
    "LC_NUMERIC",
    "LC_PAPER",
    "LC_TELEPHONE",
    "LC_TIME",
    "NLSPATH",
    "TZ",
};

std::vector<std::string> fixed_variables;
std::vector<const char*> fixed_environment;

// SIGKILL, SIGSTOP and the C library's own signals refuse; that is fine.
void reset_dispositions()
{
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int number = 1; number < NSIG; ++number)
        sigaction(number, &standard, nullptr);
}

// Descriptors 0 to 2 as the plan says.  A source that is itself one of
// 0 to 2 is first copied above them, so that no dup2 overwrites a source
// still to be used.
bool place_descriptors(const spawn_plan& plan)
{
    int sources[3] = {plan.input, plan.output, plan.error};
    for (int target = 0; target < 3; ++target) {
        int source = sources[target];
        if (source == -1 || source == target || source > STDERR_FILENO)
            continue;
        sources[target] = copy_above_stderr(source);
        if (sources[target] == -1)
            return false;
    }
    for (int target = 0; target < 3; ++target) {
        int source = sources[target];
        if (source == -1)
            continue;
        if (source == target && fcntl(target, F_SETFD, 0) == -1)
            return false;
        if (source != target && dup2(source, target) == -1)
            return false;
    }
    return true;
}

bool close_from_three()
{
    if (close_range(3, ~0U, 0) == 0)
        return true;
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit == -1)
        return false;
    for (long fd = 3; fd < limit; ++fd)
        close(static_cast<int>(fd));  // most are not open: EBADF is expected
    return true;
}

[[noreturn]] void child_fails(const spawn_plan& plan, const char* step, const char* program)
{
    int error = errno;
    if (plan.report != nullptr)
        plan.report(step, program, error);
    _exit(127);
}

// The kernel kills the child when its parent dies, even by SIGKILL; a
// parent already gone before the request leaves the child to end itself.
bool end_with(pid_t parent)
{
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

[[noreturn]] void run_child(const char* const* argv, const spawn_plan& plan, pid_t parent)
{
    // Every handler is the default one now, so the mask may go.
    reset_dispositions();
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) == -1)
        child_fails(plan, "reset the signals for", argv[0]);
    if (!place_descriptors(plan))
        child_fails(plan, "pass the descriptors to", argv[0]);
    if (plan.prepare != nullptr && !plan.prepare(plan.context))
        child_fails(plan, "prepare", argv[0]);
    if (!close_from_three())
        child_fails(plan, "close the descriptors for", argv[0]);
    if (plan.own_group && setpgid(0, 0) == -1)
        child_fails(plan, "make a process group for", argv[0]);
    if (plan.ends_with_parent && !end_with(parent))
        child_fails(plan, "tie to its parent", argv[0]);
    if (plan.directory != nullptr && chdir(plan.directory) == -1)
        child_fails(plan, "change directory for", argv[0]);
    // exec takes non-const pointers for old callers' sake; it changes nothing.
    char* const* args = const_cast<char* const*>(argv);
    const char* const* environment = plan.environment;
    if (environment == nullptr && !fixed_environment.empty())
        environment = fixed_environment.data();
    if (environment != nullptr)
        execve(argv[0], args, const_cast<char* const*>(environment));
    else
        execv(argv[0], args);
    child_fails(plan, "run", argv[0]);
}

}  // namespace

pid_t spawn(const char* const* argv, const spawn_plan& plan)
{
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // No handler of the parent may run in the child before the reset.
    sigset_t all, saved;
    sigfillset(&all);
    if (sigprocmask(SIG_SETMASK, &all, &saved) == -1)
        return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        run_child(argv, plan, parent);
    int fork_error = errno;
    // The child makes its group too, but only after its reset; made here as
    // well, the group exists when the caller gets the pid and may kill it.
    // A child that has run exec already made it itself (EACCES).
    if (pid > 0 && plan.own_group)
        static_cast<void>(setpgid(pid, pid));
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = fork_error;
    return pid;
}

void fix_child_environment(const char* path)
{
    fixed_variables.assign(1, std::string("PATH=") + path);
    for (const char* name : passed_variables) {
        const char* value = getenv(name);
        if (value != nullptr)
            fixed_variables.push_back(std::string(name) + "=" + value);
    }
    fixed_environment.clear();
    for (const std::string& variable : fixed_variables)
        fixed_environment.push_back(variable.c_str());
    fixed_environment.push_back(nullptr);
}

pid_t spawn(const std::vector<std::string>& argv, const spawn_plan& plan)
{
    std::vector<const char*> words;
    for (const std::string& word : argv)
        words.push_back(word.c_str());
    words.push_back(nullptr);
    return spawn(words.data(), plan);
}

}  // namespace sys

/*
 * Creates and enters namespaces by switching the calling thread and then switching it back. Each
 * switch first opens the thread's current namespace, since that descriptor is the way home.
 * pid_namespace also forks an init that keeps its namespace alive, while namespace_visit ties the
 * return to its destructor.
 */
#include "namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testhost {

namespace {

// The namespace of the calling thread that a visit of this kind changes:
// for a PID namespace, the one its children are born in.
sys::unique_fd open_own(int kind)
{
    const char* path = kind == CLONE_NEWPID ? "/proc/thread-self/ns/pid_for_children"
                                            : "/proc/thread-self/ns/net";
    return sys::unique_fd(open(path, O_RDONLY | O_CLOEXEC));
}

void return_home(int home_fd, int kind)
{
    if (setns(home_fd, kind) == -1) {
        std::perror("test host: cannot return to the original namespace");
        std::abort();
    }
}

// Waits until this process closes its end of the pipe, or dies.
[[noreturn]] void init_main(int parent_fd)
{
    // Ignoring SIGCHLD makes the kernel reap the orphans this init inherits.
    signal(SIGCHLD, SIG_IGN);
    if (dup2(parent_fd, 0) == -1)
        _exit(1);
    // Also closes the inherited copy of the pipe's write end; with that open, the read below would
    // never see the end of the pipe.
    close_range(1, ~0U, 0);
    char byte = 0;
    for (;;) {
        ssize_t n = read(0, &byte, 1);
        if (n == 0 || (n == -1 && errno != EINTR))
            _exit(0);
    }
}

}  // namespace

sys::unique_fd open_namespace(pid_t pid, const char* kind)
{
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    return sys::unique_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

sys::unique_fd new_network_namespace()
{
    sys::unique_fd home = open_own(CLONE_NEWNET);
    if (!home.valid())
        return {};
    if (unshare(CLONE_NEWNET) == -1)
        return {};
    sys::unique_fd fresh = open_own(CLONE_NEWNET);
    return_home(home.get(), CLONE_NEWNET);
    return fresh;
}

pid_namespace::pid_namespace()
{
    sys::unique_fd home = open_own(CLONE_NEWPID);
    int link[2];
    if (!home.valid() || pipe2(link, O_CLOEXEC) == -1)
        return;
    sys::unique_fd init_end(link[0]);
    hold_ = sys::unique_fd(link[1]);
    // Affects children born later, not the caller; the first one forked becomes the init.
    if (unshare(CLONE_NEWPID) == -1)
        return;
    init_ = fork();
    if (init_ == 0)
        init_main(init_end.get());
    // Without this, later children of this thread would be born in the new namespace too.
    return_home(home.get(), CLONE_NEWPID);
    if (init_ != -1)
        fd_ = open_namespace(init_, "pid");
}

pid_namespace::~pid_namespace()
{
    if (init_ == -1)
        return;
    // The pipe is still open here, so the kill ends the init; the pipe serves when this process
    // dies without running the destructor.
    kill(init_, SIGKILL);
    waitpid(init_, nullptr, 0);
}

namespace_visit::namespace_visit(int ns_fd, int kind) : home_(open_own(kind)), kind_(kind)
{
    if (!home_.valid())
        return;
    // If this fails, the thread has not moved and the destructor leaves it alone.
    entered_ = setns(ns_fd, kind) == 0;
}

namespace_visit::~namespace_visit()
{
    if (entered_)
        return_home(home_.get(), kind_);
}

network_visit::network_visit(int net_fd) : namespace_visit(net_fd, CLONE_NEWNET) {}

pid_visit::pid_visit(int pid_fd) : namespace_visit(pid_fd, CLONE_NEWPID) {}

}  // namespace testhost

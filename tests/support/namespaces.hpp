// Linux namespaces as test hosts use them: held open by descriptors and
// entered for a while.
#pragma once

#include <sys/types.h>

#include "sys/unique_fd.hpp"

namespace testhost {

// Opens /proc/<pid>/ns/<kind> ("net", "uts", "mnt", "pid"); invalid on
// failure.
sys::unique_fd open_namespace(pid_t pid, const char* kind);

// Makes a fresh network namespace, held by the returned descriptor; the
// calling thread stays in the one it was in.  Invalid on failure.
sys::unique_fd new_network_namespace();

// A fresh PID namespace, held by its init: a child of this process that
// only waits, its orphans reaped by the kernel.  Killing the init (at the
// end) makes the kernel kill every other process of the namespace; it is
// gone once this process has reaped its own children there, so they must
// be reaped first.
class pid_namespace {
public:
    pid_namespace();  // invalid on failure, with errno set
    ~pid_namespace();
    pid_namespace(const pid_namespace&) = delete;
    pid_namespace& operator=(const pid_namespace&) = delete;
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

private:
    pid_t init_ = -1;
    sys::unique_fd hold_;  // the init ends when it reads the end of this pipe
    sys::unique_fd fd_;
};

// While it lives, the calling thread is in the namespace ns_fd of the given
// kind (CLONE_NEWNET), or its children are (CLONE_NEWPID).  A thread that
// cannot get back to its own namespace aborts the process, since
// everything after would run in the wrong place.
class namespace_visit {
public:
    namespace_visit(int ns_fd, int kind);
    ~namespace_visit();
    namespace_visit(const namespace_visit&) = delete;
    namespace_visit& operator=(const namespace_visit&) = delete;
    bool entered() const { return entered_; }

private:
    sys::unique_fd home_;
    int kind_;
    bool entered_ = false;
};

// The calling thread in the network namespace net_fd.
class network_visit : public namespace_visit {
public:
    explicit network_visit(int net_fd);
};

// The children that the calling thread forks, in the PID namespace pid_fd.
class pid_visit : public namespace_visit {
public:
    explicit pid_visit(int pid_fd);
};

}  // namespace testhost

// Linux namespaces as test hosts use them: held open by descriptors, entered
// for a while, and emptied of every process at teardown.
#pragma once

#include <sys/types.h>

#include <vector>

#include "unique_fd.hpp"

namespace testhost {

// Opens /proc/<pid>/ns/<kind> ("net", "uts", "mnt"); invalid on failure.
unique_fd open_namespace(pid_t pid, const char* kind);

// Makes a fresh network namespace, held by the returned descriptor; the
// calling thread stays in the one it was in.  Invalid on failure.
unique_fd new_network_namespace();

// While it lives, the calling thread is in the network namespace net_fd.
// A thread that cannot get back to its own namespace aborts the process,
// since everything after would run in the wrong place.
class network_visit {
public:
    explicit network_visit(int net_fd);
    ~network_visit();
    network_visit(const network_visit&) = delete;
    network_visit& operator=(const network_visit&) = delete;
    bool entered() const { return entered_; }

private:
    unique_fd home_;
    bool entered_ = false;
};

// Kills every process in the namespace ns_fd (of the given kind) and reaps
// those that are this process's children, until none is left; false when
// some are still there after a few seconds.
bool kill_namespace_members(int ns_fd, const char* kind);

// Reaps the children of this process that have ended and that nobody waits
// for: orphans handed to it as subreaper.  The pids in keep are left alone.
void reap_orphans(const std::vector<pid_t>& keep);

// Makes orphans of this process's descendants its own children, so that
// kill_namespace_members can reap them instead of leaving zombies.
void become_subreaper();

}  // namespace testhost

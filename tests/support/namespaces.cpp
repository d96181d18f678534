#include "namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process_table.hpp"

namespace testhost {

namespace {

unique_fd open_own_network()
{
    return unique_fd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The pids of the processes whose namespace of this kind is the one given.
std::vector<pid_t> namespace_members(const struct stat& ns, const char* kind)
{
    std::vector<pid_t> members;
    for (pid_t pid : process_ids()) {
        if (pid == getpid())
            continue;
        std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
        struct stat member {};
        if (stat(path.c_str(), &member) == 0 && same_file(member, ns))
            members.push_back(pid);
    }
    return members;
}

// Reaps those of the pids that are (or become, as orphans) children of this
// process; the others are some other process's to reap.
void reap(std::vector<pid_t> pids, std::chrono::steady_clock::time_point give_up)
{
    while (!pids.empty() && std::chrono::steady_clock::now() < give_up) {
        std::vector<pid_t> waiting;
        for (pid_t pid : pids)
            if (waitpid(pid, nullptr, WNOHANG) == 0)
                waiting.push_back(pid);
        pids.swap(waiting);
        if (!pids.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

unique_fd open_namespace(pid_t pid, const char* kind)
{
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    return unique_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

unique_fd new_network_namespace()
{
    unique_fd home = open_own_network();
    if (!home.valid())
        return {};
    if (unshare(CLONE_NEWNET) == -1)
        return {};
    unique_fd fresh = open_own_network();
    if (setns(home.get(), CLONE_NEWNET) == -1) {
        std::perror("test host: cannot return to the original network namespace");
        std::abort();
    }
    return fresh;
}

network_visit::network_visit(int net_fd) : home_(open_own_network())
{
    if (!home_.valid())
        return;
    entered_ = setns(net_fd, CLONE_NEWNET) == 0;
}

network_visit::~network_visit()
{
    if (entered_ && setns(home_.get(), CLONE_NEWNET) == -1) {
        std::perror("test host: cannot return to the original network namespace");
        std::abort();
    }
}

bool kill_namespace_members(int ns_fd, const char* kind)
{
    struct stat ns {};
    if (fstat(ns_fd, &ns) == -1)
        return false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<pid_t> killed;
    // A process forked while /proc was being read may be missed by that
    // reading, so only two empty readings in a row end the search.
    int empty_readings = 0;
    while (empty_readings < 2) {
        std::vector<pid_t> members = namespace_members(ns, kind);
        empty_readings = members.empty() ? empty_readings + 1 : 0;
        if (members.empty())
            continue;
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        for (pid_t pid : members)
            kill(pid, SIGKILL);
        killed.insert(killed.end(), members.begin(), members.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reap(killed, give_up);
    return true;
}

void reap_orphans(const std::vector<pid_t>& keep)
{
    for (const process_entry& entry : process_table())
        if (entry.state == 'Z' && entry.parent == getpid() &&
            std::find(keep.begin(), keep.end(), entry.pid) == keep.end())
            waitpid(entry.pid, nullptr, WNOHANG);
}

void become_subreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

}  // namespace testhost

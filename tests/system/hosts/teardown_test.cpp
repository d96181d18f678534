// When a network ends, nothing of it is left: no process in its namespaces,
// nothing mounted where the test runs.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "test_network.hpp"

namespace fs = std::filesystem;

namespace {

struct ns_id {
    dev_t dev = 0;
    ino_t ino = 0;
};

ns_id namespace_of(pid_t pid, const char* kind)
{
    struct stat info {};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    if (stat(path.c_str(), &info) != 0)
        return {};
    return {info.st_dev, info.st_ino};
}

// The processes of the machine in that namespace.
std::vector<pid_t> members(const ns_id& ns, const char* kind)
{
    std::vector<pid_t> pids;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(name);
        ns_id member = namespace_of(pid, kind);
        if (member.dev == ns.dev && member.ino == ns.ino)
            pids.push_back(pid);
    }
    return pids;
}

// Neither running nor left as a zombie.
bool gone(pid_t pid)
{
    return kill(pid, 0) == -1 && errno == ESRCH;
}

}  // namespace

TEST(HostTeardown, LeavesNothingRunningOrMounted)
{
    SKIP_UNLESS_ROOT();
    std::vector<pid_t> everyone;
    std::string mounts_before = read_file("/proc/self/mountinfo");
    {
        testhost::test_network network({{"alpha"}, {"beta"}});
        testhost::test_host& alpha = network.host("alpha");
        alpha.spawn({"/bin/sleep", "600"});
        // One that leaves its parent, as a daemon would.
        process_result detached =
            alpha.spawn({"/usr/bin/setsid", "-f", "/bin/sleep", "601"}).wait();
        ASSERT_EQ(detached.exit_code, 0) << detached.err;
        network.host("beta").spawn({"/bin/sleep", "602"});
        // Namespace ids are reused once a namespace is gone, so the check
        // after teardown is by pid.
        EXPECT_EQ(members(namespace_of(alpha.pid(), "mnt"), "mnt").size(), 3u);  // host, 2 sleeps
        everyone = members(namespace_of(alpha.pid(), "net"), "net");
        EXPECT_EQ(everyone.size(), 5u);  // and beta with its sleep
    }
    for (pid_t pid : everyone)
        EXPECT_TRUE(gone(pid)) << "pid " << pid << " is still there";
    EXPECT_EQ(read_file("/proc/self/mountinfo"), mounts_before);
}

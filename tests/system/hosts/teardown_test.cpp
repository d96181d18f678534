// When a network ends, nothing of it is left: no process in its namespaces,
// nothing mounted, nothing in the scratch directory of the build tree.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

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

// How many processes of the machine are in that namespace.
int members(const ns_id& ns, const char* kind)
{
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ns_id member = namespace_of(std::stoi(name), kind);
        count += member.dev == ns.dev && member.ino == ns.ino;
    }
    return count;
}

bool gone(pid_t pid)
{
    return kill(pid, 0) == -1 && errno == ESRCH;
}

}  // namespace

TEST(HostTeardown, LeavesNothingRunningOrMounted)
{
    SKIP_UNLESS_ROOT();
    ns_id mnt, net;
    pid_t host_pid = 0;
    pid_t spawned_pid = 0;
    {
        testhost::test_network network({{"alpha"}, {"beta"}});
        testhost::test_host& alpha = network.host("alpha");
        host_pid = alpha.pid();
        mnt = namespace_of(host_pid, "mnt");
        net = namespace_of(host_pid, "net");
        spawned_pid = alpha.spawn({"/bin/sleep", "600"}).pid();
        // One that leaves its parent, as a daemon would.
        process_result detached = alpha.spawn({"/usr/bin/setsid", "-f", "/bin/sleep", "601"}).wait();
        ASSERT_EQ(detached.exit_code, 0) << detached.err;
        network.host("beta").spawn({"/bin/sleep", "602"});
        EXPECT_EQ(members(mnt, "mnt"), 3);  // the host, both sleeps
        EXPECT_EQ(members(net, "net"), 5);  // and beta with its sleep
    }
    EXPECT_EQ(members(mnt, "mnt"), 0);
    EXPECT_EQ(members(net, "net"), 0);
    EXPECT_TRUE(gone(host_pid));
    EXPECT_TRUE(gone(spawned_pid));
    std::string mounts = read_file("/proc/self/mountinfo");
    EXPECT_EQ(mounts.find(host_paths::scratch_dir), std::string::npos) << mounts;
    EXPECT_TRUE(fs::is_empty(host_paths::scratch_dir));
}

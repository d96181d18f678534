// Each host has its own node name and private directories that neither the
// other hosts nor the real machine see.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>

#include "layout.hpp"
#include "test_network.hpp"

namespace fs = std::filesystem;
using testhost::test_network;

namespace {

// Words that put the service user in front of a command: setpriv changes the ids and then executes
// what follows. The supplementary groups are cleared as well, so that a result depends on this
// user and group alone and not on groups inherited from root.
const std::vector<std::string> as_service_user = {"/usr/bin/setpriv",
                                                  std::string("--reuid=") + layout::service_user,
                                                  std::string("--regid=") + layout::service_group,
                                                  "--clear-groups"};

// The prefix is taken by value, so the shared constant above stays as it is. The words of argv
// follow it unchanged, for example setpriv and its options, then /usr/bin/touch and the file.
std::vector<std::string> with_prefix(std::vector<std::string> prefix,
                                     const std::vector<std::string>& argv)
{
    prefix.insert(prefix.end(), argv.begin(), argv.end());
    return prefix;
}

}  // namespace

TEST(HostIsolation, HostsHaveTheirOwnNodeNames)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}, {"beta"}});
    EXPECT_EQ(net.host("alpha").run({"/bin/uname", "-n"}).out, "alpha\n");
    EXPECT_EQ(net.host("beta").run({"/bin/uname", "-n"}).out, "beta\n");
}

TEST(HostIsolation, PrivateDirectoriesAreSeenByTheirHostOnly)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}, {"beta"}});
    testhost::test_host& alpha = net.host("alpha");
    testhost::test_host& beta = net.host("beta");
    // The process id keeps test processes that run at the same time from using each other's file,
    // for example hosts-test-4242, and makes it unlikely that a file of this name already exists.
    std::string marker = "hosts-test-" + std::to_string(getpid());
    for (const char* dir : {"/tmp", layout::spool_dir, layout::admin_dir}) {
        SCOPED_TRACE(dir);
        std::string file = std::string(dir) + "/" + marker;
        // The file must exist on alpha first, and be readable there, or its absence from the other
        // places below would prove nothing.
        ASSERT_TRUE(alpha.write_file(file, "from alpha\n"));
        EXPECT_EQ(alpha.run({"/bin/cat", file}).out, "from alpha\n");
        process_result on_beta = beta.run({"/bin/cat", file});
        // cat exits with 1 when it cannot open a file, while a program that cannot be executed
        // gives 127. Asking for exactly 1 shows that cat did run on beta.
        EXPECT_EQ(on_beta.exit_code, 1) << on_beta.err;
        EXPECT_FALSE(fs::exists(file)) << "the real machine sees " << file;
    }
}

// Daemons of tests running at the same time read their configurations from
// /etc: a host's /etc must be its own.
TEST(HostIsolation, WhatAHostWritesInEtcStaysOnIt)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}, {"beta"}});
    std::string file = "/etc/hosts-test-" + std::to_string(getpid());
    ASSERT_TRUE(net.host("alpha").write_file(file, "from alpha\n"));
    // The answer is kept before the removal, so that a leaked file is taken out of the real /etc
    // even though the test then fails. Removing a file that does not exist is no error. alpha's
    // copy is read after the removal: if the directory were shared, it would be gone by then.
    bool on_real_machine = fs::exists(file);
    fs::remove(file);
    EXPECT_FALSE(on_real_machine) << "the real machine sees " << file;
    EXPECT_EQ(net.host("alpha").run({"/bin/cat", file}).out, "from alpha\n");
    EXPECT_EQ(net.host("beta").run({"/bin/cat", file}).exit_code, 1);
    // A private /etc must still hold the usual accounts, so an empty directory would not do.
    EXPECT_TRUE(net.host("beta").read_file("/etc/passwd").starts_with("root:"));
}

TEST(HostIsolation, PrivateDirectoriesAreEmptyTmpfsWithTheirModes)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}});
    // 01777 is write access for everybody plus the sticky bit, so that users cannot remove each
    // other's files. 0755 leaves writing to the owner, who must be root.
    struct {
        const char* dir;
        mode_t mode;
    } cases[] = {{"/tmp", 01777}, {layout::spool_dir, 0755}, {layout::admin_dir, 01777}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // path() gives the name under which the test process itself reaches the host's directory,
        // so stat and statfs need no program on the host.
        std::string path = net.host("alpha").path(c.dir);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // st_mode also carries the file type. The mask drops it and keeps the sticky and set-id
        // bits: a directory with 041777 compares as 01777.
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, 0u);
        struct statfs fs_info {};
        ASSERT_EQ(statfs(path.c_str(), &fs_info), 0);
        EXPECT_EQ(fs_info.f_type, TMPFS_MAGIC);
    }
    // With -A, ls lists hidden files too but not the dot entries, so an empty directory prints
    // nothing.
    EXPECT_EQ(net.host("alpha").run({"/bin/ls", "-A", layout::spool_dir}).out, "");
}

TEST(HostIsolation, AdminDirectoryCanBeClosedToTheServiceUserOrToAll)
{
    SKIP_UNLESS_ROOT();
    // The three hosts differ in who is kept out: 0755 stops the service user but not root,
    // read-only stops even root, and gamma keeps the default, open to all.
    test_network net({{.name = "alpha", .admin_mode = 0755},
                      {.name = "beta", .admin_read_only = true},
                      {.name = "gamma"}});
    std::vector<std::string> touch = {"/usr/bin/touch", std::string(layout::admin_dir) + "/f"};
    struct {
        const char* host;
        bool service_user;
        bool writable;
    } cases[] = {{"alpha", true, false},
                 {"alpha", false, true},
                 {"beta", false, false},
                 {"gamma", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.service_user ? " as service user" : " as root"));
        process_result result = net.host(c.host).run(
            c.service_user ? with_prefix(as_service_user, touch) : touch);
        EXPECT_EQ(result.exit_code == 0, c.writable) << result.err;
    }
    testhost::test_host& gamma = net.host("gamma");
    ASSERT_TRUE(gamma.change_mode(layout::admin_dir, 0755));
    // The loop left f on gamma, owned by the service user, who may touch an existing file of their
    // own whatever the directory's mode. Only with f gone does touch have to create it and so need
    // write access to the directory.
    gamma.run({"/bin/rm", std::string(layout::admin_dir) + "/f"});
    EXPECT_NE(gamma.run(with_prefix(as_service_user, touch)).exit_code, 0);
}

TEST(HostFiles, FilesAndTreesArriveInsideTheHost)
{
    SKIP_UNLESS_ROOT();
    fs::path source = fs::path(HOSTS_TEST_WORK_DIR) / ("tree-" + std::to_string(getpid()));
    fs::create_directories(source / "pkgA" / "reloc");
    ASSERT_TRUE(write_file(source / "pkgA" / "pkginfo", "PKG=pkgA\n"));
    ASSERT_TRUE(write_file(source / "pkgA" / "reloc" / "secret", "s"));
    // Mode 0400 differs from what a newly written file normally gets, so the check below can tell
    // whether the copy keeps permissions.
    fs::permissions(source / "pkgA" / "reloc" / "secret", fs::perms::owner_read);

    test_network net({{"alpha"}});
    testhost::test_host& alpha = net.host("alpha");
    std::string spool = layout::spool_dir;
    ASSERT_TRUE(alpha.copy_tree(source / "pkgA", spool + "/pkgA"));
    // The source goes before anything is read on the host, so a link or a mount in place of a real
    // copy would be noticed.
    fs::remove_all(source);
    EXPECT_EQ(alpha.run({"/bin/cat", spool + "/pkgA/pkginfo"}).out, "PKG=pkgA\n");
    EXPECT_EQ(alpha.read_file(spool + "/pkgA/reloc/secret"), "s");
    EXPECT_EQ(fs::status(alpha.path(spool + "/pkgA/reloc/secret")).permissions(),
              fs::perms::owner_read);

    // Neither a nor b exists in the spool directory yet, so the missing parent must be made as
    // well. The mode is checked on the last directory.
    ASSERT_TRUE(alpha.make_directory(spool + "/a/b", 0700));
    EXPECT_EQ(fs::status(alpha.path(spool + "/a/b")).permissions(), fs::perms::owner_all);
    ASSERT_TRUE(alpha.write_file("/tmp/note", "x\n", 0600));
    EXPECT_EQ(alpha.run({"/usr/bin/stat", "-c", "%a %U", "/tmp/note"}).out, "600 root\n");
}

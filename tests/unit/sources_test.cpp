// Location specifications, source kinds and set members.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sources.hpp"

namespace fs = std::filesystem;

TEST(ParseLocation, SplitsHostAndPath)
{
    std::string node = local_node();
    struct row {
        const char* spec;
        std::string host;
        std::string path;
    } rows[] = {
        {"alpha:/var/spool/dist", "alpha", "/var/spool/dist"},
        {":/opt/pkgs", node, "/opt/pkgs"},
        {"alpha:", "alpha", "/var/spool/dist"},
        {"alpha:/a:/b", "alpha", "/a"},
        {"alpha::/a", "alpha", "/a"},
        {":/a:/b", node, "/a"},
        // No path token: the spool directory, as for a trailing colon.
        {"alpha::", "alpha", "/var/spool/dist"},
        {":", node, "/var/spool/dist"},
        {":::", node, "/var/spool/dist"},
        // An IPv6 literal in brackets keeps its colons.
        {"[fd00::2]:/path", "fd00::2", "/path"},
        {"[::1]:", "::1", "/var/spool/dist"},
        {"[fd00::2]::/a:/b", "fd00::2", "/a"},
        // Without brackets the host ends at the first colon, as before.
        {"fd00::2:/path", "fd00", "2"},
        {"al[pha]:/p", "al[pha]", "/p"},
    };
    for (const row& r : rows) {
        std::string host = "unset", path = "unset";
        EXPECT_EQ(parse_location(r.spec, host, path), 0) << r.spec;
        EXPECT_EQ(host, r.host) << r.spec;
        EXPECT_EQ(path, r.path) << r.spec;
    }
}

TEST(ParseLocation, NoUsableFormIsRefusedAndLeavesOutputs)
{
    // No colon; brackets unclosed, empty, or not followed by a colon.
    for (const char* spec : {"alpha", "[fd00::2", "[fd00::2]", "[fd00::2]/p", "[]:/p", "[::1"}) {
        std::string host = "h", path = "p";
        EXPECT_EQ(parse_location(spec, host, path), 111) << spec;
        EXPECT_EQ(host, "h") << spec;
        EXPECT_EQ(path, "p") << spec;
    }
}

class SourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::path(::testing::TempDir()) / ("sources." + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "pkgA");
        fs::create_directories(root / "setA");
        write(root / "setA" / "setinfo", "# members\n\npkgA extra words\n   \n  pkgB\n");
        write(root / "stream", "# PaCkAgE DaTaStReAm\npkgA 1 10\n");
        write(root / "plain", "just a file\n");
        write(root / "empty", "");
        mkfifo((root / "fifo").c_str(), 0644);
    }
    void TearDown() override { fs::remove_all(root); }
    static void write(const fs::path& path, const std::string& text)
    {
        std::ofstream(path) << text;
    }
    fs::path root;
};

TEST_F(SourcesTest, ClassifiesByKind)
{
    struct row {
        std::string path;
        std::string package;
        int kind;
        std::string package_after;
    } rows[] = {
        {root, "pkgA pkgB ", SRC_DIRECTORY, "pkgA"},
        {root, "setA", SRC_SET, "setA"},
        {root, "stream", SRC_DATASTREAM, "stream"},
        {root, "plain", SRC_NONE, "plain"},  // below a directory only a datastream counts
        {root, "missing", SRC_NONE, "missing"},
        {root / "pkgA", " ", SRC_DIRECTORY, ""},
        {root / "setA", " ", SRC_SET, ""},
        {root / "stream", "x y", SRC_DATASTREAM, "x y"},
        {root / "plain", "x", SRC_NONE, "x"},
        {root / "empty", "x", SRC_NONE, "x"},
        {root / "fifo", "x", SRC_NONE, "x"},
        {root / "missing", "x", SRC_NONE, "x"},
        // A package word is a name: nothing beyond the source is reached.
        {root / "pkgA", "..", SRC_NONE, ".."},
        {root / "pkgA", ".", SRC_NONE, "."},
        {root / "pkgA", "../setA", SRC_NONE, "../setA"},
        {root, "pkgA/", SRC_NONE, "pkgA/"},
        {root, "pkgA ../stream", SRC_DIRECTORY, "pkgA"},  // only the first word is used
        {root / "stream", "x ../stream", SRC_NONE, "x ../stream"},
        {root / "stream", "..", SRC_NONE, ".."},
    };
    for (row& r : rows) {
        EXPECT_EQ(classify_source(r.path, r.package), r.kind) << r.path << " " << r.package;
        EXPECT_EQ(r.package, r.package_after) << r.path;
    }
}

TEST_F(SourcesTest, UnreadableDatastreamBelowDirectoryIsNone)
{
    chmod((root / "stream").c_str(), 0);
    // Root reads every file: the check runs as a user that cannot.
    auto classify_as_nobody = [this] {
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) == -1)
            std::exit(100);
        std::string package = "stream";
        std::exit(classify_source(root, package));
    };
    EXPECT_EXIT(classify_as_nobody(), ::testing::ExitedWithCode(SRC_NONE), "");
}

TEST_F(SourcesTest, SetMembersStandBetweenSpaces)
{
    EXPECT_EQ(set_members(root, "setA"), " pkgA pkgB ");
    EXPECT_EQ(set_members(root, "pkgA"), " ");
}

// A setinfo that is a link (to /etc/passwd, say) names no members: its
// words would reach the central log and the command line.
TEST_F(SourcesTest, SetinfoReachedThroughALinkNamesNoMembers)
{
    fs::create_directories(root / "leak");
    write(root / "outside", "root:x:0:0\ndaemon:x:1:1\n");
    fs::create_symlink(root / "outside", root / "leak" / "setinfo");
    EXPECT_EQ(set_members(root, "leak"), " ");
    // The set directory itself may be a link; a link inside the resolved
    // path is refused only where the path was resolved beforehand.
    fs::create_directory_symlink(root / "setA", root / "setlink");
    EXPECT_EQ(set_members(root, "setlink"), " pkgA pkgB ");
    EXPECT_EQ(set_members_resolved(root / "setA"), " pkgA pkgB ");
    EXPECT_EQ(set_members_resolved(root / "setlink"), " ");
    EXPECT_EQ(set_members_resolved(root / "leak"), " ");
}

TEST_F(SourcesTest, LongMemberListIsNeverCut)
{
    std::string setinfo, expected = " ";
    for (int i = 0; i < 100; ++i) {
        std::string name = "member_package_" + std::to_string(i);
        setinfo += name + "\n";
        expected += name + " ";
    }
    write(root / "setA" / "setinfo", setinfo);
    EXPECT_GT(expected.size(), 512u);
    EXPECT_EQ(set_members(root, "setA"), expected);
}

TEST(ServedRoots, PathLiesBelowRootOnlyAtAComponent)
{
    struct row {
        const char* path;
        const char* root;
        bool below;
    } rows[] = {
        {"/srv/dist", "/srv/dist", true},     {"/srv/dist/pkgA", "/srv/dist", true},
        {"/srv/distant", "/srv/dist", false}, {"/srv", "/srv/dist", false},
        {"/etc/passwd", "/", true},
    };
    for (const row& r : rows)
        EXPECT_EQ(lies_below(r.path, r.root), r.below) << r.path << " below " << r.root;
}

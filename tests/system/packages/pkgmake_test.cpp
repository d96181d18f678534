// A package made with pkgmake lists with pkginfo, travels through
// pkgtrans and unpacks to the same tree; bad fields and payloads are
// refused and leave nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "package_fixture.hpp"

namespace {

// Runs pkgmake on a small payload of folders, files, an empty file and a link, and compares what
// it writes with exact expected text. SetUp builds the payload in files/ and an empty spool/
// beside it; fields() gives the options that each package needs, and a test appends its own
// options and then the folders. A made package is then taken through pkginfo and the pkgtrans
// pipe, so the three commands must agree on one format. The refusal cases share a single spool,
// whose contents are checked once at the end.
class Pkgmake : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dir(dir / "files");
        make_dir(dir / "files/bin");
        make_file(dir / "files/bin/run", "#!/bin/sh\necho run\n", 0755);
        // The length is passed because a plain C string would stop at the first NUL and leave just
        // "a". The five bytes add up to 97 + 98 + 99 = 294, the sum expected in pkgmap.
        make_file(dir / "files/bin/data", std::string("a\0b\0c", 5), 0600);
        make_file(dir / "files/empty", "");
        make_link("bin/run", dir / "files/run");
        set_mtime(dir / "files/bin/run", 1500000000);
        // The folder's time is set after its files are made, as adding an entry to a folder
        // changes its modification time.
        set_mtime(dir / "files/bin", 1500000100);
        make_dir(dir / "spool");
    }

    std::vector<std::string> fields(const std::string& pkg)
    {
        // Options without operands: callers must append further options first, then the spool and,
        // where there is one, the payload folder.
        return {"-p", pkg,   "-n", "Made by hand", "-c", "application,tools",
                "-v", "2.0", "-a", "x86_64"};
    }

    scratch_dir dir;
};

TEST_F(Pkgmake, MadePackageListsTranslatesAndUnpacksToTheSameTree)
{
    std::vector<std::string> args = fields("made");
    args.insert(args.end(), {"-f", "VENDOR=softhaul", dir / "spool", dir / "files"});
    process_result made = pkgmake(args);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(made.err, "");

    // VENDOR, given with -f, follows the required fields. In the pkgmap below, the 2 of ": 1 2"
    // counts 512-byte blocks, with each file rounded up: 5 and 19 bytes take one block each, the
    // empty file none.
    EXPECT_EQ(read_file(dir / "spool/made/pkginfo"),
              "PKG=made\nNAME=Made by hand\nCATEGORY=application,tools\nVERSION=2.0\n"
              "ARCH=x86_64\nVENDOR=softhaul\n");
    // Sums are those that "sum -s" gives for the same bytes.
    EXPECT_EQ(read_file(dir / "spool/made/pkgmap"),
              ": 1 2\n"
              "1 d none bin 0755 root root\n"
              "1 f none bin/data 0600 root root 5 294\n"
              "1 f none bin/run 0755 root root 19 1502\n"
              "1 f none empty 0644 root root 0 0\n"
              "1 s none run=bin/run\n");
    EXPECT_FALSE(describe_tree(dir / "spool/made").count("setinfo"));
    expect_same_tree(dir / "files", dir / "spool/made/reloc");

    process_result listed = pkginfo({"-c", "tools", "-d", dir / "spool", "made"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    // The package is found by its second category, tools, while the line shows its first,
    // application.
    EXPECT_EQ(listed.out, "application made           Made by hand\n");

    make_dir(dir / "out");
    pipeline_result moved = pack_and_unpack(dir / "spool", {"made"}, dir / "out");
    EXPECT_EQ(moved.writer_exit, 0);
    EXPECT_EQ(moved.reader_exit, 0);
    expect_same_tree(dir / "spool/made", dir / "out/made");
}

TEST_F(Pkgmake, SetWithoutPayload)
{
    std::vector<std::string> args = fields("bundle");
    args.insert(args.end(), {"-m", "one", "-m", "two", "-m", "one", dir / "spool"});
    process_result made = pkgmake(args);
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The repeated "one" is dropped and the order of first mention is kept.
    EXPECT_EQ(read_file(dir / "spool/bundle/setinfo"), "one\ntwo\n");
    // setinfo is listed like every file beside reloc/: "sum -s" gives 688.
    EXPECT_EQ(read_file(dir / "spool/bundle/pkgmap"),
              ": 1 0\n1 i none setinfo 0644 root root 8 688\n");
    EXPECT_EQ(folder_names(dir / "spool/bundle"),
              (std::vector<std::string>{"pkginfo", "pkgmap", "setinfo"}));
}

TEST_F(Pkgmake, RefusalsLeaveNothingBehind)
{
    make_dir(dir / "spool/taken");
    make_dir(dir / "withfifo");
    ASSERT_EQ(mkfifo((dir / "withfifo/pipe").c_str(), 0644), 0);
    make_dir(dir / "withblank");
    make_file(dir / "withblank/a b", "");
    make_dir(dir / "withlink");
    make_link("../files", dir / "withlink/up");

    // The extra arguments come after a complete set of valid fields, so a case fails for what it
    // adds or for its package name.
    auto with = [&](std::vector<std::string> extra, const std::string& pkg = "pkg") {
        std::vector<std::string> args = fields(pkg);
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Status 2 stands for a wrong command line or field, status 1 for trouble found in the folders
    // or the payload.
    struct refusal {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{"-n", "x", "-c", "a", "-v", "1", "-a", "all", dir / "spool"}, 2},
        {with({dir / "spool"}, "all"), 2},
        {with({dir / "spool"}, "-x"), 2},
        {with({dir / "spool"}, "a/b"), 2},
        {with({"-f", "PKG=other", dir / "spool"}), 2},
        {with({"-f", "lower=case", dir / "spool"}), 2},
        {with({"-f", "DESC=two\nlines", dir / "spool"}), 2},
        {with({"-f", "DESC=\"quoted\"", dir / "spool"}), 2},
        {with({"-m", "pkg", dir / "spool"}), 2},
        {with({"-c", "a,,b", dir / "spool"}), 2},
        {with({}), 2},
        {with({dir / "spool", dir / "files", "extra"}), 2},
        {with({dir / "spool", dir / "files"}, "taken"), 1},
        {with({dir / "missing", dir / "files"}), 1},
        {with({dir / "spool", dir / "nofiles"}), 1},
        {with({dir / "spool", dir / "withfifo"}), 1},
        {with({dir / "spool", dir / "withblank"}), 1},
        {with({dir / "spool", dir / "withlink"}), 1},
    };
    for (const refusal& one : cases) {
        process_result made = pkgmake(one.args);
        EXPECT_EQ(made.exit_code, one.exit_code) << made.err;
        EXPECT_EQ(made.err.compare(0, 9, "pkgmake: "), 0) << made.err;
        // One newline means one line of message, even where the refused value itself holds a line
        // break.
        EXPECT_EQ(std::count(made.err.begin(), made.err.end(), '\n'), 1) << made.err;
    }
    // The folder "taken" was there before the cases ran; another name here would be left over from
    // one of them.
    EXPECT_EQ(folder_names(dir / "spool"), std::vector<std::string>{"taken"});
}

}  // namespace

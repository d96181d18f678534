// pkgtrans refuses bad command lines and unusable sources and
// destinations with one message, a non-zero exit and nothing written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "layout.hpp"
#include "package_fixture.hpp"

namespace {

// Runs the package commands on a scratch spool and compares exit status, messages and folder
// contents with what is expected. SetUp lays a sound package beside others that each carry a
// defect, so a table row picks its failure by naming a package. The tables pair a command line
// with its outcome, and folder listings after the loop show that the refused runs left nothing
// behind. Each test gets a fresh fixture and may add files of its own. The help and version test
// needs no fixture and reaches three commands through one function pointer type.
class PkgtransErrors : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dir(dir / "spool");
        make_dir(dir / "dest");
        make_package(dir / "spool", "good", "test", "Good");
        make_package(dir / "spool", "lonely", "set", "Set with a missing member");
        // The line starting with # is skipped and the first word of a line is the member, so this
        // set asks for good, which exists, and for absent, which does not.
        make_file(dir / "spool/lonely/setinfo", "# members\ngood\nabsent extra words\n");
        make_package(dir / "spool", "badset", "set", "Set naming a bad member");
        make_file(dir / "spool/badset/setinfo", "../good\n");
        make_package(dir / "spool", "fifo", "test", "Holds a FIFO");
        // A fatal failure in SetUp keeps gtest from running the test body, so no row is judged on
        // a spool that lacks its FIFO.
        ASSERT_EQ(mkfifo((dir / "spool/fifo/pipe").c_str(), 0644), 0);
        make_package(dir / "spool", "oddname", "test", "Holds a FIFO with an odd name");
        // The newline and the escape byte must show up in the message as the text \n and \033,
        // which keeps the message on one line.
        ASSERT_EQ(mkfifo((dir / "spool/oddname/a\nb\x1b").c_str(), 0644), 0);
        make_package(dir / "spool", "linkout", "test", "Link out");
        // Seen from spool/linkout the target climbs two levels, past the package and past the
        // spool. Nothing exists there; the refusal quotes the link's text.
        make_link("../../outside", dir / "spool/linkout/l");
        make_package(dir / "spool", "linkabs", "test", "Absolute link");
        make_link("/etc/passwd", dir / "spool/linkabs/l");
        // A folder without a pkginfo. It exists, so the answer must differ from the one for an
        // unknown name.
        make_dir(dir / "spool/notpkg");
        make_file(dir / "existing.ds", "keep me");
    }

    scratch_dir dir;
};

TEST_F(PkgtransErrors, WritingRefusesAndWritesNothing)
{
    // Status 2 is a usage error, and err stays empty for it because the loop looks for the usage
    // text instead; with status 1 the message must equal err exactly. The row that ends in a
    // second -s shows that options are no longer read after the operands: there it counts as a
    // package name.
    struct error_case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{}, 2, ""},
        {{"-s", dir / "spool"}, 2, ""},
        {{"-x", dir / "spool", "-"}, 2, ""},
        {{"-p", "-s", dir / "spool", "-", "good"}, 2, ""},
        {{"-s", dir / "missing", "-", "good"},
         1,
         "pkgtrans: " + dir / "missing" + ": No such file or directory\n"},
        {{"-s", dir / "spool", "-", "good", "nosuch"},
         1,
         "pkgtrans: no package nosuch in " + dir / "spool" + "\n"},
        {{"-s", dir / "spool", "-", "good", "-s"},
         1,
         "pkgtrans: no package -s in " + dir / "spool" + "\n"},
        {{"-s", dir / "spool", "-", "notpkg"},
         1,
         "pkgtrans: notpkg in " + dir / "spool" + " is not a package in file-system form\n"},
        {{"-s", dir / "spool", "-", "lonely"},
         1,
         "pkgtrans: no package absent (a member of set lonely) in " + dir / "spool" + "\n"},
        {{"-s", dir / "spool", "-", "badset"},
         1,
         "pkgtrans: package badset: setinfo names \"../good\", not a valid package name\n"},
        {{"-s", dir / "spool", "-", "fifo"},
         1,
         "pkgtrans: package fifo: pipe: not a directory, regular file or symbolic link\n"},
        {{"-s", dir / "spool", "-", "oddname"},
         1,
         "pkgtrans: package oddname: a\\nb\\033: not a directory, regular file or symbolic "
         "link\n"},
        {{"-s", dir / "spool", "-", "linkout"},
         1,
         "pkgtrans: package linkout: l: symbolic link to ../../outside points outside the "
         "package\n"},
        {{"-s", dir / "spool", "-", "linkabs"},
         1,
         "pkgtrans: package linkabs: l: symbolic link to /etc/passwd points outside the "
         "package\n"},
        {{"-s", dir / "spool", dir / "existing.ds", "good"},
         1,
         "pkgtrans: " + dir / "existing.ds" + ": File exists\n"},
    };
    for (const error_case& one : cases) {
        // The first row has no arguments, and back() on an empty vector is undefined.
        SCOPED_TRACE(one.args.empty() ? "no arguments" : one.args.back());
        process_result run = pkgtrans(one.args);
        EXPECT_EQ(run.exit_code, one.exit_code);
        // With - as the destination the stream would go to standard output. The row naming good
        // before nosuch must print nothing either, so the names have to be checked before the
        // first byte goes out.
        EXPECT_EQ(run.out, "");
        if (one.exit_code == 2) {
            EXPECT_NE(run.err.find("; usage: pkgtrans -s srcdir dest"), std::string::npos)
                << run.err;
        } else {
            EXPECT_EQ(run.err, one.err);
        }
    }
    EXPECT_EQ(read_file(dir / "existing.ds"), "keep me");
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"dest", "existing.ds", "spool"}));
}

TEST_F(PkgtransErrors, UnpackingRefusesAndWritesNothing)
{
    process_result packed = pkgtrans({"-s", dir / "spool", dir / "good.ds", "good"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    // An empty folder with the package's name is enough to block unpacking into dest. The rows
    // after other errors use a different destination, so that this clash cannot hide the message
    // they expect.
    make_dir(dir / "dest/good");
    make_dir(dir / "other");

    struct error_case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{dir / "good.ds", dir / "dest"}, "pkgtrans: " + dir / "dest/good already exists\n"},
        {{dir / "good.ds", dir / "other", "good", "nosuch"},
         "pkgtrans: no package nosuch in the datastream\n"},
        {{dir / "good.ds", dir / "other", "all", "nosuch"},
         "pkgtrans: no package nosuch in the datastream\n"},
        {{dir / "good.ds", dir / "missing"},
         "pkgtrans: " + dir / "missing" + ": No such file or directory\n"},
        {{dir / "spool", dir / "other"},
         "pkgtrans: " + dir / "spool" +
             " is a directory; pkgtrans -s writes a datastream from it\n"},
        {{dir / "nosuch.ds", dir / "other"},
         "pkgtrans: " + dir / "nosuch.ds" + ": No such file or directory\n"},
    };
    for (const error_case& one : cases) {
        SCOPED_TRACE(one.args[0] + " " + one.args[1]);
        process_result run = pkgtrans(one.args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, one.err);
    }
    // dest/good must still exist and still be empty: a refusal neither fills nor removes it. The
    // folder other stays empty although two rows ask for good or all along with nosuch, so one
    // unknown name stops the whole run.
    EXPECT_EQ(folder_names(dir / "dest"), std::vector<std::string>{"good"});
    EXPECT_EQ(folder_names(dir / "dest/good"), std::vector<std::string>{});
    EXPECT_EQ(folder_names(dir / "other"), std::vector<std::string>{});
}

// Of a stream with several packages, only the named ones are unpacked.
TEST_F(PkgtransErrors, UnpacksOnlyTheNamedPackages)
{
    // SetUp provides a single sound package, and choosing between packages takes two in the
    // stream.
    make_package(dir / "spool", "second", "test", "Second");
    process_result packed = pkgtrans({"-s", dir / "spool", "-", "good", "second"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    process_result unpacked = pkgtrans({"-", dir / "dest", "second"}, packed.out);
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(folder_names(dir / "dest"), std::vector<std::string>{"second"});
    expect_same_tree(dir / "spool/second", dir / "dest/second");
}

}  // namespace

namespace {

// --help lists the options one line each and --version (or -V) names the
// command and the build's version, on standard output with 0; an unknown
// long option is a usage error that names it.
TEST(PackageCommands, AnswerHelpAndVersion)
{
    using runner = process_result (*)(const std::vector<std::string>&);
    struct row {
        std::string name;
        // pkgtrans can also be given standard input as a second argument, so its own type does not
        // fit this pointer; a lambda without captures converts to it. pkgmake fits as it is.
        runner run;
        std::vector<std::string> options;  // each must have a line of its own in the help
    };
    const row rows[] = {
        {"pkginfo",
         [](const std::vector<std::string>& a) { return pkginfo(a); },
         {"-c", "-d", "-l"}},
        {"pkgtrans", [](const std::vector<std::string>& a) { return pkgtrans(a); }, {"-s", "-p"}},
        {"pkgmake", pkgmake, {"-p", "-n", "-c", "-v", "-a", "-f", "-m"}},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.name);
        for (const std::string option : {"--version", "-V"}) {
            process_result version = each.run({option});
            EXPECT_EQ(version.exit_code, 0);
            EXPECT_EQ(version.out, each.name + " " + layout::version + "\n");
            EXPECT_EQ(version.err, "");
        }
        process_result help = each.run({"--help"});
        EXPECT_EQ(help.exit_code, 0);
        // rfind from position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(help.out.rfind("usage: " + each.name + " ", 0), 0u) << help.out;
        std::vector<std::string> options = each.options;
        options.insert(options.end(), {"-V, --version", "--help"});
        // The newline, the two spaces before and the space after tie the option to the start of a
        // line. A mention in the usage line or within another option's description does not count.
        for (const std::string& option : options)
            EXPECT_NE(help.out.find("\n  " + option + " "), std::string::npos) << option;
        EXPECT_EQ(help.err, "");
        process_result unknown = each.run({"--colour"});
        EXPECT_EQ(unknown.exit_code, 2);
        EXPECT_EQ(unknown.err.rfind(each.name + ": unknown option --colour; usage: ", 0), 0u)
            << unknown.err;
    }
}

}  // namespace

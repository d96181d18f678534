// pkginfo lists a directory of packages and the datastream made from it
// alike, filters by category, and reports what it cannot find.
#include <gtest/gtest.h>

#include "package_fixture.hpp"

namespace {

// The short form pads the category to 11 characters and the name to 14, with one space after each,
// so these rows also pin the column widths.
const std::string hello_line = "application hello          Hello greeter\n";
const std::string notes_line = "application notes          Note keeper\n";
// The categories of sysbase are "system,set", as the long form shows, but the short row prints
// just the first of them.
const std::string sysbase_line = "system      sysbase        Base system set\n";
const std::string sysconf_line = "system      sysconf        System defaults\n";
const std::string systime_line = "system      systime        UTC clock\n";

class Listing : public ::testing::Test {
protected:
    // The datastream is made afresh for each test from the same spool that the tests list. A fatal
    // failure here keeps the test body from running, so no test lists a stream that was not
    // written.
    void SetUp() override
    {
        process_result packed = pkgtrans({"-s", EXAMPLE_SPOOL, dir / "spool.ds", "all"});
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
    }

    // Lists from the spool and from the datastream with the same options
    // and names, checks that both agree, and returns one of them.
    process_result both(const std::vector<std::string>& options,
                        const std::vector<std::string>& names)
    {
        process_result listed[2];
        std::string locations[2] = {EXAMPLE_SPOOL, dir / "spool.ds"};
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args = options;
            args.push_back("-d");
            args.push_back(locations[i]);
            // The names go after -d and its value. Option parsing ends at the first operand, so a
            // name placed earlier would turn -d into a name as well.
            args.insert(args.end(), names.begin(), names.end());
            listed[i] = pkginfo(args);
        }
        // Error text is left out of the comparison because messages such as "no package nosuch in
        // ..." contain the location, which differs between the two runs. The returned result is
        // the one for the spool, so a test that checks err must expect EXAMPLE_SPOOL in it.
        EXPECT_EQ(listed[0].out, listed[1].out);
        EXPECT_EQ(listed[0].exit_code, listed[1].exit_code);
        return listed[0];
    }

    scratch_dir dir;
};

TEST_F(Listing, EveryPackageInAlignedColumns)
{
    std::string everything = hello_line + notes_line + sysbase_line + sysconf_line + systime_line;
    // No names, "all" alone and "all" among other names must give the same listing. In the third
    // form systime and hello are already covered by "all" and must not appear a second time.
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{}, {"all"}, {"systime", "all", "hello"}}) {
        process_result listed = both({}, names);
        EXPECT_EQ(listed.exit_code, 0);
        EXPECT_EQ(listed.out, everything);
        EXPECT_EQ(listed.err, "");
    }
}

TEST_F(Listing, NamedPackagesAreSortedAndListedOnce)
{
    // Three operands give two rows, hello before systime: the order is that of the names, not of
    // the command line.
    process_result listed = both({}, {"systime", "hello", "systime"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out, hello_line + systime_line);
}

TEST_F(Listing, LongFormShowsEveryField)
{
    // The expected text has no DESC line for sysbase, so a field that is absent takes up no line.
    // An empty line stands between two packages but not after the last.
    process_result listed = both({"-l"}, {"hello", "sysbase"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out,
              "   PKGINST:  hello\n"
              "       PKG:  hello\n"
              "      NAME:  Hello greeter\n"
              "  CATEGORY:  application\n"
              "   VERSION:  1.0\n"
              "      ARCH:  all\n"
              "    VENDOR:  softhaul\n"
              "      DESC:  Prints a greeting\n"
              "    SIGNED:  no\n"
              "\n"
              "   PKGINST:  sysbase\n"
              "       PKG:  sysbase\n"
              "      NAME:  Base system set\n"
              "  CATEGORY:  system,set\n"
              "   VERSION:  1.0\n"
              "      ARCH:  all\n"
              "    VENDOR:  softhaul\n"
              "    SIGNED:  no\n");
}

TEST_F(Listing, CategoryFilter)
{
    // A package matches when one of its categories is asked for: "set" finds sysbase although its
    // row shows "system". Case is ignored, blanks after a comma are dropped, and a list or a
    // repeated -c widens the choice. Names narrow it: with "-c system", hello is left out without
    // an error, because it exists but is in another category.
    struct filter_case {
        std::vector<std::string> options;
        std::vector<std::string> names;
        std::string out;
    } cases[] = {
        {{"-c", "application"}, {}, hello_line + notes_line},
        {{"-c", "set"}, {}, sysbase_line},
        {{"-c", "SYSTEM"}, {}, sysbase_line + sysconf_line + systime_line},
        {{"-c", "application, set"}, {}, hello_line + notes_line + sysbase_line},
        {{"-c", "application", "-c", "set"}, {}, hello_line + notes_line + sysbase_line},
        {{"-c", "system"}, {"hello", "sysconf"}, sysconf_line},
    };
    for (const filter_case& one : cases) {
        process_result listed = both(one.options, one.names);
        EXPECT_EQ(listed.exit_code, 0) << one.options[1];
        EXPECT_EQ(listed.out, one.out) << one.options[1];
    }
    // An empty result counts as a failure when a filter caused it, with exit code 1 and a message
    // in place of rows.
    process_result none = both({"-c", "games"}, {});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "pkginfo: no package in the categories given\n");
}

// A missing name is reported after the listing; the others are still
// listed.  A name that begins with "-" after the first operand is a name.
TEST_F(Listing, MissingNamesAreReportedAndTheRestListed)
{
    // The row for hello stays in the short form, which shows that -l was not taken as an option.
    // The two messages follow the order of the operands.
    process_result listed = both({}, {"hello", "nosuch", "-l"});
    EXPECT_EQ(listed.exit_code, 1);
    EXPECT_EQ(listed.out, hello_line);
    EXPECT_EQ(listed.err, "pkginfo: no package nosuch in " + std::string(EXAMPLE_SPOOL) +
                              "\npkginfo: no package -l in " + EXAMPLE_SPOOL + "\n");

    // "all" does not hide a wrong name given beside it: the full listing appears and the exit code
    // is still 1.
    process_result with_all = both({}, {"all", "nosuch"});
    EXPECT_EQ(with_all.exit_code, 1);
    EXPECT_EQ(with_all.out, hello_line + notes_line + sysbase_line + sysconf_line + systime_line);
    EXPECT_EQ(with_all.err, "pkginfo: no package nosuch in " + std::string(EXAMPLE_SPOOL) + "\n");
}

TEST(ListingErrors, BadPackagesAndLocations)
{
    scratch_dir dir;
    make_dir(dir / "spool");
    make_package(dir / "spool", "good", "test", "Good one");
    make_dir(dir / "spool/nopkginfo");
    make_dir(dir / "spool/badinfo");
    // The other fields are present, so the message can be about CATEGORY alone.
    make_file(dir / "spool/badinfo/pkginfo", "PKG=badinfo\nNAME=x\nVERSION=1\nARCH=all\n");
    make_file(dir / "not-a-stream", "hello\n");
    // Neither this file nor the nopkginfo folder is mentioned when the whole spool is listed. The
    // first case below expects a complaint about badinfo only, while the second names nopkginfo
    // and gets an error for it.
    make_file(dir / "spool/stray-file", "");

    // The path "../spool/good" leads to a real package, yet it must be refused, since an operand
    // is a package name and not a path. Rows with exit code 2 are usage errors and leave err
    // empty, because their text is not compared in full. In the messages "/" binds tighter than
    // "+", so the path is joined first.
    struct error_case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-d", dir / "spool"},
         1,
         "test        good           Good one\n",
         "pkginfo: package badinfo: bad pkginfo file: it has no CATEGORY field\n"},
        {{"-d", dir / "spool", "nopkginfo", "good"},
         1,
         "test        good           Good one\n",
         "pkginfo: nopkginfo in " + dir / "spool" + " is not a package in file-system form\n"},
        {{"-d", dir / "spool", "../spool/good"},
         1,
         "",
         "pkginfo: no package ../spool/good in " + dir / "spool" + "\n"},
        {{"-d", dir / "missing"},
         1,
         "",
         "pkginfo: " + dir / "missing" + ": No such file or directory\n"},
        {{"-d", dir / "not-a-stream"},
         1,
         "",
         "pkginfo: " + dir / "not-a-stream" +
             ": not a package datastream (no \"# PaCkAgE DaTaStReAm\" line)\n"},
        {{"-d", "/dev/null"},
         1,
         "",
         "pkginfo: /dev/null: not a package datastream (no \"# PaCkAgE DaTaStReAm\" line)\n"},
        {{"-x", "-d", dir / "spool"}, 2, "", ""},
        {{"-d"}, 2, "", ""},
        {{"-c", "a,,b", "-d", dir / "spool"}, 2, "", ""},
    };
    for (const error_case& one : cases) {
        process_result listed = pkginfo(one.args);
        EXPECT_EQ(listed.exit_code, one.exit_code) << one.args.back();
        EXPECT_EQ(listed.out, one.out) << one.args.back();
        // For usage errors just the first 9 characters, "pkginfo: ", are compared, so the wording
        // after them may change without breaking the test.
        if (one.exit_code == 2) {
            EXPECT_EQ(listed.err.compare(0, 9, "pkginfo: "), 0) << listed.err;
        } else {
            EXPECT_EQ(listed.err, one.err);
        }
    }
}

}  // namespace

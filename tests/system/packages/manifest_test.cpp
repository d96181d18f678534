// A package is unpacked only when its payload matches its own pkgmap, and
// by default without the privileged modes that the sender chose.  A
// refused package leaves nothing in the destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpio_builder.hpp"
#include "package_fixture.hpp"

namespace {

// "sum -s" of "hello\n" is 542: its bytes add up to 542.
const std::string hello_map = "1 f none bin/hello 0755 root root 6 542\n";

// Beside reloc/: a set's members and an install script, each listed.
const std::string setinfo_map = "1 i none setinfo 0644 root root 6 542\n";
// The install directory itself has no line in the pkgmap. It is accepted because a listed file
// lies below it, and without this line it is refused as unlisted.
const std::string script_map = "1 i none install/postinstall 0755 root root 6 542\n";

// This payload agrees with pkgmap_of(hello_map): bin, bin/hello and the link bin/hi. Folders come
// before what they hold. Paths in the pkgmap are relative to p/reloc, which has no line of its
// own.
std::vector<cpio_entry> payload()
{
    return {dir_entry("p/reloc"), dir_entry("p/reloc/bin"),
            file_entry("p/reloc/bin/hello", "hello\n", 0755),
            link_entry("p/reloc/bin/hi", "hello")};
}

// The entries beside reloc are put ahead of the payload, so in the archive they follow directly
// after pkginfo and pkgmap.
std::vector<cpio_entry> payload_beside(const std::vector<cpio_entry>& beside)
{
    std::vector<cpio_entry> entries = beside;
    std::vector<cpio_entry> reloc = payload();
    entries.insert(entries.end(), reloc.begin(), reloc.end());
    return entries;
}

// The folder is element 0 and the script element 1. One mismatch case picks them by index, so this
// order must stay. The contents match the size 6 and sum 542 in script_map.
std::vector<cpio_entry> script_beside()
{
    return {dir_entry("p/install"), file_entry("p/install/postinstall", "hello\n", 0755)};
}

std::string pkgmap_of(const std::string& lines)
{
    return ": 1 1\n1 d none bin 0755 root root\n" + lines + "1 s none bin/hi=hello\n";
}

// Package p: its directory, pkginfo, the pkgmap text given, the payload.
std::string package_stream(const std::string& pkgmap, const std::vector<cpio_entry>& entries)
{
    // The archive starts with the folder, pkginfo and pkgmap whatever the case alters. A case that
    // needs the pkgmap absent, or of another type, has to build its archive by hand.
    std::vector<cpio_entry> all = {dir_entry("p"), file_entry("p/pkginfo", test_pkginfo("p")),
                                   file_entry("p/pkgmap", pkgmap)};
    all.insert(all.end(), entries.begin(), entries.end());
    return honest_stream({{"p", cpio_archive(all)}});
}

// The replacement takes the place of the old entry, so the order of the archive stays the same. A
// path that is not in the payload changes nothing, and the case would then test an intact package.
std::vector<cpio_entry> payload_with(const std::string& path, const cpio_entry& replacement)
{
    std::vector<cpio_entry> entries = payload();
    for (cpio_entry& entry : entries) {
        if (entry.path == path)
            entry = replacement;
    }
    return entries;
}

std::vector<cpio_entry> payload_without(const std::string& path)
{
    std::vector<cpio_entry> entries = payload();
    // As with the replacement above, a path that matches nothing leaves the payload whole.
    std::erase_if(entries, [&](const cpio_entry& entry) { return entry.path == path; });
    return entries;
}

// The extra entry comes last, after the p/reloc folder that it may need as its parent.
std::vector<cpio_entry> payload_and(const cpio_entry& extra)
{
    std::vector<cpio_entry> entries = payload();
    entries.push_back(extra);
    return entries;
}

// The stream is the complete datastream, handed to pkgtrans on standard input. The options go
// ahead of the operands, and err lacks the fixed start and the final newline, which the test adds.
struct unpack_case {
    const char* label;
    std::vector<std::string> options;
    std::string stream;
    std::string err;  // after "pkgtrans: package p: "
};

// The cases fall into groups: payload entries that differ from their pkgmap line, entries present
// on one side only, a pkgmap that is absent or cannot be parsed, the files beside reloc, and modes
// with -p. Information lines may not name pkginfo or anything below reloc, since an "i" line for
// either is rejected as not an entry.
std::vector<unpack_case> mismatch_cases()
{
    // The intact payload satisfies this map, so in the cases that use it the fault lies in what
    // the archive holds.
    std::string good_map = pkgmap_of(hello_map);
    // "hellO\n" keeps the size 6 and changes just the sum: "O" is 79 where "o" is 111, so 542
    // becomes 510. "hello!\n" differs in size and sum, and the size is what gets reported. A name
    // in a message is escaped so that it stays on one line and cannot drive the terminal: newline
    // and tab become \n and \t, other bytes three octal digits (0x1b is \033, 0xff is \377), and a
    // backslash is doubled.
    return {
        {"altered content",
         {},
         package_stream(good_map, payload_with("p/reloc/bin/hello",
                                               file_entry("p/reloc/bin/hello", "hellO\n", 0755))),
         "entry \"p/reloc/bin/hello\" has sum 510, pkgmap lists 542"},
        {"altered size",
         {},
         package_stream(good_map, payload_with("p/reloc/bin/hello",
                                               file_entry("p/reloc/bin/hello", "hello!\n", 0755))),
         "entry \"p/reloc/bin/hello\" has size 7, pkgmap lists 6"},
        {"altered mode",
         {},
         package_stream(good_map, payload_with("p/reloc/bin/hello",
                                               file_entry("p/reloc/bin/hello", "hello\n", 0700))),
         "entry \"p/reloc/bin/hello\" has mode 0700, pkgmap lists 0755"},
        {"altered type",
         {},
         package_stream(good_map,
                        payload_with("p/reloc/bin/hello", dir_entry("p/reloc/bin/hello"))),
         "entry \"p/reloc/bin/hello\" is a directory, pkgmap lists a regular file"},
        {"altered link target",
         {},
         package_stream(good_map,
                        payload_with("p/reloc/bin/hi", link_entry("p/reloc/bin/hi", "../bin"))),
         "entry \"p/reloc/bin/hi\" has target \"../bin\", pkgmap lists \"hello\""},
        {"entry missing from pkgmap",
         {},
         package_stream(good_map, payload_and(file_entry("p/reloc/extra", "x"))),
         "entry \"p/reloc/extra\" is not listed in pkgmap"},
        {"pkgmap entry missing from the archive",
         {},
         package_stream(good_map, payload_without("p/reloc/bin/hi")),
         "pkgmap lists entry \"p/reloc/bin/hi\", which the archive does not hold"},
        {"no pkgmap",
         {},
         honest_stream(
             {{"p", cpio_archive({dir_entry("p"), file_entry("p/pkginfo", test_pkginfo("p"))})}}),
         "its archive holds no pkgmap file"},
        {"pkgmap not a regular file",
         {},
         honest_stream(
             {{"p", cpio_archive({dir_entry("p"), file_entry("p/pkginfo", test_pkginfo("p")),
                                  link_entry("p/pkgmap", "pkginfo")})}}),
         "entry \"p/pkgmap\" is not a regular file of at most 16777216 bytes"},
        {"bad pkgmap line",
         {},
         package_stream(pkgmap_of("1 f none bin/hello 0755 root root six 542\n"), payload()),
         "pkgmap line 3 \"1 f none bin/hello 0755 root root six 542\" is not an entry"},
        {"bad first pkgmap line",
         {},
         package_stream("1 d none bin 0755 root root\n", {}),
         "pkgmap line 1 \"1 d none bin 0755 root root\" is not \": parts blocks\""},
        {"pkgmap lists a path twice",
         {},
         package_stream(pkgmap_of(hello_map + hello_map), payload()),
         "pkgmap lists bin/hello twice"},
        {"reloc not a directory",
         {},
         package_stream(": 1 0\n", {file_entry("p/reloc", "x")}),
         "entry \"p/reloc\" is not a directory"},
        {"control characters in a name",
         {},
         package_stream(good_map, payload_and(file_entry("p/reloc/a\nb\t\x1b[31m\xff\\", "x"))),
         "entry \"p/reloc/a\\nb\\t\\033[31m\\377\\\\\" is not listed in pkgmap"},
        {"setinfo not listed",
         {},
         package_stream(good_map, payload_beside({file_entry("p/setinfo", "hello\n")})),
         "entry \"p/setinfo\" is not listed in pkgmap"},
        {"setinfo altered",
         {},
         package_stream(pkgmap_of(hello_map + setinfo_map),
                        payload_beside({file_entry("p/setinfo", "hellO\n")})),
         "entry \"p/setinfo\" has sum 510, pkgmap lists 542"},
        {"install script not listed",
         {},
         package_stream(good_map, payload_beside(script_beside())),
         "entry \"p/install\" is not listed in pkgmap"},
        {"install script altered",
         {},
         package_stream(pkgmap_of(hello_map + script_map),
                        payload_beside({dir_entry("p/install"),
                                        file_entry("p/install/postinstall", "hello!\n", 0755)})),
         "entry \"p/install/postinstall\" has size 7, pkgmap lists 6"},
        {"install script missing",
         {},
         package_stream(pkgmap_of(hello_map + script_map),
                        payload_beside({dir_entry("p/install")})),
         "pkgmap lists entry \"p/install/postinstall\", which the archive does not hold"},
        {"empty directory beside reloc",
         {},
         package_stream(pkgmap_of(hello_map + script_map),
                        payload_beside(
                            {dir_entry("p/other"), script_beside()[0], script_beside()[1]})),
         "entry \"p/other\" is not listed in pkgmap"},
        {"information line names the payload",
         {},
         package_stream(pkgmap_of(hello_map + "1 i none reloc/bin/hello 0755 root root 6 542\n"),
                        payload()),
         "pkgmap line 4 \"1 i none reloc/bin/hello 0755 root root 6 542\" is not an entry"},
        {"information line names pkginfo",
         {},
         package_stream(pkgmap_of(hello_map + "1 i none pkginfo 0644 root root 6 542\n"),
                        payload()),
         "pkgmap line 4 \"1 i none pkginfo 0644 root root 6 542\" is not an entry"},
        {"signature file not a regular file",
         {},
         package_stream(good_map, payload_beside({dir_entry("p/SHA256.sig")})),
         "entry \"p/SHA256.sig\" is not a regular file"},
        // What unpacking without -p would take as 0755 must match exactly with it.
        {"setuid bit not in pkgmap, with -p",
         {"-p"},
         package_stream(good_map, payload_with("p/reloc/bin/hello",
                                               file_entry("p/reloc/bin/hello", "hello\n", 04755))),
         "entry \"p/reloc/bin/hello\" has mode 4755, pkgmap lists 0755"},
    };
}

TEST(Manifest, MismatchIsRefusedAndLeavesNothing)
{
    // One scratch folder serves all cases, so each has to leave it as it found it. The case makes
    // dest, checks it and removes it again.
    scratch_dir dir;
    for (const unpack_case& one : mismatch_cases()) {
        SCOPED_TRACE(one.label);
        make_dir(dir / "dest");
        std::vector<std::string> args = one.options;
        // The first operand "-" makes pkgtrans read the datastream from standard input.
        args.insert(args.end(), {"-", dir / "dest", "all"});
        process_result run = pkgtrans(args, one.stream);
        EXPECT_EQ(run.exit_code, 1);
        // The whole error text is compared, so a second message or a warning would fail the case
        // too.
        EXPECT_EQ(run.err, "pkgtrans: package p: " + one.err + "\n");
        // folder_names also returns an empty list for a folder that it cannot open. The next check
        // shows that dest itself still exists, and that no working folder was left beside it.
        EXPECT_EQ(folder_names(dir / "dest"), std::vector<std::string>{});
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"dest"});
        // rmdir removes empty folders only. The check is fatal because a dest left in place would
        // make make_dir fail in the following cases.
        ASSERT_EQ(rmdir((dir / "dest").c_str()), 0);
    }
}

// The packages that the cases above alter are themselves accepted; the
// signature file stands unlisted beside pkginfo and pkgmap.
TEST(Manifest, MatchingPackageUnpacks)
{
    // These three files complete the package: the script and setinfo need lines in the pkgmap, the
    // signature file does not.
    std::vector<cpio_entry> beside = script_beside();
    beside.push_back(file_entry("p/setinfo", "hello\n"));
    beside.push_back(file_entry("p/SHA256.sig", "signature\n"));
    // The second map lists its lines in another order than the archive holds the entries, with the
    // script first and setinfo after hello. Entries are therefore matched by path and not by
    // position.
    struct match_case {
        const char* label;
        std::string stream;
    } cases[] = {
        {"payload only", package_stream(pkgmap_of(hello_map), payload())},
        {"files beside reloc",
         package_stream(pkgmap_of(script_map + hello_map + setinfo_map), payload_beside(beside))},
    };
    for (const match_case& one : cases) {
        SCOPED_TRACE(one.label);
        // A successful unpack fills dest, so each case gets a scratch folder of its own, removed
        // at the end of the round.
        scratch_dir dir;
        make_dir(dir / "dest");
        // No package name is given here, and the package in the stream is still unpacked.
        process_result run = pkgtrans({"-", dir / "dest"}, one.stream);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        // Reading through the link checks its target and the contents of bin/hello at once.
        EXPECT_EQ(read_file(dir / "dest/p/reloc/bin/hi"), "hello\n");
    }
}

// lstat looks at the path itself and does not follow a link. The mask 07777 drops the file type
// and keeps the setuid, setgid and sticky bits along with the permissions. When lstat fails, the
// test has failed already and the result is 0.
mode_t mode_of(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A setuid file, a setgid world-writable directory and a sticky one,
// in the payload and beside it.
std::string privileged_stream(mode_t tool_mode)
{
    // The pkgmap text is fixed, and only the archive's mode for drop/tool varies with the
    // argument. The file beside reloc holds "x", hence size 1 and sum 120.
    std::string pkgmap =
        ": 1 1\n1 d none drop 2777 root root\n"
        "1 f none drop/tool 4755 root root 6 542\n"
        "1 d none tmp 1777 root root\n"
        "1 i none beside 6755 root root 1 120\n";
    return package_stream(pkgmap,
                          {dir_entry("p/reloc"), dir_entry("p/reloc/drop", 02777),
                           file_entry("p/reloc/drop/tool", "hello\n", tool_mode),
                           dir_entry("p/reloc/tmp", 01777), file_entry("p/beside", "x", 06755)});
}

TEST(Manifest, NoPrivilegedModesUnlessKept)
{
    // By default the setuid, setgid and sticky bits and write permission for others are cleared,
    // and the rest is kept: 02777 and 01777 both become 0775, while 04755 and 06755 become 0755.
    // With -p the modes arrive as the pkgmap lists them.
    struct mode_case {
        const char* label;
        std::vector<std::string> options;
        mode_t archive_tool;  // mode of drop/tool in the archive; pkgmap says 4755
        mode_t tool, drop, tmp, beside;
    } cases[] = {
        {"by default", {}, 04755, 0755, 0775, 0775, 0755},
        // A package once unpacked without -p and sent on still matches.
        {"pkgmap keeps the bit the archive lost", {}, 0755, 0755, 0775, 0775, 0755},
        {"kept with -p", {"-p"}, 04755, 04755, 02777, 01777, 06755},
    };
    for (const mode_case& one : cases) {
        SCOPED_TRACE(one.label);
        // GTEST_SKIP leaves the whole test and not just this round. The -p row therefore has to
        // stay last, or the rows after it would not run for an ordinary user.
        if (!one.options.empty() && geteuid() != 0)
            GTEST_SKIP() << "setuid files owned by root need root";
        scratch_dir dir;
        make_dir(dir / "dest");
        std::vector<std::string> args = one.options;
        args.insert(args.end(), {"-", dir / "dest"});
        process_result run = pkgtrans(args, privileged_stream(one.archive_tool));
        // The check is fatal because without an unpacked tree each mode_of below would add a
        // failure that explains nothing.
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(mode_of(dir / "dest/p/reloc/drop/tool"), one.tool);
        EXPECT_EQ(mode_of(dir / "dest/p/reloc/drop"), one.drop);
        EXPECT_EQ(mode_of(dir / "dest/p/reloc/tmp"), one.tmp);
        EXPECT_EQ(mode_of(dir / "dest/p/beside"), one.beside);
    }
}

}  // namespace

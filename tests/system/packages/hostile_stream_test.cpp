// Datastreams made to do harm or simply broken: each must be refused with
// a message and a non-zero exit, leave the destination as it was, and
// write nothing anywhere else.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "cpio_builder.hpp"
#include "package_fixture.hpp"

namespace {

// Feeds broken and malicious datastreams to pkgtrans, and some of them to pkginfo, and checks that
// they are refused with nothing written. Most streams come from the cpio builder with entries or
// header lines chosen to break a rule; forged lengths need cpio headers written by hand, because
// libarchive would write true ones. Each loop makes an empty dest, runs the command, lists the
// folder and removes it again, so the cases do not affect each other. A final test unpacks a sound
// stream from the same builder.
struct hostile_case {
    const char* label;
    std::string stream;
    bool pkginfo_refuses;  // pkginfo reads only the header and pkginfo
};

// The extra entries follow a well-formed package and the header counts them truthfully, so the
// refusal has to come from the entries themselves.
std::string one_package(const std::vector<cpio_entry>& extra)
{
    std::vector<cpio_entry> entries = package_entries("p");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return honest_stream({{"p", cpio_archive(entries)}});
}

std::vector<hostile_case> hostile_cases(const std::string& outside)
{
    std::string good = cpio_archive(package_entries("p"));
    std::string good_q = cpio_archive(package_entries("q"));
    // The 5000 bytes of data take the archive well past the 1024 bytes that the truncated case
    // keeps.
    std::string big = cpio_archive({dir_entry("p"), file_entry("p/pkginfo", test_pkginfo("p")),
                                    file_entry("p/data", std::string(5000, 'd'))});
    // Kept as text because one case appends a 0 to it, which promises ten times the blocks: 11
    // would become 110.
    std::string blocks = std::to_string(big.size() / 512);
    cpio_entry device{"p/dev", S_IFCHR | 0644, "", "", 0, 1};
    cpio_entry fifo{"p/fifo", S_IFIFO | 0644, "", "", 0, 1};
    // A shared inode and a link count of 2 are what make two newc entries a hard link. 77 stays
    // clear of the builder's own numbers, which start at 1001.
    cpio_entry first_link{"p/a", S_IFREG | 0644, "", "", 77, 2};
    cpio_entry second_link{"p/b", S_IFREG | 0644, "", "", 77, 2};
    // In the case of dot-dot after a name, sub/up/.. looks like sub when read as text. Followed on
    // disk, up leads to p and the last .. leaves the package, so judging the text alone is not
    // enough. For the garbage case, the header text of "p 1 1" ends after 43 bytes, so offset 100
    // lies in the NUL padding.
    return {
        {"dot-dot inside", one_package({file_entry("p/../escape", "x")}), false},
        {"dot-dot first", honest_stream({{"p", cpio_archive({dir_entry("../escape")})}}), false},
        {"absolute path", one_package({file_entry(outside + "/escape", "x")}), false},
        {"other package's folder", one_package({file_entry("q/file", "x")}), false},
        {"link up and out", one_package({link_entry("p/out", "../escape")}), false},
        {"link absolute", one_package({link_entry("p/out", outside)}), false},
        {"link dot-dot after a name",
         one_package(
             {dir_entry("p/sub"), link_entry("p/sub/up", ".."), link_entry("p/out", "sub/up/..")}),
         false},
        {"write through an inside link",
         one_package({dir_entry("p/sub"), link_entry("p/l", "sub"), file_entry("p/l/x", "x")}),
         false},
        {"entry replaces a link",
         one_package({link_entry("p/l", "pkginfo"), file_entry("p/l", "x")}), false},
        {"entry replaces a file", one_package({file_entry("p/pkginfo", "PKG=evil\n")}), false},
        {"hard link", one_package({first_link, second_link}), false},
        {"device", one_package({device}), false},
        {"fifo", one_package({fifo}), false},
        {"missing parent folder", one_package({file_entry("p/no/such/x", "x")}), false},
        {"no package folder first",
         honest_stream({{"p", cpio_archive({file_entry("p/pkginfo", test_pkginfo("p"))})}}), false},
        {"no pkginfo", honest_stream({{"p", cpio_archive({dir_entry("p")})}}), false},
        {"truncated", stream_header({"p 1 " + blocks}) + big.substr(0, 1024), true},
        {"header promises too few blocks", stream_header({"p 1 1"}) + big, false},
        {"header promises too many blocks", stream_header({"p 1 " + blocks + "0"}) + big, true},
        {"blocks swallow the next package",
         stream_header({"p 1 " + std::to_string(good.size() / 512 + 1), "q 1 1"}) + good + good_q,
         true},
        {"header names a package the body lacks",
         stream_header({"p 1 " + std::to_string(good.size() / 512), "q 1 1"}) + good, true},
        {"two parts", stream_header({"p 2 " + std::to_string(good.size() / 512)}) + good, true},
        {"name twice", stream_header({"p 1 1", "p 1 1"}) + good + good, true},
        {"bad header line", stream_header({"p one 1"}) + good, true},
        {"name with a slash", stream_header({"../p 1 1"}) + good, true},
        {"zero blocks", stream_header({"p 1 0"}), true},
        {"no packages", stream_header({}), true},
        {"only the first line", "# PaCkAgE DaTaStReAm\n", true},
        {"header then text", "# PaCkAgE DaTaStReAm\njust some text\nand more\n", true},
        {"header without padding", "# PaCkAgE DaTaStReAm\np 1 1\n# end of header\n" + good, true},
        {"garbage in the padding", stream_header({"p 1 1"}).replace(100, 3, "abc") + good, true},
        {"body not cpio", stream_header({"p 1 1"}) + std::string(512, 'z'), true},
        {"data after the last package", honest_stream({{"p", good}}) + "trailing\n", false},
        {"empty file", "", true},
    };
}

TEST(HostileStream, RefusedWithoutWritingAnything)
{
    scratch_dir dir;
    // The scratch folder serves as the outside path, so a file that escapes to it would show up in
    // the listing below.
    for (const hostile_case& one : hostile_cases(dir.path())) {
        SCOPED_TRACE(one.label);
        make_dir(dir / "dest");
        ASSERT_TRUE(write_file(dir / "stream.ds", one.stream));

        process_result from_file = pkgtrans({dir / "stream.ds", dir / "dest", "all"});
        EXPECT_EQ(from_file.exit_code, 1);
        EXPECT_EQ(from_file.err.compare(0, 10, "pkgtrans: "), 0) << from_file.err;
        EXPECT_EQ(std::count(from_file.err.begin(), from_file.err.end(), '\n'), 1) << from_file.err;
        // The same bytes again through standard input, which cannot be reopened by name as the
        // file can.
        process_result from_pipe = pkgtrans({"-", dir / "dest", "all"}, one.stream);
        EXPECT_EQ(from_pipe.exit_code, 1) << from_pipe.err;

        // Checked after both runs, so a leftover from either one fails the case.
        EXPECT_EQ(folder_names(dir / "dest"), std::vector<std::string>{});
        EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"dest", "stream.ds"}));
        // Where the flag is false nothing is claimed about pkginfo: the fault may lie in a part
        // that it does not read.
        if (one.pkginfo_refuses) {
            process_result listed = pkginfo({"-d", dir / "stream.ds"});
            EXPECT_NE(listed.exit_code, 0);
            EXPECT_EQ(listed.err.compare(0, 9, "pkginfo: "), 0) << listed.err;
        }
        // rmdir removes only an empty folder, so leftovers end the loop here before they can spoil
        // the next case.
        ASSERT_EQ(rmdir((dir / "dest").c_str()), 0);
    }
}

// Names from the stream reach messages escaped, whether the message is
// pkgtrans's own or libarchive's (whose wording is its own: only the name
// is checked there).
TEST(HostileStream, MessagesShowNamesEscaped)
{
    // shown is searched for within the message, not compared with all of it, since the text after
    // the name may be libarchive's. Control bytes are expected as C escapes or three octal digits:
    // 0x1b as \033, 0x7f as \177.
    struct message_case {
        const char* label;
        std::string stream;
        std::string shown;
    } cases[] = {
        {"header line", stream_header({"\x1b[2Jp\r 1 1"}),
         "pkgtrans: header line \"\\033[2Jp\\r 1 1\" is not: name parts blocks\n"},
        {"entry outside", one_package({file_entry("p/../\n\x7f", "x")}),
         "pkgtrans: package p: entry \"p/../\\n\\177\" lies outside the package\n"},
        {"libarchive's text",
         one_package(
             {dir_entry("p/sub"), link_entry("p/l\x01", "sub"), file_entry("p/l\x01/x", "x")}),
         "pkgtrans: package p: p/l\\001/x: "},
    };
    scratch_dir dir;
    for (const message_case& one : cases) {
        SCOPED_TRACE(one.label);
        make_dir(dir / "dest");
        process_result run = pkgtrans({"-", dir / "dest", "all"}, one.stream);
        EXPECT_EQ(run.exit_code, 1);
        // Has to be fatal: end() - 1 and back() below need at least one character.
        ASSERT_FALSE(run.err.empty());
        EXPECT_NE(run.err.find(one.shown), std::string::npos) << run.err;
        // Everything before the final newline must be printable ASCII. Bytes from 0x80 up fail
        // whether char is signed or not: as negative values they miss the lower bound, as positive
        // ones the upper.
        EXPECT_TRUE(std::all_of(run.err.begin(), run.err.end() - 1, [](char c) {
            return c >= 0x20 && c < 0x7f;
        })) << run.err;
        EXPECT_EQ(run.err.back(), '\n');
        EXPECT_EQ(folder_names(dir / "dest"), std::vector<std::string>{});
        ASSERT_EQ(rmdir((dir / "dest").c_str()), 0);
    }
}

// A newc header written by hand, so that its lengths may lie: mode,
// data size and name size (the name's bytes with its NUL).
std::string newc_header(unsigned mode, std::uint64_t file_size, std::uint64_t name_size)
{
    // Six bytes of magic and 13 fields of eight hexadecimal digits make 110, plus the NUL that
    // snprintf adds and the return drops.
    char text[111];
    // The width of 8 is a minimum, so both lengths must fit in 32 bits; a larger one would take
    // more digits and shift the fields after it.
    snprintf(text, sizeof text, "070701%08x%08x%08x%08x%08x%08x%08llx%08x%08x%08x%08x%08llx%08x",
             1001u, mode, 0u, 0u, 1u, 1700000000u, static_cast<unsigned long long>(file_size), 0u,
             0u, 0u, 0u, static_cast<unsigned long long>(name_size), 0u);
    return std::string(text, 110);
}

// A lying length must be refused when its header arrives, not after the
// reader has buffered what it announces: the stream's blocks promise 64
// MiB, but no more than a few KiB follow the header.
TEST(HostileStream, ForgedLengthsRefusedAtTheirHeader)
{
    std::string lead = cpio_archive(package_entries("p"));
    // The last magic number belongs to the trailer. Without this cut the archive would end before
    // the forged entry.
    lead.resize(lead.rfind("070701"));  // up to the trailer
    // A name size of 4 covers three characters and the NUL, which the zeros after the entry
    // supply. 4097 is one byte over the limit for names. In the last row, offset 100 falls on the
    // final two digits of the name size, which starts at 94, after the magic and 11 fields.
    struct length_case {
        const char* label;
        std::string entry;
        std::string err;
    } cases[] = {
        {"name of 4 GiB", newc_header(S_IFREG | 0644, 0, 0xffffffff) + "p/x",
         "an entry's name of 4294967295 bytes is longer than 4096"},
        {"name just too long", newc_header(S_IFREG | 0644, 0, 4097) + "p/" + std::string(5000, 'n'),
         "an entry's name of 4097 bytes is longer than 4096"},
        {"link target of 4 GiB", newc_header(S_IFLNK | 0777, 0xfffffff0, 4) + "p/l",
         "symbolic link \"p/l\" has a target of 4294967280 bytes, longer than 4095"},
        {"file past the blocks", newc_header(S_IFREG | 0644, 0x7fffffff, 4) + "p/f",
         "its archive runs past the blocks that the header gives it"},
        {"not newc", "070707" + std::string(2000, '0'),
         "its archive is not in the cpio newc format"},
        {"header not hex", newc_header(S_IFREG | 0644, 0, 4).replace(100, 2, "zz") + "p/f",
         "a cpio header holds a field that is not hexadecimal"},
    };
    scratch_dir dir;
    for (const length_case& one : cases) {
        SCOPED_TRACE(one.label);
        // 131072 blocks of 512 bytes are 67108864 bytes. The file of 0x7fffffff bytes, almost 2
        // GiB, exceeds even that, while only 4096 NULs really follow the entry.
        std::string stream = stream_header({"p 1 131072"}) + lead + one.entry +
                             std::string(4096, '\0');
        make_dir(dir / "dest");
        process_result run = pkgtrans({"-", dir / "dest", "all"}, stream);
        EXPECT_EQ(run.exit_code, 1);
        // The exact text matters: a reader that first waited for the announced bytes would run
        // into the end of the input and have something else to report.
        EXPECT_EQ(run.err, "pkgtrans: package p: " + one.err + "\n");
        EXPECT_EQ(folder_names(dir / "dest"), std::vector<std::string>{});
        ASSERT_EQ(rmdir((dir / "dest").c_str()), 0);
    }
}

// The builder itself must make streams that are accepted, or the cases
// above would prove nothing.
TEST(HostileStream, HonestStreamFromTheBuilderIsAccepted)
{
    scratch_dir dir;
    make_dir(dir / "dest");
    // The paths here lack the reloc folder under which the archive stores them. The 3 0 that ends
    // the last line fits the file's three NUL bytes: size 3, sum 0.
    std::string pkgmap =
        ": 1 1\n1 d none sub 0755 root root\n1 s none sub/up=../../pkginfo\n"
        "1 f none sub/data 0644 root root 3 0\n";
    std::string stream = honest_stream(
        {{"p",
          cpio_archive({dir_entry("p"), file_entry("p/pkginfo", test_pkginfo("p")),
                        file_entry("p/pkgmap", pkgmap), dir_entry("p/reloc"),
                        dir_entry("p/reloc/sub"), link_entry("p/reloc/sub/up", "../../pkginfo"),
                        file_entry("p/reloc/sub/data", std::string(3, '\0'))})}});
    // No package is named here, unlike the runs above that pass all.
    process_result unpacked = pkgtrans({"-", dir / "dest"}, stream);
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(read_file(dir / "dest/p/pkginfo"), test_pkginfo("p"));
    // Reading through the link proves that it was kept and resolves: two levels up from
    // p/reloc/sub is p, so the target stays inside the package.
    EXPECT_EQ(read_file(dir / "dest/p/reloc/sub/up"), test_pkginfo("p"));
    process_result listed = pkginfo({"-d", dir / "dest"});
    EXPECT_EQ(listed.out, "test        p              Test p\n");
}

}  // namespace

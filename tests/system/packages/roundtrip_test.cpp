// Directory -> datastream -> directory must give back the same tree:
// contents, modes, times, links, empty and binary files, large sparse
// files, and sets with their members.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "package_fixture.hpp"

namespace {

// A package with every kind of entry the format carries, made by pkgmake
// so that its pkgmap matches the payload, and an install script beside
// the payload, listed by hand.
void make_rich_package(const std::string& spool)
{
    // The payload lies beside the spool, not in it, so that the spool holds nothing but the
    // package.
    std::string files = spool + "/../rich-files";
    std::string binary;
    // Each byte value three times gives 768 bytes, which is one and a half 512-byte blocks, so the
    // contents do not end on a block boundary.
    for (int round = 0; round < 3; ++round) {
        for (int byte = 0; byte < 256; ++byte)
            binary += static_cast<char>(byte);
    }
    make_dir(files);
    make_dir(files + "/bin");
    make_dir(files + "/private", 0700);
    make_dir(files + "/shared");
    make_file(files + "/shared/readme", "read only folder\n");
    make_file(files + "/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    make_file(files + "/bin/blob", binary, 0640);
    make_file(files + "/bin/nuls", std::string(1000, '\0'), 0600);
    make_file(files + "/empty", "", 0644);
    make_file(files + "/private/secret", "s\n", 0400);
    make_link("tool", files + "/bin/same-dir");
    make_link("../empty", files + "/bin/up-one");
    make_link("bin", files + "/to-dir");
    make_link("private/secret", files + "/deep");
    // Each entry gets its own time, an hour after the one before, so that a time given to the
    // wrong entry shows up. The map is complete before the loop starts, and setting a child's time
    // leaves that of its folder alone.
    time_t when = 1600000000;
    for (const auto& [path, node] : describe_tree(files))
        set_mtime(files + "/" + path, when += 3600);
    // Unpacking must fill this folder before it takes its mode.
    ASSERT_EQ(chmod((files + "/shared").c_str(), 0555), 0);
    process_result made = pkgmake({"-p", "rich", "-n", "Every kind of entry", "-c", "application",
                                   "-v", "1", "-a", "all", spool, files});
    // A failed ASSERT_ leaves just this helper, which must return void for it; the calling test
    // goes on.
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The install folder is added after pkgmake has run, so its script is not in the pkgmap yet.
    // The line added below gives its size, 1, and its sum, 120, the value of "x". The block count
    // in the first line can stay: an "i" entry adds nothing to it, as the ": 1 0" of a set with an
    // eight-byte setinfo shows.
    make_dir(spool + "/rich/install");
    make_file(spool + "/rich/install/postinstall", "x", 0754);
    set_mtime(spool + "/rich/install/postinstall", 1500000000);
    std::string pkgmap = read_file(spool + "/rich/pkgmap");
    ASSERT_TRUE(write_file(spool + "/rich/pkgmap",
                           pkgmap + "1 i none install/postinstall 0754 root root 1 120\n"));
}

TEST(RoundTrip, EveryKindOfEntryThroughStdoutAndStdin)
{
    scratch_dir dir;
    make_dir(dir / "spool");
    make_dir(dir / "out");
    make_rich_package(dir / "spool");

    process_result packed = pkgtrans({"-s", dir / "spool", "-", "rich"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    // The first line of a datastream is 21 bytes long with its newline.
    EXPECT_EQ(packed.out.compare(0, 21, "# PaCkAgE DaTaStReAm\n"), 0);
    // The stream is made of whole 512-byte blocks, so what follows the last contents is padded.
    EXPECT_EQ(packed.out.size() % 512, 0u);

    process_result unpacked = pkgtrans({"-", dir / "out", "all"}, packed.out);
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    EXPECT_EQ(unpacked.out, "");
    EXPECT_EQ(unpacked.err, "");
    EXPECT_EQ(folder_names(dir / "out"), std::vector<std::string>{"rich"});
    expect_same_tree(dir / "spool/rich", dir / "out/rich");
}

TEST(RoundTrip, FileDestinationMatchesStdoutAndUnpacksAlike)
{
    scratch_dir dir;
    make_dir(dir / "spool");
    make_dir(dir / "out");
    make_rich_package(dir / "spool");

    process_result to_file = pkgtrans({"-s", dir / "spool", dir / "rich.ds", "rich"});
    ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
    process_result to_stdout = pkgtrans({"-s", dir / "spool", "-", "rich"});
    // Two separate runs must give identical bytes, so nothing that differs between runs, such as
    // the current time, may get into the stream.
    EXPECT_EQ(read_file(dir / "rich.ds"), to_stdout.out);

    process_result unpacked = pkgtrans({dir / "rich.ds", dir / "out", "rich"});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    expect_same_tree(dir / "spool/rich", dir / "out/rich");
}

// A file of several hundred MiB that is mostly holes: the stream carries
// it in full, through a pipe, and the unpacked copy is sparse again.
TEST(RoundTrip, LargeSparseFileThroughAPipe)
{
    // 402653184 bytes, or 786432 blocks of 512, the count that the first line of the pkgmap below
    // must give.
    constexpr off_t size = 384LL * 1024 * 1024;
    scratch_dir dir;
    make_dir(dir / "spool");
    make_dir(dir / "out");
    make_package(dir / "spool", "big", "system", "Large sparse file");
    make_dir(dir / "spool/big/reloc");
    // Three "mark\n" of 437 each add up to the sum 1311.
    ASSERT_TRUE(
        write_file(dir / "spool/big/pkgmap", ": 1 786432\n1 f none huge.img 0644 root root " +
                                                 std::to_string(size) + " 1311\n"));
    std::string big = dir / "spool/big/reloc/huge.img";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_NE(fd, -1);
    // Growing the file this way writes no data, so where the file system supports holes nearly the
    // whole file is one.
    ASSERT_EQ(ftruncate(fd, size), 0);
    // The marks lie at 0, at 134217728 and in the last five bytes. The last one makes the file end
    // in data, so a copy that loses its place after a long hole differs.
    for (off_t at : {off_t{0}, size / 3, size - 5})
        ASSERT_EQ(pwrite(fd, "mark\n", 5, at), 5);
    close(fd);

    pipeline_result result = pack_and_unpack(dir / "spool", {"big"}, dir / "out");
    EXPECT_EQ(result.writer_exit, 0);
    EXPECT_EQ(result.reader_exit, 0);
    expect_same_tree(dir / "spool/big", dir / "out/big");

    struct stat source {
    }, copy{};
    ASSERT_EQ(stat(big.c_str(), &source), 0);
    ASSERT_EQ(stat((dir / "out/big/reloc/huge.img").c_str(), &copy), 0);
    // st_blocks counts 512-byte units. The copy is held to less than half its length, 192 MiB,
    // just when the source is too, as a file system without holes would fail both.
    if (source.st_blocks * 512 < size / 2) {
        EXPECT_LT(copy.st_blocks * 512, size / 2) << "the unpacked file is not sparse";
    }
}

// The standard fixes the output of mt19937 for a given seed, so a failing content can be made
// again on another machine.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Contents around the sizes that copying works in (the read and write
// buffers, 64 KiB zero pieces left as holes, eight-byte sums): each must
// unpack unchanged and pass the size and sum check against pkgmap.
TEST(RoundTrip, FileContentsAroundBuffersAndHoles)
{
    constexpr std::size_t kib = 1024;
    const std::string zeros(300 * kib, '\0');
    // The zero runs start off the 64 KiB boundaries on purpose. In "zero-middle" the first run
    // goes from 131 to 431 KiB and covers three whole aligned pieces, 192 to 384 KiB, with zeros
    // left over on both sides. "zero-tail" has no data after its hole, so its length must be kept
    // another way. In "all-ff" the 307203 bytes add up to 78336765, far beyond 16 bits; "sum -s"
    // folds that to 21245 + 1195 = 22440.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"one-byte", "x"},
        {"all-zero", std::string(600 * kib, '\0')},
        {"all-ff", std::string(300 * kib + 3, '\xff')},
        {"random", random_bytes(1024 * kib + 1001, 1)},
        {"zero-head", zeros + random_bytes(70 * kib + 5, 2)},
        {"zero-tail", random_bytes(65 * kib + 7, 3) + zeros},
        {"zero-middle", random_bytes(131 * kib, 4) + zeros + "mark\n" + zeros + "end\n"},
    };
    scratch_dir dir;
    make_dir(dir / "spool");
    make_dir(dir / "out");
    make_dir(dir / "files");
    for (const auto& [name, contents] : files)
        make_file(dir / ("files/" + name), contents);
    process_result made = pkgmake({"-p", "shapes", "-n", "File shapes", "-c", "application", "-v",
                                   "1", "-a", "all", dir / "spool", dir / "files"});
    ASSERT_EQ(made.exit_code, 0) << made.err;

    pipeline_result result = pack_and_unpack(dir / "spool", {"shapes"}, dir / "out");
    EXPECT_EQ(result.writer_exit, 0);
    EXPECT_EQ(result.reader_exit, 0);
    expect_same_tree(dir / "spool/shapes", dir / "out/shapes");

    // The same package goes through a regular file as well, into a folder of its own, as a reader
    // may treat a file and a pipe differently.
    process_result packed = pkgtrans({"-s", dir / "spool", dir / "shapes.ds", "shapes"});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    make_dir(dir / "from-file");
    process_result unpacked = pkgtrans({dir / "shapes.ds", dir / "from-file", "all"});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    expect_same_tree(dir / "spool/shapes", dir / "from-file/shapes");
}

// The set names its members; the server names them again.  Each
// package travels once, the set first.
TEST(RoundTrip, SetTravelsWithItsMembersOnce)
{
    process_result named_twice = pkgtrans(
        {"-s", EXAMPLE_SPOOL, "-", "sysbase", "sysconf", "systime", "sysconf"});
    ASSERT_EQ(named_twice.exit_code, 0) << named_twice.err;
    // Cuts the header down to its package lines: what follows the first line, up to the end mark.
    // The repeated sysconf must not appear twice there.
    std::string header = named_twice.out.substr(0, named_twice.out.find("# end of header"));
    EXPECT_EQ(header.substr(header.find('\n') + 1), "sysbase 1 2\nsysconf 1 3\nsystime 1 3\n");

    process_result set_alone = pkgtrans({"-s", EXAMPLE_SPOOL, "-", "sysbase"});
    // Naming the set alone gives the same bytes, so its members come from its setinfo and not from
    // the command line.
    EXPECT_EQ(set_alone.out, named_twice.out);

    scratch_dir dir;
    make_dir(dir / "out");
    // No package is named here, and the whole stream is unpacked.
    ASSERT_EQ(pkgtrans({"-", dir / "out"}, set_alone.out).exit_code, 0);
    EXPECT_EQ(folder_names(dir / "out"),
              (std::vector<std::string>{"sysbase", "sysconf", "systime"}));
    for (const std::string& name : folder_names(dir / "out"))
        expect_same_tree(std::string(EXAMPLE_SPOOL) + "/" + name, dir / ("out/" + name));
}

TEST(RoundTrip, WholeExampleSpool)
{
    scratch_dir dir;
    make_dir(dir / "out");
    pipeline_result result = pack_and_unpack(EXAMPLE_SPOOL, {"all"}, dir / "out");
    EXPECT_EQ(result.writer_exit, 0);
    EXPECT_EQ(result.reader_exit, 0);
    std::vector<std::string> names = folder_names(EXAMPLE_SPOOL);
    // The names are compared with the whole folder listing, so each entry of the example spool
    // must be a package.
    EXPECT_EQ(folder_names(dir / "out"), names);
    for (const std::string& name : names)
        expect_same_tree(std::string(EXAMPLE_SPOOL) + "/" + name, dir / ("out/" + name));
}

}  // namespace

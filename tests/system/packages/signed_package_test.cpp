// Signed packages from the signature's point of view: a package signed
// with pkgmake -S or pkgsign unpacks with its key, and every way a sender
// or anyone on the path may change it is refused, with the package and
// the first difference named and nothing left in the destination.  Keys
// and checks interoperate with signify-openbsd both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "byte_total.hpp"
#include "package_fixture.hpp"
#include "package_signature.hpp"
#include "pkgmap_file.hpp"
#include "sys/unique_fd.hpp"
#include "version_pins.hpp"

namespace fs = std::filesystem;

namespace {

// Drives the pkgmake, pkgsign, pkgtrans and pkginfo commands on signed packages and checks what is
// accepted and what is refused. The fixture makes two key pairs, release and other, a payload with
// a program, a configuration file and a link, and empty spool and dest folders. A test makes a
// package, has stream_of() write it as a datastream and gives that to unpack(); expect_refused()
// then looks for the reason and for an empty dest. A test that unpacks with success must therefore
// clear dest before it expects a refusal. Some tests change packages or signed lists by hand, and
// others let signify-openbsd check our signatures or make its own.
constexpr char signify_path[] = "/usr/bin/signify-openbsd";

// The folder to run in matters for signify -C and sha256sum, as the names in a checksum list are
// relative to the package.
process_result run_tool(const std::string& path, const std::vector<std::string>& args,
                        const std::string& cwd = "")
{
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options options;
    options.cwd = cwd;
    return run_process(argv, options);
}

process_result pkgsign(const std::vector<std::string>& args)
{
    return run_tool(PKGSIGN_PATH, args);
}

// The key number that pkgsign -G prints.
std::string key_number_of(const process_result& made)
{
    std::string lead = "key number ";
    // Takes the 16 characters after the lead, or gives an empty string when the output does not
    // begin with it.
    return made.out.compare(0, lead.size(), lead) == 0 ? made.out.substr(lead.size(), 16) : "";
}

// Replaces the first match and fails when there is none, so that a case cannot go on with an
// unchanged file. A failure ends this helper and not the test that called it.
void replace_in_file(const std::string& path, const std::string& from, const std::string& to)
{
    std::string text = read_file(path);
    std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " not in " << path;
    text.replace(at, from.size(), to);
    ASSERT_TRUE(write_file(path, text));
}

// Builds a correct line for a file, so that a forged pkgmap still agrees with the payload. For
// etc/hello.conf with "greeting=hello\n" it gives "1 f none etc/hello.conf 0644 root root 15
// 1456".
std::string pkgmap_line(const std::string& path, const std::string& contents, const char* mode)
{
    unsigned sum = sysv_sum(byte_total(contents.data(), contents.size()));
    return "1 f none " + path + " " + mode + " root root " + std::to_string(contents.size()) + " " +
           std::to_string(sum) + "\n";
}

class SignedPackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        process_result made = pkgsign({"-G", "-p", dir / "release.pub", "-s", dir / "release.sec"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        // The tests compare whole messages, so the numbers of both keys are kept.
        release_number = key_number_of(made);
        made = pkgsign({"-G", "-p", dir / "other.pub", "-s", dir / "other.sec"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        other_number = key_number_of(made);
        make_dir(dir / "files");
        make_dir(dir / "files/bin");
        make_dir(dir / "files/etc");
        make_file(dir / "files/bin/hello", "#!/bin/sh\necho hello\n", 0755);
        make_file(dir / "files/etc/hello.conf", "greeting=hello\n");
        make_link("bin/hello", dir / "files/hi");
        make_dir(dir / "spool");
        make_dir(dir / "dest");
    }

    void make_hello(const std::string& spool, const std::vector<std::string>& extra = {},
                    const std::string& version = "1.0")
    {
        std::vector<std::string> args{"-p",          "hello", "-n",    "Hello", "-c",
                                      "application", "-v",    version, "-a",    "all"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The extra options go before the two folders, as options must come ahead of the operands.
        args.insert(args.end(), {spool, dir / "files"});
        process_result made = pkgmake(args);
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }

    // The datastream of these packages of spool, in a new file.
    std::string stream_of(const std::string& spool, const std::vector<std::string>& names)
    {
        // A new name for each call, so a stream made earlier in a test stays as it was.
        std::string stream = dir / ("stream-" + std::to_string(++streams));
        std::vector<std::string> args{"-s", spool, stream};
        args.insert(args.end(), names.begin(), names.end());
        process_result written = pkgtrans(args);
        // An EXPECT_ because ASSERT_ cannot be used in a function that returns a value.
        EXPECT_EQ(written.exit_code, 0) << written.err;
        return stream;
    }

    process_result unpack(const std::string& stream, const std::vector<std::string>& options)
    {
        // Options first, then the stream, dest and "all", so one refused package is enough to fail
        // the run.
        std::vector<std::string> args = options;
        args.insert(args.end(), {stream, dir / "dest", "all"});
        return pkgtrans(args);
    }

    // A refused unpack: status 1, the reason, and nothing in the destination.
    void expect_refused(const process_result& unpacked, const std::string& reason,
                        const std::string& what)
    {
        EXPECT_EQ(unpacked.exit_code, 1) << what;
        EXPECT_NE(unpacked.err.find(reason), std::string::npos)
            << what << ": wanted \"" << reason << "\" in " << unpacked.err;
        // Counts whatever is in dest, also what an earlier successful unpack left there.
        EXPECT_EQ(folder_names(dir / "dest"), std::vector<std::string>{}) << what;
    }

    scratch_dir dir;
    std::string release_number;
    std::string other_number;
    int streams = 0;
};

TEST_F(SignedPackage, SignedPackageUnpacksWithItsKeyWholeAndAlike)
{
    make_hello(dir / "spool", {"-S", dir / "release.sec"});
    std::string stream = stream_of(dir / "spool", {"hello"});
    // -K takes a single key file or a folder with keys. This folder also holds the other key pair
    // and the secret keys, and the right key must still be found.
    for (const std::string& keys : {dir / "release.pub", dir.path()}) {
        process_result unpacked = unpack(stream, {"-K", keys});
        ASSERT_EQ(unpacked.exit_code, 0) << keys << ": " << unpacked.err;
        EXPECT_EQ(unpacked.err, "");
        expect_same_tree(dir / "spool/hello", dir / "dest/hello");
        fs::remove_all(dir / "dest/hello");
    }
    // A set: its setinfo, and the pkgmap that lists it, are signed as written.
    process_result made = pkgmake({"-p", "bundle", "-n", "Bundle", "-c", "set", "-v", "1", "-a",
                                   "all", "-m", "hello", "-S", dir / "release.sec", dir / "spool"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Only the set is named, yet dest gets hello too, as the member travels with its set. Both
    // packages need a valid signature.
    process_result set_unpacked = unpack(stream_of(dir / "spool", {"bundle"}),
                                         {"-K", dir / "release.pub"});
    EXPECT_EQ(set_unpacked.exit_code, 0) << set_unpacked.err;
    EXPECT_EQ(folder_names(dir / "dest"), (std::vector<std::string>{"bundle", "hello"}));
    // The set goes so that hello is again the one package in the spool for the listings below.
    fs::remove_all(dir / "spool/bundle");

    // The signing key is shown alike for a datastream and for a spool folder.
    for (const std::string& location : {stream, dir / "spool"}) {
        process_result listed = pkginfo({"-l", "-d", location});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_NE(listed.out.find("    SIGNED:  key " + release_number + "\n"), std::string::npos)
            << location << ": " << listed.out;
    }
    // A signature file that is a link is reported, never followed.
    fs::remove(dir / "spool/hello/SHA256.sig");
    // The link leads to a regular file inside the package, so the refusal is about the link itself
    // and not about a missing target.
    make_link("pkginfo", dir / "spool/hello/SHA256.sig");
    process_result listed = pkginfo({"-l", "-d", dir / "spool"});
    // The listing is still printed, but a signature file that cannot be used makes the exit status
    // 1.
    EXPECT_EQ(listed.exit_code, 1);
    EXPECT_NE(listed.out.find("    SIGNED:  bad signature file\n"), std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.err, "pkginfo: package hello: SHA256.sig is not a regular file of at most " +
                              std::to_string(max_signature_file) + " bytes\n");
}

// Files larger than the unpacker's read buffers, hashed from those
// buffers while they are written, from a file and through a pipe; two
// bytes swapped deep inside the largest (same size and sum) are found.
TEST_F(SignedPackage, LargeFilesAreHashedWhereTheyAreRead)
{
    std::string large(12 * 1024 * 1024 + 12345, '\0');
    // The unsigned arithmetic wraps at 32 bits, which is well defined. The top byte is taken
    // because the low bits of such a generator repeat after short periods.
    std::uint32_t state = 1;
    for (char& c : large) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 24);
    }
    make_file(dir / "files/large", large);
    make_file(dir / "files/middle", large.substr(0, 300000));
    make_hello(dir / "spool", {"-S", dir / "release.sec"});
    std::string stream = stream_of(dir / "spool", {"hello"});
    process_result from_file = unpack(stream, {"-K", dir / "release.pub"});
    ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
    expect_same_tree(dir / "spool/hello", dir / "dest/hello");
    fs::remove_all(dir / "dest/hello");
    std::string bytes = read_file(stream);
    process_result from_pipe = pkgtrans({"-K", dir / "release.pub", "-", dir / "dest", "all"},
                                        bytes);
    ASSERT_EQ(from_pipe.exit_code, 0) << from_pipe.err;
    expect_same_tree(dir / "spool/hello", dir / "dest/hello");
    fs::remove_all(dir / "dest/hello");

    // Finds the place by a sample of 64 bytes from 9 MiB into the large file. The middle file
    // repeats just its first 300000 bytes, so the sample cannot match there.
    std::size_t at = bytes.find(large.substr(9 * 1024 * 1024, 64));
    ASSERT_NE(at, std::string::npos);
    // Moves on to two neighbours that differ, as swapping equal bytes would change nothing. The
    // swap keeps the size and the sum, so SHA-256 alone can tell.
    while (bytes[at] == bytes[at + 1])
        ++at;
    std::swap(bytes[at], bytes[at + 1]);
    ASSERT_TRUE(write_file(stream, bytes));
    expect_refused(unpack(stream, {"-K", dir / "release.pub"}),
                   "file \"hello/reloc/large\" differs from what the signature covers", "changed");
}

TEST_F(SignedPackage, EveryChangeToASignedPackageIsRefused)
{
    make_dir(dir / "genuine");
    make_hello(dir / "genuine", {"-S", dir / "release.sec"});
    const std::string evil = "#!/bin/sh\nrm -rf /\n";
    // Each threat edits a copy of the genuine package, given by its folder, and says which reason
    // pkgtrans must give. The options are for threats that need more than the key.
    struct threat {
        const char* what;
        std::function<void(const std::string& package)> change;
        std::string reason;
        std::vector<std::string> options{};
    };
    const threat threats[] = {
        {"file content, same size and sum",
         [](const std::string& p) { replace_in_file(p + "/reloc/bin/hello", "echo", "ecoh"); },
         "file \"hello/reloc/bin/hello\" differs from what the signature covers"},
        {"pkginfo name",
         [](const std::string& p) { replace_in_file(p + "/pkginfo", "NAME=Hello", "NAME=Hullo"); },
         "file \"hello/pkginfo\" differs from what the signature covers"},
        {"pkginfo version",
         [](const std::string& p) {
             replace_in_file(p + "/pkginfo", "VERSION=1.0", "VERSION=9.0");
         },
         "file \"hello/pkginfo\" differs"},
        {"pkginfo category",
         [](const std::string& p) {
             replace_in_file(p + "/pkginfo", "CATEGORY=application", "CATEGORY=system");
         },
         "file \"hello/pkginfo\" differs"},
        {"pkgmap mode",
         [](const std::string& p) {
             // The file's mode is changed together with its pkgmap line, so that the package
             // agrees with itself and the signature is what objects.
             chmod((p + "/reloc/etc/hello.conf").c_str(), 0666);
             replace_in_file(p + "/pkgmap", "etc/hello.conf 0644", "etc/hello.conf 0666");
         },
         "file \"hello/pkgmap\" differs"},
        {"pkgmap set-user-ID bit, unpacked with -p",
         [](const std::string& p) {
             // Here too the mode and the pkgmap line change together.
             chmod((p + "/reloc/bin/hello").c_str(), 04755);
             replace_in_file(p + "/pkgmap", "bin/hello 0755", "bin/hello 4755");
         },
         "file \"hello/pkgmap\" differs",
         {"-p"}},
        {"pkgmap link target",
         [](const std::string& p) {
             fs::remove(p + "/reloc/hi");
             // The new link matches its new pkgmap line. Links have no line of their own in the
             // signed list; their targets are covered through pkgmap.
             make_link("etc/hello.conf", p + "/reloc/hi");
             replace_in_file(p + "/pkgmap", "hi=bin/hello", "hi=etc/hello.conf");
         },
         "file \"hello/pkgmap\" differs"},
        {"pkgmap new entry",
         [&](const std::string& p) {
             make_file(p + "/reloc/bin/evil", evil, 0755);
             // The new line goes in front of bin/hello, which keeps the entries in order of path,
             // and its size and sum are right for the new file.
             replace_in_file(p + "/pkgmap", "1 f none bin/hello",
                             pkgmap_line("bin/evil", evil, "0755") + "1 f none bin/hello");
         },
         "file \"hello/pkgmap\" differs"},
        {"file removed with its pkgmap line",
         [](const std::string& p) {
             // The file and its line go together, so pkgmap does not point to a missing file.
             fs::remove(p + "/reloc/etc/hello.conf");
             replace_in_file(p + "/pkgmap",
                             pkgmap_line("etc/hello.conf", "greeting=hello\n", "0644"), "");
         },
         "file \"hello/pkgmap\" differs"},
        {"information file added beside the control files",
         [&](const std::string& p) {
             make_file(p + "/install", evil, 0644);
             std::string line = pkgmap_line("install", evil, "0644");
             // Position 2 is the type letter, so "1 f none install" becomes "1 i none install",
             // the form of a file beside reloc/.
             line[2] = 'i';
             replace_in_file(p + "/pkgmap", "1 d none", line + "1 d none");
         },
         "file \"hello/pkgmap\" differs"},
        {"replaced by a package signed with another key",
         [&](const std::string& p) {
             fs::remove_all(p);
             // Makes a complete package of the same name in the same place, validly signed, but
             // with a key that the unpacker was not given.
             make_hello(fs::path(p).parent_path(), {"-S", dir / "other.sec"});
         },
         "it is signed by key " + other_number + ", which is not a trusted key"},
        {"unsigned", [](const std::string& p) { fs::remove(p + "/SHA256.sig"); },
         "it is not signed: it holds no SHA256.sig"},
        {"signature bytes altered",
         [](const std::string& p) {
             std::string text = read_file(p + "/SHA256.sig");
             // Twenty characters into the base64 line is byte 15 of the decoded data, past the two
             // bytes of algorithm and eight of key number. The key number stays intact, so the
             // error names the release key and does not call it unknown. The swap of A and B makes
             // sure that the character changes.
             std::size_t at = text.find('\n') + 20;
             text[at] = text[at] == 'A' ? 'B' : 'A';
             ASSERT_TRUE(write_file(p + "/SHA256.sig", text));
         },
         "its signature does not verify with key " + release_number},
        {"signed list altered",
         [](const std::string& p) {
             std::string text = read_file(p + "/SHA256.sig");
             // "SHA256 (pkginfo) = " has 19 characters, so this is the first digit of the digest.
             // The line stays well formed, and the signature check has to find the change.
             std::size_t at = text.find("SHA256 (pkginfo) = ") + 19;
             text[at] = text[at] == '0' ? '1' : '0';
             ASSERT_TRUE(write_file(p + "/SHA256.sig", text));
         },
         "its signature does not verify with key " + release_number},
        {"signature file malformed",
         [](const std::string& p) { ASSERT_TRUE(write_file(p + "/SHA256.sig", "garbage\n")); },
         "SHA256.sig is not a signify signature: it does not begin with an \"untrusted comment: \""},
        {"signature file huge",
         [](const std::string& p) {
             std::string text = read_file(p + "/SHA256.sig");
             // The text still begins with the genuine signature, so its size is what has to be
             // refused; 33 MiB must stay above max_signature_file.
             text.append(33 * 1024 * 1024, '\n');
             ASSERT_TRUE(write_file(p + "/SHA256.sig", text));
         },
         "entry \"hello/SHA256.sig\" is not a regular file of at most"},
        {"signature file a symbolic link",
         [](const std::string& p) {
             // The link leads to the genuine signature, so following it would find a valid one.
             // The entry must be refused for being a link.
             fs::rename(p + "/SHA256.sig", p + "/reloc/etc/sig");
             make_link("reloc/etc/sig", p + "/SHA256.sig");
         },
         "entry \"hello/SHA256.sig\" is not a regular file"},
    };
    for (const threat& t : threats) {
        std::string spool = dir / "changed";
        // Each threat starts from a fresh copy, so changes do not add up. Copying links as links
        // matters, as following "hi" would turn it into a file that pkgmap does not describe.
        fs::remove_all(spool);
        fs::copy(dir / "genuine", spool,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        t.change(spool + "/hello");
        std::vector<std::string> options = t.options;
        options.insert(options.end(), {"-K", dir / "release.pub"});
        process_result unpacked = unpack(stream_of(spool, {"hello"}), options);
        expect_refused(unpacked, "pkgtrans: package hello: " + t.reason, t.what);
    }
}

// An old version, correctly signed, served where a newer one is pinned;
// the pin holds for the name in its pkginfo, whatever the stream calls it,
// and for an unsigned package too.
TEST_F(SignedPackage, OldSignedVersionIsRefusedWhereANewerIsPinned)
{
    // 1.10 is newer than the pinned 1.9 when parts are compared as numbers, 10 against 9, but
    // would come before it when compared as text.
    for (const char* version : {"1.0", "1.10"}) {
        make_dir(dir / version);
        make_hello(dir / version, {"-S", dir / "release.sec"}, version);
    }
    make_dir(dir / "renamed");
    // Just the folder is renamed; the pkginfo inside still says hello, and that name decides which
    // pin applies.
    fs::copy(dir / "1.0/hello", dir / "renamed/hello-2",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    make_dir(dir / "plain");
    make_hello(dir / "plain", {}, "1.0");
    // A comment and an empty line are allowed between the pins.
    make_file(dir / "pins", "# minimum versions\n\nhello 1.9\n");
    const std::string refusal =
        "its version 1.0 is older than the minimum 1.9 pinned for hello in " + dir / "pins";
    struct served {
        std::string spool;
        std::string name;
        std::vector<std::string> keys;
        std::string refused;  // empty: accepted
    } cases[] = {
        {dir / "1.0", "hello", {"-K", dir / "release.pub"}, "package hello: " + refusal},
        {dir / "renamed", "hello-2", {"-K", dir / "release.pub"}, "package hello-2: " + refusal},
        {dir / "plain", "hello", {}, "package hello: " + refusal},
        {dir / "1.10", "hello", {"-K", dir / "release.pub"}, ""},
    };
    for (const served& s : cases) {
        std::vector<std::string> options = s.keys;
        options.insert(options.end(), {"-M", dir / "pins"});
        process_result unpacked = unpack(stream_of(s.spool, {s.name}), options);
        // An accepted package must be in dest under its stream name and is then removed, so that
        // dest is empty for a later refusal.
        if (!s.refused.empty()) {
            expect_refused(unpacked, "pkgtrans: " + s.refused + "\n", s.spool);
            continue;
        }
        EXPECT_EQ(unpacked.exit_code, 0) << s.spool << ": " << unpacked.err;
        EXPECT_EQ(folder_names(dir / "dest"), std::vector<std::string>{s.name});
        fs::remove_all(dir / ("dest/" + s.name));
    }
    // The pinned version itself passes; a second file never lowers a pin.
    make_file(dir / "exact", "hello 1.0\n");
    make_file(dir / "lower", "hello 0.5\n");
    std::string old_stream = stream_of(dir / "1.0", {"hello"});
    // The minimum itself is allowed: 1.0 is not older than 1.0.
    process_result exact = unpack(old_stream, {"-K", dir / "release.pub", "-M", dir / "exact"});
    EXPECT_EQ(exact.exit_code, 0) << exact.err;
    fs::remove_all(dir / "dest/hello");
    // 1.0 would satisfy the 0.5 of the second file, but the higher pin stays in force, and the
    // message names the file it came from. No key is given, so pins work without a signature
    // check.
    expect_refused(unpack(old_stream, {"-M", dir / "pins", "-M", dir / "lower"}), refusal,
                   "a lower second pin");
}

TEST_F(SignedPackage, MalformedPinsFileIsRefused)
{
    // The package is correctly signed and the right key is given, so the pins file is the one
    // thing left to refuse.
    make_hello(dir / "spool", {"-S", dir / "release.sec"});
    std::string stream = stream_of(dir / "spool", {"hello"});
    make_file(dir / "pins", "hello 1.0\n");
    // The link leads to a well-formed pins file, so it is refused as a link and not for its
    // contents.
    make_link("pins", dir / "linked");
    // One byte over the limit, and nothing but a comment, so the size is what is wrong with it.
    make_file(dir / "huge", std::string(max_pins_file + 1, '#'));
    struct bad_pins {
        std::string name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"bare", "hello\n", ", line 1: it is not a package name and a version"},
        {"twice", "# c\nhello 1\nhello 2\n", ", line 3: hello is pinned a second time"},
        {"linked", "", ": Too many levels of symbolic links"},
        {"huge", "", " is not a regular file of at most"},
        {"missing", "", ": No such file or directory"},
    };
    for (const bad_pins& c : cases) {
        if (!c.text.empty())
            make_file(dir / c.name, c.text);
        process_result unpacked = unpack(stream, {"-K", dir / "release.pub", "-M", dir / c.name});
        expect_refused(unpacked, "pkgtrans: " + dir / c.name + c.reason, c.name);
        EXPECT_NE(unpacked.err.find("; no package is unpacked\n"), std::string::npos)
            << unpacked.err;
    }
    process_result written = pkgtrans({"-s", "-M", dir / "pins", dir / "spool", dir / "out"});
    EXPECT_EQ(written.exit_code, 2) << "-M is for unpacking";
}

// A list signed with the right key that does not match the package: made
// here as a careless signer would, the package itself left alone.
TEST_F(SignedPackage, SignedListMustNameExactlyThePackagesFiles)
{
    // This test calls the signature code itself, not through a command, so the crypto code must be
    // started here first.
    ASSERT_TRUE(crypto_start());
    make_hello(dir / "spool", {"-S", dir / "release.sec"});
    // The parsed list points into this text, which therefore has to outlive it.
    std::string text = read_file(dir / "spool/hello/SHA256.sig");
    signed_list list;
    std::vector<checksum_line> lines;
    std::string error;
    ASSERT_TRUE(parse_signature_file(text, list, error)) << error;
    ASSERT_TRUE(parse_checksum_list(list.message, lines, error)) << error;
    secret_key key;
    ASSERT_TRUE(load_secret_key(dir / "release.sec", key, error)) << error;

    std::vector<checksum_line> without_conf = lines;
    std::erase_if(without_conf,
                  [](const checksum_line& l) { return l.path == "reloc/etc/hello.conf"; });
    std::vector<checksum_line> with_ghost = lines;
    // The digest of the added file does not matter, as there is no file to compare it with.
    with_ghost.push_back({"reloc/bin/gone", std::string(64, '0')});
    struct mismatch {
        const char* what;
        std::vector<checksum_line> lines;
        std::string reason;
    } mismatches[] = {
        {"a file left out", without_conf,
         "file \"hello/reloc/etc/hello.conf\" is not in the signed checksum list"},
        {"a file that is not there", with_ghost,
         "the signed file \"hello/reloc/bin/gone\" is missing"},
    };
    for (const mismatch& m : mismatches) {
        sys::unique_fd package(open((dir / "spool/hello").c_str(), O_RDONLY | O_DIRECTORY));
        // Replaces the package's signature with a valid one over the wrong list. The files stay as
        // they were, so each round differs from a good package in its list alone.
        ASSERT_TRUE(write_signature(package.get(), m.lines, key, "c", error)) << error;
        expect_refused(unpack(stream_of(dir / "spool", {"hello"}), {"-K", dir / "release.pub"}),
                       "pkgtrans: package hello: " + m.reason, m.what);
    }
}

TEST_F(SignedPackage, StreamLongerThanItsHeaderIsRefused)
{
    make_hello(dir / "spool", {"-S", dir / "release.sec"});
    std::string stream = stream_of(dir / "spool", {"hello"});
    std::string text = read_file(stream);
    // A whole extra block keeps the length a multiple of 512, so the check cannot rest on that;
    // the header has to tell where the packages end.
    ASSERT_TRUE(write_file(stream, text + std::string(512, 'x')));
    process_result unpacked = unpack(stream, {"-K", dir / "release.pub"});
    EXPECT_EQ(unpacked.exit_code, 1);
    EXPECT_NE(unpacked.err, "");
    EXPECT_EQ(folder_names(dir / "dest"), std::vector<std::string>{});
}

TEST_F(SignedPackage, UnsignedPassesOnlyWhenAskedAndAKeyMustBeReadable)
{
    make_hello(dir / "spool");
    std::string unsigned_stream = stream_of(dir / "spool", {"hello"});
    EXPECT_EQ(unpack(unsigned_stream, {}).exit_code, 0) << "no keys: no check";
    fs::remove_all(dir / "dest/hello");
    expect_refused(unpack(unsigned_stream, {"-K", dir / "release.pub"}), "it is not signed",
                   "unsigned with a key");
    // -u accepts the missing signature even though a key is given.
    process_result allowed = unpack(unsigned_stream, {"-u", "-K", dir / "release.pub"});
    EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
    fs::remove_all(dir / "dest/hello");

    // -u lets an unsigned package through, not one signed by a stranger.
    fs::remove_all(dir / "spool/hello");
    make_hello(dir / "spool", {"-S", dir / "other.sec"});
    expect_refused(unpack(stream_of(dir / "spool", {"hello"}), {"-u", "-K", dir / "release.pub"}),
                   "which is not a trusted key", "-u and another key");

    // A secret key given by mistake, a file that does not exist, and a folder without a key in it.
    struct bad_key {
        std::string path;
        std::string reason;
    } bad_keys[] = {
        {dir / "release.sec", "is not a public key"},
        {dir / "nosuch.pub", "No such file or directory"},
        {dir / "files", "holds no public key"},
    };
    for (const bad_key& key : bad_keys) {
        // The stream is unsigned and would be refused with a good key as well, so the reason shows
        // that the key was looked at first.
        process_result unpacked = unpack(unsigned_stream, {"-K", key.path});
        expect_refused(unpacked, key.reason, key.path);
        EXPECT_NE(unpacked.err.find("no package is unpacked unchecked"), std::string::npos);
    }
}

TEST_F(SignedPackage, KeysAreMadeOnceAndPrivately)
{
    struct stat status {};
    ASSERT_EQ(stat((dir / "release.sec").c_str(), &status), 0);
    // The mask keeps the set-ID and sticky bits in the comparison, beside the permissions.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((dir / "release.pub").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    std::string secret = read_file(dir / "release.sec");
    // One of the two names is free and the other is taken. The old secret key must survive
    // unchanged, and new.pub must not appear, as a public key without its secret half is of no
    // use.
    process_result again = pkgsign({"-G", "-p", dir / "new.pub", "-s", dir / "release.sec"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "pkgsign: " + dir / "release.sec" + " already exists\n");
    EXPECT_EQ(read_file(dir / "release.sec"), secret);
    EXPECT_FALSE(fs::exists(dir / "new.pub"));

    // An encrypted signify key is refused before anything is made.
    std::string encrypted = secret;
    std::size_t line = encrypted.find('\n') + 1;
    // The 11 characters stand for 66 bits: the first eight bytes and two bits of the ninth.
    // Replacing them in place keeps the length, so the key is refused for its rounds and not for
    // its size.
    encrypted.replace(line, 11, "RWRCSwAAACo");  // "Ed" "BK", 42 rounds
    make_file(dir / "locked.sec", encrypted, 0600);
    process_result made = pkgmake({"-p", "hello", "-n", "Hello", "-c", "application", "-v", "1.0",
                                   "-a", "all", "-S", dir / "locked.sec", dir / "spool"});
    EXPECT_EQ(made.exit_code, 1);
    EXPECT_NE(made.err.find("it is encrypted with a passphrase"), std::string::npos) << made.err;
    // The key is refused before pkgmake has put anything into the spool.
    EXPECT_EQ(folder_names(dir / "spool"), std::vector<std::string>{});
}

TEST_F(SignedPackage, PkgsignSignsAnExistingPackageAndSignsAgainAfterAChange)
{
    make_hello(dir / "spool");
    process_result signed_now = pkgsign({"-s", dir / "release.sec", dir / "spool", "hello"});
    ASSERT_EQ(signed_now.exit_code, 0) << signed_now.err;
    // The 43 characters are the whole first line with its newline. The comment names release.pub
    // although the command was given release.sec, so the name is derived from that of the secret
    // key.
    EXPECT_EQ(read_file(dir / "spool/hello/SHA256.sig").substr(0, 43),
              "untrusted comment: verify with release.pub\n");
    // This makes the first signature out of date; without signing again the package would be
    // refused for its pkginfo.
    replace_in_file(dir / "spool/hello/pkginfo", "VERSION=1.0", "VERSION=1.1");
    ASSERT_EQ(pkgsign({"-s", dir / "other.sec", dir / "spool", "all"}).exit_code, 0);
    process_result unpacked = unpack(stream_of(dir / "spool", {"hello"}),
                                     {"-K", dir / "other.pub"});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    // Signing again replaces SHA256.sig and leaves no working file beside it. The capital S sorts
    // before the small letters.
    EXPECT_EQ(folder_names(dir / "spool/hello"),
              (std::vector<std::string>{"SHA256.sig", "pkginfo", "pkgmap", "reloc"}));
    process_result missing = pkgsign({"-s", dir / "release.sec", dir / "spool", "nosuch"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "pkgsign: no package nosuch in " + dir / "spool" + "\n");
}

TEST_F(SignedPackage, OurSignatureChecksWithSignify)
{
    if (access(signify_path, X_OK) != 0)
        GTEST_SKIP() << signify_path << " is not installed";
    make_hello(dir / "spool", {"-S", dir / "release.sec"});
    // signify -C looks for the listed files from the current folder, so it runs inside the
    // package.
    process_result checked = run_tool(signify_path,
                                      {"-C", "-p", dir / "release.pub", "-x", "SHA256.sig"},
                                      dir / "spool/hello");
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    // The control files come first, then the payload in the order of pkgmap. The link "hi" has no
    // line here, as pkgmap records its target.
    EXPECT_EQ(checked.out,
              "Signature Verified\npkginfo: OK\npkgmap: OK\nreloc/bin/hello: OK\n"
              "reloc/etc/hello.conf: OK\n");
    // The change keeps the size and the sum, so signify has to notice it by the digest.
    replace_in_file(dir / "spool/hello/reloc/bin/hello", "echo", "ecoh");
    checked = run_tool(signify_path, {"-C", "-p", dir / "release.pub", "-x", "SHA256.sig"},
                       dir / "spool/hello");
    EXPECT_NE(checked.exit_code, 0);
}

// Files are hashed in slabs of several copy blocks on worker threads:
// sizes on each side of a block and a slab, an empty file, and more files
// than slabs, each digest in the order of pkgmap.
TEST_F(SignedPackage, EveryFileSizeIsSignedAsCopied)
{
    if (access(signify_path, X_OK) != 0)
        GTEST_SKIP() << signify_path << " is not installed";
    constexpr std::size_t block = 256 * 1024;
    // Eight blocks make 2 MiB. The last size, 5505027 bytes, is two such runs, five more blocks
    // and three bytes, so it ends in a piece that is not full.
    const std::vector<std::size_t> sizes{0,         1,         block - 1,     block,
                                         block + 1, 8 * block, 8 * block + 1, 21 * block + 3};
    // The seed runs on from file to file, so contents differ and a digest given to the wrong file
    // would be noticed.
    std::uint32_t seed = 12345;
    auto bytes_of = [&](std::size_t size) {
        std::string bytes(size, '\0');
        for (char& byte : bytes) {
            seed = seed * 1103515245 + 12345;
            byte = static_cast<char>(seed >> 24);
        }
        return bytes;
    };
    make_dir(dir / "sizes");
    std::string expected = "Signature Verified\npkginfo: OK\npkgmap: OK\n";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string name = "size" + std::to_string(i);
        make_file(dir / ("sizes/" + name), bytes_of(sizes[i]));
        // The expected output grows in the order in which pkgmap lists the files: size0 to size7
        // first, then small/.
        expected += "reloc/" + name + ": OK\n";
    }
    make_dir(dir / "sizes/small");
    for (int i = 0; i < 40; ++i) {
        // Starting at 100 keeps the numbers at three digits, so that their order as text is also
        // their order as numbers.
        std::string name = "small/f" + std::to_string(100 + i);
        make_file(dir / ("sizes/" + name), bytes_of(100 + static_cast<std::size_t>(i)));
        expected += "reloc/" + name + ": OK\n";
    }
    process_result made = pkgmake({"-p", "sizes", "-n", "Sizes", "-c", "application", "-v", "1",
                                   "-a", "all", "-S", dir / "release.sec", dir / "spool",
                                   dir / "sizes"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // signify reads the files on its own and compares them with the list, so a digest taken from
    // the wrong bytes or put in the wrong place fails here.
    process_result checked = run_tool(signify_path,
                                      {"-C", "-p", dir / "release.pub", "-x", "SHA256.sig"},
                                      dir / "spool/sizes");
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.out, expected);
    process_result unpacked = unpack(stream_of(dir / "spool", {"sizes"}),
                                     {"-K", dir / "release.pub"});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    expect_same_tree(dir / "spool/sizes", dir / "dest/sizes");
}

TEST_F(SignedPackage, SignifySignedChecksumListChecksWithPkgtrans)
{
    if (access(signify_path, X_OK) != 0)
        GTEST_SKIP() << signify_path << " is not installed";
    ASSERT_EQ(
        run_tool(signify_path, {"-G", "-n", "-p", dir / "s.pub", "-s", dir / "s.sec"}).exit_code,
        0);
    make_hello(dir / "spool");
    std::string package = dir / "spool/hello";
    // sha256sum --tag writes the same "SHA256 (name) = digest" lines that pkgsign puts in its
    // list. The names must cover each regular file of the package, or pkgtrans would refuse one as
    // not in the signed list.
    process_result listed = run_tool("/usr/bin/sha256sum",
                                     {"--tag", "pkginfo", "pkgmap", "reloc/bin/hello",
                                      "reloc/etc/hello.conf"},
                                     package);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    ASSERT_TRUE(write_file(dir / "list", listed.out));
    // The signature goes straight into the package as SHA256.sig, where pkgtrans looks for it. It
    // is made after the list, which must not name it.
    ASSERT_EQ(run_tool(signify_path, {"-S", "-e", "-s", dir / "s.sec", "-m", dir / "list", "-x",
                                      package + "/SHA256.sig"})
                  .exit_code,
              0);
    process_result unpacked = unpack(stream_of(dir / "spool", {"hello"}), {"-K", dir / "s.pub"});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    expect_same_tree(package, dir / "dest/hello");
}

}  // namespace

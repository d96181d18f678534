// A signed package fetched from beta and unpacked on alpha, whose
// trusted-keys directory holds beta's public key: pkgtrans checks it
// without being told, and refuses the package once beta's copy is
// changed behind the signature, or one that is not signed at all; and
// where the administrator pins a minimum version, an older signed one.

#include <gtest/gtest.h>

#include "endtoend_fixture.hpp"
#include "host_paths.hpp"
#include "layout.hpp"

namespace {

const std::string trusted_dir = std::string(layout::trusted_keys_dir);

class SignedFetch : public EndToEnd {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        testhost::host_config client_host{"alpha"};
        client_host.private_dirs.push_back({trusted_dir, 0755});
        testhost::host_config server_host{"beta"};
        server_host.programs.push_back({PKGSIGN_PATH, testhost::build_program("pkgsign")});
        network = std::make_unique<testhost::test_network>(
            std::vector<testhost::host_config>{client_host, server_host});
        alpha = &network->host("alpha");
        beta = &network->host("beta");
        ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL, layout::spool_dir));
        process_result made = beta->run(
            {PKGSIGN_PATH, "-G", "-p", "/tmp/release.pub", "-s", "/tmp/release.sec"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        made = beta->run({PKGSIGN_PATH, "-s", "/tmp/release.sec", layout::spool_dir, "hello"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        ASSERT_TRUE(
            alpha->write_file(trusted_dir + "/release.pub", beta->read_file("/tmp/release.pub")));
        start_listener(*beta, beta->ipv4());
    }

    // parcelsetup piped into pkgtrans on alpha, as an administrator installs.
    process_result fetch_and_unpack(const std::string& package, const std::string& options,
                                    const std::string& dir)
    {
        EXPECT_TRUE(alpha->make_directory(dir));
        std::string command = std::string(host_paths::client_dir) +
                              "/parcelsetup -s beta: " + package + " | " + layout::pkgtrans + " " +
                              options + " - " + dir;
        return alpha->run({"/bin/sh", "-c", command});
    }
};

TEST_F(SignedFetch, TrustedKeysCheckEveryUnpackWithoutBeingTold)
{
    process_result good = fetch_and_unpack("hello", "", "/tmp/good");
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(alpha->read_file("/tmp/good/hello/reloc/share/hello/greeting.txt"),
              beta->read_file(std::string(layout::spool_dir) +
                              "/hello/reloc/share/hello/greeting.txt"));

    process_result plain = fetch_and_unpack("notes", "", "/tmp/plain");
    EXPECT_EQ(plain.exit_code, 1);
    // parcelsetup may then find its reader gone: only pkgtrans's words count.
    EXPECT_NE(plain.err.find("pkgtrans: package notes: it is not signed: it holds no SHA256.sig\n"),
              std::string::npos)
        << plain.err;
    EXPECT_EQ(alpha->run({"/bin/ls", "-A", "/tmp/plain"}).out, "");
    process_result allowed = fetch_and_unpack("notes", "-u", "/tmp/allowed");
    EXPECT_EQ(allowed.exit_code, 0) << allowed.err;

    // Beta's copy changed behind the signature: same size, same sum.
    std::string greeting = std::string(layout::spool_dir) + "/hello/reloc/share/hello/greeting.txt";
    std::string text = beta->read_file(greeting);
    ASSERT_GE(text.size(), 2u);
    std::swap(text[0], text[1]);
    ASSERT_TRUE(beta->write_file(greeting, text));
    process_result changed = fetch_and_unpack("hello", "", "/tmp/changed");
    EXPECT_EQ(changed.exit_code, 1);
    EXPECT_NE(changed.err.find("pkgtrans: package hello: file "
                               "\"hello/reloc/share/hello/greeting.txt\" differs from what the "
                               "signature covers"),
              std::string::npos)
        << changed.err;
    EXPECT_EQ(alpha->run({"/bin/ls", "-A", "/tmp/changed"}).out, "");
}

// The pins of the configured file hold without being told: beta serves
// hello 1.0, correctly signed.
TEST_F(SignedFetch, ConfiguredPinRefusesAnOlderSignedVersion)
{
    const std::string pins = layout::minimum_versions;
    ASSERT_TRUE(alpha->write_file(pins, "# hello must be new\nhello 1.1\n"));
    process_result old = fetch_and_unpack("hello", "", "/tmp/old");
    EXPECT_EQ(old.exit_code, 1);
    EXPECT_NE(old.err.find("pkgtrans: package hello: its version 1.0 is older than the minimum "
                           "1.1 pinned for hello in " +
                           pins + "\n"),
              std::string::npos)
        << old.err;
    EXPECT_EQ(alpha->run({"/bin/ls", "-A", "/tmp/old"}).out, "");

    ASSERT_TRUE(alpha->write_file(pins, "hello 1.0\n"));
    process_result pinned = fetch_and_unpack("hello", "", "/tmp/pinned");
    EXPECT_EQ(pinned.exit_code, 0) << pinned.err;

    ASSERT_TRUE(alpha->write_file(pins, "hello\n"));
    process_result malformed = fetch_and_unpack("hello", "", "/tmp/malformed");
    EXPECT_EQ(malformed.exit_code, 1);
    EXPECT_NE(malformed.err.find("pkgtrans: " + pins +
                                 ", line 1: it is not a package name and a version; no package "
                                 "is unpacked\n"),
              std::string::npos)
        << malformed.err;
    EXPECT_EQ(alpha->run({"/bin/ls", "-A", "/tmp/malformed"}).out, "");
}

}  // namespace

// Keys, signature files and checksum lists in signify's formats: what
// signify-openbsd makes parses and verifies here, what is made here
// checks with signify-openbsd, and malformed files are refused.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>

#include "hash_pipeline.hpp"
#include "package_fixture.hpp"
#include "package_signature.hpp"

namespace {

// Tests the key, signature and checksum code by calling it directly, with signify-openbsd as the
// outside judge where it is installed. Text goes from a key pair through the format functions to
// the parsers and on to verification, and each refusal is matched with a part of its message.
// reencode() alters the decoded bytes of a key file, so that a case gets past the base64 check to
// the field it is after. The last two tests cover hashing: a stream that can be used again, and a
// pipeline that takes files piece by piece and hands back their digests in order.
constexpr char signify_path[] = "/usr/bin/signify-openbsd";

class Signature : public ::testing::Test {
protected:
    // Each test calls into the crypto code in this process, so a failed start ends the test here.
    void SetUp() override { ASSERT_TRUE(crypto_start()); }

    bool have_signify() const { return access(signify_path, X_OK) == 0; }

    process_result signify(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{signify_path};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }

    scratch_dir dir;
};

// Expects a comment line and then a base64 line, and keeps nothing after the second, so it suits
// key files but not signed messages. The change works on the raw bytes; the text around them stays
// well formed.
std::string reencode(std::string_view text, const std::function<void(std::string&)>& change)
{
    std::size_t first = text.find('\n') + 1;
    std::string_view base64 = text.substr(first, text.find('\n', first) - first);
    // Decoded data is shorter than its base64 text, so a buffer of the text's length is enough. A
    // public key of 42 bytes has 56 characters.
    std::string bytes(base64.size(), '\0');
    std::size_t size = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), base64.data(),
                      base64.size(), nullptr, &size, nullptr, sodium_base64_VARIANT_ORIGINAL);
    bytes.resize(size);
    change(bytes);
    // The length macro counts the terminating NUL, 57 for a 42-byte key, and the string must have
    // room for it while libsodium writes. The pop_back() below takes it off again.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char*>(bytes.data()), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return std::string(text.substr(0, first)) + out + "\n";
}

TEST_F(Signature, SignifyKeysAndSignaturesWorkBothWays)
{
    if (!have_signify())
        GTEST_SKIP() << signify_path << " is not installed";
    // -n makes a key without a passphrase; parse_secret_key refuses the other kind.
    ASSERT_EQ(signify({"-G", "-n", "-p", dir / "k.pub", "-s", dir / "k.sec"}).exit_code, 0);
    public_key pub;
    secret_key sec;
    std::string error;
    ASSERT_TRUE(parse_public_key(read_file(dir / "k.pub"), pub, error)) << error;
    ASSERT_TRUE(parse_secret_key(read_file(dir / "k.sec"), sec, error)) << error;
    // The key number ties the two files of a pair together and, later, a signature to its key.
    EXPECT_EQ(pub.number, sec.number);
    EXPECT_EQ(public_half(sec).key, pub.key);

    // signify's embedded signature verifies here ...
    make_file(dir / "msg", "SHA256 (a) = " + std::string(64, '0') + "\n");
    ASSERT_EQ(signify({"-S", "-e", "-s", dir / "k.sec", "-m", dir / "msg", "-x", dir / "m.sig"})
                  .exit_code,
              0);
    signed_list list;
    std::string signed_text = read_file(dir / "m.sig");  // the list points into it
    ASSERT_TRUE(parse_signature_file(signed_text, list, error)) << error;
    // The message must be the signed file byte for byte, without the comment and base64 lines
    // before it.
    EXPECT_EQ(list.message, read_file(dir / "msg"));
    EXPECT_TRUE(verify_message(pub, list.sig, list.message));
    EXPECT_FALSE(verify_message(pub, list.sig, "SHA256 (a) = 1"));

    // ... and ours verifies there, with a key pair of our own as well.
    public_key our_pub;
    secret_key our_sec;
    make_key_pair(our_pub, our_sec);
    make_file(dir / "our.pub", format_public_key(our_pub, "softhaul public key"));
    make_file(dir / "our.sec", format_secret_key(our_sec, "softhaul secret key"), 0600);
    // Reads our own secret key back into sec, which held signify's key until now; that one is no
    // longer needed.
    ASSERT_TRUE(parse_secret_key(read_file(dir / "our.sec"), sec, error)) << error;
    EXPECT_EQ(sec.key, our_sec.key);
    std::string message = "signed text\n";
    make_file(dir / "our.sig", format_signed_message(sign_message(our_sec, message),
                                                     "verify with our.pub", message));
    // With -V and -e, signify writes the message it has verified to the -m file, so the text
    // itself can be compared too.
    process_result checked = signify(
        {"-V", "-e", "-p", dir / "our.pub", "-x", dir / "our.sig", "-m", dir / "out"});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(read_file(dir / "out"), message);
    make_file(dir / "msg2", message);
    checked = signify({"-S", "-s", dir / "our.sec", "-m", dir / "msg2"});
    EXPECT_EQ(checked.exit_code, 0) << "signify takes our secret key: " << checked.err;
}

TEST_F(Signature, MalformedKeyAndSignatureFilesAreRefused)
{
    public_key pub;
    secret_key sec;
    make_key_pair(pub, sec);
    std::string good_pub = format_public_key(pub, "c");
    std::string good_sec = format_secret_key(sec, "c");
    std::string good_sig = format_signed_message(sign_message(sec, "m\n"), "c", "m\n");
    // The base64 line with its newline. Cases that replace its first character keep its length, so
    // the character is what is wrong and not the size.
    std::string line2 = good_pub.substr(good_pub.find('\n') + 1);
    struct bad_case {
        const char* what;
        std::string text;
        std::string reason;
    };
    // "base64 short" drops four characters, which still decodes but to 39 bytes and not 42. "\315"
    // is 205, negative where char is signed, so it must not be used as a table index unconverted.
    // The comment of 1024 characters is over the limit even before its lead is counted.
    const bad_case cases[] = {
        {"no comment line", line2, "untrusted comment"},
        {"other comment lead", "trusted comment: x\n" + line2, "untrusted comment"},
        {"comment too long", "untrusted comment: " + std::string(1024, 'c') + "\n" + line2,
         "longer than 1023"},
        {"second line unended", good_pub.substr(0, good_pub.size() - 1), "does not end"},
        {"base64 short", "untrusted comment: c\n" + line2.substr(4), "base64"},
        {"base64 with a blank", "untrusted comment: c\n " + line2.substr(1), "base64"},
        {"base64 with a byte above 127", "untrusted comment: c\n\315" + line2.substr(1), "base64"},
        {"base64 padding inside", "untrusted comment: c\n=" + line2.substr(1), "base64"},
        {"trailing line", good_pub + "more\n", "more than two lines"},
        {"other algorithm", reencode(good_pub, [](std::string& b) { b[0] = 'X'; }), "algorithm"},
        {"empty", "", "untrusted comment"},
    };
    for (const bad_case& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_public_key(c.text, pub, error)) << c.what;
        // Checking the reason shows that the intended rule refused the text and not another one
        // that comes earlier.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
    std::string error;
    EXPECT_FALSE(parse_public_key(good_sec, pub, error)) << "a secret key is no public key";
    EXPECT_FALSE(parse_secret_key(good_pub, sec, error)) << "a public key is no secret key";
    // The dereferenced pointer is an lvalue, as the reference parameter needs, and the object
    // lives until the call is over.
    EXPECT_FALSE(parse_signature_file(good_pub, *std::make_unique<signed_list>(), error));

    // A passphrase-protected key (rounds other than 0) and a damaged one.
    std::string encrypted = reencode(good_sec, [](std::string& b) { b[7] = 42; });
    EXPECT_FALSE(parse_secret_key(encrypted, sec, error));
    EXPECT_NE(error.find("encrypted with a passphrase"), std::string::npos) << error;
    // In signify's secret key, byte 7 is the low byte of the rounds and the 64-byte key starts at
    // byte 40. Changing byte 50 therefore damages the key but leaves the stored checksum and the
    // rounds as they were.
    std::string damaged = reencode(good_sec, [](std::string& b) { b[50] ^= 1; });
    EXPECT_FALSE(parse_secret_key(damaged, sec, error));
    EXPECT_NE(error.find("checksum"), std::string::npos) << error;
    signed_list list;
    EXPECT_TRUE(parse_signature_file(good_sig, list, error)) << error;
}

TEST_F(Signature, SignedListIsCheckedAgainstTheTrustedKeys)
{
    public_key pub, other_pub;
    secret_key sec, other_sec;
    make_key_pair(pub, sec);
    make_key_pair(other_pub, other_sec);
    std::string message = "SHA256 (pkginfo) = " + std::string(64, 'a') + "\n";
    std::string text = format_signed_message(sign_message(sec, message), "c", message);
    signed_list list;
    std::string error;
    ASSERT_TRUE(parse_signature_file(text, list, error)) << error;
    std::vector<checksum_line> lines;
    // The signer's key comes second, so the search must go on past a key with another number.
    EXPECT_TRUE(verify_signed_list(list, {other_pub, pub}, lines, error)) << error;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].path, "pkginfo");

    EXPECT_FALSE(verify_signed_list(list, {other_pub}, lines, error));
    EXPECT_EQ(error, "it is signed by key " + key_number_text(pub.number) +
                         ", which is not a trusted key");
    // The same key number with another key: a forged signature.
    public_key impostor = other_pub;
    // The number now matches while the key does not, so the error must speak of the signature and
    // not of an unknown key.
    impostor.number = pub.number;
    EXPECT_FALSE(verify_signed_list(list, {impostor}, lines, error));
    EXPECT_EQ(error, "its signature does not verify with key " + key_number_text(pub.number));
    std::string altered(text);
    // The last character is the newline, so this changes the last digit of the digest. The list
    // still parses, which the next line asserts, and the signature alone gives the change away.
    altered[altered.size() - 2] = 'b';
    ASSERT_TRUE(parse_signature_file(altered, list, error)) << error;
    EXPECT_FALSE(verify_signed_list(list, {pub}, lines, error));
}

TEST_F(Signature, ChecksumListsAreParsedStrictly)
{
    std::string digest(64, 'f');
    std::vector<checksum_line> lines;
    std::string error;
    ASSERT_TRUE(parse_checksum_list("SHA256 (pkginfo) = " + digest +
                                        "\nSHA256 (./reloc/a) = " + digest + "\n",
                                    lines, error))
        << error;
    ASSERT_EQ(lines.size(), 2u);
    // The leading "./" is dropped when parsing, so the list written back below has the plain name.
    EXPECT_EQ(lines[1].path, "reloc/a");
    EXPECT_EQ(format_checksum_list(lines),
              "SHA256 (pkginfo) = " + digest + "\nSHA256 (reloc/a) = " + digest + "\n");
    // The cases cover a short digest, capital digits, another algorithm, paths that leave the
    // package, a blank or nothing as the name, a last line without a newline, a repeated path and
    // an empty line.
    const char* bad[] = {
        "SHA256 (a) = ffff\n",
        "SHA256 (a) = FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n",
        "SHA512 (a) = ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n",
        "SHA256 (../a) = ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n",
        "SHA256 (/etc/a) = ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n",
        "SHA256 (a b) = ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n",
        "SHA256 () = ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n",
        "SHA256 (a) = ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        // One path twice, once with a leading "./".
        ("SHA256 (a) = ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n"
         "SHA256 (./a) = ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\n"),
        "\n",
    };
    for (const char* text : bad) {
        // Each text starts with an empty list, so entries from an earlier case cannot play a part
        // in its refusal.
        lines.clear();
        EXPECT_FALSE(parse_checksum_list(text, lines, error)) << text;
    }
}

TEST_F(Signature, StreamedDigestIsSha256)
{
    sha256_stream hash;
    // "abc" in two pieces must give the well-known SHA-256 digest of "abc".
    hash.add("ab", 2);
    hash.add("c", 1);
    EXPECT_EQ(hash.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The same object is used again after finish(), which must leave it ready for new data. The
    // result must match a fresh stream that is fed 70000 real zero bytes.
    hash.add_zeros(70000);
    std::string zeros(70000, '\0');
    sha256_stream whole;
    whole.add(zeros.data(), zeros.size());
    EXPECT_EQ(hash.finish(), whole.finish());
}

// Pieces are either copied or held where they lie (every other one here,
// as a block in libarchive's own buffer comes between the reader's); a
// hold is let go only after its bytes are hashed: letting go scribbles
// over them, which would change the digest.
TEST_F(Signature, PipelineGivesEachFilesDigestInOrder)
{
    hash_pipeline pipeline;
    std::vector<std::string> expected;
    // Sized once and kept for the whole test: held pieces point into these strings, so the strings
    // must not move or go away while the pipeline may still read them.
    std::vector<std::string> contents(7);
    std::size_t holds = 0;
    std::size_t released = 0;
    for (int file = 0; file < 7; ++file) {
        std::string& bytes = contents[static_cast<std::size_t>(file)];
        // Sizes run from 1 to 1800001 bytes. File 1 has 300001 bytes and so five pieces, of which
        // the first, third and fifth are held and the last has 37857 bytes.
        bytes.assign(static_cast<std::size_t>(file) * 300000 + 1, static_cast<char>('a' + file));
        sha256_stream whole;
        // The expected digest is worked out before the pieces are handed over, because letting go
        // of a hold overwrites them.
        whole.add(bytes.data(), bytes.size());
        whole.add_zeros(10);
        expected.push_back(whole.finish());
        pipeline.begin("f" + std::to_string(file));
        for (std::size_t at = 0; at < bytes.size(); at += 65536) {
            std::size_t size = std::min<std::size_t>(65536, bytes.size() - at);
            char* piece = bytes.data() + at;
            std::shared_ptr<const void> held;
            if ((at / 65536) % 2 == 0) {
                ++holds;
                // The pointer owns nothing; its deleter marks the moment of letting go by
                // overwriting the piece and counting it.
                held = std::shared_ptr<const void>(piece, [&released, size](const void* data) {
                    std::memset(const_cast<void*>(data), 'X', size);
                    ++released;
                });
            }
            // Moving the hold leaves no reference here, so the pipeline decides when the deleter
            // runs. A piece with an empty hold has to be copied.
            pipeline.add(piece, size, std::move(held));
        }
        pipeline.add_zeros(10);
        pipeline.end();
    }
    std::vector<file_digest> got = pipeline.take(true);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].path, "f" + std::to_string(i));
        EXPECT_EQ(got[i].digest, expected[i]) << i;
    }
    // The counts are compared after take(true) has returned, by which time each hold must have
    // been let go.
    EXPECT_EQ(released, holds);
    // Digests are handed out once, so a second call finds none.
    EXPECT_TRUE(pipeline.take(false).empty());
}

}  // namespace

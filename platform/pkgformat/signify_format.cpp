/*
 * Converts Ed25519 keys and signatures between memory and signify's two-line text form, and signs
 * and verifies with libsodium. On reading, decode_file cuts the text with split_lines and turns
 * the second line into a fixed number of bytes with decode; the parse functions then copy fields
 * out by offset. On writing, the format functions fill the same layout and format_file encodes it.
 * The eight-byte key number travels with keys and signatures and pairs them up in verify_message.
 * crypto_start comes first, as libsodium must be initialized before its other functions are used.
 */
#include "signify_format.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr char comment_lead[] = "untrusted comment: ";
constexpr char algorithm[] = "Ed";
constexpr char kdf_algorithm[] = "BK";

// The copies below use the literal sizes 32 and 64, so the arrays must match what libsodium reads
// and writes through their pointers.
static_assert(sizeof(public_key{}.key) == crypto_sign_PUBLICKEYBYTES);
static_assert(sizeof(secret_key{}.key) == crypto_sign_SECRETKEYBYTES);
static_assert(sizeof(signature{}.bytes) == crypto_sign_BYTES);

// The file layouts, byte for byte: pkalg, then for a secret key kdfalg,
// kdfrounds (big-endian), salt and checksum, then the key number and
// the key or signature.
constexpr std::size_t public_size = 2 + 8 + 32;
constexpr std::size_t secret_size = 2 + 2 + 4 + 16 + 8 + 8 + 64;
constexpr std::size_t signature_size = 2 + 8 + 64;

// Offsets into the secret key's bytes, each the sum of the fields before it: checksum 8 + 16 = 24,
// number 24 + 8 = 32, key 32 + 8 = 40, and 40 + 64 gives secret_size, 104.
struct secret_layout {
    static constexpr std::size_t rounds = 4;
    static constexpr std::size_t salt = 8;
    static constexpr std::size_t checksum = 24;
    static constexpr std::size_t number = 32;
    static constexpr std::size_t key = 40;
};

// Splits off the comment line and the base64 line; rest is what follows.
bool split_lines(std::string_view text, std::string_view& base64, std::string_view& rest,
                 std::string& error)
{
    std::size_t lead = sizeof comment_lead - 1;
    std::size_t end = text.find('\n');
    if (text.compare(0, lead, comment_lead) != 0 || end == std::string_view::npos) {
        error = "it does not begin with an \"untrusted comment: \" line";
        return false;
    }
    if (end - lead > max_comment) {
        error = "its comment line is longer than " + std::to_string(max_comment) + " characters";
        return false;
    }
    std::size_t second = text.find('\n', end + 1);
    if (second == std::string_view::npos) {
        error = "its second line does not end";
        return false;
    }
    base64 = text.substr(end + 1, second - end - 1);
    rest = text.substr(second + 1);
    return true;
}

// The base64 alphabet, with "=" only as the padding at the end.
// libsodium's decoder takes some bytes above 127 for letters.
bool base64_text(std::string_view base64)
{
    // For "QQ==" the last other character is at 1, so padding is 4 - 2 = 2. With nothing but "="
    // the search gives npos, npos + 1 wraps to 0 and the whole text counts as padding.
    std::size_t padding = base64.size() - std::min(base64.size(), base64.find_last_not_of('=') + 1);
    std::string_view body = base64.substr(0, base64.size() - padding);
    return padding <= 2 && std::all_of(body.begin(), body.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/';
           });
}

bool decode(std::string_view base64, unsigned char* bytes, std::size_t size, std::string& error)
{
    // The macro counts a closing NUL, hence the - 1: the 74 bytes of a signature make 100
    // characters.
    std::size_t wanted = sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1;
    std::size_t got = 0;
    const char* end = nullptr;
    // Given an end pointer, sodium_base642bin succeeds even when it stops early, so got and end
    // are compared to make sure that the whole line was used and bytes was filled.
    if (base64.size() != wanted || !base64_text(base64) ||
        sodium_base642bin(bytes, size, base64.data(), base64.size(), nullptr, &got, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        got != size || end != base64.data() + base64.size()) {
        error = "its second line is not " + std::to_string(wanted) + " characters of base64";
        return false;
    }
    if (std::memcmp(bytes, algorithm, 2) != 0) {
        error = "it is not an Ed25519 key or signature (algorithm \"Ed\")";
        return false;
    }
    return true;
}

bool decode_file(std::string_view text, unsigned char* bytes, std::size_t size,
                 std::string_view& rest, std::string& error)
{
    std::string_view base64;
    return split_lines(text, base64, rest, error) && decode(base64, bytes, size, error);
}

std::string format_file(std::string_view comment, const unsigned char* bytes, std::size_t size)
{
    std::string base64(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    // Drops the NUL that sodium_bin2base64 wrote after the text.
    base64.pop_back();
    return std::string(comment_lead) + std::string(comment) + "\n" + base64 + "\n";
}

// The first eight bytes of the SHA-512 of the key: signify's check that a
// secret key was decrypted right.
void key_checksum(const secret_key& key, unsigned char* checksum)
{
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, key.key.data(), key.key.size());
    std::memcpy(checksum, digest, 8);
}

}  // namespace

secret_key::~secret_key()
{
    // sodium_memzero is not optimized away, as a plain memset at the end of an object's life may
    // be.
    sodium_memzero(key.data(), key.size());
}

bool crypto_start()
{
    // sodium_init gives 1 when it has run before, so repeated calls succeed; -1 is failure.
    return sodium_init() >= 0;
}

bool parse_public_key(std::string_view text, public_key& key, std::string& error)
{
    unsigned char bytes[public_size];
    std::string_view rest;
    if (!decode_file(text, bytes, sizeof bytes, rest, error))
        return false;
    if (!rest.empty()) {
        error = "it holds more than two lines";
        return false;
    }
    std::memcpy(key.number.data(), bytes + 2, 8);
    std::memcpy(key.key.data(), bytes + 10, 32);
    return true;
}

bool parse_secret_key(std::string_view text, secret_key& key, std::string& error)
{
    unsigned char bytes[secret_size];
    std::string_view rest;
    // The steps are chained through ok instead of returning early, so that the erasing of bytes at
    // the end is reached on failure too.
    bool ok = decode_file(text, bytes, sizeof bytes, rest, error);
    if (ok && !rest.empty()) {
        error = "it holds more than two lines";
        ok = false;
    }
    if (ok && std::memcmp(bytes + 2, kdf_algorithm, 2) != 0) {
        error = "it is not a signify secret key (kdf \"BK\")";
        ok = false;
    }
    static constexpr unsigned char no_rounds[4] = {0, 0, 0, 0};
    if (ok && std::memcmp(bytes + secret_layout::rounds, no_rounds, 4) != 0) {
        error =
            "it is encrypted with a passphrase; only keys made without one "
            "(signify-openbsd -G -n, or pkgsign -G) can be used";
        ok = false;
    }
    if (ok) {
        // key is filled before its checksum can be tested, so after a false return it may hold a
        // key that was refused.
        std::memcpy(key.number.data(), bytes + secret_layout::number, 8);
        std::memcpy(key.key.data(), bytes + secret_layout::key, 64);
        unsigned char checksum[8];
        key_checksum(key, checksum);
        if (std::memcmp(checksum, bytes + secret_layout::checksum, 8) != 0) {
            error = "its checksum does not match the key";
            ok = false;
        }
    }
    sodium_memzero(bytes, sizeof bytes);
    return ok;
}

bool parse_signed_message(std::string_view text, signature& sig, std::string_view& message,
                          std::string& error)
{
    unsigned char bytes[signature_size];
    if (!decode_file(text, bytes, sizeof bytes, message, error))
        return false;
    std::memcpy(sig.number.data(), bytes + 2, 8);
    std::memcpy(sig.bytes.data(), bytes + 10, 64);
    return true;
}

void make_key_pair(public_key& pub, secret_key& sec)
{
    crypto_sign_keypair(pub.key.data(), sec.key.data());
    randombytes_buf(pub.number.data(), pub.number.size());
    // The number is random, not derived from the key, so both halves must get the same one for
    // verify_message to accept their signatures.
    sec.number = pub.number;
}

std::string format_public_key(const public_key& key, std::string_view comment)
{
    unsigned char bytes[public_size];
    std::memcpy(bytes, algorithm, 2);
    std::memcpy(bytes + 2, key.number.data(), 8);
    std::memcpy(bytes + 10, key.key.data(), 32);
    return format_file(comment, bytes, sizeof bytes);
}

std::string format_secret_key(const secret_key& key, std::string_view comment)
{
    // The zeros left in the rounds field mark the key as unencrypted, which parse_secret_key
    // demands; the salt is filled in but not read back there.
    unsigned char bytes[secret_size] = {};
    std::memcpy(bytes, algorithm, 2);
    std::memcpy(bytes + 2, kdf_algorithm, 2);
    randombytes_buf(bytes + secret_layout::salt, 16);
    key_checksum(key, bytes + secret_layout::checksum);
    std::memcpy(bytes + secret_layout::number, key.number.data(), 8);
    std::memcpy(bytes + secret_layout::key, key.key.data(), 64);
    std::string text = format_file(comment, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return text;
}

std::string format_signed_message(const signature& sig, std::string_view comment,
                                  std::string_view message)
{
    unsigned char bytes[signature_size];
    std::memcpy(bytes, algorithm, 2);
    std::memcpy(bytes + 2, sig.number.data(), 8);
    std::memcpy(bytes + 10, sig.bytes.data(), 64);
    return format_file(comment, bytes, sizeof bytes) + std::string(message);
}

signature sign_message(const secret_key& key, std::string_view message)
{
    signature sig;
    sig.number = key.number;
    // The nullptr declines the signature's length, which is fixed at crypto_sign_BYTES.
    crypto_sign_detached(sig.bytes.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         key.key.data());
    return sig;
}

bool verify_message(const public_key& key, const signature& sig, std::string_view message)
{
    // A different key number ends the check before any cryptography. The number is not part of the
    // signed message; it only tells which key to try.
    return key.number == sig.number &&
           crypto_sign_verify_detached(sig.bytes.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.key.data()) == 0;
}

public_key public_half(const secret_key& key)
{
    public_key pub;
    pub.number = key.number;
    // libsodium's 64-byte secret key carries the public key in its second half, so it is copied
    // out, not computed anew.
    crypto_sign_ed25519_sk_to_pk(pub.key.data(), key.key.data());
    return pub;
}

std::string key_number_text(const key_number& number)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : number) {
        // The high half goes first, so byte 0x0a gives "0a" and every byte takes two digits.
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

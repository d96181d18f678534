// Ed25519 keys and signatures in signify's file format, so that keys made
// with signify-openbsd -G work here and our signatures check there.  Every
// file is a line "untrusted comment: ...", then one base64 line; an
// embedded signature file carries the signed message after those two.
// The cryptography is libsodium's.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

using key_number = std::array<unsigned char, 8>;

struct public_key {
    key_number number{};
    std::array<unsigned char, 32> key{};
};

struct secret_key {
    key_number number{};
    std::array<unsigned char, 64> key{};  // seed followed by the public key
    ~secret_key();
};

struct signature {
    key_number number{};
    std::array<unsigned char, 64> bytes{};
};

// Longest comment line after "untrusted comment: ", as signify allows.
inline constexpr std::size_t max_comment = 1023;

// Readies libsodium; false when it cannot start.
bool crypto_start();

// Each parser takes the whole text of a file and is strict: the comment
// line, exactly one base64 line of the right length, algorithm "Ed",
// nothing else.  False with a reason in error.
bool parse_public_key(std::string_view text, public_key& key, std::string& error);

// Only an unencrypted secret key (made with signify-openbsd -G -n, or by
// pkgsign -G) is accepted: signify encrypts others with bcrypt_pbkdf,
// which is not at hand here.
bool parse_secret_key(std::string_view text, secret_key& key, std::string& error);

// An embedded signature file (signify -S -e): the signature and, in
// message, the rest of text after the two lines.
bool parse_signed_message(std::string_view text, signature& sig, std::string_view& message,
                          std::string& error);

// A new key pair with a random key number.
void make_key_pair(public_key& pub, secret_key& sec);

std::string format_public_key(const public_key& key, std::string_view comment);
std::string format_secret_key(const secret_key& key, std::string_view comment);
std::string format_signed_message(const signature& sig, std::string_view comment,
                                  std::string_view message);

signature sign_message(const secret_key& key, std::string_view message);

// Whether sig is key's signature of message; the key numbers must agree.
bool verify_message(const public_key& key, const signature& sig, std::string_view message);

// The public half of a secret key.
public_key public_half(const secret_key& key);

// A key number as 16 hexadecimal digits, as listings show it.
std::string key_number_text(const key_number& number);

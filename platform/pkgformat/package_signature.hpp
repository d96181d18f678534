// A package's signature: the file SHA256.sig at the package directory's
// root, a checksum list of every other regular file of the package
// (pkginfo, pkgmap, setinfo and the payload) with an Ed25519 signature
// embedded in signify's format.  In the package directory,
// "signify-openbsd -C -p key.pub -x SHA256.sig" checks it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "checksum_list.hpp"
#include "signify_format.hpp"

inline constexpr char signature_file_name[] = "SHA256.sig";

// Largest signature file: the two lines and the checksum list.
inline constexpr std::size_t max_signature_file = max_checksum_list + 2048;

// Largest key file a reader takes in.
inline constexpr std::size_t max_key_file = 4096;

// Reads a public key file, or every "*.pub" file in a directory (of
// which there may be none).  False with a reason in error.
bool load_public_keys(const std::string& path, std::vector<public_key>& keys, std::string& error);

// Reads an unencrypted secret key file.
bool load_secret_key(const std::string& path, secret_key& key, std::string& error);

// The comment of a signature made with the secret key at secret_path, as
// signify writes it: "verify with NAME.pub" for NAME.sec.
std::string signature_comment(const std::string& secret_path);

// What a signature file says, before any key is asked.
struct signed_list {
    signature sig;
    std::string_view message;  // the checksum list, inside the file's text
};

// Parses the text of a signature file; message points into text.
bool parse_signature_file(std::string_view text, signed_list& list, std::string& error);

// Checks a parsed signature against keys and parses the list it signs:
// refused when no key has the signature's number or the signature does
// not verify.
bool verify_signed_list(const signed_list& list, const std::vector<public_key>& keys,
                        std::vector<checksum_line>& lines, std::string& error);

// Whether package_fd holds SHA256.sig; when it does, its signature's key
// number.  A signature file that is not a small regular file, or not in
// the format, is an error.
bool read_signature_key(int package_fd, bool& is_signed, key_number& number, std::string& error);

// Signs lines, which name every regular file of the package opened as
// package_fd but SHA256.sig, and writes SHA256.sig anew, replacing an old
// one whole.  A line without a digest fails.
bool write_signature(int package_fd, const std::vector<checksum_line>& lines, const secret_key& key,
                     std::string_view comment, std::string& error);

// The checksum line of a file whose contents are at hand.
checksum_line text_checksum(const std::string& path, std::string_view text);

// Signs the package opened as package_fd: hashes every regular file but
// SHA256.sig and writes SHA256.sig anew, replacing an old one whole.
// comment goes on its first line.
bool sign_package(int package_fd, const secret_key& key, std::string_view comment,
                  std::string& error);

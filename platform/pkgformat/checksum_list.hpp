// SHA-256 checksum lists in the tagged form that sha256sum --tag and
// OpenBSD's sha256 write, one line per file: "SHA256 (path) = <hex>".
// A package's signature file signs such a list of its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

struct checksum_line {
    std::string path;    // relative to the package directory
    std::string digest;  // 64 lowercase hexadecimal digits
};

// Largest checksum list a reader takes in: a line per file of a pkgmap
// of the largest size, and then some.
inline constexpr std::size_t max_checksum_list = 32 * 1024 * 1024;

// Parses the lines strictly: each path clean and relative (a leading
// "./" is dropped), without blanks or control characters, and listed
// once.  False with a reason, naming the line, in error.
bool parse_checksum_list(std::string_view text, std::vector<checksum_line>& lines,
                         std::string& error);

std::string format_checksum_list(const std::vector<checksum_line>& lines);

// SHA-256 of bytes that arrive in pieces, from OpenSSL's libcrypto, which
// uses the processor's SHA instructions: six times libsodium's speed
// here, and every byte of every package passes through it.
class sha256_stream {
public:
    sha256_stream();
    void add(const void* data, std::size_t size);
    // Adds count zero bytes: the holes of a sparse file.
    void add_zeros(std::uint64_t count);
    // The digest in lowercase hexadecimal, or "" when libcrypto failed;
    // the stream starts over.
    std::string finish();

private:
    struct context_free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, context_free> context_;
    bool failed_ = false;
};

// Attacks the readers of signify files and checksum lists: a package's
// SHA256.sig comes from the sender, key files from the administrator.
// The input is read as a public key, a secret key, a signature file (its
// message then as a checksum list) and a bare checksum list.  Beyond
// crashes it checks that what parses is what a writer would write again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "package_signature.hpp"

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "signature files: %s\n", what);
    std::abort();
}

void read_keys(std::string_view text)
{
    std::string error;
    public_key pub;
    if (parse_public_key(text, pub, error)) {
        std::string_view comment = text.substr(19, text.find('\n') - 19);
        if (format_public_key(pub, comment) != text)
            broken("a parsed public key does not format back to its text");
    }
    secret_key sec;
    if (parse_secret_key(text, sec, error) && public_half(sec).number != sec.number)
        broken("a secret key's public half has another number");
}

void read_lists(std::string_view text)
{
    std::string error;
    signed_list list;
    std::vector<checksum_line> lines;
    if (parse_signature_file(text, list, error)) {
        if (list.message.data() < text.data() ||
            list.message.data() + list.message.size() != text.data() + text.size())
            broken("the signed message lies outside the file's text");
        parse_checksum_list(list.message, lines, error);
    }
    lines.clear();
    if (parse_checksum_list(text, lines, error)) {
        for (const checksum_line& line : lines)
            if (line.path.empty() || line.path.find_first_of(" \n") != std::string::npos ||
                line.digest.size() != 64)
                broken("a parsed checksum line has a bad path or digest");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool started = crypto_start();
    if (!started)
        broken("libsodium does not start");
    std::string_view text(reinterpret_cast<const char*>(data), size);
    read_keys(text);
    read_lists(text);
    return 0;
}

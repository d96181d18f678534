/*
 * Reads, writes and computes SHA-256 checksum lists. Parsing cuts the text at newlines, takes each
 * line apart from its two ends, and stops at the first line that is malformed or names a path
 * again. Formatting joins the same pieces, so both directions share the constants for the fixed
 * text. The hashing class wraps a libcrypto context: bytes go in through add or add_zeros, and
 * finish gives the digest and prepares the context for the next stream. A failure is remembered
 * until finish, so callers need to look only at its result.
 */
#include "checksum_list.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "diag.hpp"
#include "path_rules.hpp"

namespace {

constexpr std::string_view line_lead = "SHA256 (";
constexpr std::string_view digest_lead = ") = ";
constexpr std::size_t digest_digits = 64;

bool plain_path(std::string_view path)
{
    return std::none_of(path.begin(), path.end(), [](char c) {
        // Where char is signed, a byte from 0x80 up would be negative and count as a control
        // character; as unsigned it passes.
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

bool lowercase_hex(std::string_view digits)
{
    return digits.size() == digest_digits && std::all_of(digits.begin(), digits.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool parse_line(std::string_view line, checksum_line& parsed)
{
    // At least 8 + 4 + 64 = 76 characters, so the subtractions below cannot wrap around. For the
    // path "a/b" the line has 79: the last 64 are the digest, and the middle is the 7 characters
    // "a/b) = ". Working from the ends means that parentheses inside a path cause no confusion.
    if (line.size() < line_lead.size() + digest_lead.size() + digest_digits ||
        line.substr(0, line_lead.size()) != line_lead)
        return false;
    std::string_view digest = line.substr(line.size() - digest_digits);
    std::string_view middle = line.substr(line_lead.size(),
                                          line.size() - line_lead.size() - digest_digits);
    if (middle.size() < digest_lead.size() ||
        middle.substr(middle.size() - digest_lead.size()) != digest_lead)
        return false;
    std::string_view path = middle.substr(0, middle.size() - digest_lead.size());
    // Dropped before the path is stored, so "./a" and "a" count as the same path in the caller's
    // check for duplicates.
    if (path.substr(0, 2) == "./")
        path.remove_prefix(2);
    if (!plain_path(path) || !clean_relative_path(path) || !lowercase_hex(digest))
        return false;
    parsed.path = path;
    parsed.digest = digest;
    return true;
}

}  // namespace

// Empty text is a valid list of no lines. Parsed lines are appended to what lines already holds,
// and on failure those before the bad one stay there, so a caller must not use lines after false.
bool parse_checksum_list(std::string_view text, std::vector<checksum_line>& lines,
                         std::string& error)
{
    std::set<std::string> paths;
    std::size_t number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            error = "its checksum list does not end with a newline";
            return false;
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++number;
        checksum_line parsed;
        if (!parse_line(line, parsed)) {
            error = "checksum line " + std::to_string(number) + " \"" + printable(line) +
                    "\" is not \"SHA256 (path) = digest\"";
            return false;
        }
        if (!paths.insert(parsed.path).second) {
            error = "its checksum list names " + printable(parsed.path) + " twice";
            return false;
        }
        lines.push_back(std::move(parsed));
    }
    return true;
}

std::string format_checksum_list(const std::vector<checksum_line>& lines)
{
    std::string text;
    for (const checksum_line& line : lines)
        text += std::string(line_lead) + line.path + std::string(digest_lead) + line.digest + "\n";
    return text;
}

void sha256_stream::context_free::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

// The initialiser of failed_ reads context_, so context_ must stay declared before it in the
// class.
sha256_stream::sha256_stream()
    : context_(EVP_MD_CTX_new()),
      failed_(context_ == nullptr || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
{
}

void sha256_stream::add(const void* data, std::size_t size)
{
    if (!failed_ && EVP_DigestUpdate(context_.get(), data, size) != 1)
        failed_ = true;
}

void sha256_stream::add_zeros(std::uint64_t count)
{
    static const unsigned char zeros[65536] = {};
    while (count > 0) {
        // A count of 150000 goes in as 65536, 65536 and 18928 bytes.
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof zeros));
        add(zeros, piece);
        count -= piece;
    }
}

std::string sha256_stream::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    bool ok = !failed_ && EVP_DigestFinal_ex(context_.get(), digest, &size) == 1 && size == 32;
    // Starts the next stream whether or not this one succeeded, which also clears an earlier
    // failure if libcrypto now works. Without a context the stream stays failed.
    failed_ = context_ == nullptr || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1;
    if (!ok)
        return "";
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

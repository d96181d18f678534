/*
 * Turns a list of packages into the text header of a datastream and parses its package lines back.
 * Writing adds the magic and end lines and the padding, while parsing expects the caller to have
 * cut those off. Each line is checked by itself first and then against the packages already taken,
 * and the first bad line ends the parse.
 */
#include "stream_header.hpp"

#include <algorithm>

#include "diag.hpp"
#include "names.hpp"

namespace {

// A decimal number of at most 15 digits with no sign or leading zero.
bool parse_count(std::string_view text, std::uint64_t& value)
{
    // Fifteen digits keep the value below 10^15, so the sum in the loop cannot overflow. "0"
    // passes, "007" and the empty text do not.
    if (text.empty() || text.size() > 15 || (text[0] == '0' && text.size() > 1))
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

bool parse_line(std::string_view line, stream_package& package, std::string& error)
{
    size_t first = line.find(' ');
    // When there is no first space, npos is carried over to second, so that one test below catches
    // both cases.
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Exactly two spaces are allowed. "abc 1 20" has them at 3 and 5 and splits into "abc", "1"
    // and "20"; a doubled space makes a third and is refused.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        error = "header line \"" + printable(line) + "\" is not: name parts blocks";
        return false;
    }
    std::string_view name = line.substr(0, first);
    std::uint64_t parts = 0;
    if (!valid_package_name(name) ||
        !parse_count(line.substr(first + 1, second - first - 1), parts) ||
        !parse_count(line.substr(second + 1), package.blocks)) {
        error = "header line \"" + printable(line) + "\" is not: name parts blocks";
        return false;
    }
    package.name = name;
    // The count is only checked, not stored: package.parts keeps its default of 1, the one value
    // accepted here.
    if (parts != 1) {
        error = "package " + package.name + " has " + std::to_string(parts) +
                " parts; a package is one cpio archive";
        return false;
    }
    // The upper limit of 2^40 blocks is 2^49 bytes, so multiplying an accepted count by block_size
    // fits in 64 bits.
    if (package.blocks == 0 || package.blocks > max_package_blocks) {
        error = "package " + package.name + " has an impossible block count";
        return false;
    }
    return true;
}

}  // namespace

std::string format_header(const std::vector<stream_package>& packages)
{
    std::string header = std::string(stream_magic) + "\n";
    for (const stream_package& package : packages) {
        header += package.name + " " + std::to_string(package.parts) + " " +
                  std::to_string(package.blocks) + "\n";
    }
    header += std::string(stream_header_end) + "\n";
    // Rounds the size up to a whole block: 600 bytes become 1024, while exactly 512 stay 512.
    header.resize((header.size() + block_size - 1) / block_size * block_size, '\0');
    return header;
}

bool parse_header_lines(std::string_view lines, std::vector<stream_package>& packages,
                        std::string& error)
{
    while (!lines.empty()) {
        size_t newline = lines.find('\n');
        if (newline == std::string_view::npos) {
            error = "the header ends inside a line";
            return false;
        }
        stream_package package;
        if (!parse_line(lines.substr(0, newline), package, error))
            return false;
        // Compares with everything already in packages, so the caller should pass an empty vector.
        bool twice = std::any_of(packages.begin(), packages.end(),
                                 [&](const stream_package& p) { return p.name == package.name; });
        if (twice) {
            error = "package " + package.name + " appears twice in the header";
            return false;
        }
        packages.push_back(package);
        lines = lines.substr(newline + 1);
    }
    if (packages.empty()) {
        error = "the header names no package";
        return false;
    }
    return true;
}

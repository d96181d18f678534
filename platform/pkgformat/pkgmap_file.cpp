/*
 * Reads a package's manifest into entries and computes sums of the kind they carry. parse_pkgmap
 * takes the text line by line: the first goes to parse_first_line, whose numbers are checked but
 * not kept, the others to parse_entry, which splits them with split_fields and converts numbers
 * with parse_number. An accepted entry must have a new package_path before it is appended. One bad
 * line ends the parse, with the earlier entries left in the output.
 */
#include "pkgmap_file.hpp"

#include <set>
#include <utility>

#include "diag.hpp"
#include "path_rules.hpp"

namespace {

std::vector<std::string_view> split_fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
        size_t end = line.find_first_of(" \t", at);
        fields.push_back(line.substr(at, end - at));
        // When no blank follows, end is npos: the field ran to the end of the line, and the next
        // search finds nothing and ends the loop.
        at = end;
    }
    return fields;
}

bool parse_number(std::string_view text, int base, std::uint64_t limit, std::uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        auto digit = static_cast<unsigned>(c - '0');
        if (c < '0' || digit >= static_cast<unsigned>(base))
            return false;
        value = value * static_cast<unsigned>(base) + digit;
        // Testing after each digit keeps value within limit before the next multiplication, which
        // cannot overflow with the limits used here, the largest being 999999999999999.
        if (value > limit)
            return false;
    }
    return true;
}

bool parse_first_line(std::string_view line)
{
    std::vector<std::string_view> fields = split_fields(line);
    std::uint64_t number = 0;
    return fields.size() == 3 && fields[0] == ":" &&
           parse_number(fields[1], 10, UINT32_MAX, number) &&
           parse_number(fields[2], 10, 999999999999999, number);
}

// An information file lies beside reloc/ and is not one that stands
// unlisted.
bool information_path(const std::string& path)
{
    return path != "reloc" && path.compare(0, 6, "reloc/") != 0 && !stands_unlisted(path);
}

// "part type class" lead every line; then "path mode owner group" for a
// directory, the same with "size sum" for a file or an information file,
// "path=target" for a link.
bool parse_entry(std::string_view line, pkgmap_entry& entry)
{
    std::vector<std::string_view> fields = split_fields(line);
    std::uint64_t number = 0;
    if (fields.size() < 4 || !parse_number(fields[0], 10, UINT32_MAX, number) ||
        fields[1].size() != 1)
        return false;
    entry.type = fields[1][0];
    if (entry.type == 's') {
        // The first "=" divides the two, so a link's path cannot hold one but its target can:
        // "a=b=c" is path a, target b=c.
        size_t equals = fields[3].find('=');
        if (fields.size() != 4 || equals == std::string_view::npos)
            return false;
        entry.path = fields[3].substr(0, equals);
        entry.target = fields[3].substr(equals + 1);
        return clean_relative_path(entry.path) && !entry.target.empty();
    }
    // An unknown type wants 0 fields, which no line that gets here has, so it is refused before
    // fields[4] is read.
    size_t wanted = entry.type == 'd' ? 7 : entry.type == 'f' || entry.type == 'i' ? 9 : 0;
    // The mode is read as octal: "755" becomes 493, and a digit 8 or 9 is refused.
    if (fields.size() != wanted || !parse_number(fields[4], 8, 07777, number))
        return false;
    entry.path = fields[3];
    entry.mode = static_cast<mode_t>(number);
    if (entry.type == 'f' || entry.type == 'i') {
        if (!parse_number(fields[7], 10, UINT32_MAX, entry.size) ||
            !parse_number(fields[8], 10, 0xffff, number))
            return false;
        entry.sum = static_cast<unsigned>(number);
    }
    return clean_relative_path(entry.path) && (entry.type != 'i' || information_path(entry.path));
}

}  // namespace

bool parse_pkgmap(std::string_view text, std::vector<pkgmap_entry>& entries, std::string& error)
{
    std::set<std::string> paths;
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        pkgmap_entry entry;
        if (number == 1 ? !parse_first_line(line) : !parse_entry(line, entry)) {
            error = "pkgmap line " + std::to_string(number) + " \"" + printable(line) +
                    "\" is not " + (number == 1 ? "\": parts blocks\"" : "an entry");
            return false;
        }
        if (number == 1)
            continue;
        // package_path keeps the two kinds of path apart: file x is entered as reloc/x and
        // information file x as x, so both may be listed.
        if (!paths.insert(package_path(entry)).second) {
            error = "pkgmap lists " + printable(entry.path) + " twice";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    if (number == 0) {
        error = "its pkgmap is empty";
        return false;
    }
    return true;
}

bool stands_unlisted(std::string_view path)
{
    for (std::string_view name : unlisted_files) {
        if (path == name)
            return true;
    }
    return false;
}

std::string package_path(const pkgmap_entry& entry)
{
    return entry.type == 'i' ? entry.path : "reloc/" + entry.path;
}

unsigned sysv_sum(std::uint64_t byte_total)
{
    // Folds the low 32 bits to 16 by adding the halves, twice because the first addition can
    // carry: for 131071 (0x1ffff), 0xffff + 1 gives 0x10000, then 0 + 1 gives 1.
    std::uint64_t r = (byte_total & 0xffff) + ((byte_total & 0xffffffff) >> 16);
    return static_cast<unsigned>((r & 0xffff) + (r >> 16));
}

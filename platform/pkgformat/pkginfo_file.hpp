// The pkginfo file of a package: KEY=VALUE lines, in the order written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Largest pkginfo (and setinfo) file read; anything bigger is refused.
inline constexpr std::size_t max_control_file = 64 * 1024;

// Fields every package carries.
inline constexpr std::string_view required_fields[] = {"PKG", "NAME", "CATEGORY", "VERSION",
                                                       "ARCH"};

struct pkginfo_fields {
    std::vector<std::pair<std::string, std::string>> fields;  // in file order
};

// Parses the text of a pkginfo file.  Empty lines and lines beginning
// with "#" are skipped; a value in double quotes loses them.  On failure
// returns false and says why in error.
bool parse_pkginfo(std::string_view text, pkginfo_fields& info, std::string& error);

// The value of a field, or an empty text when the file lacks it.
std::string field_value(const pkginfo_fields& info, std::string_view key);

// Splits a comma-separated list, trimming blanks around each item;
// empty items are kept (as empty texts) so that callers can refuse them.
std::vector<std::string> split_list(std::string_view text);

// The first category of the CATEGORY field.
std::string first_category(const pkginfo_fields& info);

// Whether one of the package's categories is in wanted, ignoring case.
bool in_categories(const pkginfo_fields& info, const std::vector<std::string>& wanted);

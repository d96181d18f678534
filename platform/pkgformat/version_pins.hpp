// Minimum versions that the administrator of a host pins per package: a
// file of "package version" lines, "#" comment lines and blank lines.
// Unpacking refuses a pinned package whose pkginfo VERSION is older than
// its pin (in the order of version_order.hpp).
#pragma once

#include <map>
#include <string>
#include <string_view>

// Longest pins file, and longest line in it, that is read.
inline constexpr std::size_t max_pins_file = 256 * 1024;
inline constexpr std::size_t max_pins_line = 1024;

struct version_pin {
    std::string minimum;
    std::string source;  // the file that pinned it, for messages
};

struct version_pins {
    std::map<std::string, version_pin> by_package;

    bool empty() const { return by_package.empty(); }
};

// Adds the pins of text, read from source, to pins.  A package pinned
// twice in one text is an error; where pins already holds a package, the
// newer of the two minimums stays.  A malformed line is refused with its
// number in error, and then pins is left as it was.
bool parse_version_pins(std::string_view text, const std::string& source, version_pins& pins,
                        std::string& error);

// Adds the pins of the regular file path (never through a symbolic link
// as its last component).  When may_be_missing, a file that does not
// exist pins nothing.
bool load_version_pins(const std::string& path, bool may_be_missing, version_pins& pins,
                       std::string& error);

// Whether the package unpacked as dir_fd/name carries a version that its
// pins allow, looked up by its pkginfo PKG and by name.  False with the
// package, its version and the pinned minimum in error.
bool check_pinned_version(int dir_fd, const std::string& name, const version_pins& pins,
                          std::string& error);

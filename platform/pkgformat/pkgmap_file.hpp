// The pkgmap file: the manifest of a package, its payload below reloc/
// and the information files beside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Largest pkgmap that a reader takes in.
inline constexpr std::size_t max_pkgmap_size = 16 * 1024 * 1024;

// The files beside reloc/ that a pkgmap never lists: pkginfo, the pkgmap
// itself, and the signature over both and every listed file.
inline constexpr std::string_view unlisted_files[] = {"pkginfo", "pkgmap", "SHA256.sig"};

// Whether path, relative to the package directory, stands unlisted.
bool stands_unlisted(std::string_view path);

struct pkgmap_entry {
    // 'd' directory, 'f' regular file, 's' symbolic link, all below
    // reloc/; 'i' a regular file beside reloc/ (setinfo, install/...)
    char type = 0;
    std::string path;        // relative to reloc/, for 'i' to the package directory
    mode_t mode = 0;         // permission bits, for directories and files
    std::uint64_t size = 0;  // for files
    unsigned sum = 0;        // for files: the System V sum of the contents
    std::string target;      // for links
};

// The entry's path relative to the package directory.
std::string package_path(const pkgmap_entry& entry);

// Parses the text of a pkgmap: a first line ": parts blocks", then one
// line per entry, fields separated by blanks.  Every path is clean and
// listed once.  False with a reason in error.
bool parse_pkgmap(std::string_view text, std::vector<pkgmap_entry>& entries, std::string& error);

// The System V checksum ("sum -s") of bytes whose values add up to
// byte_total.
unsigned sysv_sum(std::uint64_t byte_total);

// Choosing and walking the packages that go into a datastream.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tree_scan.hpp"

struct package_plan {
    std::string name;
    dev_t device = 0;  // identity of the package directory when it was walked
    ino_t inode = 0;
    std::vector<tree_entry> entries;  // the package directory first
    std::uint64_t blocks = 0;         // 512-byte blocks of its cpio archive
};

// Turns the operands ("all", package names) into the packages to write,
// each once: a set is followed by its members.  Every name that cannot be
// used is reported; false when there was any.
bool choose_packages(int spool_fd, const std::string& spool,
                     const std::vector<std::string>& operands, std::vector<package_plan>& plans);

// Walks every chosen package.  False (reported) when one cannot be
// written: unreadable, an unsupported file, a link that points out.
bool walk_packages(int spool_fd, std::vector<package_plan>& plans);

// Bytes that the cpio newc archive of these entries fills, before the
// padding to 512-byte blocks.
std::uint64_t archive_bytes(const std::string& name, const std::vector<tree_entry>& entries);

// The path that an entry has in the archive.
std::string archive_path(const std::string& name, const tree_entry& entry);

// Walking a package directory (or a payload) into a list of entries.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "sys/unique_fd.hpp"

// Largest regular file the datastream can carry (cpio newc sizes are
// eight hex digits).
inline constexpr std::uint64_t max_file_size = 0xffffffffULL;

// Longest path below the root.
inline constexpr std::size_t max_entry_path = 4000;

struct tree_entry {
    std::string path;        // relative to the root; empty for the root itself
    mode_t mode = 0;         // file type and permission bits
    std::uint64_t size = 0;  // regular file: bytes; symbolic link: length of target
    time_t mtime = 0;        // modification time, whole seconds
    std::string target;      // symbolic link: where it points
};

// The names in the directory dir_path below root_fd ("" for root_fd
// itself), without "." and "..", in byte order; false with a reason in error.
bool sorted_names(int root_fd, const std::string& dir_path, std::vector<std::string>& names,
                  std::string& error);

// The same for the open directory dir_fd, which it closes; false with
// errno set.
bool read_names(sys::unique_fd dir_fd, std::vector<std::string>& names);

// Lists root_fd and everything beneath it without following symbolic
// links: the root first, then each directory's entries in byte order of
// their names, every directory before its contents.  Only directories,
// regular files below 4 GiB and symbolic links that stay inside the
// tree are accepted; anything else fails with a reason in error.
bool scan_tree(int root_fd, std::vector<tree_entry>& entries, std::string& error);

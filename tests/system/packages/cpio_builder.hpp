// Hand-made datastreams for tests: cpio newc archives written with
// libarchive from a list of entries, and headers written as text, so that
// a test can make every part lie or break.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct cpio_entry {
    std::string path;
    mode_t mode = 0;     // type and permission bits
    std::string data;    // regular file contents
    std::string link;    // symbolic link target
    unsigned inode = 0;  // 0: numbered in order
    unsigned links = 1;  // link count
};

cpio_entry dir_entry(const std::string& path, mode_t mode = 0755);
cpio_entry file_entry(const std::string& path, const std::string& data, mode_t mode = 0644);
cpio_entry link_entry(const std::string& path, const std::string& target);

// The pkginfo file of a test package.
std::string test_pkginfo(const std::string& name);

// The entries of a well-formed package without payload: its directory,
// pkginfo and an empty pkgmap.
std::vector<cpio_entry> package_entries(const std::string& name);

// A cpio newc archive of the entries, padded with NULs to 512 bytes.
std::string cpio_archive(const std::vector<cpio_entry>& entries);

// Header lines "name parts blocks" are given whole, so that they may lie.
std::string stream_header(const std::vector<std::string>& lines);

// A datastream whose header tells the truth about these archives.
std::string honest_stream(const std::vector<std::pair<std::string, std::string>>& archives);

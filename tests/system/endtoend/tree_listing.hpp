// A directory tree as a list of lines, one per entry, so that two trees can
// be compared with one assertion and a failure shows where they differ.
#pragma once

#include <string>
#include <vector>

// One line per entry below root (root itself first as "."), in path order:
// the relative path, the type, the permission bits, the modification time
// in seconds, and the contents of a regular file or the target of a
// symbolic link.  Symbolic links are not followed.  A root that cannot be
// read gives one line that says so.
std::vector<std::string> tree_listing(const std::string& root);

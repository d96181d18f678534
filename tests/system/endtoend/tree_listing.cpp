/*
 * Turns a directory tree into sorted text lines. tree_listing walks the tree and passes each path
 * to describe, which builds one line from lstat data and, for files and links, the content or
 * target.
 */
#include "tree_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "process.hpp"

namespace fs = std::filesystem;

namespace {

std::string octal(mode_t bits)
{
    char text[16];
    // The mask drops the file type but keeps setuid, setgid and sticky: 0100644 gives "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(bits & 07777));
    return text;
}

std::string describe(const fs::path& path, const std::string& name)
{
    struct stat info {};
    // lstat describes a link itself, so a dangling one still gets its line.
    if (lstat(path.c_str(), &info) == -1)
        return name + " cannot be read";
    std::string line = name + " " + octal(info.st_mode) + " mtime " +
                       std::to_string(info.st_mtim.tv_sec) + " ";
    if (S_ISDIR(info.st_mode))
        return line + "directory";
    if (S_ISLNK(info.st_mode)) {
        std::error_code error;
        return line + "link to " + fs::read_symlink(path, error).string();
    }
    if (S_ISREG(info.st_mode))
        return line + "file \"" + read_file(path) + "\"";
    return line + "other type";
}

}  // namespace

// root must have no trailing slash: names are cut at root.size() + 1, so "/a/b" under "/a" becomes
// "b".
std::vector<std::string> tree_listing(const std::string& root)
{
    std::vector<std::string> lines = {describe(root, ".")};
    std::error_code error;
    fs::recursive_directory_iterator walk(root, error);
    if (error)
        return {root + " cannot be read: " + error.message()};
    // Paths stay as the walk gives them: resolving them would leave a test
    // host's /proc/<pid>/root.
    for (const fs::directory_entry& entry : walk)
        lines.push_back(describe(entry.path(), entry.path().string().substr(root.size() + 1)));
    // The walk's order is unspecified; sorting from the second line keeps "." first.
    std::sort(lines.begin() + 1, lines.end());
    return lines;
}

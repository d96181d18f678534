/*
 * Looks up packages kept as directories below an open spool descriptor and reads their control
 * files. A package directory is opened relative to spool_fd, and the files inside are then reached
 * through that new descriptor, so one call keeps to one directory even if the name is rebound
 * meanwhile. Listing passes each entry through the same lookup that serves single names. The two
 * readers hand the file text to the pkginfo and setinfo parsers, and nothing is kept between
 * calls.
 */
#include "spool_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diag.hpp"
#include "file_io.hpp"
#include "names.hpp"
#include "setinfo_file.hpp"
#include "sys/unique_fd.hpp"
#include "tree_scan.hpp"

namespace {

// Opens package name below spool_fd; the package directory itself may be
// reached through a symbolic link, as spools often do.
sys::unique_fd open_package(int spool_fd, const std::string& name, std::string& error)
{
    sys::unique_fd fd(openat(spool_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        error = name + ": " + errno_text();
    return fd;
}

}  // namespace

// The package is opened, not only looked at: a directory this process may
// not read (one outside what it is confined to, say) is no package of its.
package_lookup find_package(int spool_fd, const std::string& name)
{
    sys::unique_fd fd(openat(spool_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // ENOENT also covers a symbolic link whose target is gone, so a dangling link counts as
    // missing. A plain file fails with ENOTDIR and ends as not_package.
    if (!fd.valid())
        return errno == ENOENT ? package_lookup::missing : package_lookup::not_package;
    struct stat status {};
    // A pkginfo that is itself a symbolic link does not count, even when it leads to a regular
    // file.
    if (fstatat(fd.get(), "pkginfo", &status, AT_SYMLINK_NOFOLLOW) == -1 ||
        !S_ISREG(status.st_mode))
        return package_lookup::not_package;
    return package_lookup::found;
}

bool list_packages(int spool_fd, std::vector<std::string>& names, std::string& error)
{
    // Opens the spool afresh because read_names takes over the descriptor it is given. spool_fd
    // stays the caller's, and the new descriptor has its own read position, starting at the first
    // entry.
    sys::unique_fd fd(openat(spool_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> entries;
    if (!fd.valid() || !read_names(std::move(fd), entries)) {
        error = errno_text();
        return false;
    }
    // The entries come sorted from read_names, which gives the result its order. Packages are
    // appended to whatever names already holds.
    for (const std::string& name : entries)
        if (valid_package_name(name) && find_package(spool_fd, name) == package_lookup::found)
            names.push_back(name);
    return true;
}

bool read_package_info(int spool_fd, const std::string& name, pkginfo_fields& info,
                       std::string& error)
{
    sys::unique_fd fd = open_package(spool_fd, name, error);
    if (!fd.valid())
        return false;
    std::string text;
    if (!read_small_file(fd.get(), "pkginfo", max_control_file, text, error))
        return false;
    if (!parse_pkginfo(text, info, error)) {
        error = "bad pkginfo file: " + error;
        return false;
    }
    return true;
}

bool read_set_members(int spool_fd, const std::string& name, bool& is_set,
                      std::vector<std::string>& members, std::string& error)
{
    sys::unique_fd fd = open_package(spool_fd, name, error);
    if (!fd.valid())
        return false;
    struct stat status {};
    is_set = fstatat(fd.get(), "setinfo", &status, 0) == 0;
    std::string text;
    if (is_set && !read_small_file(fd.get(), "setinfo", max_control_file, text, error))
        return false;
    // For a package that is not a set, text is still empty here. The result replaces what members
    // held before.
    members = parse_setinfo(text);
    for (const std::string& member : members) {
        if (!valid_package_name(member)) {
            error = "setinfo names \"" + printable(member) + "\", not a valid package name";
            return false;
        }
    }
    return true;
}

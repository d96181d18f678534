/*
 * Lists a directory tree below root_fd, a directory before its contents and siblings in byte
 * order, so that an unchanged tree gives the same list each time. scan_tree records the root, then
 * scan_directory takes the sorted names, has make_entry examine each one and calls itself for
 * directories. Paths are relative to the root and looked up from root_fd. The first unfit entry
 * ends the scan with a reason in error, leaving the entries found so far in the list.
 */
#include "tree_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "diag.hpp"
#include "file_io.hpp"
#include "path_rules.hpp"

namespace {

struct dir_close {
    void operator()(DIR* dir) const { closedir(dir); }
};

// A directory stream, closed with the descriptor it took over.
using dir_stream = std::unique_ptr<DIR, dir_close>;

bool read_link(int root_fd, tree_entry& entry, std::string& error)
{
    // One byte more than the size from fstatat shows up a link that has grown since, because
    // readlinkat cuts off silently. For size 7 the buffer is 8; a target now 9 long returns 8,
    // which is not 7.
    std::string target(entry.size + 1, '\0');
    ssize_t n = readlinkat(root_fd, entry.path.c_str(), target.data(), target.size());
    if (n == -1 || static_cast<std::uint64_t>(n) != entry.size) {
        error = printable(entry.path) + ": cannot read the symbolic link";
        return false;
    }
    target.resize(static_cast<std::size_t>(n));
    if (!link_stays_inside(entry.path, target)) {
        error = printable(entry.path) + ": symbolic link to " + printable(target) +
                " points outside the package";
        return false;
    }
    entry.target = target;
    return true;
}

bool make_entry(int root_fd, const std::string& path, tree_entry& entry, std::string& error)
{
    struct stat status {};
    // Symbolic links are examined themselves, not followed, so that they can be recorded as links.
    if (fstatat(root_fd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == -1) {
        error = printable(path) + ": " + errno_text();
        return false;
    }
    entry.path = path;
    entry.mode = status.st_mode;
    entry.size = static_cast<std::uint64_t>(status.st_size);
    entry.mtime = status.st_mtime;
    // This limit also bounds the recursion of scan_directory, since each level makes the path
    // longer. The message shows only the first 64 bytes.
    if (path.size() > max_entry_path) {
        error = printable(path.substr(0, 64)) + "...: path too long";
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        // The size that a file system reports for a directory is its own bookkeeping, not content.
        entry.size = 0;
        return true;
    }
    if (S_ISLNK(status.st_mode))
        return read_link(root_fd, entry, error);
    if (!S_ISREG(status.st_mode)) {
        error = printable(path) + ": not a directory, regular file or symbolic link";
        return false;
    }
    if (entry.size > max_file_size) {
        error = printable(path) + ": file too large for a datastream (4 GiB or more)";
        return false;
    }
    return true;
}

bool scan_directory(int root_fd, const std::string& dir_path, std::vector<tree_entry>& entries,
                    std::string& error)
{
    std::vector<std::string> names;
    if (!sorted_names(root_fd, dir_path, names, error))
        return false;
    for (const std::string& name : names) {
        tree_entry entry;
        // Entries of the root get no leading slash: "usr" at the top, then "usr/bin" below it.
        std::string path = dir_path.empty() ? name : dir_path + "/" + name;
        if (!make_entry(root_fd, path, entry, error))
            return false;
        bool is_dir = S_ISDIR(entry.mode);
        // Added before the descent, so that a directory comes ahead of everything in it.
        entries.push_back(std::move(entry));
        if (is_dir && !scan_directory(root_fd, path, entries, error))
            return false;
    }
    return true;
}

}  // namespace

bool sorted_names(int root_fd, const std::string& dir_path, std::vector<std::string>& names,
                  std::string& error)
{
    // openat refuses an empty path, so the root is opened as ".".
    const char* at = dir_path.empty() ? "." : dir_path.c_str();
    // O_NOFOLLOW makes the open fail if the last component has become a symbolic link since it was
    // examined, rather than lead the scan elsewhere.
    sys::unique_fd fd(openat(root_fd, at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || !read_names(std::move(fd), names)) {
        error = printable(at) + ": " + errno_text();
        return false;
    }
    return true;
}

bool read_names(sys::unique_fd dir_fd, std::vector<std::string>& names)
{
    // fdopendir takes the descriptor over only when it succeeds; on failure dir_fd still owns and
    // closes it.
    dir_stream dir(fdopendir(dir_fd.get()));
    if (dir == nullptr)
        return false;
    dir_fd.release();  // the stream owns it now
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // readdir gives no useful order. std::string compares bytes as unsigned values, so the result
    // does not depend on the locale. Names that were in the vector before are sorted in with the
    // new ones.
    std::sort(names.begin(), names.end());
    return true;
}

bool scan_tree(int root_fd, std::vector<tree_entry>& entries, std::string& error)
{
    struct stat status {};
    if (fstat(root_fd, &status) == -1 || !S_ISDIR(status.st_mode)) {
        error = "not a directory";
        return false;
    }
    tree_entry root;
    root.mode = status.st_mode;
    root.mtime = status.st_mtime;
    // The root goes in first and without a path, as it has no name inside the package.
    entries.push_back(root);
    return scan_directory(root_fd, "", entries, error);
}

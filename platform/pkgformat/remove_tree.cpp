#include "remove_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sys/unique_fd.hpp"
#include "tree_scan.hpp"

bool remove_tree(int dir_fd, const char* name)
{
    struct stat status {};
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == -1)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return unlinkat(dir_fd, name, 0) == 0;
    // A directory left without write permission could not be emptied.  One
    // whose mode is not ours to change may still be writable: try it.
    if (fchmodat(dir_fd, name, S_IRWXU, 0) == -1 && errno != EPERM)
        return false;
    sys::unique_fd fd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return false;
    std::vector<std::string> names;
    std::string error;
    bool ok = sorted_names(fd.get(), "", names, error);
    for (const std::string& child : names)
        ok = remove_tree(fd.get(), child.c_str()) && ok;
    fd.reset();
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 && ok;
}

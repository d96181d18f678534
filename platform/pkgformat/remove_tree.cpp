#include "remove_tree.hpp"

#include "tree_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

bool remove_tree(int dir_fd, const char* name)
{
    struct stat status {};
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == -1)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return unlinkat(dir_fd, name, 0) == 0;
    // A directory left without write permission could not be emptied.
    fchmodat(dir_fd, name, S_IRWXU, 0);
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1)
        return false;
    std::vector<std::string> names;
    std::string error;
    bool ok = sorted_names(fd, "", names, error);
    for (const std::string& child : names)
        ok = remove_tree(fd, child.c_str()) && ok;
    close(fd);
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 && ok;
}

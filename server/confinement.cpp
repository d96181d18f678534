#include "confinement.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "settings.hpp"

namespace {

constexpr uint64_t read_file = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr uint64_t read_dir = LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t execute = LANDLOCK_ACCESS_FS_EXECUTE;

// Where a program and its shared libraries are read and mapped from; no
// directory below them may be listed, so no package directory there can be
// read.
const char* const runtime_trees[] = {"/lib", "/lib64", "/usr/lib", "/usr/lib64",
                                     "/etc/ld.so.cache"};

struct confinement {
    std::vector<const char*> roots;
    const char* program = nullptr;
};

confinement chosen;

// Lets the ruleset grant access below path (or to it, when it is no
// directory, which can only be read).  A path that does not exist adds
// nothing.
bool allow(int ruleset, const char* path, uint64_t access)
{
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd == -1)
        return errno == ENOENT || errno == ENOTDIR;
    struct stat status {};
    bool ok = fstat(fd, &status) == 0;
    if (ok && !S_ISDIR(status.st_mode))
        access &= read_file | execute;
    landlock_path_beneath_attr rule{access, fd};
    ok = ok && syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    close(fd);
    return ok;
}

bool add_rules(int ruleset, const confinement& what)
{
    for (const char* root : what.roots)
        if (!allow(ruleset, root, read_file | read_dir))
            return false;
    for (const char* tree : runtime_trees)
        if (!allow(ruleset, tree, read_file | execute))
            return false;
    // A sanitizer's runtime reads its own process's maps.
    return allow(ruleset, "/proc/self", read_file | read_dir) &&
           allow(ruleset, what.program, read_file | execute);
}

// Runs in the child before exec; makes no allocation.
bool restrict_child(void* context)
{
    const confinement& what = *static_cast<const confinement*>(context);
    landlock_ruleset_attr handled{};
    handled.handled_access_fs = read_file | read_dir | execute;
    int ruleset = static_cast<int>(
        syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0));
    if (ruleset == -1)  // no Landlock in the kernel, or a system-call filter forbids it
        return errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM;
    bool ok = add_rules(ruleset, what) && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
              syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return ok;
}

}  // namespace

sys::spawn_plan confined(sys::spawn_plan plan, const char* program)
{
    if (settings.served_roots.empty())
        return plan;
    chosen.roots.clear();
    for (const std::string& root : settings.served_roots)
        chosen.roots.push_back(root.c_str());
    chosen.program = program;
    plan.prepare = restrict_child;
    plan.context = &chosen;
    return plan;
}

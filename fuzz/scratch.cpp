/*
 * Keeps one directory per process, named by its process id, for the files of one input. The first
 * scratch_dir call makes it and registers its removal; later calls return the stored path.
 * empty_scratch has to run between inputs that reuse a name, since write_file refuses an existing
 * path.
 */
#include "scratch.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "sys/whole_write.hpp"

namespace {

std::string scratch_path;
int start_dir = -1;

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::abort();
}

std::string program_dir()
{
    char path[PATH_MAX];
    // readlink adds no NUL; the byte held back leaves room for it.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length == -1)
        fail("readlink /proc/self/exe");
    path[length] = '\0';
    std::string whole = path;
    return whole.substr(0, whole.rfind('/'));
}

// A tmpfs on dir that only this process sees: nothing written there reaches
// the machine's disks or any other process.  Without the right to make a
// mount namespace the directory stays a plain one in the build tree.
void mount_private_tmpfs(const std::string& dir)
{
    if (unshare(CLONE_NEWNS) == -1)
        return;
    // With shared propagation the tmpfs would also appear in the parent namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        return;
    if (mount("fuzz-scratch", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0700") ==
        -1)
        std::perror("mount tmpfs (going on without it)");
}

int remove_entry(const char* path, const struct stat*, int, struct FTW* walk)
{
    // Level 0 is the scratch directory itself, which stays for the next input.
    if (walk->level == 0)
        return 0;
    if (remove(path) == -1)
        std::perror(path);
    return 0;
}

void remove_scratch()
{
    empty_scratch();
    // rmdir refuses a mount point, so the tmpfs is detached first; where none was mounted, this
    // call fails without effect.
    umount2(scratch_path.c_str(), MNT_DETACH);
    rmdir(scratch_path.c_str());
}

}  // namespace

const std::string& scratch_dir()
{
    if (!scratch_path.empty())
        return scratch_path;
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start_dir == -1)
        fail("open .");
    std::string parent = program_dir() + "/scratch";
    if (mkdir(parent.c_str(), 0700) == -1 && errno != EEXIST)
        fail(parent.c_str());
    scratch_path = parent + "/" + std::to_string(getpid());
    if (mkdir(scratch_path.c_str(), 0700) == -1 && errno != EEXIST)
        fail(scratch_path.c_str());
    mount_private_tmpfs(scratch_path);
    std::atexit(remove_scratch);
    return scratch_path;
}

void empty_scratch()
{
    if (start_dir != -1 && fchdir(start_dir) == -1)
        fail("fchdir to the starting directory");
    // FTW_DEPTH visits a directory after its contents, so remove finds it empty; FTW_PHYS keeps
    // the walk from following symbolic links.
    nftw(scratch_dir().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool write_file(const std::string& path, const void* data, std::size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd == -1)
        return false;
    bool written = sys::write_whole(fd, data, size);
    // close comes first in the expression, so it runs even after a failed write.
    return close(fd) == 0 && written;
}

/*
 * Runs the package tools as child processes and gives the tests scratch folders, small hand-made
 * packages and a way to compare directory trees. The wrappers for single tools put the program
 * path ahead of the arguments and leave the rest to run_process, while pack_and_unpack starts two
 * processes itself and joins them by a pipe. For a comparison, each tree is first read into a map
 * keyed by relative path, then the maps are compared, and regular files are read again for their
 * contents. Most helpers report trouble as a test failure and return, so the calling test goes on
 * unless it checks for that.
 */
#include "package_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "sys/spawn.hpp"

scratch_dir::scratch_dir()
{
    std::filesystem::create_directories(WORK_ROOT);
    // mkdtemp overwrites the six X characters in place, so it needs a writable string. The pattern
    // holds the real folder name afterwards.
    std::string pattern = std::string(WORK_ROOT) + "/t-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    // Read-only folders left by a test must not keep the tree alive.
    std::error_code ignored;
    // The iterator enters a folder when it is incremented, after the body has run, so the chmod
    // comes in time to open a folder that could not be read. The error_code forms are used because
    // a destructor must not throw.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory and chmod both follow links. Without the second test, a link to a folder
        // outside the scratch tree would change the mode of that folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

process_result pkginfo(const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> argv{PKGINFO_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {input, {}, {}});
}

process_result pkgtrans(const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> argv{PKGTRANS_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {input, {}, {}});
}

process_result pkgmake(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{PKGMAKE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

namespace {

pid_t start(const std::vector<std::string>& argv, int in_fd, int out_fd)
{
    return sys::spawn(argv, sys::spawn_plan{in_fd, out_fd, -1});
}

// A signal that interrupts the wait makes it start again. A child killed by a signal gives -1,
// which no exit code can equal, as those run from 0 to 255.
int wait_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Both processes must run at the same time: a pipe holds a limited amount, so a writer without a
// reader would block on a larger package.
pipeline_result pack_and_unpack(const std::string& srcdir, const std::vector<std::string>& names,
                                const std::string& destdir)
{
    std::vector<std::string> writer{PKGTRANS_PATH, "-s", srcdir, "-"};
    writer.insert(writer.end(), names.begin(), names.end());
    std::vector<std::string> reader{PKGTRANS_PATH, "-", destdir, "all"};
    int link[2];
    // One descriptor serves as empty input for the writer and as a sink for the output of the
    // reader, hence O_RDWR.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    // With O_CLOEXEC a child does not keep the pipe ends it was not given. A reader that held the
    // write end open would wait for an end of file that cannot come.
    if (pipe2(link, O_CLOEXEC) == -1 || null_fd == -1) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t writer_pid = start(writer, null_fd, link[1]);
    pid_t reader_pid = start(reader, link[0], null_fd);
    // The parent has to drop its own copies before it waits. The reader sees the end of the stream
    // only when no write end is open, and a writer whose reader has died gets an error only when
    // no read end is left.
    close(link[0]);
    close(link[1]);
    close(null_fd);
    pipeline_result result;
    result.writer_exit = wait_exit(writer_pid);
    result.reader_exit = wait_exit(reader_pid);
    return result;
}

void make_dir(const std::string& path, mode_t mode)
{
    // The umask cuts the mode given to mkdir but not the one given to chmod. With umask 022, a
    // request for 0777 would otherwise end as 0755.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void make_file(const std::string& path, const std::string& contents, mode_t mode)
{
    ASSERT_TRUE(write_file(path, contents)) << path;
    // The mode is set after the contents are written, so a read-only mode does not stand in the
    // way of writing.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void make_link(const std::string& target, const std::string& path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

void set_mtime(const std::string& path, time_t when)
{
    timespec times[2] = {{when, 0}, {when, 0}};
    // Access and modification time are both set, to a whole second. For a link, the time of the
    // link itself changes and not that of its target.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The result is a package without payload: the pkginfo fields and a pkgmap with nothing but its
// first line. The spool folder must exist already. The values go in as they are, so a newline in a
// title would start another field.
void make_package(const std::string& spool, const std::string& name, const std::string& category,
                  const std::string& title)
{
    make_dir(spool + "/" + name);
    make_file(spool + "/" + name + "/pkginfo", "PKG=" + name + "\nNAME=" + title + "\nCATEGORY=" +
                                                   category + "\nVERSION=1\nARCH=all\n");
    make_file(spool + "/" + name + "/pkgmap", ": 1 0\n");
}

namespace {

// An empty rel stands for the root, which is stored under ".". Each entry is recorded before its
// children, and keys are relative so that trees in different places can be compared.
void describe_into(const std::string& root, const std::string& rel,
                   std::map<std::string, tree_node>& nodes)
{
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat status {};
    if (lstat(path.c_str(), &status) == -1) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return;
    }
    tree_node node;
    node.mode = status.st_mode;
    // The size of a folder depends on the file system and its past contents, so it is recorded as
    // 0.
    node.size = S_ISDIR(status.st_mode) ? 0 : status.st_size;
    if (S_ISLNK(status.st_mode)) {
        std::string target(4096, '\0');
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        // readlink adds no terminating zero and returns the length, so the buffer is cut to that.
        // A failure gives an empty target.
        node.target = target.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
        node.mtime = status.st_mtime;
    }
    nodes[rel.empty() ? "." : rel] = node;
    if (!S_ISDIR(status.st_mode))
        return;
    for (const std::string& name : folder_names(path))
        describe_into(root, rel.empty() ? name : rel + "/" + name, nodes);
}

// The files are read in pieces of 1 MiB, so large ones need not fit in memory. The last, short
// piece ends the loop but is still compared, since the check follows the read. The reported offset
// is the start of the piece that differs, not the exact byte.
void expect_same_contents(const std::string& left, const std::string& right)
{
    std::ifstream a(left, std::ios::binary);
    std::ifstream b(right, std::ios::binary);
    std::vector<char> buffer_a(1 << 20), buffer_b(1 << 20);
    off_t offset = 0;
    while (a && b) {
        a.read(buffer_a.data(), static_cast<std::streamsize>(buffer_a.size()));
        b.read(buffer_b.data(), static_cast<std::streamsize>(buffer_b.size()));
        if (a.gcount() != b.gcount() ||
            !std::equal(buffer_a.begin(), buffer_a.begin() + a.gcount(), buffer_b.begin())) {
            ADD_FAILURE() << left << " and " << right << " differ near offset " << offset;
            return;
        }
        offset += a.gcount();
    }
}

}  // namespace

std::map<std::string, tree_node> describe_tree(const std::string& root)
{
    std::map<std::string, tree_node> nodes;
    describe_into(root, "", nodes);
    return nodes;
}

void expect_same_tree(const std::string& left, const std::string& right)
{
    std::map<std::string, tree_node> a = describe_tree(left);
    std::map<std::string, tree_node> b = describe_tree(right);
    for (const auto& [path, node] : a) {
        auto other = b.find(path);
        if (other == b.end()) {
            ADD_FAILURE() << path << " is missing from " << right;
            continue;
        }
        // The mode includes the file type, so a file on one side and a folder on the other already
        // differ here.
        EXPECT_EQ(node.mode, other->second.mode) << path;
        EXPECT_EQ(node.size, other->second.size) << path;
        EXPECT_EQ(node.mtime, other->second.mtime) << path;
        EXPECT_EQ(node.target, other->second.target) << path;
        if (S_ISREG(node.mode))
            expect_same_contents(left + "/" + path, right + "/" + path);
    }
    // Entries found in both trees were compared above, so this pass looks just for names that the
    // left tree lacks.
    for (const auto& [path, node] : b) {
        if (!a.count(path))
            ADD_FAILURE() << path << " is in " << right << " only";
    }
}

// A folder that cannot be opened gives the same empty list as an empty one. The names are sorted
// because readdir promises no order and tests compare the list with fixed ones.
std::vector<std::string> folder_names(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

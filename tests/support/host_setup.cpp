/*
 * Carries out a host_plan in the calling process and reports the first failure as text, with ""
 * for success. build_host first works out the overlay roots and opens the bind sources, while the
 * old tree is still in view. Then come the scratch tmpfs, the overlays, the private directories,
 * the binds, and last the files and programs that go into them. From mount_scratch on, the steps
 * share the working directory: overlay layers, file copies and the spawn directory have paths
 * relative to it. A step that fails stops the later ones, and what is already mounted stays.
 */
#include "host_setup.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "call_record.hpp"
#include "process.hpp"
#include "sys/unique_fd.hpp"

namespace fs = std::filesystem;

namespace testhost {

namespace {

constexpr char scratch_mount[] = "/tmp";
// Relative to the scratch tmpfs; holds the copies that place_file binds over existing files.
constexpr char files_subdir[] = "files";

// Reads errno, so it must come straight after the failing call. Failures reported through a
// std::error_code go to the overload below.
std::string failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

std::string failure(const std::string& what, const std::error_code& error)
{
    return what + ": " + error.message();
}

// The path with its symbolic links resolved, as far as it exists.
std::string resolved(const std::string& path)
{
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    return error ? path : result.string();
}

// Expects a resolved path. The private directories are resolved here, so one named through a
// symbolic link still matches, as /var/run does where it leads to /run.
bool inside_private_dir(const std::string& path, const host_plan& plan)
{
    for (const private_dir& dir : plan.dirs)
        if (path_inside(path, resolved(dir.path)))
            return true;
    return false;
}

// Climbs until a directory is found: /opt/a/b gives /opt when /opt/a is missing. The climb ends at
// / at the latest, which has no relative part.
std::string nearest_existing(const std::string& path)
{
    fs::path at = path;
    std::error_code error;
    while (!fs::is_directory(at, error) && at.has_relative_path())
        at = at.parent_path();
    return resolved(at.string());
}

// stat follows symbolic links, so a link to a regular file counts. A path that cannot be examined
// counts as missing.
bool exists_as_file(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Every directory in which something must be made, as it resolves: where a
// private directory or a file is missing, where each program goes, and
// where a test may write.
std::vector<std::string> needed_dirs(const host_plan& plan)
{
    std::vector<std::string> needed;
    for (const std::string& dir : plan.overlaid)
        needed.push_back(resolved(dir));
    std::error_code error;
    for (const private_dir& dir : plan.dirs)
        if (!fs::is_directory(dir.path, error))
            needed.push_back(resolved(fs::path(dir.path).parent_path().string()));
    // An existing file needs no writable directory, because place_file covers it with a mount.
    for (const placed_file& file : plan.files)
        if (!exists_as_file(file.path))
            needed.push_back(resolved(fs::path(file.path).parent_path().string()));
    for (const bound_dir& dir : plan.bound)
        if (!fs::is_directory(dir.path, error))
            needed.push_back(resolved(fs::path(dir.path).parent_path().string()));
    // Programs count even where the path exists, since place_program removes the old entry and
    // makes a new link.
    for (const program_link& link : plan.programs)
        needed.push_back(resolved(fs::path(link.path).parent_path().string()));
    return needed;
}

// The layers lie on the scratch tmpfs, named relative to the working
// directory, which is its root.
std::string mount_overlay(const std::string& root, const std::string& layer_dir)
{
    // In the option string a comma ends an option, a colon separates lower layers and a backslash
    // escapes.
    if (root.find_first_of(",:\\") != std::string::npos)
        return "cannot lay an overlay on " + root +
               ": a comma, colon or backslash "
               "would change the mount options";
    std::string upper = layer_dir + "/upper";
    std::string work = layer_dir + "/work";
    std::error_code error;
    fs::create_directories(upper, error);
    if (!error)
        fs::create_directories(work, error);
    if (error)
        return failure("make " + layer_dir, error);
    // For /usr/bin and overlay/0 this gives
    // "lowerdir=/usr/bin,upperdir=overlay/0/upper,workdir=overlay/0/work". Writes land in upper,
    // and work must be on the same file system as upper.
    std::string options = "lowerdir=" + root + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", root.c_str(), "overlay", 0, options.c_str()) == -1)
        return failure("mount overlay on " + root);
    return "";
}

std::string mount_private_dir(const private_dir& dir)
{
    std::error_code error;
    fs::create_directories(dir.path, error);
    if (error)
        return failure("make " + dir.path, error);
    if (mount("tmpfs", dir.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == -1)
        return failure("mount tmpfs on " + dir.path);
    // Acts on the root of the new tmpfs, as the directory beneath is already covered.
    if (chmod(dir.path.c_str(), dir.mode) == -1)
        return failure("chmod " + dir.path);
    return "";
}

std::string make_read_only(const private_dir& dir)
{
    // With MS_BIND the remount changes the flags of this mount alone. The new flags replace the
    // old ones, so nosuid and nodev are repeated to keep them.
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV;
    if (mount(nullptr, dir.path.c_str(), nullptr, flags, nullptr) == -1)
        return failure("remount " + dir.path + " read-only");
    return "";
}

// The source is opened before anything is mounted, since the scratch tmpfs
// or a private directory may cover where it lies.
std::string open_bound_sources(const host_plan& plan, std::vector<sys::unique_fd>& sources)
{
    for (const bound_dir& dir : plan.bound) {
        // Keeps the order of plan.bound, so build_dirs can pair each directory with its source by
        // index.
        sources.emplace_back(open(dir.source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!sources.back().valid())
            return failure("open " + dir.source);
    }
    return "";
}

std::string bind_dir(const bound_dir& dir, const sys::unique_fd& source)
{
    std::error_code error;
    fs::create_directories(dir.path, error);
    if (error)
        return failure("make " + dir.path, error);
    // This path leads to the opened directory itself, even when a later mount hides its name.
    std::string source_path = "/proc/self/fd/" + std::to_string(source.get());
    if (mount(source_path.c_str(), dir.path.c_str(), nullptr, MS_BIND, nullptr) == -1)
        return failure("bind " + dir.source + " onto " + dir.path);
    // The kernel ignores MS_RDONLY when a bind mount is first made, so it takes a second call.
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (mount(nullptr, dir.path.c_str(), nullptr, flags, nullptr) == -1)
        return failure("remount " + dir.path + " read-only");
    return "";
}

// An existing file is covered by a bind mount of a private copy; a new one
// is written into the overlay that lies over its directory.
std::string place_file(const placed_file& file, int number)
{
    if (!exists_as_file(file.path)) {
        if (!write_file(file.path, file.contents))
            return failure("write " + file.path);
        return "";
    }
    // The number is the file's index in the plan, which keeps copies with equal base names apart:
    // the first is files/0.
    std::string copy = std::string(files_subdir) + "/" + std::to_string(number);
    if (!write_file(copy, file.contents))
        return failure("write " + copy);
    // Through the bind mount users see the mode of the copy, not that of the file it covers.
    if (chmod(copy.c_str(), 0644) == -1)
        return failure("chmod " + copy);
    if (mount(copy.c_str(), file.path.c_str(), nullptr, MS_BIND, nullptr) == -1)
        return failure("bind " + copy + " onto " + file.path);
    return "";
}

std::string place_program(const program_link& link)
{
    std::error_code error;
    fs::create_directories(fs::path(link.path).parent_path(), error);
    if (error)
        return failure("make the directory of " + link.path, error);
    // Removes a link itself, not its target, and accepts a missing path. Without this, symlink
    // would fail with EEXIST on an existing entry.
    fs::remove(link.path, error);
    if (error)
        return failure("remove " + link.path, error);
    if (symlink(link.target.c_str(), link.path.c_str()) == -1)
        return failure("link " + link.path);
    return "";
}

// mkdir applies the umask, so under 022 a mode of 01777 would come out as 01755; the chmod sets it
// in full. A directory that is already there just gets the mode.
std::string make_shared_dir(const std::string& path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) == -1 && errno != EEXIST)
        return failure("make " + path);
    if (chmod(path.c_str(), mode) == -1)
        return failure("chmod " + path);
    return "";
}

// The scratch tmpfs goes on /tmp, which the host covers with its own /tmp
// later; the host process works in it from here on.
std::string mount_scratch()
{
    if (mount("tmpfs", scratch_mount, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == -1)
        return failure(std::string("mount the scratch tmpfs on ") + scratch_mount);
    // Mounting does not move a process, so it has to enter the new tmpfs by name. After that,
    // relative paths keep working even when another mount covers /tmp.
    if (chdir(scratch_mount) == -1)
        return failure(std::string("enter the scratch tmpfs on ") + scratch_mount);
    return make_shared_dir(files_subdir, 0755);
}

std::string build_dirs(const host_plan& plan, const std::vector<std::string>& roots,
                       const std::vector<sys::unique_fd>& sources)
{
    std::string error;
    for (size_t i = 0; i < roots.size() && error.empty(); ++i)
        error = mount_overlay(roots[i], "overlay/" + std::to_string(i));
    std::vector<private_dir> dirs = plan.dirs;
    // An outer directory has a shorter path than those inside it, so /run is mounted before
    // /run/app. In the other order the outer tmpfs would hide the inner one.
    std::sort(dirs.begin(), dirs.end(), [](const private_dir& a, const private_dir& b) {
        return a.path.size() < b.path.size();
    });
    for (size_t i = 0; i < dirs.size() && error.empty(); ++i)
        error = mount_private_dir(dirs[i]);
    // Bound directories come after the private ones, so their mount points can be made inside a
    // private tmpfs and are not covered by it.
    for (size_t i = 0; i < plan.bound.size() && error.empty(); ++i)
        error = bind_dir(plan.bound[i], sources[i]);
    return error;
}

std::string build_contents(const host_plan& plan)
{
    std::string error;
    for (size_t i = 0; i < plan.files.size() && error.empty(); ++i)
        error = place_file(plan.files[i], static_cast<int>(i));
    for (size_t i = 0; i < plan.programs.size() && error.empty(); ++i)
        error = place_program(plan.programs[i]);
    if (error.empty())
        error = make_shared_dir(spawn_subdir, 0755);
    // Made only when it falls inside a private directory, and so on a tmpfs of this host. The
    // sticky 01777 lets any user add entries but not remove those of others.
    if (error.empty() && inside_private_dir(resolved(call_records_root), plan))
        error = make_shared_dir(call_records_root, 01777);
    return error;
}

}  // namespace

// Compares text only, so links must be resolved beforehand. The character after the root must be a
// slash: for root /usr/lib, /usr/lib/x is inside, but /usr/lib64 has a 6 there and is not.
bool path_inside(const std::string& path, const std::string& root)
{
    if (root == "/")
        return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

std::vector<std::string> overlay_roots(const host_plan& plan, std::string& error)
{
    std::vector<std::string> candidates;
    for (const std::string& dir : needed_dirs(plan))
        if (!inside_private_dir(dir, plan))
            candidates.push_back(nearest_existing(dir));
    // Shorter paths first, so an ancestor is a root before its descendants are looked at: /usr and
    // /usr/bin leave just /usr. A duplicate counts as covered too. Ties go by name, which keeps
    // the layer numbers stable.
    std::sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
        return a.size() < b.size() || (a.size() == b.size() && a < b);
    });
    std::vector<std::string> roots;
    for (const std::string& candidate : candidates) {
        bool covered = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
            return path_inside(candidate, root);
        });
        if (covered)
            continue;
        // As the shortest path, / sorts first, so this is met before any root has been taken.
        if (candidate == "/") {
            error = "cannot lay an overlay on /";
            return {};
        }
        roots.push_back(candidate);
    }
    return roots;
}

std::string build_host(const host_plan& plan)
{
    umask(022);
    // Where mounts are shared, those made below would otherwise spread to the namespace this one
    // was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        return failure("make / private");
    std::string error;
    // Must run before any mount: once the scratch tmpfs covers /tmp, directories there would look
    // missing.
    std::vector<std::string> roots = overlay_roots(plan, error);
    std::vector<sys::unique_fd> sources;
    if (error.empty())
        error = open_bound_sources(plan, sources);
    if (error.empty())
        error = mount_scratch();
    if (error.empty())
        error = build_dirs(plan, roots, sources);
    if (error.empty())
        error = build_contents(plan);
    // Waits until the contents are in place, since files and programs may go into these
    // directories.
    for (size_t i = 0; i < plan.dirs.size() && error.empty(); ++i)
        if (plan.dirs[i].read_only)
            error = make_read_only(plan.dirs[i]);
    // The host's processes see the pids of their own PID namespace.
    if (error.empty() &&
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1)
        error = failure("mount /proc");
    if (error.empty() && sethostname(plan.name.data(), plan.name.size()) == -1)
        error = failure("set the node name " + plan.name);
    return error;
}

}  // namespace testhost

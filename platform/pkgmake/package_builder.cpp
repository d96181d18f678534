/*
 * Builds a package directory from its fields and an optional payload tree. The payload is scanned
 * first; then the control files, the copied payload, its map and, with a signer, the signature are
 * written in a staging directory. One rename moves the result to its final name, so a half-made
 * package does not appear there. The order is fixed by what each step needs: pkgmap holds sums
 * found while copying, and the signature covers the digests of the files written before it.
 */
#include "package_builder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "byte_total.hpp"
#include "copy_hasher.hpp"
#include "diag.hpp"
#include "file_io.hpp"
#include "package_signature.hpp"
#include "pkgmap_file.hpp"
#include "staging_dir.hpp"
#include "sys/unique_fd.hpp"
#include "sys/whole_write.hpp"
#include "tree_scan.hpp"

namespace {

// Also the block size given to the hasher, so a read of this length fits the room it lends.
constexpr std::size_t copy_size = 256 * 1024;

// The file type is masked off: 0100644 gives "0644" and 0104755 gives "4755". Four digits and the
// ending zero fit the array.
std::string octal_mode(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The name must be new in dir_fd, since O_EXCL fails on an existing one.
bool write_text(int dir_fd, const char* name, const std::string& text, std::string& error)
{
    sys::unique_fd fd(
        openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // fchmod is not subject to the umask, so the file gets exactly the 0644 that information_line
    // states in pkgmap.
    if (!fd.valid() || fchmod(fd.get(), 0644) == -1 ||
        !sys::write_whole(fd.get(), text.data(), text.size())) {
        error = std::string(name) + ": " + errno_text();
        return false;
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (!fd.close()) {
        error = std::string(name) + ": " + errno_text();
        return false;
    }
    return true;
}

// The pkgmap line of a file beside reloc/ that write_text made.
std::string information_line(const std::string& path, const std::string& text)
{
    return "1 i none " + path + " 0644 root root " + std::to_string(text.size()) + " " +
           std::to_string(sysv_sum(byte_total(text.data(), text.size()))) + "\n";
}

// The text is built once and kept by the caller, which writes it and later takes its checksum from
// the same string.
std::string pkginfo_text(const package_fields& fields)
{
    std::string text = "PKG=" + fields.pkg + "\nNAME=" + fields.name +
                       "\nCATEGORY=" + fields.category + "\nVERSION=" + fields.version +
                       "\nARCH=" + fields.arch + "\n";
    for (const auto& [key, value] : fields.extra)
        text += key + "=" + value + "\n";
    return text;
}

// pkgmap lines are split at blanks, and "=" ends the path of a link.
bool mappable_path(const std::string& path)
{
    for (char c : path) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test;
        // as unsigned values they pass, so UTF-8 names are accepted.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '=')
            return false;
    }
    return true;
}

// Copies the file, adding up its bytes for pkgmap's sum.  When signing,
// each block goes through room the hasher lends and is hashed from there.
bool copy_file(int from_fd, int to_fd, const tree_entry& entry, copy_hasher* hasher,
               std::uint64_t& sum_total, std::string& error)
{
    std::unique_ptr<unsigned char[]> own_buffer;
    if (hasher == nullptr)
        own_buffer = std::make_unique_for_overwrite<unsigned char[]>(copy_size);
    // The size found by the scan sets the end, as it is also what the map line states. A file that
    // has grown since is copied up to that size, and one that has shrunk fails.
    std::uint64_t left = entry.size;
    while (left > 0) {
        unsigned char* buffer = hasher != nullptr ? hasher->room() : own_buffer.get();
        // A file of 600000 bytes goes in blocks of 262144, 262144 and 75712.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, copy_size));
        std::size_t got = 0;
        if (!read_full(from_fd, buffer, want, got) || got < want) {
            error = entry.path + (got < want ? ": shrank while being copied" : ": " + errno_text());
            return false;
        }
        sum_total += byte_total(buffer, got);
        if (!sys::write_whole(to_fd, buffer, got)) {
            error = entry.path + ": " + errno_text();
            return false;
        }
        // Only after the sum and the write are done: this may pass the slab to the hashing
        // threads, and buffer must not be touched again. The next round asks for room anew.
        if (hasher != nullptr)
            hasher->filled(got);
        left -= got;
    }
    return true;
}

bool copy_regular(int src_fd, int reloc_fd, const tree_entry& entry, copy_hasher* hasher,
                  std::string& map_line, std::string& error)
{
    // O_NOFOLLOW fails the copy if the name has become a symbolic link since the scan.
    sys::unique_fd from(openat(src_fd, entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from.valid()) {
        error = entry.path + ": " + errno_text();
        return false;
    }
    sys::unique_fd to(openat(reloc_fd, entry.path.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    std::uint64_t sum_total = 0;
    if (hasher != nullptr)
        hasher->begin("reloc/" + entry.path);
    bool ok = to.valid() && copy_file(from.get(), to.get(), entry, hasher, sum_total, error);
    // end matches begin even when the copy failed, so the hasher is not left inside a file.
    if (hasher != nullptr)
        hasher->end();
    // Leaves the access time alone and sets the modification time to the whole second that the
    // scan recorded.
    timespec times[2] = {{0, UTIME_OMIT}, {entry.mtime, 0}};
    // Mode and time come after the last write, because writing renews the modification time and
    // may clear set-user-ID bits.
    if (!to.valid() ||
        (ok && (fchmod(to.get(), entry.mode & 07777) == -1 || futimens(to.get(), times) == -1))) {
        error = entry.path + ": " + errno_text();
        ok = false;
    }
    from.reset();
    // The descriptor is closed in any case, but a close error is reported only if nothing failed
    // earlier, so the first reason is kept.
    if (to.valid() && !to.close() && ok) {
        error = entry.path + ": " + errno_text();
        ok = false;
    }
    map_line = "1 f none " + entry.path + " " + octal_mode(entry.mode) + " root root " +
               std::to_string(entry.size) + " " + std::to_string(sysv_sum(sum_total)) + "\n";
    return ok;
}

bool copy_entry(int src_fd, int reloc_fd, const tree_entry& entry, copy_hasher* hasher,
                std::string& pkgmap, std::string& error)
{
    const char* path = entry.path.c_str();
    if (S_ISDIR(entry.mode)) {
        // Made writable for the owner whatever its final mode, since a payload directory of mode
        // 0555 could not be filled otherwise. The map line already states the final mode, which
        // finish_directories applies.
        if (mkdirat(reloc_fd, path, 0700) == -1) {
            error = entry.path + ": " + errno_text();
            return false;
        }
        pkgmap += "1 d none " + entry.path + " " + octal_mode(entry.mode) + " root root\n";
        return true;
    }
    if (S_ISLNK(entry.mode)) {
        timespec times[2] = {{0, UTIME_OMIT}, {entry.mtime, 0}};
        // AT_SYMLINK_NOFOLLOW sets the time of the link itself; without it the call would go to
        // the target, which may not exist.
        if (symlinkat(entry.target.c_str(), reloc_fd, path) == -1 ||
            utimensat(reloc_fd, path, times, AT_SYMLINK_NOFOLLOW) == -1) {
            error = entry.path + ": " + errno_text();
            return false;
        }
        pkgmap += "1 s none " + entry.path + "=" + entry.target + "\n";
        return true;
    }
    // scan_tree accepts only directories, links and regular files, so what is left here is a
    // regular file.
    std::string map_line;
    if (!copy_regular(src_fd, reloc_fd, entry, hasher, map_line, error))
        return false;
    pkgmap += map_line;
    return true;
}

// Directories get their modes and times last, once nothing more is
// written into them; the deepest first.
bool finish_directories(int reloc_fd, const std::vector<tree_entry>& entries, std::string& error)
{
    // The scan lists a directory before its contents, so walking backwards reaches the contents
    // first. Were a parent's mode set earlier, one without search permission could bar the way to
    // the directories below it.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (!S_ISDIR(entry->mode))
            continue;
        // The root entry has an empty path and stands for reloc/ itself, which takes the mode and
        // time of the payload directory.
        const char* path = entry->path.empty() ? "." : entry->path.c_str();
        timespec times[2] = {{0, UTIME_OMIT}, {entry->mtime, 0}};
        if (fchmodat(reloc_fd, path, entry->mode & 07777, 0) == -1 ||
            utimensat(reloc_fd, path, times, 0) == -1) {
            error = std::string(path) + ": " + errno_text();
            return false;
        }
    }
    return true;
}

// Copies the payload under reloc/ and returns the pkgmap text.
bool copy_payload(int src_fd, int package_fd, const std::vector<tree_entry>& entries,
                  copy_hasher* hasher, std::string& pkgmap, std::string& error)
{
    if (mkdirat(package_fd, "reloc", 0700) == -1) {
        error = "reloc: " + errno_text();
        return false;
    }
    sys::unique_fd reloc_fd(
        openat(package_fd, "reloc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!reloc_fd.valid()) {
        error = "reloc: " + errno_text();
        return false;
    }
    bool ok = true;
    std::uint64_t blocks = 0;
    std::string lines;
    // Entry 0 is the root, already made as reloc/, so it gets no map line.
    for (std::size_t i = 1; ok && i < entries.size(); ++i) {
        ok = copy_entry(src_fd, reloc_fd.get(), entries[i], hasher, lines, error);
        // Counts blocks of 512 bytes, rounded up for each file: 0 bytes give 0, 512 give 1 and 513
        // give 2.
        if (S_ISREG(entries[i].mode))
            blocks += (entries[i].size + 511) / 512;
    }
    ok = ok && finish_directories(reloc_fd.get(), entries, error);
    // The header line holds the block total, known only after the loop, so it is put before the
    // lines gathered meanwhile.
    pkgmap = ": 1 " + std::to_string(blocks) + "\n" + lines;
    return ok;
}

bool fill_package(const package_fields& fields, int work_fd, int src_fd,
                  const std::vector<tree_entry>& entries, const package_signer* signer,
                  std::string& error)
{
    const char* pkg = fields.pkg.c_str();
    sys::unique_fd package_fd;
    // If mkdirat fails, package_fd stays invalid and errno still holds the reason for the message
    // below.
    if (mkdirat(work_fd, pkg, 0700) == 0)
        package_fd.reset(openat(work_fd, pkg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!package_fd.valid() || fchmod(package_fd.get(), 0755) == -1) {
        error = fields.pkg + ": " + errno_text();
        return false;
    }
    std::string members;
    for (const std::string& member : fields.members)
        members += member + "\n";
    // The map of a package without payload; copy_payload replaces the whole text.
    std::string pkgmap = ": 1 0\n";
    std::string pkginfo = pkginfo_text(fields);
    int fd = package_fd.get();
    // The payload is hashed as it is copied, so it is read once.
    std::unique_ptr<copy_hasher> hasher;
    if (signer != nullptr)
        hasher = std::make_unique<copy_hasher>(copy_size);
    // Each step runs only if the one before succeeded, and error keeps the reason of the one that
    // failed.
    bool ok = write_text(fd, "pkginfo", pkginfo, error) &&
              (fields.members.empty() || write_text(fd, "setinfo", members, error)) &&
              (src_fd == -1 || copy_payload(src_fd, fd, entries, hasher.get(), pkgmap, error));
    // Follows the copy because copy_payload overwrites pkgmap. The line goes right after the
    // header line and so before those of the payload.
    if (!fields.members.empty())
        pkgmap.insert(pkgmap.find('\n') + 1, information_line("setinfo", members));
    if (!ok || !write_text(fd, "pkgmap", pkgmap, error))
        return false;
    if (signer == nullptr)
        return true;
    // The checksums come from the strings that were written, so these files are not read back.
    std::vector<checksum_line> lines{text_checksum("pkginfo", pkginfo),
                                     text_checksum("pkgmap", pkgmap)};
    if (!fields.members.empty())
        lines.push_back(text_checksum("setinfo", members));
    // Waits until the last file is hashed. The digests come in the order of the copy, under paths
    // that begin with "reloc/".
    for (file_digest& file : hasher->take_all())
        lines.push_back({std::move(file.path), std::move(file.digest)});
    return write_signature(fd, lines, signer->key, signer->comment, error);
}

bool scan_payload(const std::string& payload_dir, sys::unique_fd& src_fd,
                  std::vector<tree_entry>& entries)
{
    // src_fd is left unopened and entries empty; fill_package takes a descriptor of -1 to mean no
    // payload.
    if (payload_dir.empty())
        return true;
    src_fd.reset(open(payload_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string error;
    if (!src_fd.valid()) {
        diag(printable(payload_dir) + ": " + errno_text());
        return false;
    }
    if (!scan_tree(src_fd.get(), entries, error)) {
        diag(printable(payload_dir) + ": " + error);
        return false;
    }
    // Every path is judged before build_in creates anything, so a bad name costs no copying.
    for (const tree_entry& entry : entries) {
        if (!mappable_path(entry.path) && !entry.path.empty()) {
            diag(printable(payload_dir) + "/" + printable(entry.path) +
                 ": a path in a package may not hold blanks, control characters or \"=\"");
            return false;
        }
    }
    return true;
}

bool build_in(const package_fields& fields, const std::string& destdir, int dest_fd, int src_fd,
              const std::vector<tree_entry>& entries, const package_signer* signer)
{
    staging_dir work;
    if (!work.create(dest_fd, destdir, ".pkgmake-"))
        return false;
    std::string error;
    bool ok = fill_package(fields, work.fd(), src_fd, entries, signer, error);
    // RENAME_NOREPLACE makes the rename fail if the name was taken while the package was being
    // built, so an existing directory is not replaced.
    if (ok && renameat2(work.fd(), fields.pkg.c_str(), dest_fd, fields.pkg.c_str(),
                        RENAME_NOREPLACE) == -1) {
        error = destdir + "/" + fields.pkg + ": " + errno_text();
        ok = false;
    }
    if (!ok)
        diag(printable(error));
    // remove stands first so that it runs after a failure too. If it fails, the result is false
    // even though the package may already be in place.
    return work.remove() && ok;
}

}  // namespace

bool make_package(const package_fields& fields, const std::string& destdir,
                  const std::string& payload_dir, const package_signer* signer)
{
    sys::unique_fd dest_fd(open(destdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dest_fd.valid()) {
        diag(printable(destdir) + ": " + errno_text());
        return false;
    }
    struct stat status {};
    // An early answer that spares copying a payload in vain; the rename in build_in decides in the
    // end. A dangling symbolic link counts as existing.
    if (fstatat(dest_fd.get(), fields.pkg.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        diag(printable(destdir) + "/" + fields.pkg + " already exists");
        return false;
    }
    sys::unique_fd src_fd;
    std::vector<tree_entry> entries;
    // scan_payload has to run first, since it fills src_fd and entries, which the second call then
    // reads.
    return scan_payload(payload_dir, src_fd, entries) &&
           build_in(fields, destdir, dest_fd.get(), src_fd.get(), entries, signer);
}

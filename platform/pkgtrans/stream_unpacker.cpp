/*
 * Unpacks the chosen packages into a scratch directory inside the destination, and renames them
 * into place only after the whole stream has been read and every check has passed. Packages are
 * taken in stream order, and those not chosen are skipped. Each entry is first checked by itself,
 * then by the pkgmap and signature checkers, and its data goes block by block to the disk and to
 * both of them. Meanwhile the working directory of the process is the scratch directory, so the
 * destination is reached through a descriptor opened earlier. Most failures travel upward as text
 * in error and are reported near the top.
 */
#include "stream_unpacker.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "archive_handle.hpp"
#include "archive_message.hpp"
#include "byte_total.hpp"
#include "diag.hpp"
#include "exit_status.hpp"
#include "file_io.hpp"
#include "manifest_check.hpp"
#include "names.hpp"
#include "path_rules.hpp"
#include "staging_dir.hpp"
#include "stream_input.hpp"
#include "sys/unique_fd.hpp"
#include "unpack_modes.hpp"
#include "version_pins.hpp"
#include "zero_pieces.hpp"

namespace {

// libarchive's own guards, on top of the checks of each entry below.
// Holes are left by write_block, in whole pieces, not by libarchive,
// which would write every filesystem block on its own.
constexpr int extract_flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                              ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_NO_AUTODIR;

// State of one run. The input, the policy and dest_fd belong to the caller and must outlive it.
// chosen starts out as the operands as given, and unpack replaces it with the resolved package
// names.
struct unpack_run {
    stream_input& input;
    std::vector<std::string> chosen;  // package names to unpack
    std::string dest_path;
    int dest_fd = -1;
    staging_dir work;                // scratch directory inside destdir
    bool keep_privileges = false;    // modes exactly as the archive gives them
    const signature_policy& policy;  // the keys a package must be signed with
};

// An entry is accepted only when it lies inside the package, is a
// directory, regular file or symbolic link that stays inside, and the
// package directory itself comes first.
bool check_entry(archive_entry* entry, const std::string& name, bool first, std::string& error)
{
    // A std::string cannot be built from a null pointer, so a name that libarchive cannot give
    // becomes an empty path.
    const char* raw = archive_entry_pathname(entry);
    std::string path = raw == nullptr ? "" : raw;
    mode_t type = archive_entry_filetype(entry);
    std::string prefix = name + "/";
    if (first && (path != name || type != AE_IFDIR)) {
        error = "the archive does not begin with the directory " + name;
        return false;
    }
    // The slash in the prefix keeps out neighbours with a longer name: for package abc,
    // abc/reloc/x gives reloc/x, while abcd/x leaves inner empty. The package directory itself
    // also gives an empty inner, which is why the first entry is exempt from the test below.
    std::string inner = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size())
                                                                    : "";
    if (!first && !clean_relative_path(inner)) {
        error = "entry \"" + printable(path) + "\" lies outside the package";
        return false;
    }
    // A hard link can carry the type of a regular file, so the type test below would not stop it.
    if (archive_entry_hardlink(entry) != nullptr) {
        error = "entry \"" + printable(path) + "\" is a hard link";
        return false;
    }
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) {
        error = "entry \"" + printable(path) + "\" is not a directory, regular file or link";
        return false;
    }
    // The link's own path goes along with its target, because a relative target starts from the
    // directory of the link: in a/b, the target ../c means c.
    const char* target = archive_entry_symlink(entry);
    if (type == AE_IFLNK && (target == nullptr || !link_stays_inside(inner, target))) {
        error = "symbolic link \"" + printable(path) + "\" points outside the package";
        return false;
    }
    return true;
}

// Bytes from to end of a block at offset, in one write when there are any.
bool write_run(archive* disk, const char* data, std::size_t from, std::size_t end,
               la_int64_t offset, std::string& error)
{
    // Runs are empty when a block begins with a zero piece, when two of them are adjacent or when
    // one ends the block.
    if (from == end)
        return true;
    if (archive_write_data_block(disk, data + from, end - from,
                                 offset + static_cast<la_int64_t>(from)) != ARCHIVE_OK) {
        error = archive_message(disk);
        return false;
    }
    return true;
}

// One block of a file's data at offset, in as few writes as its zero
// pieces allow, adding its bytes to total on the way: one pass over each
// piece, while it is in the cache, both sums it and finds it all zero
// (a sum of 0).  libarchive seeks over the gaps and sets the file's size
// when the entry is finished.
bool write_block(archive* disk, const void* block, size_t size, la_int64_t offset,
                 std::uint64_t& total, std::string& error)
{
    const char* data = static_cast<const char*>(block);
    auto start = static_cast<std::uint64_t>(offset);
    // Start of the bytes that still have to be written; everything before it is either on disk or
    // left as a hole.
    std::size_t unwritten = 0;
    for (std::size_t at = 0; at < size;) {
        std::size_t end = piece_end(size, start, at);
        std::uint64_t piece_total = byte_total(data + at, end - at);
        total += piece_total;
        // Only a full piece becomes a hole; a shorter run of zeros is written with its neighbours.
        // If pieces were 4096 bytes, a 12288-byte block with a zero middle would be written as 0
        // to 4096, then unwritten would move to 8192 and the last call would write the rest.
        if (piece_total == 0 && end - at == zero_piece_size) {
            if (!write_run(disk, data, unwritten, at, offset, error))
                return false;
            unwritten = end;
        }
        at = end;
    }
    return write_run(disk, data, unwritten, size, offset, error);
}

bool copy_data(archive* reader, archive* disk, manifest_check& check, signature_check& signed_check,
               std::string& error)
{
    const void* data = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int status;
    // The block belongs to the reader and stays valid only until the next read, so whatever needs
    // the bytes must use or copy them within this round.
    while ((status = archive_read_data_block(reader, &data, &size, &offset)) == ARCHIVE_OK) {
        // Starts from zero for each block, since the manifest check is handed the sum of one block
        // at a time.
        std::uint64_t total = 0;
        if (!write_block(disk, data, size, offset, total, error))
            return false;
        check.add_data(data, size, offset, total);
        signed_check.add_data(data, size, offset);
    }
    // Anything but a clean end of data is a failure, warnings of libarchive included.
    if (status != ARCHIVE_EOF) {
        error = archive_message(reader);
        return false;
    }
    return true;
}

bool extract_entry(archive* reader, archive* disk, archive_entry* entry, manifest_check& check,
                   signature_check& signed_check, std::string& error)
{
    std::string path = printable(archive_entry_pathname(entry));
    if (archive_write_header(disk, entry) != ARCHIVE_OK) {
        error = path + ": " + archive_message(disk);
        return false;
    }
    // Directories and links have no data to copy; should their entries carry any, the next header
    // read passes over it.
    if (archive_entry_filetype(entry) == AE_IFREG &&
        !copy_data(reader, disk, check, signed_check, error)) {
        error = path + ": " + error;
        return false;
    }
    // Finished explicitly, so that a failure here is reported with the name of its entry.
    if (archive_write_finish_entry(disk) != ARCHIVE_OK) {
        error = path + ": " + archive_message(disk);
        return false;
    }
    return true;
}

bool extract_entries(archive* reader, archive* disk, const std::string& name, bool keep_privileges,
                     const signature_policy& policy, std::string& error)
{
    manifest_check check(name, keep_privileges);
    signature_check signed_check(name, policy);
    archive_entry* entry = nullptr;
    std::set<std::string> seen;
    bool has_pkginfo = false;
    int status;
    while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
        // libarchive knows the format only once it has read a header, so the test stands inside
        // the loop.
        if (archive_format(reader) != ARCHIVE_FORMAT_CPIO_SVR4_NOCRC) {
            error = "its archive is not in the cpio newc format";
            return false;
        }
        // seen is empty only for the first entry, because each accepted path is inserted right
        // below.
        if (!check_entry(entry, name, seen.empty(), error))
            return false;
        std::string path = archive_entry_pathname(entry);
        // A repeated path is refused before either checker sees it, so each path counts once in
        // their records.
        if (!seen.insert(path).second) {
            error = "entry \"" + printable(path) + "\" appears twice";
            return false;
        }
        // Both checkers run before anything of the entry is written, and before its permissions
        // are changed below, so that they see the mode the archive gives.
        if (!check.begin_entry(entry, error) || !signed_check.begin_entry(entry, error))
            return false;
        archive_entry_set_perm(entry, unpacked_mode(archive_entry_mode(entry), keep_privileges));
        // end_entry comes after the data has been copied, because only then is the file's hash
        // complete.
        if (!extract_entry(reader, disk, entry, check, signed_check, error) ||
            !signed_check.end_entry(error))
            return false;
        if (path == name + "/pkginfo" && archive_entry_filetype(entry) == AE_IFREG)
            has_pkginfo = true;
    }
    if (status != ARCHIVE_EOF) {
        error = "bad archive: " + archive_message(reader);
        return false;
    }
    // This also catches an archive without any entry, for which the loop body never runs.
    if (!has_pkginfo) {
        error = "its archive holds no pkginfo file";
        return false;
    }
    // The signature comes last: when pkgmap does not match, its reason is the one reported.
    return check.verify(error) && signed_check.verify(error);
}

bool extract_package(stream_input& input, const std::string& name, bool keep_privileges,
                     const signature_policy& policy, std::string& error)
{
    archive_reader reader = input.open_package(error);
    if (reader == nullptr)
        return false;
    archive_writer disk(archive_write_disk_new());
    if (disk == nullptr ||
        archive_write_disk_set_options(disk.get(), extract_flags) != ARCHIVE_OK) {
        error = "cannot set up extraction";
        return false;
    }
    bool ok = extract_entries(reader.get(), disk.get(), name, keep_privileges, policy, error);
    if (!ok)
        error = input.package_problem(error);
    // Closing also applies the directory modes and times that libarchive puts off to the end, so a
    // failure here spoils an otherwise good package. After an earlier failure the writer is still
    // closed, but the first reason is kept.
    if (archive_write_close(disk.get()) != ARCHIVE_OK && ok) {
        error = archive_message(disk.get());
        ok = false;
    }
    if (!ok)
        return false;
    // The reader is handed over to the input, and only when extraction and closing have both
    // succeeded.
    return input.finish_package(std::move(reader), error);
}

// Every name must be in the stream and free in destdir before anything
// is written.
bool check_choice(const unpack_run& run)
{
    // The loop goes on after a problem, so every unusable name is reported in one run.
    bool ok = true;
    const std::vector<stream_package>& packages = run.input.packages();
    for (const std::string& name : run.chosen) {
        bool present = std::any_of(packages.begin(), packages.end(),
                                   [&](const stream_package& p) { return p.name == name; });
        // Symbolic links are not followed below, so even a dangling link in destdir counts as an
        // existing name.
        struct stat status {};
        if (!present) {
            diag("no package " + printable(name) + " in the datastream");
            ok = false;
        } else if (fstatat(run.dest_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            diag(printable(run.dest_path) + "/" + name + " already exists");
            ok = false;
        }
    }
    return ok;
}

// The header's packages when all are asked for, then the names given.
std::vector<std::string> choose(const stream_input& input, const std::vector<std::string>& operands)
{
    package_selection wanted = select_packages(operands);
    std::vector<std::string> names;
    if (wanted.all) {
        for (const stream_package& package : input.packages())
            names.push_back(package.name);
    }
    // Names already taken from the header are not repeated: with a and b in the stream, asking for
    // all and b gives a, b. A name that the stream lacks is kept, for check_choice to report.
    for (const std::string& name : wanted.names) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

// libarchive writes below the working directory: the scratch directory.
bool make_work_directory(unpack_run& run)
{
    // Being inside destdir, the scratch directory lets a package be moved by a rename instead of a
    // copy.
    if (!run.work.create(run.dest_fd, run.dest_path, ".pkgtrans-"))
        return false;
    if (fchdir(run.work.fd()) == -1) {
        diag(printable(run.dest_path) + ": " + errno_text());
        return false;
    }
    return true;
}

// Unpacks into the scratch directory, reading the stream to its end.
bool unpack_all(unpack_run& run)
{
    std::string error;
    for (const stream_package& package : run.input.packages()) {
        // The stream is read in its own order, whatever the order of the operands, so a package
        // that is not wanted still has to be passed over to reach the next.
        bool wanted = std::find(run.chosen.begin(), run.chosen.end(), package.name) !=
                      run.chosen.end();
        bool ok = wanted ? extract_package(run.input, package.name, run.keep_privileges, run.policy,
                                           error)
                         : run.input.skip_package(error);
        // The version is looked up in the unpacked files, and only after the package has passed
        // its pkgmap and signature checks.
        if (ok && wanted)
            ok = check_pinned_version(run.work.fd(), package.name, run.policy.pins, error);
        if (!ok) {
            diag("package " + package.name + ": " + error);
            return false;
        }
    }
    // What follows the last package is checked as well before anything is moved into place.
    if (!run.input.check_end(error)) {
        diag(error);
        return false;
    }
    return true;
}

bool move_into_place(const unpack_run& run)
{
    for (const std::string& name : run.chosen) {
        const char* path = name.c_str();
        // With RENAME_NOREPLACE a name that has appeared in destdir since check_choice makes the
        // rename fail instead of being replaced. The loop stops there, with the earlier packages
        // already moved.
        if (renameat2(run.work.fd(), path, run.dest_fd, path, RENAME_NOREPLACE) == -1) {
            diag(printable(run.dest_path) + "/" + name + ": " + errno_text());
            return false;
        }
    }
    return true;
}

int unpack(unpack_run& run)
{
    std::string error;
    if (!run.input.read_header(error)) {
        diag(error);
        return exit_failure;
    }
    run.chosen = choose(run.input, run.chosen);
    if (!check_choice(run))
        return exit_failure;
    // The order matters: the first step that fails keeps the later ones from running, so nothing
    // is moved unless all of the stream was good.
    bool ok = make_work_directory(run) && unpack_all(run) && move_into_place(run);
    // An empty name means that there is no scratch directory to leave or remove.
    if (run.work.name().empty())
        return exit_failure;
    // The process steps out of the scratch directory before it is removed. Removal is tried even
    // when this fails, and after failed unpacking too, when partial packages may lie there.
    if (fchdir(run.dest_fd) == -1) {
        diag(printable(run.dest_path) + ": " + errno_text());
        ok = false;
    }
    if (!run.work.remove())
        ok = false;
    return ok ? exit_success : exit_failure;
}

}  // namespace

int unpack_datastream(const std::string& stream, const std::string& destdir,
                      const std::vector<std::string>& operands, bool keep_privileges,
                      const signature_policy& policy)
{
    // Owns the descriptor only when a file was opened here; standard input is used without being
    // owned, so it is not closed on return.
    sys::unique_fd opened;
    if (stream != "-")
        opened.reset(open(stream.c_str(), O_RDONLY | O_CLOEXEC));
    int in_fd = stream == "-" ? STDIN_FILENO : opened.get();
    struct stat status {};
    // When open has failed, fstat is not called, so errno still holds the reason from open.
    if (in_fd == -1 || fstat(in_fd, &status) == -1) {
        diag(printable(stream) + ": " + errno_text());
        return exit_failure;
    }
    // A directory can be opened for reading like a file, so it is caught here, with a hint, before
    // the first read.
    if (S_ISDIR(status.st_mode)) {
        diag(printable(stream) + " is a directory; pkgtrans -s writes a datastream from it");
        return exit_failure;
    }
    // Opened before the working directory changes, so a relative destdir keeps its meaning for the
    // whole run.
    sys::unique_fd dest_fd(open(destdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dest_fd.valid()) {
        diag(printable(destdir) + ": " + errno_text());
        return exit_failure;
    }
    stream_input input(in_fd);
    // The operands go into chosen, and the empty braces leave the scratch directory uncreated
    // until the header and the choice have been checked.
    unpack_run run{input, operands, destdir, dest_fd.get(), {}, keep_privileges, policy};
    return unpack(run);
}

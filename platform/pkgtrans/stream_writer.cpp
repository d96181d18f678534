/*
 * Writes chosen packages as one datastream: a header naming each package with its block count,
 * then one cpio archive per package. write_datastream has the packages chosen and walked into
 * plans first, since the header promises sizes before any archive exists. The archives then go
 * through libarchive into a single output_sink, whose running count shows whether each package
 * kept that promise. Files are opened again long after the walk, so a package or file found to
 * differ from its plan ends the run. Inner functions hand back an error text, which
 * write_all_packages reports with the package name.
 */
#include "stream_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "archive_handle.hpp"
#include "archive_message.hpp"
#include "diag.hpp"
#include "exit_status.hpp"
#include "file_io.hpp"
#include "output_sink.hpp"
#include "package_plan.hpp"
#include "stream_header.hpp"
#include "sys/unique_fd.hpp"

namespace {

constexpr std::size_t copy_size = 256 * 1024;

// Write callback for libarchive. It takes all of the data or fails, and stores the errno text in
// the writer, where archive_message finds it later.
la_ssize_t to_sink(archive* writer, void* client, const void* data, size_t size)
{
    if (!static_cast<output_sink*>(client)->put(data, size)) {
        archive_set_error(writer, errno, "write error: %s", errno_text().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(size);
}

// The newc header holds times as eight hex digits.
la_int64_t newc_time(time_t when)
{
    // A time of -5 becomes 0, and 0x100000001 becomes 0xffffffff.
    return std::clamp<la_int64_t>(when, 0, 0xffffffff);
}

void describe(archive_entry* record, const std::string& name, const tree_entry& entry,
              std::uint64_t serial)
{
    archive_entry_set_pathname(record, archive_path(name, entry).c_str());
    archive_entry_set_mode(record, entry.mode);
    archive_entry_set_mtime(record, newc_time(entry.mtime), 0);
    archive_entry_set_uid(record, 0);
    archive_entry_set_gid(record, 0);
    // A number of its own for each entry, with a link count of 1 for files, keeps a reader from
    // taking two entries for hard links to one file.
    archive_entry_set_ino64(record, static_cast<la_int64_t>(serial));
    archive_entry_set_nlink(record, S_ISDIR(entry.mode) ? 2 : 1);
    if (S_ISLNK(entry.mode))
        archive_entry_set_symlink(record, entry.target.c_str());
    // Only regular files are followed by data from copy_contents, so other types must announce 0
    // here.
    archive_entry_set_size(record, S_ISREG(entry.mode) ? static_cast<la_int64_t>(entry.size) : 0);
}

bool copy_contents(int package_fd, const tree_entry& entry, archive* writer, std::string& error)
{
    sys::unique_fd fd(openat(package_fd, entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) == -1) {
        error = printable(entry.path) + ": " + errno_text();
        return false;
    }
    // The entry's header, already written, carries entry.size, so a file of another size can no
    // longer be stored correctly.
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != entry.size) {
        error = printable(entry.path) + ": changed while the datastream was being written";
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[copy_size]);
    std::uint64_t left = entry.size;
    // A 600 KiB file takes reads of 256, 256 and 88 KiB; an empty one takes none. Bytes appended
    // after the check above are not read.
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, copy_size));
        std::size_t got = 0;
        if (!read_full(fd.get(), buffer.get(), want, got) || got < want) {
            error = printable(entry.path) +
                    (got < want ? ": shrank while being read" : ": " + errno_text());
            return false;
        }
        if (archive_write_data(writer, buffer.get(), got) != static_cast<la_ssize_t>(got)) {
            error = archive_message(writer);
            return false;
        }
        left -= got;
    }
    return true;
}

bool write_entries(int package_fd, const package_plan& plan, archive* writer, std::string& error)
{
    std::uint64_t serial = 0;
    for (const tree_entry& entry : plan.entries) {
        archive_record record(archive_entry_new());
        if (record == nullptr) {
            error = "out of memory";
            return false;
        }
        describe(record.get(), plan.name, entry, ++serial);
        // Even a warning from libarchive counts as failure.
        if (archive_write_header(writer, record.get()) != ARCHIVE_OK) {
            error = archive_message(writer);
            return false;
        }
        if (S_ISREG(entry.mode) && !copy_contents(package_fd, entry, writer, error))
            return false;
    }
    return true;
}

sys::unique_fd open_package_again(int spool_fd, const package_plan& plan, std::string& error)
{
    sys::unique_fd fd(openat(spool_fd, plan.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) == -1) {
        error = errno_text();
        return {};
    }
    // The name may by now lead to another directory, whose contents the plan does not describe;
    // device and inode tell them apart.
    if (status.st_dev != plan.device || status.st_ino != plan.inode) {
        error = "the package directory was replaced while the datastream was being written";
        return {};
    }
    return fd;
}

// One package: its cpio archive, padded to whole blocks, exactly as many
// as the header announced.
bool write_package(int spool_fd, const package_plan& plan, output_sink& sink, std::string& error)
{
    sys::unique_fd package_fd = open_package_again(spool_fd, plan, error);
    if (!package_fd.valid())
        return false;
    std::uint64_t start = sink.count();
    archive_writer owner(archive_write_new());
    archive* writer = owner.get();
    // A block size of 0 turns off libarchive's own blocking and padding, so the sink counts the
    // archive's bare length and pad_to does the filling.
    bool ok = writer != nullptr && archive_write_set_format_cpio_newc(writer) == ARCHIVE_OK &&
              archive_write_set_bytes_per_block(writer, 0) == ARCHIVE_OK &&
              archive_write_open(writer, &sink, nullptr, to_sink, nullptr) == ARCHIVE_OK;
    if (!ok)
        error = writer == nullptr ? "out of memory" : archive_message(writer);
    ok = ok && write_entries(package_fd.get(), plan, writer, error);
    // Closing writes the cpio trailer, so it must come before the padding and the count.
    if (ok && archive_write_close(writer) != ARCHIVE_OK) {
        error = archive_message(writer);
        ok = false;
    }
    owner.reset();
    package_fd.reset();
    if (ok && !sink.pad_to(block_size)) {
        error = "write error: " + errno_text();
        ok = false;
    }
    // A reader finds the next package by the announced blocks, so a difference either way would
    // misplace all that follows.
    if (ok && sink.count() - start != plan.blocks * block_size) {
        error = "its archive does not fill the blocks announced in the header";
        ok = false;
    }
    return ok;
}

bool write_all_packages(int spool_fd, const std::vector<package_plan>& plans, int out_fd)
{
    output_sink sink(out_fd);
    std::vector<stream_package> header;
    for (const package_plan& plan : plans)
        header.push_back(stream_package{plan.name, 1, plan.blocks});
    std::string text = format_header(header);
    if (!sink.put(text.data(), text.size())) {
        diag("write error: " + errno_text());
        return false;
    }
    for (const package_plan& plan : plans) {
        std::string error;
        if (!write_package(spool_fd, plan, sink, error)) {
            diag("package " + plan.name + ": " + error);
            return false;
        }
    }
    // A write error may show only at this last flush, so success waits for it.
    if (!sink.flush()) {
        diag("write error: " + errno_text());
        return false;
    }
    return true;
}

// A new file; the datastream goes to standard output for "-".
bool write_to_file(const std::string& dest, int spool_fd, const std::vector<package_plan>& plans)
{
    // O_EXCL refuses an existing dest, so the unlink after a failure does not delete a file that
    // was there before.
    sys::unique_fd out_fd(open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out_fd.valid()) {
        diag(printable(dest) + ": " + errno_text());
        return false;
    }
    bool ok = write_all_packages(spool_fd, plans, out_fd.get());
    // The close runs in either case, but its error is reported only when no earlier one was.
    if (!out_fd.close() && ok) {
        diag(printable(dest) + ": " + errno_text());
        ok = false;
    }
    if (!ok)
        unlink(dest.c_str());
    return ok;
}

}  // namespace

int write_datastream(const std::string& srcdir, const std::string& dest,
                     const std::vector<std::string>& operands)
{
    sys::unique_fd spool_fd(open(srcdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!spool_fd.valid()) {
        diag(printable(srcdir) + ": " + errno_text());
        return exit_failure;
    }
    std::vector<package_plan> plans;
    // Both steps finish before dest is opened, so a failure here leaves no output behind.
    if (!choose_packages(spool_fd.get(), srcdir, operands, plans) ||
        !walk_packages(spool_fd.get(), plans))
        return exit_failure;
    bool ok = dest == "-" ? write_all_packages(spool_fd.get(), plans, STDOUT_FILENO)
                          : write_to_file(dest, spool_fd.get(), plans);
    return ok ? exit_success : exit_failure;
}

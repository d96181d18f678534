/*
 * Reads a datastream strictly forwards from one descriptor: a header, then packages whose lengths
 * the header gives. read_header must come first, since it fills packages_; then each package in
 * turn is either opened and afterwards finished or abandoned, or skipped whole, and check_end
 * comes last. left_in_package_ limits what the libarchive callback may read and tells the closing
 * call how much is left, which brings the descriptor to the start of the next package. Data goes
 * through a pool of buffers that other threads may keep in use through counted holds, guarded by
 * holds_lock_.
 */
#include "stream_input.hpp"

#include <archive.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "archive_message.hpp"
#include "file_io.hpp"

namespace {
// The size of each buffer and the most that one feed reads. With 32 buffers the pool grows to 8
// MiB at most.
constexpr std::size_t feed_size = 256 * 1024;
// Read buffers at most; when all are held, reading waits for one to be
// let go (the hash workers hash what they hold without waiting).
constexpr std::size_t max_buffers = 32;
}  // namespace

stream_input::stream_input(int fd) : fd_(fd)
{
    struct stat status {};
    // Anything but a regular file leaves seekable_ false: check_size then has no size to compare
    // with, and skip_bytes reads instead of seeking.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        seekable_ = true;
        file_size_ = static_cast<std::uint64_t>(status.st_size);
    }
}

// Reads whole blocks until one holds the end line; the header is never
// read past its last block.
bool stream_input::read_first_blocks(std::string& text, std::string& error)
{
    char block[block_size];
    while (text.size() < max_header_size) {
        std::size_t got = 0;
        if (!read_full(fd_, block, sizeof block, got)) {
            error = "read error: " + errno_text();
            return false;
        }
        text.append(block, got);
        // Tested on every pass, but it is the first block that decides, so foreign input is
        // refused after 512 bytes.
        if (text.compare(0, stream_magic.size() + 1, std::string(stream_magic) + "\n") != 0) {
            error = "not a package datastream (no \"" + std::string(stream_magic) + "\" line)";
            return false;
        }
        // The whole text is searched, not just the new block, because the end line may straddle
        // two blocks. This comes before the test for a short block; a short block that completes
        // the end line is left for read_header to refuse by its size.
        if (text.find("\n" + std::string(stream_header_end) + "\n") != std::string::npos)
            return true;
        if (got < sizeof block) {
            error = "the datastream ends inside its header";
            return false;
        }
    }
    error = "the datastream header is longer than " + std::to_string(max_header_size) + " bytes";
    return false;
}

bool stream_input::read_header(std::string& error)
{
    std::string text;
    if (!read_first_blocks(text, error))
        return false;
    std::string end_line = "\n" + std::string(stream_header_end) + "\n";
    std::size_t end = text.find(end_line);
    // Reading stopped at the first block that completed the end line, so what follows that line is
    // less than one block of padding.
    if (text.size() % block_size != 0 ||
        std::any_of(text.begin() + static_cast<long>(end + end_line.size()), text.end(),
                    [](char c) { return c != '\0'; })) {
        error = "the datastream header is not padded with NUL bytes to a 512-byte block";
        return false;
    }
    header_bytes_ = text.size();
    std::string_view lines(text);
    // The newline found at end belongs to the last package line, hence end + 1. The magic line
    // takes 21 bytes with its newline; if the end line follows directly, end is 20 and the length
    // 21 - 21 = 0, which parse_header_lines refuses as naming no package.
    lines = lines.substr(stream_magic.size() + 1, end + 1 - (stream_magic.size() + 1));
    if (!parse_header_lines(lines, packages_, error))
        return false;
    return check_size(error);
}

// A file that cannot hold what its header announces is refused at once.
bool stream_input::check_size(std::string& error) const
{
    if (!seekable_)
        return true;
    std::uint64_t needed = header_bytes_;
    for (const stream_package& package : packages_)
        needed += package.blocks * block_size;
    // A file longer than announced passes here; what follows the last package is for check_end to
    // judge.
    if (needed > file_size_) {
        error = "the datastream is truncated: its header announces " + std::to_string(needed) +
                " bytes, the file has " + std::to_string(file_size_);
        return false;
    }
    return true;
}

// The read callback for libarchive: it returns the number of bytes at *data, 0 for the end of
// input or -1 for an error. Before libarchive sees a piece, guard_ has passed it.
ssize_t stream_input::feed(archive* reader, void* self, const void** data)
{
    auto* input = static_cast<stream_input*>(self);
    // A refusal is final for this package; the call that met it has already set the reader's
    // error.
    if (!input->refused_.empty())
        return -1;
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(feed_size, input->left_in_package_));
    // At the package's limit the reader is told that input has ended, so it cannot get bytes of
    // the next package. overran_ is not a failure by itself; it only helps package_problem explain
    // one.
    if (want == 0) {
        input->overran_ = true;
        return 0;
    }
    char* buffer = input->free_buffer();
    ssize_t n;
    do {
        n = read(input->fd_, buffer, want);
    } while (n == -1 && errno == EINTR);
    if (n == -1) {
        archive_set_error(reader, errno, "read error");
        return -1;
    }
    if (n == 0)
        input->truncated_ = true;
    // Counted before the guard judges the bytes, so that the count matches the descriptor's
    // position even after a refusal and abandon_package still lands on the next package.
    input->left_in_package_ -= static_cast<std::uint64_t>(n);
    auto got = static_cast<std::size_t>(n);
    if (!input->guard_.pass(buffer, got, input->refused_)) {
        archive_set_error(reader, EINVAL, "%s", input->refused_.c_str());
        return -1;
    }
    *data = buffer;
    return n;
}

// The buffer read into last when nothing holds it, else another free one,
// a new one, or the first to be released.
char* stream_input::free_buffer()
{
    std::unique_lock<std::mutex> guard(holds_lock_);
    for (;;) {
        // The search starts at current_ and wraps around: with four buffers and current_ at 2 it
        // tries 2, 3, 0, 1. A returned buffer is not marked as taken, so a hold on its data must
        // be made before the next call, which may otherwise hand out the same buffer.
        for (std::size_t i = 0; i < buffers_.size(); ++i) {
            std::size_t at = (current_ + i) % buffers_.size();
            if (buffers_[at]->holds == 0) {
                current_ = at;
                return buffers_[at]->bytes.data();
            }
        }
        if (buffers_.size() < max_buffers) {
            // Each buffer is allocated separately, so its address stays good for existing holds
            // when the vector grows.
            buffers_.push_back(std::make_unique<read_buffer>());
            buffers_.back()->bytes.resize(feed_size);
            current_ = buffers_.size() - 1;
            return buffers_.back()->bytes.data();
        }
        // The wait gives up the lock so that release can take it. Another thread must let go of a
        // hold, or this never returns.
        released_.wait(guard);
    }
}

std::shared_ptr<const void> stream_input::hold(const void* data, std::size_t size)
{
    std::lock_guard<std::mutex> guard(holds_lock_);
    if (buffers_.empty())
        return nullptr;
    read_buffer* buffer = buffers_[current_].get();
    const char* start = buffer->bytes.data();
    const char* bytes = static_cast<const char*>(data);
    std::less_equal<> not_after;  // a total order, even for pointers into other buffers
    // The whole range must lie in the current buffer. Data in an earlier buffer gets null too, so
    // a hold has to be taken before the reader moves on.
    if (!not_after(start, bytes) || !not_after(bytes + size, start + buffer->bytes.size()))
        return nullptr;
    ++buffer->holds;
    // The pointer does not own the bytes; its deleter only lowers the count. It uses this and
    // buffer, so every hold must be gone before the stream_input is destroyed.
    return std::shared_ptr<const void>(data, [this, buffer](const void*) { release(buffer); });
}

void stream_input::release(read_buffer* buffer)
{
    {
        std::lock_guard<std::mutex> guard(holds_lock_);
        --buffer->holds;
    }
    // Notified after the lock is dropped, so that a woken reader does not run straight into it.
    released_.notify_all();
}

std::string stream_input::package_problem(const std::string& reader_error) const
{
    // The most specific cause goes first: when the guard or the end of the stream stopped the
    // reader, libarchive's own message is only a consequence.
    if (!refused_.empty())
        return refused_;
    if (truncated_)
        return "the datastream is truncated";
    if (overran_)
        return "its archive runs past the blocks that the header gives it";
    return reader_error;
}

archive_reader stream_input::open_package(std::string& error)
{
    // The limit and the guard must be in place before archive_read_open, which may already call
    // feed. at throws when no package is left. truncated_ is not reset, since a stream that has
    // ended stays so.
    left_in_package_ = packages_.at(next_).blocks * block_size;
    overran_ = false;
    guard_ = newc_guard(left_in_package_);
    refused_.clear();
    ++next_;
    archive_reader reader(archive_read_new());
    if (reader == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    // Only the cpio format is enabled and no decompression filter, so a compressed archive is not
    // unpacked on the way.
    if (archive_read_support_format_cpio(reader.get()) != ARCHIVE_OK ||
        archive_read_open(reader.get(), this, nullptr, feed, nullptr) != ARCHIVE_OK) {
        error = package_problem(archive_message(reader.get()));
        return nullptr;
    }
    return reader;
}

// The next piece of at most count bytes, read into a free buffer.
bool stream_input::read_chunk(std::uint64_t count, const char*& bytes, std::size_t& got,
                              std::string& error)
{
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, feed_size));
    char* buffer = free_buffer();
    bytes = buffer;
    got = 0;
    if (!read_full(fd_, buffer, want, got)) {
        error = "read error: " + errno_text();
        return false;
    }
    // want never exceeds what the package still has to hold, so a short read means that the stream
    // ended too early.
    if (got < want) {
        truncated_ = true;
        error = "the datastream is truncated";
        return false;
    }
    return true;
}

// count bytes that must all be NUL.
bool stream_input::read_padding(std::uint64_t count, std::string& error)
{
    while (count > 0) {
        const char* bytes = nullptr;
        std::size_t got = 0;
        if (!read_chunk(count, bytes, got, error))
            return false;
        if (std::any_of(bytes, bytes + got, [](char c) { return c != '\0'; })) {
            error = "data follows the end of its cpio archive; the header's block count is wrong";
            return false;
        }
        count -= got;
    }
    return true;
}

// count bytes passed over unread: a seek in a file, reads in anything else.
bool stream_input::skip_bytes(std::uint64_t count, std::string& error)
{
    if (seekable_) {
        // A seek past the end of a file would succeed without an error; check_size has already
        // compared the announced total with the file's size.
        if (lseek(fd_, static_cast<off_t>(count), SEEK_CUR) == -1) {
            error = "seek error: " + errno_text();
            return false;
        }
        return true;
    }
    while (count > 0) {
        const char* bytes = nullptr;
        std::size_t got = 0;
        if (!read_chunk(count, bytes, got, error))
            return false;
        count -= got;
    }
    return true;
}

bool stream_input::finish_package(archive_reader reader, std::string& error)
{
    reader.reset();
    std::uint64_t rest = left_in_package_;
    // Zeroed so that these bytes are not counted again by a later call.
    left_in_package_ = 0;
    return read_padding(rest, error);
}

bool stream_input::abandon_package(archive_reader reader, std::string& error)
{
    reader.reset();
    std::uint64_t rest = left_in_package_;
    left_in_package_ = 0;
    return skip_bytes(rest, error);
}

bool stream_input::skip_package(std::string& error)
{
    // Counts from the package's first block, so the package before it must have been finished,
    // abandoned or skipped. A count of 20 moves on by 10240 bytes.
    std::uint64_t blocks = packages_.at(next_).blocks;
    ++next_;
    return skip_bytes(blocks * block_size, error);
}

bool stream_input::check_end(std::string& error)
{
    while (true) {
        std::size_t got = 0;
        char* bytes = free_buffer();
        if (!read_full(fd_, bytes, feed_size, got)) {
            error = "read error: " + errno_text();
            return false;
        }
        if (std::any_of(bytes, bytes + got, [](char c) { return c != '\0'; })) {
            error = "data follows the last package of the datastream";
            return false;
        }
        // A full buffer may have more behind it, so only a short one ends the loop. No bytes at
        // all is a proper end too.
        if (got < feed_size)
            return true;
    }
}

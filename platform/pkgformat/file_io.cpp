/*
 * Reads from descriptors until a wanted size or the end of input, and builds on that a bounded
 * read of a small file into a string. A short count with a true result therefore means end of
 * input, not an interrupted read.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/unique_fd.hpp"

bool read_full(int fd, void* data, std::size_t size, std::size_t& got)
{
    char* next = static_cast<char*>(data);
    got = 0;
    while (got < size) {
        ssize_t n = read(fd, next + got, size - got);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_small_file(int dir_fd, const char* name, std::size_t limit, std::string& text,
                     std::string& error)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the type is checked
    // afterwards on the open descriptor, so it is that of the file being read.
    sys::unique_fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        error = std::string(name) + ": " + errno_text();
        return false;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) == -1 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > limit) {
        error = std::string(name) + " is not a regular file of at most " + std::to_string(limit) +
                " bytes";
        return false;
    }
    // One byte more than the limit, so that a file that grew after fstat shows up as got > limit.
    text.assign(limit + 1, '\0');
    std::size_t got = 0;
    bool ok = read_full(fd.get(), text.data(), text.size(), got);
    if (!ok || got > limit) {
        error = std::string(name) + (ok ? " grew while being read" : ": " + errno_text());
        return false;
    }
    text.resize(got);
    return true;
}

std::string errno_text()
{
    return std::strerror(errno);
}

/*
 * Loops over write until the buffer is out, letting a callback decide whether an interrupted write
 * goes on.
 */
#include "sys/whole_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace sys {

bool write_whole(int fd, const void* data, std::size_t size)
{
    return write_whole(fd, data, size, nullptr);
}

bool write_whole(int fd, const void* data, std::size_t size, interrupt_check resume)
{
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(fd, next, size);
        if (written == -1 && errno == EINTR) {
            if (resume == nullptr || resume())
                continue;
            // resume may have changed errno, so it is set again for the caller.
            errno = EINTR;
            return false;
        }
        if (written == -1)
            return false;
        if (written == 0) {
            errno = EIO;  // no progress: never loop on it
            return false;
        }
        // After 4 of 10 bytes, next is 4 further on and size is 6.
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace sys

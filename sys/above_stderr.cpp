/*
 * Duplicates descriptors with 3 as the lowest number the copy may get.
 */
#include "sys/above_stderr.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

int copy_above_stderr(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

int move_above_stderr(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int moved = copy_above_stderr(fd);
    // close may change errno, so the error of the copy is saved for the caller.
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

}  // namespace sys

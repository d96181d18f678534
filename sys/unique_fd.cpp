/*
 * Gives up a descriptor by emptying fd_ first and closing the old number afterwards.
 */
#include "sys/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace sys {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept
{
    // Self-move is harmless: with fd_ 5, the exchange leaves -1, and reset(5) then finds nothing
    // to close.
    reset(std::exchange(other.fd_, -1));
    return *this;
}

void unique_fd::reset(int fd)
{
    int old = std::exchange(fd_, fd);
    if (old != -1 && old != fd)
        ::close(old);  // a descriptor is released even when close reports an error
}

bool unique_fd::close()
{
    int old = std::exchange(fd_, -1);
    return old == -1 || ::close(old) == 0;
}

pipe_ends make_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        return {};
    return {unique_fd(ends[0]), unique_fd(ends[1])};
}

}  // namespace sys

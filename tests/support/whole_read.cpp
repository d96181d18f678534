/*
 * Reads a descriptor in pieces of up to 64 KiB until its end or an error, retrying a read that a
 * signal interrupted.
 */
#include "whole_read.hpp"

#include <unistd.h>

#include <cerrno>

namespace testhost {

std::string read_all(int fd)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace testhost

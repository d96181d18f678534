/*
 * Opens a pty master, makes its slave side usable by other users and writes a header into it on
 * request.
 */
#include "endless_device.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

testing::AssertionResult endless_device::open()
{
    master = sys::unique_fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || grantpt(master.get()) == -1 || unlockpt(master.get()) == -1)
        return testing::AssertionFailure() << "no pty: " << std::strerror(errno);
    // ptsname returns a buffer that later calls may overwrite, so the name is copied into path.
    path = ptsname(master.get());
    // The server reads it as the service user.
    if (chmod(path.c_str(), 0666) == -1)
        return testing::AssertionFailure() << "chmod " << path << ": " << std::strerror(errno);
    return testing::AssertionSuccess();
}

bool endless_device::send_header() const
{
    // sizeof counts the closing NUL, which is not sent.
    return write(master.get(), header, sizeof header - 1) == sizeof header - 1;
}

/*
 * Moves the calling process into its own network and mount namespaces, then prepares both for use.
 * The steps run in order and the first to fail ends the setup with a message. File binds made
 * later rely on the mounts being private by then.
 */
#include "test_host.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reads errno, so call it before anything else can change it.
std::string failure(const char* step)
{
    return std::string(step) + ": " + strerror(errno);
}

bool bring_loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    ifreq request {};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags so that IFF_UP is added to them rather than replacing them.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

}  // namespace

std::string make_test_host()
{
    if (geteuid() != 0)
        return "these tests need root to make a private network namespace per test";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) == -1)
        return failure("cannot make private network and mount namespaces (unshare)");
    // Under shared propagation, later bind mounts would also appear in the namespace this process
    // came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        return failure("cannot make the mounts private");
    if (!bring_loopback_up())
        return failure("cannot bring the loopback interface up");
    return "";
}

bool bind_file(const std::string& source, const std::string& target)
{
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

void unbind_file(const std::string& target)
{
    umount2(target.c_str(), MNT_DETACH);
}

/*
 * Moves the test process into fresh network, mount and UTS namespaces and furnishes them step by
 * step. enter() first saves descriptors of the old namespaces, and leave() or the destructor uses
 * them to go back. The steps build on each other: the tmpfs over /var comes before the scratch
 * directory, and that before the copies of /etc files that are bound from it. Errors travel as
 * strings, where an empty one means success.
 */
#include "test_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "layout.hpp"
#include "process.hpp"

namespace {

constexpr char scratch_dir[] = "/var/softhaul-test";

std::string failed(const std::string& what)
{
    // Reads errno, so call it right after the failing call, before another one can overwrite the
    // value.
    return what + ": " + std::strerror(errno);
}

int open_namespace(const char* name)
{
    std::string path = std::string("/proc/self/ns/") + name;
    // The open descriptor keeps the namespace reachable for setns() even after the process has
    // moved out of it.
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::string bring_loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return failed("socket");
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (ioctl(fd, SIOCGIFFLAGS, &request) == -1)
        problem = failed("SIOCGIFFLAGS lo");
    // IFF_UP is added to the flags just read, because SIOCSIFFLAGS sets the whole flag word and
    // not a single bit.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (problem.empty() && ioctl(fd, SIOCSIFFLAGS, &request) == -1)
        problem = failed("SIOCSIFFLAGS lo");
    close(fd);
    return problem;
}

std::string mount_tmpfs(const std::string& where)
{
    if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == -1)
        return failed("tmpfs on " + where);
    return "";
}

// The admin directory on private storage: made inside the tmpfs over /var,
// or covered with a tmpfs of its own where it lies elsewhere.
std::string private_admin_dir()
{
    std::string admin = layout::admin_dir;
    std::error_code error;
    // True only for a prefix: /var/a/b matches, /opt/var/a does not. A directory made here lands
    // in the tmpfs, so /var must already be covered.
    if (admin.rfind("/var/", 0) == 0) {
        std::filesystem::create_directories(admin, error);
        return error ? "cannot make " + admin + ": " + error.message() : "";
    }
    // A missing directory is reported and not created, since outside /var that would write to the
    // real disk.
    if (!std::filesystem::is_directory(admin, error))
        return admin + " does not exist outside /var";
    return mount_tmpfs(admin);
}

// The host's own copy of a file of /etc, bound over the real one.
std::string own_file(const char* target, const std::string& contents)
{
    // The copy keeps the target's last component: /etc/hosts is bound from hosts in the scratch
    // directory. set_services() relies on this naming to find the source of /etc/services.
    std::string source = test_host::scratch(std::filesystem::path(target).filename());
    if (!write_file(source, contents))
        return "cannot write " + source;
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == -1)
        return failed(std::string("bind over ") + target);
    return "";
}

bool can_bind(const in6_addr& address)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    sockaddr_in6 where {};
    where.sin6_family = AF_INET6;
    where.sin6_addr = address;
    // The port is left at 0, so the kernel picks a free one and a port in use cannot make the test
    // fail. A tentative address is refused here.
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    close(fd);
    return bound;
}

// A new address stays tentative until the kernel has finished setting it
// up, which it does shortly after from a work queue.
bool usable_soon(const in6_addr& address)
{
    // With the 10 ms sleep between attempts this gives up after about 5 seconds.
    constexpr int attempts = 500;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (can_bind(address))
            return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

test_host::~test_host()
{
    leave();
}

std::string test_host::scratch(const std::string& name)
{
    return std::string(scratch_dir) + "/" + name;
}

std::string test_host::enter(const std::string& node, const std::string& hosts_file)
{
    // These must be opened before unshare(); afterwards /proc/self/ns would name the new
    // namespaces and there would be no way back.
    saved_net = open_namespace("net");
    saved_mnt = open_namespace("mnt");
    saved_uts = open_namespace("uts");
    if (saved_net == -1 || saved_mnt == -1 || saved_uts == -1)
        return failed("open /proc/self/ns");
    if (unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) == -1)
        return failed("unshare");
    // A new mount namespace starts with copies of the old mounts, and shared ones would still pass
    // the mounts made below on to the real machine. This therefore has to come before the first
    // mount.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        return failed("making mounts private");
    // From here on a step runs only while problem is empty, so the first failure is the one
    // returned. The process then stays in the half-made host until leave() or the destructor.
    std::string problem = bring_loopback_up();
    if (problem.empty() && sethostname(node.data(), node.size()) == -1)
        problem = failed("sethostname");
    if (problem.empty())
        problem = mount_tmpfs("/var");
    if (problem.empty() && mkdir(scratch_dir, 0755) == -1)
        problem = failed(std::string("mkdir ") + scratch_dir);
    if (problem.empty())
        problem = private_admin_dir();
    if (problem.empty())
        problem = own_file("/etc/hosts", hosts_file);
    // Starts out empty, so no service name resolves until set_services() fills it.
    if (problem.empty())
        problem = own_file("/etc/services", "");
    if (problem.empty())
        problem = own_file("/etc/nsswitch.conf", "hosts: files\nservices: files\n");
    return problem;
}

std::string test_host::add_ipv6_address(const std::string& address)
{
    // The kernel's in6_ifreq, which the C library does not declare.
    struct {
        in6_addr addr;
        uint32_t prefix_length;
        int index;
    } request {};
    if (inet_pton(AF_INET6, address.c_str(), &request.addr) != 1)
        return "not an IPv6 address: " + address;
    // 128 bits cover just this one address, so no wider network is routed to lo.
    request.prefix_length = 128;
    request.index = static_cast<int>(if_nametoindex("lo"));
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return failed("IPv6 socket");
    std::string problem;
    if (ioctl(fd, SIOCSIFADDR, &request) == -1)
        problem = failed("adding " + address + " to lo");
    close(fd);
    if (problem.empty() && !usable_soon(request.addr))
        problem = address + " never became usable";
    return problem;
}

bool test_host::set_services(const std::string& contents)
{
    // Writes the source of the bind, not /etc/services itself. The change shows through because
    // both paths are the same file; replacing the source by a rename would leave the bind on the
    // old one.
    return write_file(scratch("services"), contents);
}

void test_host::leave()
{
    // Failures are only printed, as the destructor also comes through here and has no caller to
    // tell. A descriptor of -1 means there is nothing to go back to.
    if (saved_mnt != -1 && setns(saved_mnt, CLONE_NEWNS) == -1)
        std::perror("setns mnt");
    if (saved_net != -1 && setns(saved_net, CLONE_NEWNET) == -1)
        std::perror("setns net");
    if (saved_uts != -1 && setns(saved_uts, CLONE_NEWUTS) == -1)
        std::perror("setns uts");
    // Resetting each to -1 makes a second leave(), such as the destructor's after an explicit one,
    // do nothing.
    for (int* fd : {&saved_net, &saved_mnt, &saved_uts}) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
}

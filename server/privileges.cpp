#include "privileges.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "layout.hpp"
#include "messages.hpp"

namespace {

bool has_capabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) == -1)
        return true;
    for (const __user_cap_data_struct& part : data)
        if (part.effective != 0 || part.permitted != 0 || part.inheritable != 0)
            return true;
    return false;
}

bool only_identity(uid_t uid, gid_t gid)
{
    uid_t real_uid, effective_uid, saved_uid;
    gid_t real_gid, effective_gid, saved_gid;
    if (getresuid(&real_uid, &effective_uid, &saved_uid) == -1 ||
        getresgid(&real_gid, &effective_gid, &saved_gid) == -1)
        return false;
    if (real_uid != uid || effective_uid != uid || saved_uid != uid)
        return false;
    if (real_gid != gid || effective_gid != gid || saved_gid != gid)
        return false;
    return getgroups(0, nullptr) == 0;
}

bool is_socket(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Says why on standard error before the run ends: mostly a server started
// by hand as another user than root.  Not when standard error is a socket,
// as inetd makes it: the words would reach the client as a reply.
[[noreturn]] void cannot_drop(const std::string& why)
{
    if (!is_socket(STDERR_FILENO)) {
        std::string line = "softhaul: " + why +
                           "; softhaul starts as root, as a listener, inetd or systemd starts it, "
                           "and becomes " +
                           layout::service_user + " itself\n";
        std::fputs(line.c_str(), stderr);
    }
    terminate(RC_PERM);
}

// A run that is not root's cannot change its identity at all.
std::string why_not(int error)
{
    if (error != EPERM || geteuid() == 0)
        return std::strerror(error);
    struct passwd* self = getpwuid(geteuid());
    std::string name = self != nullptr ? self->pw_name : std::to_string(geteuid());
    return std::string("started by ") + name + ", not by root";
}

[[noreturn]] void cannot_become(const char* what, const char* name, int error)
{
    cannot_drop(std::string("cannot become ") + what + " " + name + ": " + why_not(error));
}

}  // namespace

// Groups go first: once the user is changed, the group can no longer be.
void drop_privileges()
{
    struct passwd* user = getpwnam(layout::service_user);
    if (user == nullptr)
        cannot_drop(std::string("no user ") + layout::service_user);
    uid_t uid = user->pw_uid;
    struct group* group = getgrnam(layout::service_group);
    if (group == nullptr)
        cannot_drop(std::string("no group ") + layout::service_group);
    gid_t gid = group->gr_gid;
    if (setgroups(0, nullptr) == -1)
        cannot_drop(std::string("cannot drop the supplementary groups: ") + why_not(errno));
    if (setresgid(gid, gid, gid) == -1)
        cannot_become("group", layout::service_group, errno);
    if (setresuid(uid, uid, uid) == -1)
        cannot_become("user", layout::service_user, errno);
    if (!only_identity(uid, gid) || has_capabilities())
        cannot_drop(std::string("a privilege remains after becoming ") + layout::service_user);
    if (setuid(0) != -1 || seteuid(0) != -1)
        cannot_drop(std::string("root can be regained after becoming ") + layout::service_user);
}

#include "privileges.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace

// Groups go first: once the user is changed, the group can no longer be.
void drop_privileges()
{
    struct passwd* user = getpwnam(layout::service_user);
    if (user == nullptr)
        terminate(RC_PERM);
    uid_t uid = user->pw_uid;
    struct group* group = getgrnam(layout::service_group);
    if (group == nullptr)
        terminate(RC_PERM);
    gid_t gid = group->gr_gid;
    if (setgroups(0, nullptr) == -1)
        terminate(RC_PERM);
    if (setresgid(gid, gid, gid) == -1)
        terminate(RC_PERM);
    if (setresuid(uid, uid, uid) == -1)
        terminate(RC_PERM);
    if (!only_identity(uid, gid) || has_capabilities())
        terminate(RC_PERM);
    if (setuid(0) != -1 || seteuid(0) != -1)
        terminate(RC_PERM);
}

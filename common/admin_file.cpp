/*
 * Opens a file by path and gives its descriptor only when kind, owner and mode pass.
 * open_admin_file first judges the owner of a symbolic link at the path, then opens it. The opened
 * file is judged through its descriptor, so a path changed after the open cannot swap what was
 * judged.
 */
#include "admin_file.hpp"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "layout.hpp"
#include "sys/unique_fd.hpp"

namespace {

// Why a call failed, in the C locale's words whatever the run's locale.
std::string error_text(int error)
{
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (c_locale == nullptr)
        return std::strerror(error);
    return strerror_l(error, c_locale);
}

// Falls back to 0, which trusted_owner accepts anyway, so a missing service user adds no further
// owner.
uid_t service_uid()
{
    const passwd* service = getpwnam(layout::service_user);
    return service != nullptr ? service->pw_uid : 0;
}

bool trusted_owner(uid_t owner)
{
    // Looked up once per process; the effective user is asked for again when the other two do not
    // match.
    static const uid_t service = service_uid();
    return owner == 0 || owner == service || owner == geteuid();
}

// "" when the file may be used, else what is wrong with it.
std::string refusal(const struct stat& file, admin_sharing sharing)
{
    if (!S_ISREG(file.st_mode))
        return "not a regular file";
    if (!trusted_owner(file.st_uid))
        return "owned by another user";
    if (sharing == admin_sharing::private_file && (file.st_mode & S_IWOTH) != 0)
        return "writable by others";
    return "";
}

std::string link_refusal(const char* path)
{
    struct stat link {};
    // A failed lstat refuses nothing here: the open that follows creates the file or reports the
    // error.
    if (lstat(path, &link) == -1 || !S_ISLNK(link.st_mode) || trusted_owner(link.st_uid))
        return "";
    return "a symbolic link of another user";
}

}  // namespace

int open_admin_file(const char* path, int flags, mode_t mode, admin_sharing sharing,
                    std::string& why)
{
    // With O_NOFOLLOW open itself turns a link away, so its owner does not matter.
    why = (flags & O_NOFOLLOW) != 0 ? "" : link_refusal(path);
    if (!why.empty()) {
        errno = EPERM;
        return -1;
    }
    sys::unique_fd file(open(path, flags | O_NONBLOCK | O_CLOEXEC, mode));
    if (!file.valid()) {
        // A FIFO that nobody reads refuses a writer that will not wait.
        if (errno == ENXIO)
            why = "not a regular file";
        else if (errno == ELOOP && (flags & O_NOFOLLOW) != 0)
            why = "a symbolic link, not followed";
        else
            why = error_text(errno);
        return -1;
    }
    struct stat status {};
    if (fstat(file.get(), &status) == -1) {
        why = error_text(errno);
        return -1;
    }
    why = refusal(status, sharing);
    if (!why.empty()) {
        errno = EPERM;
        return -1;
    }
    // The caller now owns the descriptor and must close it.
    return file.release();
}

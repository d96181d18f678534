// The files every run of the host shares: the defaults file, the central
// log and the fallback message file.  Where the administrator's own files
// are missing, any user could put something at their paths in the
// world-writable directories, so each is used only when it is a regular
// file owned by root, the service user or this process's user.
#pragma once

#include <sys/types.h>

#include <string>

enum class admin_sharing {
    private_file,  // written by its owner only: one that others may write is refused
    shared_file,   // every user appends to it (mode 0666)
};

// Opens path with flags (O_NONBLOCK and O_CLOEXEC added, so a FIFO is
// never waited on) and mode, and checks what it opened.  The descriptor,
// or -1 with why set: the system's error text, or what is wrong with the
// file (errno EPERM).  A symbolic link is followed only when its owner is one of the
// trusted ones, and only when flags lack O_NOFOLLOW.
int open_admin_file(const char* path, int flags, mode_t mode, admin_sharing sharing,
                    std::string& why);

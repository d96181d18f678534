/*
 * Strips privilege bits from a mode: directory 01777 becomes 0775, file 04755 becomes 0755.
 */
#include "unpack_modes.hpp"

#include <sys/stat.h>

mode_t unpacked_mode(mode_t mode, bool keep_privileges)
{
    if (keep_privileges)
        return mode;
    mode_t kept = mode & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
    if (S_ISDIR(mode))
        kept &= ~static_cast<mode_t>(S_IWOTH);
    return kept;
}

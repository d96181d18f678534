// The modes that unpacking gives: a datastream comes from another host,
// so by default it plants no privilege that the sender chose.
#pragma once

#include <sys/types.h>

// The mode (type and permission bits) that an entry of this mode gets.
// Unless keep_privileges, the set-user-ID, set-group-ID and sticky bits go,
// and directories lose write permission for others.
mode_t unpacked_mode(mode_t mode, bool keep_privileges);

// Descriptors kept above 0, 1 and 2, so that making one standard input or
// output of a child never leaves it as standard error, and closing the
// standard streams never closes it.
#pragma once

namespace sys {

// A close-on-exec copy of fd numbered above 2; fd stays open.  -1 with
// errno set on failure.
int copy_above_stderr(int fd);

// fd itself when it is above 2; else a close-on-exec copy above 2, with fd
// closed.  On failure -1 with errno set, and fd is closed too.
int move_above_stderr(int fd);

}  // namespace sys

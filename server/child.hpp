// Waiting for a platform command that a service started through
// sys::spawn, and the "go" that pkgtrans and pkginfo read first.
#pragma once

#include <sys/types.h>

// Waits for the child; its wait status, or -1 when waiting failed.  A
// listed signal ends the run while it waits.
int wait_child(pid_t pid);

// A pipe whose read end delivers "go" and a newline, then end of input;
// -1 on failure.
int go_pipe();

// The platform commands' side of a service: starting one, waiting for it,
// and the "go" that pkgtrans and pkginfo read first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sys/spawn.hpp"
#include "sys/unique_fd.hpp"

// Starts the command through sys::spawn as the leader of a process group of
// its own, which terminate ends when the run ends while it runs; its pid,
// or -1 when it cannot be started.
pid_t start_command(const std::vector<std::string>& argv, sys::spawn_plan plan);

// Waits for the command; its status (wait_to_status).  A listed signal ends
// the run while it waits.
int wait_command(pid_t pid);

// Waits for a command that writes into the connection on descriptor 1.  A
// peer that goes away (a reset, or its side shut down and nothing moving for
// a few seconds) ends the command and gives RC_CLOSED; when for
// idle_seconds (0: no limit) no byte sent is acknowledged, so that neither
// does the command produce nor the peer take anything, the command is ended
// and the status is RC_NETWORK.  Without a TCP connection it only waits.
int watch_command(pid_t pid, int idle_seconds);

// Copies what the command writes into the pipe from to the connection on
// descriptor 1 and into the request log, in pieces of at most 255
// characters that end at a newline, and waits for the command.  The peer's
// going and the idle limit end the command as in watch_command; here the
// command's output moving counts as progress too.
int relay_command(pid_t pid, int from, int idle_seconds);

// A pipe whose read end delivers "go" and a newline, then end of input;
// an empty owner on failure.
sys::unique_fd go_pipe();

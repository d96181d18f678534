// Running a platform command as a child: argument vector, no shell, only
// the descriptors it is meant to have.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct child_io {
    int input = -1;    // descriptor for the child's standard input; -1: the server's
    int output = -1;   // for its standard output; -1: the server's
    int error = -1;    // for its standard error; -1: the server's
};

// Starts program with argv; -1 when no child could be created.
pid_t start_child(const std::vector<std::string>& argv, const child_io& io);

// Waits for the child; its wait status, or -1 when waiting failed.
int wait_child(pid_t pid);

// A pipe whose read end delivers "go" and a newline, then end of input;
// -1 on failure.
int go_pipe();

// Starting a program as a child: an argument vector, never a shell, and a
// declared plan of what the child gets.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sys {

// Told in the child, with errno's value, when a step before or at exec
// fails ("reset the signals for", "pass the descriptors to", "prepare",
// "close the descriptors for", "make a process group for", "change
// directory for", "run"); the child then exits with 127.
using spawn_failure = void (*)(const char* step, const char* program, int error);

// Runs in the child with the plan's context; false fails the child.
using spawn_step = bool (*)(void* context);

struct spawn_plan {
    int input = -1;   // becomes the child's descriptor 0; -1: the parent's 0
    int output = -1;  // becomes 1; -1: the parent's 1
    int error = -1;   // becomes 2; -1: the parent's 2
    const char* const* environment = nullptr;  // "NAME=value" list ending in null; null: the fixed
                                               // one, if set, else the parent's
    bool own_group = false;          // the child leads a group of its own, there when spawn returns
    bool ends_with_parent = false;   // the child is killed when the parent dies
    spawn_failure report = nullptr;  // null: the child fails silently
    const char* directory = nullptr;  // the child's working directory; null: the parent's
    // Runs once signals are reset and 0 to 2 placed, but before the other
    // descriptors are closed, so it may still use them (to enter the
    // namespaces they hold, say); what it opens itself above 2 is closed.
    spawn_step prepare = nullptr;
    void* context = nullptr;  // what prepare is given
};

// Starts argv[0] (a path, not searched for) with argv, a list ending in
// null.  In the child every signal is back to its default action and none
// is blocked, descriptors 0 to 2 are as planned, the plan's own step has
// run and every other descriptor is closed.  The child's pid, or -1 with
// errno set when no child could be made.  The child allocates nothing
// before exec, so a process with threads may call it (the plan's own step
// must not allocate either).
pid_t spawn(const char* const* argv, const spawn_plan& plan);

// From now on a child whose plan names no environment gets PATH set to
// path, and the locale variables and TZ as this process has them; nothing
// else of this process's environment.
void fix_child_environment(const char* path);

// The same with the words of argv.
pid_t spawn(const std::vector<std::string>& argv, const spawn_plan& plan);

}  // namespace sys

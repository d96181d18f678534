// The processes of the machine as /proc shows them: enough to find the
// children of a process and their states.
#pragma once

#include <sys/types.h>

#include <vector>

namespace testhost {

struct process_entry {
    pid_t pid = 0;
    char state = 0;  // as in /proc/<pid>/stat: R, S, Z, ...
    pid_t parent = 0;
};

// Every process that /proc lists now; one that ends while it is read is
// left out.
std::vector<process_entry> process_table();

}  // namespace testhost

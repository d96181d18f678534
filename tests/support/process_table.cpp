#include "process_table.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "process.hpp"

namespace testhost {

std::vector<pid_t> process_ids()
{
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0')
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

std::vector<process_entry> process_table()
{
    std::vector<process_entry> table;
    for (pid_t pid : process_ids()) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // "pid (name) state ppid ...": the name may hold anything, so read after its end.
        size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2)
            table.push_back({pid, state, static_cast<pid_t>(parent)});
    }
    return table;
}

}  // namespace testhost

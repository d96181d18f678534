/*
 * Builds a list of processes from the numbered directories of /proc, taking state and parent from
 * each stat file.
 */
#include "process_table.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include "process.hpp"

namespace testhost {

std::vector<process_entry> process_table()
{
    std::vector<process_entry> table;
    // With an error code given, an unreadable /proc yields an empty table instead of an exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file("/proc/" + name + "/stat");
        // "pid (name) state ppid ...": the name may hold anything, so read after its end.
        size_t name_end = stat.rfind(')');
        // A process that has gone leaves read_file with an empty string, which ends up here.
        if (name_end == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        // From "42 (a) b) S 7 ..." the scan sees " S 7 ...", giving state S and parent 7.
        if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2)
            table.push_back(
                {static_cast<pid_t>(std::stol(name)), state, static_cast<pid_t>(parent)});
    }
    return table;
}

}  // namespace testhost

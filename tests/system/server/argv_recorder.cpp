// argv-recorder: stands in for a platform command where the exact argument
// vector is the point.  Each call appends to /tmp/argv.<name>, name being
// the last part of argv[0]:
//   one line per argument after argv[0], then "fds:" and the descriptors it
//   was started with, then "stdin:" and all of standard input, then "--".
// Its environment goes to /tmp/env.<name>, one variable a line, sorted.
// It then writes "listing from <name>\n" to standard output and exits 0.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string open_descriptors()
{
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "?";
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd != dirfd(dir))
            fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (int fd : fds)
        text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

std::string sorted_environment()
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
        variables.emplace_back(*variable);
    std::sort(variables.begin(), variables.end());
    std::string text;
    for (const std::string& variable : variables)
        text += variable + "\n";
    return text;
}

bool write_record(const std::string& path, const std::string& record)
{
    FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr)
        return false;
    std::fwrite(record.data(), 1, record.size(), file);
    return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string descriptors = open_descriptors();
    const char* slash = std::strrchr(argv[0], '/');
    std::string name = slash != nullptr ? slash + 1 : argv[0];
    std::string record;
    for (int i = 1; i < argc; ++i)
        record += std::string(argv[i]) + "\n";
    record += "fds:" + descriptors + "\n";
    record += "stdin:";
    char buffer[4096];
    ssize_t got;
    while ((got = read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
        record.append(buffer, static_cast<size_t>(got));
    record += "--\n";
    if (!write_record("/tmp/argv." + name, record) || !write_record("/tmp/env." + name, sorted_environment()))
        return 1;
    std::printf("listing from %s\n", name.c_str());
    return 0;
}

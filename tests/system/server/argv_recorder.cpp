// argv-recorder: stands in for a platform command where the exact argument
// vector is the point.  Each call appends to /tmp/argv.<name>, name being
// the last part of argv[0]:
//   one line per argument after argv[0], then "stdin:" and all of standard
//   input, then a line "--".
// It then writes "listing from <name>\n" to standard output and exits 0.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const char* slash = std::strrchr(argv[0], '/');
    std::string name = slash != nullptr ? slash + 1 : argv[0];
    std::string record;
    for (int i = 1; i < argc; ++i)
        record += std::string(argv[i]) + "\n";
    record += "stdin:";
    char buffer[4096];
    ssize_t got;
    while ((got = read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
        record.append(buffer, static_cast<size_t>(got));
    record += "--\n";
    FILE* file = std::fopen(("/tmp/argv." + name).c_str(), "a");
    if (file == nullptr)
        return 1;
    std::fwrite(record.data(), 1, record.size(), file);
    std::fclose(file);
    std::printf("listing from %s\n", name.c_str());
    return 0;
}

// A stand-in for the server under a listener.  It greets on descriptor 1 with
// its pid and arguments, notes its start on descriptor 2, then answers one
// command per line read from descriptor 0 until the client closes:
//   fds          "fds" and the descriptors open in it, in order
//   signals      the blocked and the ignored signals, as /proc shows them
//   stderr TEXT  TEXT on standard error; answers "ok"
//   exit N       ends with status N
//   kill N       ends by signal N
//   other        "echo: " and the line
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "sys/whole_write.hpp"

namespace {

void put(int fd, const std::string& text)
{
    if (!sys::write_whole(fd, text.data(), text.size()))
        exit(3);
}

// The next line from descriptor 0 without its newline; false at the end.
bool next_line(std::string& pending, std::string& line)
{
    for (;;) {
        size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        char buffer[512];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

std::string open_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "fds unknown";
    std::set<int> open;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            open.insert(atoi(entry->d_name));
    }
    open.erase(dirfd(dir));
    closedir(dir);
    std::string text = "fds";
    for (int fd : open)
        text += " " + std::to_string(fd);
    return text;
}

std::string signal_state()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string text;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) != 0 && line.rfind("SigIgn:", 0) != 0)
            continue;
        if (!text.empty())
            text += " ";
        text += line;
    }
    return text;  // "SigBlk:\t0000000000000000 SigIgn:\t0000000000000000"
}

std::string answer(const std::string& line)
{
    if (line == "fds")
        return open_descriptors();
    if (line == "signals")
        return signal_state();
    if (line.rfind("stderr ", 0) == 0) {
        put(STDERR_FILENO, line.substr(7) + "\n");
        return "ok";
    }
    if (line.rfind("exit ", 0) == 0)
        exit(atoi(line.c_str() + 5));
    if (line.rfind("kill ", 0) == 0)
        kill(getpid(), atoi(line.c_str() + 5));
    return "echo: " + line;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string greeting = "hello " + std::to_string(getpid());
    for (int i = 1; i < argc; ++i)
        greeting += std::string(" ") + argv[i];
    put(STDOUT_FILENO, greeting + "\n");
    put(STDERR_FILENO, "stand-in " + std::to_string(getpid()) + " started\n");
    std::string pending;
    std::string line;
    while (next_line(pending, line))
        put(STDOUT_FILENO, answer(line) + "\n");
    return 0;
}

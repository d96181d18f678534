// recorder: stands in for a command on a test host where what it was given
// is the point.  Keeps its identity, descriptors, environment, arguments
// and all of its standard input as one record file, then writes the reply
// the test placed (format and places in call_record.hpp).  Exits 0 once both are done, 1
// when it could not.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "call_record.hpp"
#include "sys/whole_write.hpp"
#include "whole_read.hpp"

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

// The record directories are shared by root and the service user.
bool make_shared_dir(const std::string& path)
{
    if (mkdir(path.c_str(), 01777) == 0)
        return chmod(path.c_str(), 01777) == 0;
    return errno == EEXIST;
}

bool store(const std::string& dir, const std::string& record)
{
    std::string name = testhost::call_record_name();
    std::string partial = dir + "/." + name;
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1)
        return false;
    bool written = sys::write_whole(fd, record.data(), record.size());
    if (close(fd) == -1 || !written)
        return false;
    return rename(partial.c_str(), (dir + "/" + name).c_str()) == 0;
}

// The reply the test placed, if any, to standard output.
bool reply(const std::string& name)
{
    int fd = open(testhost::call_reply_file(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return errno == ENOENT;
    std::string text = testhost::read_all(fd);
    close(fd);
    return sys::write_whole(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv)
{
    testhost::recorded_call call;
    call.fds = open_descriptors();
    call.env = sorted_environment();
    call.uid = getuid();
    call.gid = getgid();
    call.argv0 = argc > 0 ? argv[0] : "";
    for (int i = 1; i < argc; ++i)
        call.args.push_back(argv[i]);
    call.input = testhost::read_all(0);
    std::string name = call.argv0.substr(call.argv0.rfind('/') + 1);
    std::string dir = testhost::call_record_dir(name);
    if (!make_shared_dir(testhost::call_records_root) || !make_shared_dir(dir) ||
        !store(dir, testhost::format_call_record(call))) {
        std::fprintf(stderr, "recorder: cannot record in %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (!reply(name)) {
        std::fprintf(stderr, "recorder: cannot reply: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

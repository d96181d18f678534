// mailx-recorder: the mail command of a test host.  Keeps its arguments and
// all of its standard input as one record file (format in mail_record.hpp)
// and sends nothing.  Exits 0 once the record is in place, 1 when it could
// not be written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mail_record.hpp"

namespace {

std::string read_input()
{
    std::string input;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return input;
        input.append(buffer, static_cast<size_t>(n));
    }
}

// The record directory is shared by root and the service user.
bool make_record_dir()
{
    if (mkdir(testhost::mail_record_dir, 01777) == 0)
        return chmod(testhost::mail_record_dir, 01777) == 0;
    return errno == EEXIST;
}

bool write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool store(const std::string& record)
{
    std::string name = testhost::mail_record_name();
    std::string dir = testhost::mail_record_dir;
    std::string partial = dir + "/." + name;
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1)
        return false;
    bool written = write_all(fd, record);
    if (close(fd) == -1 || !written)
        return false;
    return rename(partial.c_str(), (dir + "/" + name).c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    testhost::mail_call call;
    call.uid = getuid();
    call.gid = getgid();
    call.argv0 = argc > 0 ? argv[0] : "";
    for (int i = 1; i < argc; ++i)
        call.args.push_back(argv[i]);
    call.input = read_input();
    if (!make_record_dir() || !store(testhost::format_mail_record(call))) {
        std::fprintf(stderr, "mailx-recorder: cannot record in %s: %s\n",
                     testhost::mail_record_dir, std::strerror(errno));
        return 1;
    }
    return 0;
}

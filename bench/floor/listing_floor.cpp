// listing_floor: the least a server can do to answer a listing, the
// baseline that shows what the protocol itself costs.  Started by a
// listener with the connection on descriptors 0 and 1, it makes the calls
// the server's start, its dialogue, its request log and the listing require
// and nothing else: the change to user and group nobody; one reply per
// dialogue line up to DATA; a request log with its BEGIN line and the
// twelve entries, each written and synced, that the server logs before a
// listing; pkginfo started on a pipe; per piece of at most 255 bytes one
// log write, one fsync and one write to the connection.  It then removes
// its log and ends, as the measure stops at the listing's last byte.
//
// usage: listing_floor admin-dir pkginfo spool

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "piece_input.hpp"

extern char** environ;

namespace {

using floor_kit::write_all;

constexpr int entries_before_reply = 10;
constexpr int entries_after_reply = 2;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "listing_floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void become_nobody()
{
    passwd* user = getpwnam("nobody");
    group* nobody_group = getgrnam("nobody");
    if (nobody_group == nullptr)
        nobody_group = getgrnam("nogroup");
    if (user == nullptr || nobody_group == nullptr)
        fail("nobody");
    if (setgroups(0, nullptr) == -1 || setgid(nobody_group->gr_gid) == -1 ||
        setuid(user->pw_uid) == -1)
        fail("nobody");
}

void dialogue(floor_kit::input& connection)
{
    const char* line;
    size_t length;
    while ((length = connection.next(line)) > 0) {
        if (length == 5 && std::memcmp(line, "DATA\n", 5) == 0)
            return;
        write_all(STDOUT_FILENO, "OK\n", 3);
    }
    fail("dialogue");
}

void log_entries(int log, int count)
{
    static const char entry[] = "* an entry of the request log\n";
    for (int i = 0; i < count; ++i)
        floor_kit::log_piece(log, entry + 2, sizeof entry - 3);
}

pid_t start_pkginfo(const char* pkginfo, const char* spool, int& output)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    const char* argv[] = {pkginfo, "-d", spool, "all", nullptr};
    pid_t pid;
    if (posix_spawn(&pid, pkginfo, &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
        fail("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    output = ends[0];
    return pid;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: listing_floor admin-dir pkginfo spool\n");
        return 2;
    }
    become_nobody();
    static floor_kit::input connection;
    connection.fd = STDIN_FILENO;
    dialogue(connection);

    std::string log_path = std::string(argv[1]) + "/floorXXXXXX";
    int log = mkostemp(log_path.data(), O_CLOEXEC);
    if (log == -1)
        fail("log");
    write_all(log, "=== BEGIN parcelshow.\n", 22);
    log_entries(log, entries_before_reply);
    static const char data_follows[] =
        "Data follows.  After completion, connection will be terminated.\n";
    write_all(STDOUT_FILENO, data_follows, sizeof data_follows - 1);
    log_entries(log, entries_after_reply);

    static floor_kit::input listing;
    pid_t pid = start_pkginfo(argv[2], argv[3], listing.fd);
    const char* piece;
    size_t length;
    while ((length = listing.next(piece)) > 0) {
        floor_kit::log_piece(log, piece, length);
        write_all(STDOUT_FILENO, piece, length);
    }
    int status;
    waitpid(pid, &status, 0);
    close(log);
    unlink(log_path.c_str());
    return 0;
}

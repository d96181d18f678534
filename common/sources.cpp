#include "sources.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layout.hpp"
#include "messages.hpp"
#include "sys/unique_fd.hpp"
#include "words.hpp"

namespace {

struct utsname node_cache {};
int device_wait_seconds = 0;

// The token (run of non-colons) that starts at or after p, skipping colons.
std::string next_token(const char* p)
{
    while (*p == ':')
        ++p;
    const char* end = std::strchr(p, ':');
    return end != nullptr ? std::string(p, static_cast<size_t>(end - p)) : std::string(p);
}

// A location with no path token (":", "::", "alpha::") names the spool directory.
std::string path_or_spool(const std::string& token)
{
    return token.empty() ? std::string(layout::spool_dir) : token;
}

bool begins_with_header(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return false;
    char line[LINE_SIZE];
    bool header = std::fgets(line, sizeof line, file) != nullptr &&
                  std::strncmp(line, DATASTREAM_HEADER, sizeof DATASTREAM_HEADER - 1) == 0;
    std::fclose(file);
    return header;
}

// The milliseconds left until deadline, for poll; -1 (no limit) without one.
int milliseconds_left(std::chrono::steady_clock::time_point deadline, bool limited)
{
    if (!limited)
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The connection on standard input, when it is a socket: a peer that has
// gone ends the wait for a device.  -1 (which poll passes over) otherwise.
int peer_to_watch()
{
    struct stat input {};
    return fstat(STDIN_FILENO, &input) == 0 && S_ISSOCK(input.st_mode) ? STDIN_FILENO : -1;
}

// A peer that has closed or shut down its side while the device keeps
// its first line back ends the run: no one is left to send it to.
void end_if_peer_gone(const pollfd& peer)
{
    if ((peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        terminate(RC_CLOSED);
}

// The first line of a character device, read without stdio so that the
// wait for it is bounded: a device may hold it back for ever.
bool device_begins_with_header(const std::string& path)
{
    sys::unique_fd device(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!device.valid())
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(device_wait_seconds);
    char line[LINE_SIZE];
    size_t length = 0;
    at_wait_point();
    int peer = peer_to_watch();
    while (length < sizeof line - 1 && std::memchr(line, '\n', length) == nullptr) {
        pollfd watched[2] = {{device.get(), POLLIN, 0}, {peer, POLLRDHUP, 0}};
        int ready = poll(watched, 2, milliseconds_left(deadline, device_wait_seconds > 0));
        if (ready == -1 && errno == EINTR) {
            end_if_signalled();
            continue;
        }
        if (ready <= 0)
            break;
        end_if_peer_gone(watched[1]);
        if (watched[0].revents == 0)
            continue;
        ssize_t got = read(device.get(), line + length, sizeof line - 1 - length);
        if (got == -1 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    size_t header_length = sizeof DATASTREAM_HEADER - 1;
    return length >= header_length && std::memcmp(line, DATASTREAM_HEADER, header_length) == 0;
}

// A package word is a name within the source: one holding "/", or "." or
// "..", would reach beyond it.
bool names_only(const std::string& package)
{
    for (const std::string& word : split_words(package))
        if (word == "." || word == ".." || word.find('/') != std::string::npos)
            return false;
    return true;
}

int classify_directory_entry(const std::string& path, std::string& package)
{
    size_t space = package.find(' ');
    if (space != std::string::npos)
        package.erase(space);
    if (!names_only(package))
        return SRC_NONE;
    std::string entry = path + "/" + package;
    struct stat status {};
    if (stat(entry.c_str(), &status) == -1)
        return SRC_NONE;
    struct stat setinfo {};
    if (stat((entry + "/setinfo").c_str(), &setinfo) == 0)
        return SRC_SET;
    if (S_ISREG(status.st_mode))
        return begins_with_header(entry) ? SRC_DATASTREAM : SRC_NONE;
    return SRC_DIRECTORY;
}

// The first word of a setinfo line, or empty for a line that names no member.
std::string first_word(const char* line)
{
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\0')
        return "";
    while (*line != '\0' && std::isspace(static_cast<unsigned char>(*line)))
        ++line;
    const char* end = line;
    while (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    return std::string(line, static_cast<size_t>(end - line));
}

// Only a regular setinfo file is read, never one reached through a
// symbolic link: a FIFO there would hold the server in open for good, and a
// link could name any file the server may read, whose first words would go
// into the central log and the command line.  With no_symlinks no component
// of the path may be a link either.
int open_setinfo_fd(const std::string& path, bool no_symlinks)
{
    if (!no_symlinks)
        return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

FILE* open_setinfo(const std::string& path, bool no_symlinks)
{
    int fd = open_setinfo_fd(path, no_symlinks);
    if (fd == -1)
        return nullptr;
    struct stat status {};
    if (fstat(fd, &status) == -1 || !S_ISREG(status.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr)
        close(fd);
    return file;
}

// "[address]:path": an IPv6 literal, whose colons are its own, in brackets.
int parse_bracketed(const char* spec, std::string& host, std::string& path)
{
    const char* close = std::strchr(spec, ']');
    if (close == nullptr || close == spec + 1 || close[1] != ':')
        return RC_BADSOURCE;
    host.assign(spec + 1, static_cast<size_t>(close - spec - 1));
    path = path_or_spool(next_token(close + 1));
    return RC_OK;
}

}  // namespace

const char* local_node()
{
    if (node_cache.nodename[0] != '\0')
        return node_cache.nodename;
    if (uname(&node_cache) == 0)
        return node_cache.nodename;
    labelled_error("softhaul.cat", MSG_UNAME_FAILED.number, "Call to uname() failed\n");
    std::exit(RC_SYSCALL);
}

int parse_location(const char* spec, std::string& host, std::string& path)
{
    if (spec[0] == '[')
        return parse_bracketed(spec, host, path);
    const char* colon = std::strchr(spec, ':');
    if (colon == nullptr)
        return RC_BADSOURCE;
    if (colon == spec) {
        host = local_node();
        path = path_or_spool(next_token(spec));
        return RC_OK;
    }
    host.assign(spec, static_cast<size_t>(colon - spec));
    path = path_or_spool(next_token(colon));
    return RC_OK;
}

int classify_source(const std::string& path, std::string& package)
{
    struct stat status {};
    if (stat(path.c_str(), &status) == -1)
        return SRC_NONE;
    if (S_ISDIR(status.st_mode))
        return classify_directory_entry(path, package);
    if (!names_only(package))
        return SRC_NONE;
    if (S_ISCHR(status.st_mode))
        return device_begins_with_header(path) ? SRC_DATASTREAM : SRC_NONE;
    if (S_ISREG(status.st_mode))
        return begins_with_header(path) ? SRC_DATASTREAM : SRC_NONE;
    return SRC_NONE;
}

void limit_device_wait(int seconds)
{
    device_wait_seconds = seconds;
}

namespace {

// The member list of the set in directory set_dir.
std::string members_of(const std::string& set_dir, bool no_symlinks)
{
    std::string member_list = " ";
    FILE* file = open_setinfo(set_dir + "/setinfo", no_symlinks);
    if (file == nullptr)
        return member_list;
    char line[LINE_SIZE];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string member = first_word(line);
        if (!member.empty())
            member_list += member + " ";
    }
    std::fclose(file);
    return member_list;
}

}  // namespace

std::string set_members(const std::string& path, const std::string& package)
{
    return members_of(path + "/" + package, false);
}

std::string set_members_resolved(const std::string& set_dir)
{
    return members_of(set_dir, true);
}

std::string resolved_path(const std::string& path)
{
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return "";
    std::string kept = resolved;
    std::free(resolved);
    return kept;
}

bool lies_below(const std::string& path, const std::string& root)
{
    if (path.compare(0, root.size(), root) != 0)
        return false;
    return path.size() == root.size() || root.back() == '/' || path[root.size()] == '/';
}

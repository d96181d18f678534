// benchkit: the measuring tools of bench/run, one subcommand each.
//
//   run [-i input] -- program [arg ...]
//       runs the program with its output drained through a pipe; prints
//       "wall first_byte last_byte bytes maxrss_kib user sys" (seconds, KiB)
//   feed port file
//       a stand-in server on 127.0.0.1: answers the client's first six
//       dialogue lines with "OK", DATA with the data-follows line, and then
//       sends the file; serves one
//       connection after another until killed
//   fetch [-s service] [-p package] [-e lines] (-l server | -c port | -r port)
//       plays the client's dialogue (after -e extra option lines) and drains
//       the data; -l starts the server itself on the connection, as a
//       listener would, and reports its peak memory; -r skips the dialogue.
//       Prints "last_byte bytes server_maxrss_kib last_reply first_byte",
//       times in seconds from the connect
//   load -n count -c port [-s service] [-p package]
//       count simultaneous dialogues on 127.0.0.1:port, each read to its
//       end; prints "wall completed bytes"
//   rtt [-n rounds]
//       median round trip of one byte over loopback TCP to an echoing child,
//       in seconds

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sys/spawn.hpp"
#include "sys/whole_write.hpp"

namespace {

using steady = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "benchkit: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: benchkit run|feed|fetch|load|rtt ... (see benchkit.cpp)\n");
    std::exit(2);
}

double since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

void write_all(int fd, const char* data, size_t length)
{
    if (!sys::write_whole(fd, data, length))
        fail("write");
}

// Told in a child that could not start its program.
void child_fails(const char* step, const char* program, int error)
{
    std::fprintf(stderr, "benchkit: cannot %s %s: %s\n", step, program, std::strerror(error));
}

// Starts argv (ending in null) with input, output and error as its 0 to 2
// (-1: this process's own), every other descriptor closed.
pid_t start_program(const char* const* argv, int input, int output)
{
    sys::spawn_plan plan{input, output, -1};
    plan.report = child_fails;
    pid_t pid = sys::spawn(argv, plan);
    if (pid == -1)
        fail("fork");
    return pid;
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int listen_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        fail("socket");
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
        fail("setsockopt");
    sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1)
        fail("bind");
    if (listen(fd, SOMAXCONN) == -1)
        fail("listen");
    return fd;
}

int bound_port(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == -1)
        fail("getsockname");
    return ntohs(address.sin_port);
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        fail("socket");
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1)
        fail("connect");
    return fd;
}

// Lines read from a descriptor through a buffer of its own.
struct line_reader {
    int fd;
    std::string held;

    bool next(std::string& line)
    {
        for (;;) {
            size_t newline = held.find('\n');
            if (newline != std::string::npos) {
                line = held.substr(0, newline + 1);
                held.erase(0, newline + 1);
                return true;
            }
            char chunk[4096];
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got == -1 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            held.append(chunk, static_cast<size_t>(got));
        }
    }
};

struct drained {
    double first = 0;
    double last = 0;
    size_t bytes = 0;
};

// Reads fd to its end, noting when the first and the last byte came.
drained drain(int fd, steady::time_point start, size_t already = 0)
{
    static char chunk[1 << 17];
    drained result;
    result.bytes = already;
    if (already > 0)
        result.first = result.last = since(start);
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == -1 && errno == EINTR)
            continue;
        if (got <= 0)
            return result;
        result.last = since(start);
        if (result.bytes == 0)
            result.first = result.last;
        result.bytes += static_cast<size_t>(got);
    }
}

int command_run(int argc, char** argv)
{
    const char* input = "/dev/null";
    int index = 0;
    for (; index < argc && std::strcmp(argv[index], "--") != 0; ++index)
        if (std::strcmp(argv[index], "-i") == 0 && index + 1 < argc)
            input = argv[++index];
    if (index + 1 >= argc)
        usage();
    char** program = argv + index + 1;
    int in = open(input, O_RDONLY | O_CLOEXEC);
    if (in == -1)
        fail(input);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) == -1)
        fail("pipe");
    steady::time_point start = steady::now();
    pid_t pid = start_program(program, in, pipe_fds[1]);
    close(in);
    close(pipe_fds[1]);
    drained output = drain(pipe_fds[0], start);
    int status = 0;
    rusage usage_of{};
    if (wait4(pid, &status, 0, &usage_of) == -1)
        fail("wait4");
    double wall = since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "benchkit: %s ended with status %d\n", program[0], status);
        return 1;
    }
    std::printf("%.6f %.6f %.6f %zu %ld %.6f %.6f\n", wall, output.first, output.last, output.bytes,
                usage_of.ru_maxrss, seconds(usage_of.ru_utime), seconds(usage_of.ru_stime));
    return 0;
}

void send_file(int connection, const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        fail(path);
    static char chunk[1 << 16];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == -1)
            fail("read");
        if (got == 0)
            break;
        write_all(connection, chunk, static_cast<size_t>(got));
    }
    close(fd);
}

const char data_follows[] = "Data follows.  After completion, connection will be terminated.\n";

// Seven lines, six replies and the data-follows line, the file; then the end of the connection,
// taken only once the client has closed its side, so nothing it sent is
// left unread (which would reset the connection).
int command_feed(int argc, char** argv)
{
    if (argc != 2)
        usage();
    int listening = listen_loopback(std::atoi(argv[0]));
    for (;;) {
        int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection == -1)
            fail("accept");
        line_reader reader{connection, {}};
        std::string line;
        for (int step = 0; step < 7 && reader.next(line); ++step)
            write_all(connection, step < 6 ? "OK\n" : data_follows,
                      step < 6 ? 3 : sizeof data_follows - 1);
        send_file(connection, argv[1]);
        shutdown(connection, SHUT_WR);
        char rest[4096];
        while (read(connection, rest, sizeof rest) > 0) {
        }
        close(connection);
    }
}

struct dialogue_settings {
    std::string service = "parceldup";
    std::string package = "big";
    long extra_lines = 0;
};

std::vector<std::string> dialogue_lines(const dialogue_settings& settings)
{
    std::vector<std::string> lines = {"HELO bench\n", "SERVICE " + settings.service + "\n",
                                      "OPTIONS\n"};
    for (long extra = 0; extra < settings.extra_lines; ++extra)
        lines.push_back("package " + settings.package + ":\n");
    lines.push_back("package " + settings.package + ":\n");
    lines.push_back("source localhost:/var/spool/dist\n");
    lines.push_back("xopts \n");
    lines.push_back("DATA\n");
    return lines;
}

// One line, one reply; returns the bytes read past the last reply and
// notes when that reply came.
std::string play_dialogue(int connection, const dialogue_settings& settings,
                          steady::time_point start, double& last_reply)
{
    line_reader reader{connection, {}};
    std::string reply;
    for (const std::string& line : dialogue_lines(settings)) {
        write_all(connection, line.data(), line.size());
        if (!reader.next(reply)) {
            std::fprintf(stderr, "benchkit: the server ended the dialogue\n");
            std::exit(1);
        }
    }
    last_reply = since(start);
    return reader.held;
}

// The server on a fresh connection of its own, as a listener starts it.
pid_t launch_server(const char* program, int& client_end)
{
    int listening = listen_loopback(0);
    client_end = connect_loopback(bound_port(listening));
    int server_end = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (server_end == -1)
        fail("accept");
    close(listening);
    const char* const argv[] = {program, nullptr};
    pid_t pid = start_program(argv, server_end, server_end);
    close(server_end);
    return pid;
}

int command_fetch(int argc, char** argv)
{
    dialogue_settings settings;
    const char* server = nullptr;
    int port = 0;
    bool raw = false;
    int option;
    while ((option = getopt(argc + 1, argv - 1, "+s:p:e:l:c:r:")) != -1) {
        switch (option) {
        case 's':
            settings.service = optarg;
            break;
        case 'p':
            settings.package = optarg;
            break;
        case 'e':
            settings.extra_lines = std::atol(optarg);
            break;
        case 'l':
            server = optarg;
            break;
        case 'c':
            port = std::atoi(optarg);
            break;
        case 'r':
            port = std::atoi(optarg);
            raw = true;
            break;
        default:
            usage();
        }
    }
    steady::time_point start = steady::now();
    int connection = -1;
    pid_t pid = server != nullptr ? launch_server(server, connection) : 0;
    if (server == nullptr)
        connection = connect_loopback(port);
    double last_reply = 0;
    std::string early = raw ? std::string()
                            : play_dialogue(connection, settings, start, last_reply);
    drained data = drain(connection, start, early.size());
    long maxrss = 0;
    if (pid > 0) {
        rusage usage_of{};
        int status = 0;
        if (wait4(pid, &status, 0, &usage_of) == -1)
            fail("wait4");
        maxrss = usage_of.ru_maxrss;
    }
    std::printf("%.6f %zu %ld %.6f %.6f\n", data.last, data.bytes, maxrss, last_reply, data.first);
    return 0;
}

// One dialogue of many, driven step by step as its replies come.
struct session {
    int fd = -1;
    size_t step = 0;
    std::string held;
    size_t bytes = 0;
    bool done = false;
};

void advance(session& one, const std::vector<std::string>& lines)
{
    char chunk[4096];
    ssize_t got = read(one.fd, chunk, sizeof chunk);
    if (got == -1 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        one.done = true;
        close(one.fd);
        return;
    }
    if (one.step >= lines.size()) {
        one.bytes += static_cast<size_t>(got);
        return;
    }
    one.held.append(chunk, static_cast<size_t>(got));
    size_t newline;
    while (one.step < lines.size() && (newline = one.held.find('\n')) != std::string::npos) {
        one.held.erase(0, newline + 1);
        if (++one.step < lines.size())
            write_all(one.fd, lines[one.step].data(), lines[one.step].size());
    }
    if (one.step >= lines.size()) {
        one.bytes += one.held.size();
        one.held.clear();
    }
}

int command_load(int argc, char** argv)
{
    dialogue_settings settings{.service = "parcelshow", .package = "all", .extra_lines = 0};
    long count = 0;
    int port = 0;
    int option;
    while ((option = getopt(argc + 1, argv - 1, "+n:c:s:p:")) != -1) {
        switch (option) {
        case 'n':
            count = std::atol(optarg);
            break;
        case 'c':
            port = std::atoi(optarg);
            break;
        case 's':
            settings.service = optarg;
            break;
        case 'p':
            settings.package = optarg;
            break;
        default:
            usage();
        }
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == -1)
        fail("getrlimit");
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) == -1)
        fail("setrlimit");
    std::vector<std::string> lines = dialogue_lines(settings);
    std::vector<session> sessions(static_cast<size_t>(count));
    steady::time_point start = steady::now();
    for (session& one : sessions) {
        one.fd = connect_loopback(port);
        write_all(one.fd, lines[0].data(), lines[0].size());
    }
    size_t open_sessions = sessions.size();
    std::vector<pollfd> watched;
    while (open_sessions > 0) {
        watched.clear();
        for (const session& one : sessions)
            watched.push_back(pollfd{one.done ? -1 : one.fd, POLLIN, 0});
        if (poll(watched.data(), watched.size(), -1) == -1 && errno != EINTR)
            fail("poll");
        for (size_t i = 0; i < sessions.size(); ++i) {
            if (sessions[i].done || watched[i].revents == 0)
                continue;
            advance(sessions[i], lines);
            if (sessions[i].done)
                --open_sessions;
        }
    }
    double wall = since(start);
    size_t completed = 0;
    size_t bytes = 0;
    for (const session& one : sessions) {
        if (one.step >= lines.size() && one.bytes > 0)
            ++completed;
        bytes += one.bytes;
    }
    std::printf("%.6f %zu %zu\n", wall, completed, bytes);
    return 0;
}

int command_rtt(int argc, char** argv)
{
    int rounds = argc >= 2 && std::strcmp(argv[0], "-n") == 0 ? std::atoi(argv[1]) : 1000;
    int listening = listen_loopback(0);
    int client = connect_loopback(bound_port(listening));
    int server = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (server == -1)
        fail("accept");
    pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    int on = 1;
    if (pid == 0) {
        close(client);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char byte;
        while (read(server, &byte, 1) == 1)
            write_all(server, &byte, 1);
        _exit(0);
    }
    close(server);
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        char byte = 'x';
        steady::time_point start = steady::now();
        write_all(client, &byte, 1);
        if (read(client, &byte, 1) != 1)
            fail("read");
        times.push_back(since(start));
    }
    close(client);
    waitpid(pid, nullptr, 0);
    std::sort(times.begin(), times.end());
    std::printf("%.9f\n", times[times.size() / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        usage();
    std::string command = argv[1];
    if (command == "run")
        return command_run(argc - 2, argv + 2);
    if (command == "feed")
        return command_feed(argc - 2, argv + 2);
    if (command == "fetch")
        return command_fetch(argc - 2, argv + 2);
    if (command == "load")
        return command_load(argc - 2, argv + 2);
    if (command == "rtt")
        return command_rtt(argc - 2, argv + 2);
    usage();
}

/*
 * Turns a planned exchange into a text script, one step per line, and runs the fake server program
 * on it as a child process. The script and the record lie in the test host's scratch directory, so
 * the host must be entered before start(). From then on pid holds the child until finish() or
 * stop() reaps it and sets pid back to -1.
 */
#include "scripted_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "process.hpp"
#include "test_host.hpp"

namespace {

// Script text keeps printable characters; every other byte, and the
// backslash, is written as \xHH.
std::string escaped(const std::string& bytes)
{
    std::string text;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        // A line break in the data must not end the step: "a\r\n" becomes a\x0d\x0a. A backslash
        // becomes \x5c, so it cannot be taken for the start of an escape.
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            text += c;
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        text += hex;
    }
    return text;
}

void wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

}  // namespace

server_script& server_script::read(int lines)
{
    for (int line = 0; line < lines; ++line)
        steps += "read\n";
    return *this;
}

server_script& server_script::send(const std::string& bytes)
{
    steps += "send " + escaped(bytes) + "\n";
    return *this;
}

server_script& server_script::close()
{
    steps += "close\n";
    return *this;
}

scripted_server::~scripted_server()
{
    stop();
}

std::string scripted_server::start(const std::string& address, int port,
                                   const server_script& script)
{
    std::string script_path = test_host::scratch("script");
    std::string record_path = test_host::scratch("record");
    if (!write_file(script_path, script.text()))
        return "cannot write " + script_path;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) == -1)
        return "pipe failed";
    std::string port_text = std::to_string(port);
    pid = fork();
    if (pid == 0) {
        dup2(ready[1], STDOUT_FILENO);
        execl(FAKE_SERVER, FAKE_SERVER, address.c_str(), port_text.c_str(), record_path.c_str(),
              script_path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(ready[1]);
    std::string said;
    char c = 0;
    // Six is the length of "ready\n". If the child dies early, its write end closes and the read
    // returns 0 instead of blocking, which works because the parent has closed its own write end
    // first.
    while (said.size() < 6 && ::read(ready[0], &c, 1) == 1)
        said += c;
    ::close(ready[0]);
    if (pid == -1)
        return "fork failed";
    if (said != "ready\n") {
        wait_for(pid);
        pid = -1;
        return "fake server did not start on " + address + " port " + port_text;
    }
    return "";
}

std::string scripted_server::finish()
{
    // No signal is sent, so this blocks until the script has run out; the record is read after the
    // server's exit.
    if (pid > 0)
        wait_for(pid);
    pid = -1;
    return read_file(test_host::scratch("record"));
}

void scripted_server::stop()
{
    // After finish() or a failed start() pid is -1, and kill() with -1 would signal every process
    // it may reach.
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    wait_for(pid);
    pid = -1;
}

#include "scripted_server.hpp"

#include <signal.h>

#include <cstdio>

#include "test_network.hpp"
#include "wait_for.hpp"

namespace testhost {

namespace {

// Script text keeps printable characters; every other byte, and the
// backslash, is written as \xHH.
std::string escaped(const std::string& bytes)
{
    std::string text;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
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

testing::AssertionResult scripted_server::start(test_host& host, const std::string& address,
                                                int port, const server_script& script)
{
    stop();
    static int count = 0;
    std::string number = std::to_string(++count);
    std::string script_path = "/tmp/fake-script-" + number;
    record_ = "/tmp/fake-record-" + number;
    if (!host.write_file(script_path, script.text()))
        return testing::AssertionFailure() << "cannot write " << script_path;
    host_ = &host;
    process_ = &host.spawn(
        {build_program("fake-server"), address, std::to_string(port), record_, script_path});
    // The server's own word: a probing connection would be the one it serves.
    background_process* server = process_;
    auto started = [server](const std::string& out) {
        return out == "ready\n" || !server->running();
    };
    if (wait_until([server] { return server->out(); }, started) && server->out() == "ready\n")
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the fake server did not start on " << address
                                       << " port " << port << ": " << process_->err();
}

std::string scripted_server::finish()
{
    if (process_ == nullptr)
        return "";
    process_->wait();
    process_ = nullptr;
    return host_->read_file(record_);
}

void scripted_server::stop()
{
    if (process_ == nullptr)
        return;
    process_->stop(SIGKILL);
    process_ = nullptr;
}

}  // namespace testhost

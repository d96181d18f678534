// A scripted stand-in for the server, for driving the client from outside:
// a script built step by step, played by a thread of the test process on a
// socket that listens on one address of a test host's network, and the
// bytes it read from the client.
//
//   testhost::server_script script;
//   script.read().send("Hello alpha, ready for software action.\n");
//   testhost::scripted_server server;
//   ASSERT_TRUE(server.start(beta, beta.ipv4(), layout::service_port, script));
//   ... run the client on alpha ...
//   EXPECT_EQ(server.finish(), "HELO alpha\n");
//
// The server accepts one connection and plays the steps: read one line (up
// to and including a newline) from the client, send bytes, or close.  A read
// that finds the connection ended ends the script, and the script's end
// closes the connection.  After 30 seconds it gives up, so a faulty client
// cannot hang a test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sys/unique_fd.hpp"
#include "test_host.hpp"

namespace testhost {

struct script_step {
    enum class kind { read, send, close };
    kind what;
    std::string bytes{};  // what send sends
};

class server_script {
public:
    server_script& read(int lines = 1);
    server_script& send(const std::string& bytes);
    server_script& close();
    const std::vector<script_step>& steps() const { return steps_; }

private:
    std::vector<script_step> steps_;
};

class scripted_server {
public:
    scripted_server() = default;
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;
    ~scripted_server();

    // Starts the server and returns once it listens on address and port in
    // the host's network.  A server started before is stopped first.
    testing::AssertionResult start(test_host& host, const std::string& address, int port,
                                   const server_script& script);

    // Waits for the server to end and returns what the client sent it.
    std::string finish();

    // Ends a server that is still waiting, and waits for it.
    void stop();

private:
    std::thread player_;
    sys::unique_fd stop_read_;
    sys::unique_fd stop_write_;
    std::string record_;
};

}  // namespace testhost

// The scripted fake server (fake-server) as the tests drive it: a script
// built step by step, a server started on a test host on one of the
// network's addresses, and the bytes it read from the client.
//
//   testhost::server_script script;
//   script.read().send("Hello alpha, ready for software action.\n");
//   testhost::scripted_server server;
//   ASSERT_TRUE(server.start(beta, beta.ipv4(), layout::service_port, script));
//   ... run the client on alpha ...
//   EXPECT_EQ(server.finish(), "HELO alpha\n");
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_host.hpp"

namespace testhost {

class server_script {
public:
    server_script& read(int lines = 1);
    server_script& send(const std::string& bytes);
    server_script& close();
    const std::string& text() const { return steps; }

private:
    std::string steps;
};

class scripted_server {
public:
    scripted_server() = default;
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;
    ~scripted_server();

    // Starts the server on host and returns once it listens on address and
    // port.  A server started before is stopped first.
    testing::AssertionResult start(test_host& host, const std::string& address, int port,
                                   const server_script& script);

    // Waits for the server to end and returns what the client sent it.
    std::string finish();

    // Ends a server that is still waiting, and waits for it.
    void stop();

private:
    test_host* host_ = nullptr;
    background_process* process_ = nullptr;
    std::string record_;
};

}  // namespace testhost

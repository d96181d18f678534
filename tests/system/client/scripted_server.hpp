// The scripted fake server (client_fake_server) as the tests drive it: a
// script built step by step, a server started on an address and port inside
// the test host, and the bytes it read from the client.
#pragma once

#include <sys/types.h>

#include <string>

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

    // Empty once the server listens; otherwise what went wrong.
    std::string start(const std::string& address, int port, const server_script& script);

    // Waits for the server to end and returns what the client sent it.
    std::string finish();

    // Ends a server that is still waiting, and waits for it.
    void stop();

private:
    pid_t pid = -1;
};

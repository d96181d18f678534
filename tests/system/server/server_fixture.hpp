// A server host "beta" running the listener, and a test that speaks the
// protocol to it by hand over TCP from inside the test network.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host_socket.hpp"
#include "layout.hpp"
#include "test_network.hpp"
#include "wait_for.hpp"

inline constexpr char no_data[] = "No data follows.  After error messages, connection will be terminated.\n";

// The lines of a request log after "Host alpha requested ..." and the
// peer's address below it, times replaced.
std::string handler_lines(const std::string& central_log);

// An empty file that the server, running as the service user, can append to.
bool empty_file(testhost::test_host& host, const std::string& path);

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;

    // How beta is made; a test fixture may give it other programs.
    virtual testhost::host_config beta_config() { return {"beta"}; }

    // Speaks the whole dialogue for a service with these option lines and
    // returns all that follows the replies: the first line and the data.
    std::string request(const std::string& service, const std::vector<std::string>& options);

    // Starts the listener on beta, which starts the server with these
    // arguments; env is added to the listener's environment.
    void start_listener(const std::vector<std::string>& server_args = {},
                        const std::vector<std::string>& env = {});

    sys::unique_fd connect();

    // Sends one line and returns the one reply line it gets.
    std::string exchange(int fd, const std::string& line);

    // The exit status of the nth server run (from 0), as the listener logged it.
    int server_status(size_t run = 0);
    // The pid of the nth server run.
    long server_pid(size_t run = 0);

    std::string central_log();

    std::unique_ptr<testhost::test_network> network;
    testhost::test_host* beta = nullptr;
    int port = layout::service_port;

private:
    testhost::text_source listener_log_text() const;
    // The number after prefix on the line of the nth server run, once the
    // listener has logged it; -1 and a failure when it does not come.
    long logged_number(const std::string& prefix, size_t run);

    const std::string listener_log = "/tmp/listener.log";
};

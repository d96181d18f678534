// Two test hosts: "alpha" runs the client, "beta" holds the example spool
// and runs the server under the listener.  The tests drive the client on
// alpha and compare what it gives with what the packaging commands give on
// beta itself, and read both hosts' central logs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_text.hpp"
#include "process.hpp"
#include "program_text.hpp"
#include "test_network.hpp"

using lines = std::vector<std::string>;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override;

    // Starts a listener on one address of the host, logging to logfile on
    // the host, and waits until it says it listens.
    void start_listener(testhost::test_host& host, const std::string& address,
                        const std::string& logfile = "/tmp/listener.log");

    // Runs a client command (a name such as "parceldup") on alpha.
    process_result client(const std::string& name, const lines& args, const lines& env = {});

    // What beta's own pkgtrans writes for these packages of its spool.
    std::string local_datastream(const lines& packages);

    // Unpacks a datastream on alpha with pkgtrans into a new directory and
    // returns that directory (inside alpha).
    std::string unpack_on_alpha(const std::string& stream);

    // Central logs with their times replaced, so they compare whole.
    std::string central_log(const testhost::test_host& host);

    // The exit statuses of the server runs that a listener logged, in
    // order, once there are at least runs of them.
    std::vector<long> server_statuses(const testhost::test_host& host, size_t runs,
                                      const std::string& logfile = "/tmp/listener.log");

    std::unique_ptr<testhost::test_network> network;
    testhost::test_host* alpha = nullptr;
    testhost::test_host* beta = nullptr;
};

// The options a server on beta holds for a request from alpha.
struct server_options {
    std::string package;
    std::string source = "beta:/var/spool/dist";
    std::string xopts = " ";
    std::string mail = "none";
    // Where the connection comes from: on one network the kernel takes
    // 127.0.0.1 for IPv4, and the server's own address for IPv6.
    std::string peer = "127.0.0.1";
};

// A server's request log for a request from alpha: its options, the
// request line, then the entries of the service and its final line.
std::string server_log(const std::string& service, const server_options& options,
                       const lines& entries);

// What the request log makes of relayed data: one "* " line for each piece
// of at most 255 characters up to a newline, holding the piece up to its
// first NUL byte.
lines relayed_entries(const std::string& text);

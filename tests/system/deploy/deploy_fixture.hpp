// Two test hosts: "alpha" runs the client, "beta" holds the example spool
// and serves it under whatever listener a test starts there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log_text.hpp"
#include "process.hpp"
#include "test_network.hpp"

using lines = std::vector<std::string>;

class Deploy : public ::testing::Test {
protected:
    // Makes alpha and beta from these configs (their names are set here)
    // and copies the example spool to beta.
    void make_hosts(testhost::host_config alpha_config = {},
                    testhost::host_config beta_config = {});

    // Runs a client command (a name such as "parceldup") on alpha over the
    // network ("tcp" or "tcp6").
    process_result client(const std::string& name, const lines& args,
                          const std::string& network = "tcp");

    // Waits until beta has this many sockets listening on the service port,
    // without connecting: a probe would start a server.
    void wait_for_listening_sockets(size_t count);

    // A listing and a fetch (of the set sysbase and its members) from alpha
    // over the network ("tcp" or "tcp6"):
    // the listing is beta's own pkginfo's, the datastream byte for byte
    // beta's own pkgtrans's, and both runs end normally in beta's central log.
    void check_listing_and_fetch(const std::string& network);

    std::unique_ptr<testhost::test_network> hosts;
    testhost::test_host* alpha = nullptr;
    testhost::test_host* beta = nullptr;
};

// Whether a program of the machine that the tests run on hosts (a daemon,
// the mail command) is there; scripts/setup installs them.
testing::AssertionResult installed(const std::string& program);

// What the network cases share: the example spool on a host, a listener
// with its log, the datastream a host's own pkgtrans makes, counting.
#pragma once

#include <string>
#include <vector>

#include "test_network.hpp"

using lines = std::vector<std::string>;

inline const std::string listener_log = "/tmp/listener.log";

// Copies the example spool into the host's spool directory.
testing::AssertionResult with_example_spool(const testhost::test_host& host);

// Starts the listener on host with options, then "-l listener_log", then
// the server and server_args when there are any, and waits for its word
// that it listens.
testing::AssertionResult start_listener(testhost::test_host& host, const lines& options,
                                        const lines& server_args = {});

// What the host's own pkgtrans makes of package in its spool.
std::string local_datastream(const testhost::test_host& host, const std::string& package);

// How often part occurs in text.
size_t count_of(const std::string& text, const std::string& part);

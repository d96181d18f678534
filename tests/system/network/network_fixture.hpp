// What the network cases share: the example spool on a host, the
// listener's log, the datastream a host's own pkgtrans makes.
#pragma once

#include <string>
#include <vector>

#include "log_text.hpp"
#include "test_network.hpp"

using lines = std::vector<std::string>;

inline const std::string listener_log = "/tmp/listener.log";

// Copies the example spool into the host's spool directory.
testing::AssertionResult with_example_spool(const testhost::test_host& host);

// What the host's own pkgtrans makes of package in its spool.
std::string local_datastream(const testhost::test_host& host, const std::string& package);

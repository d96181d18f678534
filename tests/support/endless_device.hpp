// A source that never ends, for tests of a server that reads one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sys/unique_fd.hpp"

// A pty whose slave side the server reads as a datastream source: the
// header lines the test sends, then nothing for ever while the test holds
// the master.
struct endless_device {
    static constexpr char header[] = "# PaCkAgE DaTaStReAm\n";
    sys::unique_fd master;
    std::string path;

    testing::AssertionResult open();
    bool send_header() const;
};

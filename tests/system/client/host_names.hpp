// Name lookups on a test host from its own files only: a files-only
// /etc/nsswitch.conf bound over the system's inside the host, so that a
// name its hosts file lacks is unknown at once and no lookup goes to a name
// server.
#pragma once

#include <gtest/gtest.h>

#include "test_host.hpp"

testing::AssertionResult use_files_only(const testhost::test_host& host);

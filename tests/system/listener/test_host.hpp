// Each test process is a test host of its own: a private network namespace
// whose loopback interface is up and nothing else, so cases run in parallel
// on the same ports, and a private mount namespace, so a case can put its own
// /etc/services or /etc/hosts in place without touching the real ones.
#pragma once

#include <string>

// Makes the calling process a test host; call it before any thread exists.
// Empty on success, else why it cannot be one (not root, no namespaces).
std::string make_test_host();

// Mounts the file source over the file target, in the private namespace.
bool bind_file(const std::string& source, const std::string& target);

// Takes the mount of bind_file away again.
void unbind_file(const std::string& target);

// A private test host for one test case, made of new namespaces of the test
// process itself: its own network with loopback up, its own node name and
// its own mounts.  A tmpfs over /var holds the admin directory and the
// host's scratch files; /etc/hosts, /etc/services and /etc/nsswitch.conf are
// the host's own (files only, so no name lookup leaves the host).  Nothing
// is written on the real machine.  leave() returns the process to the
// namespaces it had before.
//
// Kept small and local on purpose, until the shared test-host library
// takes its place.
#pragma once

#include <string>

class test_host {
public:
    test_host() = default;
    test_host(const test_host&) = delete;
    test_host& operator=(const test_host&) = delete;
    ~test_host();

    // Empty when the host is made; otherwise what stood in the way.
    std::string enter(const std::string& node, const std::string& hosts_file);
    void leave();

    // Adds an IPv6 address to the host's loopback; empty when done.
    std::string add_ipv6_address(const std::string& address);

    // Replaces the host's /etc/services.
    bool set_services(const std::string& contents);

    // A path in the host's private scratch directory.
    static std::string scratch(const std::string& name);

private:
    int saved_net = -1;
    int saved_mnt = -1;
    int saved_uts = -1;
};

// A test network: a network namespace of its own (own loopback, own ports,
// so test cases run in parallel) holding test hosts such as "alpha" and
// "beta".  Host i has 127.0.0.<10+i> and fd00::<10+i> on lo, and every
// host's /etc/hosts names all of them.  Every host looks names up in its own
// files only (/etc/nsswitch.conf).  Everything ends with the network.
//
//   SKIP_UNLESS_ROOT();
//   testhost::test_network net({{"alpha"}, {"beta"}});
//   testhost::test_host& beta = net.host("beta");
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_paths.hpp"
#include "host_setup.hpp"
#include "namespaces.hpp"
#include "sys/unique_fd.hpp"
#include "test_host.hpp"

// Skips the current test when this process cannot make test hosts.
#define SKIP_UNLESS_ROOT()                                                               \
    do {                                                                                 \
        if (geteuid() != 0)                                                              \
            GTEST_SKIP() << "test hosts need root (namespaces, mounts); running as uid " \
                         << geteuid();                                                   \
    } while (0)

namespace testhost {

// The build's program name as every test host shows it.
std::string build_program(const std::string& name);

// The build's programs at the paths compiled into the system: pkginfo,
// pkgtrans, the recorder as the mail command, the server, the
// listener and the client under its five names.  A program not built yet
// is a dangling link; running it fails with 127.
std::vector<program_link> standard_programs();

// The system's /etc/services with "softhaul <port>/tcp" added.
std::string standard_services();

// Where a host sits on the network.  shared: in the network namespace with
// every other shared host, its addresses on lo (127.0.0.<10+i>,
// fd00::<10+i>).  veth and wire: in a network namespace of its own, joined
// to the shared one by a link of its own: a veth pair, or two VDE switches
// with a wirefilter between them that delays, loses or cuts down what
// crosses (wire_options).  A linked host has the IPv6 address fd01:<10+i>::2
// on its side of the link (the shared side is fd01:<10+i>::1, its default
// route), no IPv4 address but 127.0.0.1, and an /etc/hosts that names the
// other hosts by their IPv6 addresses only; its connections come from its
// own address, where those of the shared hosts come from the address they
// go to (IPv6) or 127.0.0.1.
enum class network_link { shared, veth, wire };

struct host_config {
    std::string name{};
    network_link link = network_link::shared;
    std::vector<std::string> wire_options{};  // wirefilter's, such as {"-d", "50+20"}
    mode_t admin_mode = 01777;                // of the admin directory (request logs, central log)
    bool admin_read_only = false;             // mounted read-only: not even root can write there
    std::optional<std::string> hosts_file{};  // /etc/hosts instead of the generated one
    std::optional<std::string> services_file{};  // /etc/services instead of standard_services()
    std::vector<program_link> programs = standard_programs();
    std::vector<private_dir> private_dirs{};  // more empty tmpfs directories, such as /var/mail
};

struct network_options {
    std::string nlspath = host_paths::nlspath;  // NLSPATH on every host; empty: not set
    std::chrono::milliseconds run_timeout = std::chrono::seconds(60);
};

class test_network {
public:
    // Hosts are given as {{"alpha"}, {"beta"}}, or with designated fields.
    // (No overload takes plain names: g++ 12 would quietly take designated
    // fields for std::string constructor arguments.)  Throws
    // std::runtime_error with what failed.
    explicit test_network(std::vector<host_config> hosts, const network_options& options = {});
    ~test_network();
    test_network(const test_network&) = delete;
    test_network& operator=(const test_network&) = delete;

    test_host& host(const std::string& name);  // throws std::out_of_range when absent
    int net_fd() const { return net_.get(); }
    const std::string& hosts_file() const { return hosts_file_; }  // the generated /etc/hosts

private:
    // Destroyed last: the hosts reap their processes before the kernel ends
    // what is left of the namespace.
    pid_namespace pids_;
    sys::unique_fd net_;
    std::vector<sys::unique_fd> own_nets_;  // of the linked hosts
    std::string hosts_file_;
    std::vector<std::unique_ptr<test_host>> hosts_;
};

}  // namespace testhost

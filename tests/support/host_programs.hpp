// The programs of a test host as fixtures start and watch them: the
// listener, the client under one of its names, a server run's pid as the
// listener logged it, and a program link pointed elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "test_network.hpp"

namespace testhost {

// How a listener starts: on one address, logging to log on the host, with
// options before the server; server_args, when given, follow the server's
// path; env is added to the listener's environment.
struct listener_setup {
    std::string address;
    std::string log = "/tmp/listener.log";
    std::vector<std::string> options{};
    std::vector<std::string> server_args{};
    std::vector<std::string> env{};
};

struct started_listener {
    background_process& process;
    testing::AssertionResult listening;  // whether its log said "listening on" in time
};

// Starts the listener on host and waits for its word that it listens (a
// probing connection would start a server).
started_listener start_listener(test_host& host, const listener_setup& setup);

// The path of the client under one of its names ("parceldup").
std::string client_path(const std::string& name);

// Runs the client under that name on host with these arguments.
process_result run_client(test_host& host, const std::string& name,
                          const std::vector<std::string>& args, process_options options = {});

// The number after prefix on the line of the nth server run (from 0) in the
// listener log on host, once it is there; -1 and a failure when it does not come.
long listener_number(const test_host& host, const std::string& log, const std::string& prefix,
                     size_t run);

// The pid (on the network) of the nth server run that the listener logged.
long server_pid(const test_host& host, size_t run, const std::string& log = "/tmp/listener.log");

// The pids of the processes on the host's network that run command, a line each.
std::string pids_of(const test_host& host, const std::string& command);

// Points the host's program at path to target instead: a path that does
// not exist leaves the program missing (a dangling link), so that no
// program of the real machine shows through.
void replace_program(host_config& config, const std::string& path, const std::string& target);

}  // namespace testhost

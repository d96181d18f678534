// Two test hosts for fault cases: "alpha" runs the client, "beta" holds the
// example spool and runs the server under the listener.  A case may change
// either host before it is built and after; its end is checked on both
// hosts' records: every request log of a run is whole in the central log
// (BEGIN to END) or kept (its file still there and named in the fallback
// file), never lost.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "endless_device.hpp"
#include "host_programs.hpp"
#include "log_text.hpp"
#include "process.hpp"
#include "test_network.hpp"

using lines = std::vector<std::string>;

// What a host's records hold once its runs have ended.
struct log_records {
    lines whole;     // the request logs in the central log, in order
    lines kept;      // the contents of the request logs named in the fallback file
    lines unnamed;   // request logs left in the admin directory that no line names
    lines problems;  // central-log text that is no whole log, named files that are gone
};

// Reads the central log, the fallback file and the admin directory of host.
log_records records_of(const testhost::test_host& host);

// The request logs of host are these many whole and kept, with unnamed
// more left behind by runs that were killed, and nothing else.
struct log_count {
    size_t whole = 0;
    size_t kept = 0;
    size_t unnamed = 0;
};
testing::AssertionResult logs_accounted(const testhost::test_host& host, log_count expected);

// The whole and kept request logs of host, one after the other, times replaced.
std::string all_logs(const testhost::test_host& host);

// Sets a process up to run as the service user (an ordinary user).
std::function<bool()> as_ordinary_user();

// A small shell script that adds its command line to failed_calls, writes
// text on standard error and exits with status.
inline constexpr char failed_calls[] = "/tmp/failed-calls";
std::string failing_script(const std::string& text, int status);

class Faults : public ::testing::Test {
protected:
    void SetUp() override;

    // How the hosts are made; a case may change them before SetUp builds them.
    virtual void configure(testhost::host_config& /*alpha*/, testhost::host_config& /*beta*/) {}

public:
    // The rest is open to the steps that the cases' tables hold.

    // Starts the listener on beta with these options before the server and
    // these server arguments, and gives it.
    testhost::background_process& start_listener(const lines& listener_options = {},
                                                 const lines& server_args = {});

    // Runs a client command (a name such as "parceldup") on alpha.
    process_result client(const std::string& name, const lines& args, process_options options = {});

    // What beta's own pkgtrans and pkginfo give for the spool.
    std::string local_datastream(const std::string& package);
    std::string local_listing();

    // The exit statuses (a signal as its negative number) of the server runs
    // the listener logged, once there are at least runs of them.
    std::vector<long> server_ends(size_t runs);
    // The pid (on the network) of the nth server run, from 0.
    long server_pid(size_t run);

    // Puts a tmpfs of a few pages over the host's admin directory and fills
    // it with whole old logs in the central log; old_logs counts them.
    void fill_admin_dir(testhost::test_host& host);

    // The request logs of each host beyond the old ones.
    testing::AssertionResult logs_accounted(const testhost::test_host& host, log_count expected);

    std::unique_ptr<testhost::test_network> network;
    testhost::test_host* alpha = nullptr;
    testhost::test_host* beta = nullptr;
    const std::string listener_log = "/tmp/listener.log";
    std::map<std::string, size_t> old_logs;
};

inline constexpr char missing_program[] = "/nonexistent/program";

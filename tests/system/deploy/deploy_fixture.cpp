/*
 * Builds the two hosts and compares what a client on alpha gets over the network with what the
 * local tools on beta print for the same spool. A test calls make_hosts() first, starts a listener
 * on beta, waits for its sockets and then runs the check. The ASSERT macros here return only from
 * the method they are in, so callers must check for fatal failures themselves.
 */
#include "deploy_fixture.hpp"

#include <unistd.h>

#include <chrono>

#include "host_programs.hpp"
#include "layout.hpp"
#include "log_text.hpp"
#include "wait_for.hpp"

void Deploy::make_hosts(testhost::host_config alpha_config, testhost::host_config beta_config)
{
    alpha_config.name = "alpha";
    beta_config.name = "beta";
    hosts = std::make_unique<testhost::test_network>(
        std::vector<testhost::host_config>{alpha_config, beta_config});
    // Both pointers refer to hosts owned by the network object and are valid only as long as it
    // is; a second make_hosts() replaces them.
    alpha = &hosts->host("alpha");
    beta = &hosts->host("beta");
    // A directory copied onto one that exists brings its contents.
    ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL, layout::spool_dir));
}

process_result Deploy::client(const std::string& name, const lines& args,
                              const std::string& network)
{
    return testhost::run_client(*alpha, name, args, {.env = {"NETPATH=" + network}});
}

void Deploy::wait_for_listening_sockets(size_t count)
{
    std::string filter = "sport = :" + std::to_string(layout::service_port);
    // Kept outside the lambda so that the failure message can show how the last ss run ended.
    process_result last;
    auto listening = [&] {
        last = beta->run({"/bin/ss", "-Hltn", filter});
        return last.out;
    };
    // At least count, not exactly: further sockets on the port do not fail the wait.
    auto enough = [&](const std::string& sockets) { return count_of(sockets, "LISTEN") >= count; };
    // A daemon of the machine's, not ours: on a loaded machine it may take
    // a while to read its files and bind.
    ASSERT_TRUE(testhost::wait_until(listening, enough, std::chrono::seconds(30)))
        << "fewer than " << count << " sockets listen on beta; ss ended with " << last.exit_code
        << ": " << last.err << "\nxinetd's log: " << beta->read_file("/tmp/xinetd.log");
}

void Deploy::check_listing_and_fetch(const std::string& network)
{
    process_result listing = client("parcelshow", {"-s", "beta:", "all"}, network);
    EXPECT_EQ(listing.exit_code, 0) << listing.err;
    EXPECT_EQ(listing.err, "");
    process_result local_listing = beta->run({layout::pkginfo, "-d", layout::spool_dir, "all"});
    ASSERT_EQ(local_listing.exit_code, 0) << local_listing.err;
    // Two empty outputs would compare equal, so the reference must hold something for the
    // comparison to mean anything.
    EXPECT_FALSE(local_listing.out.empty());
    EXPECT_EQ(listing.out, local_listing.out);

    process_result fetch = client("parceldup", {"-s", "beta:", "sysbase"}, network);
    EXPECT_EQ(fetch.exit_code, 0) << fetch.err;
    EXPECT_EQ(fetch.err, "");
    process_result local_stream = beta->run(
        {layout::pkgtrans, "-s", layout::spool_dir, "-", "sysbase"});
    ASSERT_EQ(local_stream.exit_code, 0) << local_stream.err;
    EXPECT_FALSE(local_stream.out.empty());
    // A plain == inside EXPECT_TRUE keeps a mismatch from printing both datastreams; the sizes are
    // reported instead.
    EXPECT_TRUE(fetch.out == local_stream.out)
        << "fetched " << fetch.out.size() << " bytes, pkgtrans -s on beta wrote "
        << local_stream.out.size();

    auto central_log = [&] { return without_times(beta->read_file(layout::central_log)); };
    auto both_ended = [](const std::string& log) {
        // One end for the listing and one for the fetch makes two. The log is polled because a
        // server may still be writing after its client has returned. As the counts are exact, a
        // further session logged on the same beta, or a second call of this check, would make it
        // fail.
        return count_of(log, "* Terminating normally.\n") == 2 &&
               count_of(log, "=== TIME END ") == 2;
    };
    EXPECT_TRUE(testhost::wait_until(central_log, both_ended));
}

testing::AssertionResult installed(const std::string& program)
{
    // Looks at the file system of the calling process, not at a path inside beta.
    if (access(program.c_str(), X_OK) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << program << " is missing: run scripts/setup";
}

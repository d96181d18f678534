// Network faults between a client host "alpha", on a VDE wire whose
// wirefilter delays, shakes or cuts down what crosses, and the server host
// "beta", whose nftables lose, partition or reset it.  Every fetch is the
// package byte for byte or ends non-zero; either way both hosts' request
// logs land in their central logs, and no process outlives its limit.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>

#include "host_programs.hpp"
#include "layout.hpp"
#include "log_text.hpp"
#include "network_fixture.hpp"
#include "wait_for.hpp"

using namespace std::chrono_literals;

namespace {

// The client's idle limits, small: a partition or a reset that only the
// server sees would leave the client blocked for good without them.
const lines client_idle_limits = {"-t", "5"};

constexpr size_t payload_size = 4 << 20;
const std::string big_package = "big";
// The server's limits in these cases: the dialogue and the data phase.
const lines server_limits = {"-i", "5", "-d", "3"};

// The ends of a connection as nftables sees them on beta.
const std::string alpha_address = "fd01:10::2";
const std::string beta_wire = "wire10";

std::string random_bytes(size_t size)
{
    std::mt19937_64 generator(20261221);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// The request logs of a host are all whole in its central log, and none is
// left behind.
testing::AssertionResult logs_landed(const testhost::test_host& host, size_t runs)
{
    std::string central = host.read_file(layout::central_log);
    size_t begun = count_of(central, " BEGIN ");
    size_t ended = count_of(central, " END ");
    std::vector<std::string> left = host.leftover_request_logs();
    if (begun != runs || ended != runs || !left.empty())
        return testing::AssertionFailure()
               << host.name() << ": " << begun << " begun and " << ended << " ended of " << runs
               << " runs, " << left.size() << " request logs left behind; central log:\n"
               << without_times(central);
    return testing::AssertionSuccess();
}

class WireFaults : public testing::Test {
protected:
    void build(const lines& wire_options)
    {
        network = std::make_unique<testhost::test_network>(std::vector<testhost::host_config>{
            {.name = "alpha", .link = testhost::network_link::wire, .wire_options = wire_options},
            {"beta"}});
        alpha = &network->host("alpha");
        beta = &network->host("beta");
        ASSERT_TRUE(with_example_spool(*beta));
        ASSERT_TRUE(beta->make_directory("/tmp/payload"));
        ASSERT_TRUE(beta->write_file("/tmp/payload/data.bin", random_bytes(payload_size)));
        process_result made = beta->run({testhost::build_program("pkgmake"), "-p", big_package,
                                         "-n", "Big", "-c", "application", "-v", "1", "-a", "all",
                                         layout::spool_dir, "/tmp/payload"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        ASSERT_TRUE(
            testhost::start_listener(*beta, {.address = beta->ipv6(), .server_args = server_limits})
                .listening);
    }

    // Applies an nftables ruleset on beta (the shared network namespace).
    void nft(const std::string& ruleset)
    {
        ASSERT_TRUE(beta->write_file("/tmp/rules.nft", ruleset));
        process_result applied = beta->run({"/usr/sbin/nft", "-f", "/tmp/rules.nft"});
        ASSERT_EQ(applied.exit_code, 0) << applied.err;
    }

    // The packets that beta's counting rules have taken.
    long packets_counted()
    {
        process_result listed = beta->run({"/usr/sbin/nft", "list", "ruleset"});
        long packets = 0;
        for (long counted : numbers_after(listed.out, "counter packets "))
            packets += counted;
        return packets;
    }

    void set_mtu(int mtu)
    {
        std::string text = std::to_string(mtu);
        for (auto [host, device] : {std::pair{alpha, "tap0"}, std::pair{beta, beta_wire.c_str()}}) {
            process_result set = host->run({"/sbin/ip", "link", "set", device, "mtu", text});
            ASSERT_EQ(set.exit_code, 0) << set.err;
        }
    }

    testhost::background_process& fetch(const std::string& package)
    {
        lines argv = {testhost::client_path("parceldup")};
        argv.insert(argv.end(), client_idle_limits.begin(), client_idle_limits.end());
        argv.insert(argv.end(), {"-s", "beta:", package});
        return alpha->spawn(argv, {.env = {"NETPATH=tcp6"}});
    }

    // The exit statuses of the servers, once runs of them have ended
    // within limit.
    std::vector<long> server_ends(size_t runs, std::chrono::milliseconds limit)
    {
        std::vector<long> statuses;
        auto ended = [&](const std::string& log) {
            statuses = numbers_after(log, "exited with status ");
            return statuses.size() >= runs;
        };
        EXPECT_TRUE(
            testhost::wait_until([this] { return beta->read_file(listener_log); }, ended, limit))
            << "fewer than " << runs << " servers ended within the limit";
        return statuses;
    }

    // Waits until the fetch has written some of the stream.
    testing::AssertionResult under_way(testhost::background_process& running)
    {
        return testhost::wait_until([&running] { return running.out(); },
                                    [](const std::string& out) { return out.size() > 65536; }, 20s);
    }

    std::unique_ptr<testhost::test_network> network;
    testhost::test_host* alpha = nullptr;
    testhost::test_host* beta = nullptr;
};

struct whole_case {
    const char* name;
    lines wire_options;
    std::string ruleset;  // nftables on beta, "" for none
    int mtu;              // of both ends of the wire, 0 to leave it
};

void PrintTo(const whole_case& c, std::ostream* out)
{
    *out << c.name;
}

class WholeFetch : public WireFaults, public testing::WithParamInterface<whole_case> {};

// A wire that only slows or shakes the stream: every byte arrives.
TEST_P(WholeFetch, IsByteIdenticalAndBothLogsLand)
{
    SKIP_UNLESS_ROOT();
    const whole_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(build(c.wire_options));
    if (!c.ruleset.empty()) {
        ASSERT_NO_FATAL_FAILURE(nft(c.ruleset));
    }
    if (c.mtu != 0) {
        ASSERT_NO_FATAL_FAILURE(set_mtu(c.mtu));
    }
    std::string expected = local_datastream(*beta, big_package);
    ASSERT_GT(expected.size(), payload_size);

    process_result fetched = fetch(big_package).wait(120s);
    EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
    EXPECT_TRUE(fetched.out == expected)
        << "the stream differs: " << fetched.out.size() << " bytes of " << expected.size();
    EXPECT_EQ(server_ends(1, 20s), std::vector<long>{0});
    EXPECT_TRUE(logs_landed(*alpha, 1));
    EXPECT_TRUE(logs_landed(*beta, 1));
    if (!c.ruleset.empty()) {
        EXPECT_GT(packets_counted(), 0) << "the rules took no packet";
    }
}

// Every 33rd packet each way, about 3 %.  Counted, not drawn at random:
// with segmentation offload a fetch may take few enough packets that a
// random 3 % would now and then drop none.
const std::string steady_loss =
    "table inet loss {\n"
    "  chain in { type filter hook input priority 0; iifname \"" +
    beta_wire +
    "\" numgen inc mod 33 == 0 counter drop; }\n"
    "  chain out { type filter hook output priority 0; oifname \"" +
    beta_wire +
    "\" numgen inc mod 33 == 0 counter drop; }\n"
    "}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeFetch,
    testing::Values(whole_case{"DelayAndJitter", {"-d", "40+30"}, "", 0},
                    whole_case{"LossBothWays", {}, steady_loss, 0},
                    whole_case{"DuplicatesAndDelay", {"-d", "5+5", "-D", "5"}, "", 0},
                    whole_case{"SmallMtu", {"-m", "1300"}, "", 1280}),
    [](const testing::TestParamInfo<whole_case>& row) { return std::string(row.param.name); });

// A slow wire, so that the cut falls into the stream.
const lines slow_wire = {"-b", "262144"};

// Both ends see the reset: packets from alpha to the server are answered
// with a reset, and alpha's resets never reach the server, which finds
// nothing moving and ends at its data limit.
TEST_F(WireFaults, ResetSeenByBothEndsEndsBothNonZero)
{
    SKIP_UNLESS_ROOT();
    ASSERT_NO_FATAL_FAILURE(build(slow_wire));
    testhost::background_process& running = fetch(big_package);
    ASSERT_TRUE(under_way(running)) << running.err();
    ASSERT_NO_FATAL_FAILURE(
        nft("table inet cut {\n"
            "  chain in { type filter hook input priority 0; ip6 saddr " +
            alpha_address + " tcp dport " + std::to_string(layout::service_port) +
            " reject with tcp reset; }\n"
            "}\n"));
    process_result ended = running.wait(30s);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_NE(ended.exit_code, 0) << ended.err;
    // Alpha's own resets are refused on the way: the server sees nothing
    // move and ends at its data limit.
    EXPECT_EQ(server_ends(1, 20s), std::vector<long>{106});
    EXPECT_TRUE(logs_landed(*alpha, 1));
    EXPECT_TRUE(logs_landed(*beta, 1));
}

struct cut_case {
    const char* name;
    std::string ruleset;  // nftables on beta once the stream is under way
    long server_status;   // 106 at the data limit, 113 for a peer that reset
};

void PrintTo(const cut_case& c, std::ostream* out)
{
    *out << c.name;
}

class CutOnlyTheServerSees : public WireFaults, public testing::WithParamInterface<cut_case> {};

// The server ends within its data limit with its log landed; the client
// sees nothing and ends by its own idle limit, with its log landed too.
TEST_P(CutOnlyTheServerSees, EndsTheServerWithinItsLimitAndThenTheClient)
{
    SKIP_UNLESS_ROOT();
    ASSERT_NO_FATAL_FAILURE(build(slow_wire));
    testhost::background_process& running = fetch(big_package);
    ASSERT_TRUE(under_way(running)) << running.err();
    ASSERT_NO_FATAL_FAILURE(nft(GetParam().ruleset));
    // The data limit of 3 seconds, the pause of 2 and the log's end.
    std::vector<long> statuses = server_ends(1, 15s);
    EXPECT_EQ(statuses, std::vector<long>{GetParam().server_status});
    EXPECT_TRUE(logs_landed(*beta, 1));
    process_result ended = running.wait(60s);
    EXPECT_FALSE(ended.timed_out) << "the client outlived its idle limit";
    EXPECT_EQ(ended.exit_code, 106);
    EXPECT_NE(ended.err.find("No data from beta for 5 seconds\n"), std::string::npos) << ended.err;
    EXPECT_TRUE(logs_landed(*alpha, 1));
}

const std::string port_text = std::to_string(layout::service_port);

INSTANTIATE_TEST_SUITE_P(
    Cases, CutOnlyTheServerSees,
    testing::Values(cut_case{"Partition",
                             "table inet cut {\n"
                             "  chain in { type filter hook input priority 0; ip6 saddr " +
                                 alpha_address +
                                 " drop; }\n"
                                 "  chain out { type filter hook output priority 0; ip6 daddr " +
                                 alpha_address +
                                 " drop; }\n"
                                 "}\n",
                             106},
                    // The server's next segment is answered with a reset that only it
                    // gets (it comes back on lo); everything from the wire is dropped.
                    cut_case{"ResetOnlyTheServerSees",
                             "table inet cut {\n"
                             "  chain in { type filter hook input priority 0; iifname \"" +
                                 beta_wire +
                                 "\" drop; }\n"
                                 "  chain out { type filter hook output priority 0; ip6 daddr " +
                                 alpha_address + " tcp sport " + port_text +
                                 " reject with tcp reset; }\n"
                                 "}\n",
                             113}),
    [](const testing::TestParamInfo<cut_case>& row) { return std::string(row.param.name); });

}  // namespace

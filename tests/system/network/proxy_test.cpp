// HAProxy on host "proxy" in front of three listeners and servers (s1, s2,
// s3) whose spools rsync keeps equal, sending PROXY headers; ten client
// hosts on links of their own, so that each has an address of its own,
// fetch through it at the listener's defaults.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "host_programs.hpp"
#include "layout.hpp"
#include "log_text.hpp"
#include "network_fixture.hpp"
#include "wait_for.hpp"

using namespace std::chrono_literals;

namespace {

constexpr size_t client_hosts = 10;
constexpr size_t fetches_per_client = 10;
const lines servers = {"s1", "s2", "s3"};
const std::string port = std::to_string(layout::service_port);

std::string haproxy_config(testhost::test_network& network)
{
    std::string config =
        "global\n"
        "    maxconn 1000\n"
        "defaults\n"
        "    mode tcp\n"
        "    timeout connect 5s\n"
        "    timeout client 15m\n"
        "    timeout server 15m\n"
        "frontend softhaul\n"
        "    bind [fd00::10]:" +
        port +
        " v6only\n"
        "    default_backend servers\n"
        "backend servers\n"
        "    balance roundrobin\n";
    // On the shared network a connection would come from the address it
    // goes to: each goes out from the proxy's own.
    for (const std::string& server : servers)
        config += "    server " + server + " [" + network.host(server).ipv6() + "]:" + port +
                  " send-proxy-v2 source [fd00::10]\n";
    return config;
}

const char rsyncd_config[] =
    "use chroot = no\n"
    "[spool]\n"
    "    path = /var/spool/dist\n"
    "    read only = yes\n"
    "    uid = root\n"
    "    gid = root\n";

class BehindHaproxy : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        std::vector<testhost::host_config> hosts = {{"proxy"}, {"s1"}, {"s2"}, {"s3"}};
        for (size_t i = 1; i <= client_hosts; ++i)
            hosts.push_back(
                {.name = "c" + std::to_string(i), .link = testhost::network_link::veth});
        network = std::make_unique<testhost::test_network>(hosts);
        ASSERT_NO_FATAL_FAILURE(equal_spools());
        for (const std::string& server : servers) {
            testhost::test_host& host = network->host(server);
            ASSERT_TRUE(
                testhost::start_listener(host, {.address = host.ipv6(), .options = {"-P", "proxy"}})
                    .listening);
        }
        testhost::test_host& proxy = network->host("proxy");
        ASSERT_TRUE(proxy.write_file("/tmp/haproxy.cfg", haproxy_config(*network)));
        haproxy = &proxy.spawn({"/usr/sbin/haproxy", "-db", "-f", "/tmp/haproxy.cfg"});
        ASSERT_TRUE(proxy.wait_for_port("fd00::10", layout::service_port)) << haproxy->err();
    }

    // s1 holds the example spool; s2 and s3 take it from s1's rsync daemon.
    void equal_spools()
    {
        testhost::test_host& s1 = network->host("s1");
        ASSERT_TRUE(with_example_spool(s1));
        ASSERT_TRUE(s1.write_file("/tmp/rsyncd.conf", rsyncd_config));
        testhost::background_process& daemon = s1.spawn({"/usr/bin/rsync", "--daemon",
                                                         "--no-detach", "--config=/tmp/rsyncd.conf",
                                                         "--address=" + s1.ipv6(), "--port=8730"});
        ASSERT_TRUE(s1.wait_for_port(s1.ipv6(), 8730)) << daemon.err();
        std::string expected = local_datastream(s1, "all");
        for (const char* name : {"s2", "s3"}) {
            testhost::test_host& host = network->host(name);
            process_result synced = host.run({"/usr/bin/rsync", "-a", "--delete",
                                              "rsync://[" + s1.ipv6() + "]:8730/spool/",
                                              std::string(layout::spool_dir) + "/"});
            ASSERT_EQ(synced.exit_code, 0) << synced.err;
            EXPECT_EQ(local_datastream(host, "all"), expected) << name << "'s spool differs";
        }
    }

    std::unique_ptr<testhost::test_network> network;
    testhost::background_process* haproxy = nullptr;
};

TEST_F(BehindHaproxy, HundredFetchesAreAllServedAndLoggedWithTheRealAddresses)
{
    std::string expected = local_datastream(network->host("s1"), "hello");
    ASSERT_FALSE(expected.empty());
    std::vector<std::pair<testhost::test_host*, testhost::background_process*>> fetches;
    for (size_t i = 1; i <= client_hosts; ++i) {
        testhost::test_host& client = network->host("c" + std::to_string(i));
        for (size_t n = 0; n < fetches_per_client; ++n)
            fetches.emplace_back(&client, &client.spawn({testhost::client_path("parceldup"), "-s",
                                                         "proxy:", "hello"},
                                                        {.env = {"NETPATH=tcp6"}}));
    }
    size_t whole = 0;
    for (auto& [client, fetch] : fetches) {
        process_result result = fetch->wait(120s);
        EXPECT_EQ(result.exit_code, 0) << client->name() << ": " << result.err;
        whole += result.out == expected;
    }
    EXPECT_EQ(whole, fetches.size());

    // Each server's listener and request logs name the clients, not the proxy.
    size_t connections = 0;
    size_t requests = 0;
    for (const std::string& server : servers) {
        testhost::test_host& host = network->host(server);
        std::string log = host.read_file(listener_log);
        EXPECT_EQ(count_of(log, "refused"), 0u) << server << ":\n" << log;
        std::string central = host.read_file(layout::central_log);
        for (size_t i = 1; i <= client_hosts; ++i) {
            testhost::test_host& client = network->host("c" + std::to_string(i));
            connections += count_of(log, "connection from " + client.ipv6() + " port ");
            requests += count_of(central, "* Host " + client.name() + " connected from " +
                                              client.ipv6() + " through proxy fd00::10\n");
        }
        // Every server was started for a proxied client (the probe of
        // haproxy's port among them, from the proxy's own address).
        EXPECT_EQ(count_of(log, "through proxy fd00::10 port "), count_of(log, ", server pid "))
            << server << ":\n"
            << log;
    }
    EXPECT_EQ(connections, fetches.size());
    EXPECT_EQ(requests, fetches.size());
}

}  // namespace

// Names and connections: /etc/hosts, /etc/services and /etc/nsswitch.conf of
// the hosts, TCP from one host to another over IPv4 and IPv6, from the test
// process into a host's network, and networks that share nothing.
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "host_socket.hpp"
#include "layout.hpp"
#include "test_network.hpp"

using namespace std::chrono_literals;
using testhost::test_host;
using testhost::test_network;

namespace {

const std::string socat = "/usr/bin/socat";
const int port = layout::service_port;

// The first word of what getent prints.
std::string first_word(const std::string& text)
{
    return text.substr(0, text.find_first_of(" \t\n"));
}

// What differs between the IPv4 and the IPv6 run of a connection test. The listener and the client
// must be of the same family, and ipv6 chooses which address of a host is used.
struct family_case {
    const char* name;
    const char* listen;   // socat address type of the listener
    const char* connect;  // socat address type of the client
    bool ipv6;
};

// GoogleTest finds this through the namespace of the type, so it must stay in the same one as
// family_case. Without it a failure would show the struct as raw bytes.
void PrintTo(const family_case& family, std::ostream* out)
{
    *out << family.name;
}

std::string bracketed(const std::string& address, bool ipv6)
{
    return ipv6 ? "[" + address + "]" : address;
}

// A listener on host's own address that answers every connection with the
// output of argv_text (socat splits it into words itself; no shell).
testhost::background_process& listen_on(test_host& host, const family_case& family,
                                        const std::string& argv_text)
{
    std::string address = family.ipv6 ? host.ipv6() : host.ipv4();
    return host.spawn({socat,
                       std::string(family.listen) + ":" + std::to_string(port) +
                           ",bind=" + bracketed(address, family.ipv6) + ",reuseaddr,fork",
                       "EXEC:" + argv_text});
}

// Needs no state of its own. The parameterized suite is registered with the prefix Families/, so
// the plain tests below can use the same suite name.
class HostConnection : public testing::TestWithParam<family_case> {};

}  // namespace

TEST(HostNames, HostsFileNamesEveryHostWithBothAddresses)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}, {"beta"}});
    test_host& alpha = net.host("alpha");
    test_host& beta = net.host("beta");
    // alpha looks up itself as well as its neighbour, each in both families, because a program may
    // connect to its own host by name.
    struct {
        const char* database;
        const char* name;
        std::string address;
    } cases[] = {{"ahostsv4", "beta", beta.ipv4()},
                 {"ahostsv6", "beta", beta.ipv6()},
                 {"ahostsv4", "alpha", alpha.ipv4()},
                 {"ahostsv6", "alpha", alpha.ipv6()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.database) + " " + c.name);
        process_result result = alpha.run({"/usr/bin/getent", c.database, c.name});
        EXPECT_EQ(result.exit_code, 0);
        // getent repeats the address for several socket types and adds further columns, so only
        // the first word is compared.
        EXPECT_EQ(first_word(result.out), c.address);
    }
    // The lookups ran on alpha only. Comparing beta's file with the network's text shows that beta
    // has the same names.
    EXPECT_EQ(beta.read_file("/etc/hosts"), net.hosts_file());
    // A name outside the network must fail, which also shows that no other source answers for it.
    EXPECT_NE(alpha.run({"/usr/bin/getent", "hosts", "gamma"}).exit_code, 0);
}

// No lookup leaves a test host: every database that the name service
// switch of the host names is read from files only.
TEST(HostNames, EveryDatabaseComesFromTheHostsOwnFiles)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}});
    process_result conf = net.host("alpha").run({"/bin/cat", "/etc/nsswitch.conf"});
    ASSERT_EQ(conf.exit_code, 0) << conf.err;
    std::set<std::string> databases;
    std::istringstream lines(conf.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        std::istringstream sources(line.substr(colon + 1));
        std::string source;
        std::string rest;
        // Both words are joined so that one comparison covers all wrong cases: "files" alone gives
        // "files", "files dns" gives "filesdns", and a line without a source gives an empty
        // string. If there is no second word, rest stays empty.
        sources >> source >> rest;
        EXPECT_EQ(source + rest, "files") << line;
        databases.insert(line.substr(0, colon));
    }
    // The loop above would also pass on a file with no entries at all, so the databases that
    // matter most must have been seen.
    for (const char* database : {"hosts", "services", "passwd", "group"})
        EXPECT_EQ(databases.count(database), 1u) << database;
}

TEST(HostNames, ServicesFileHasTheServiceUnlessTheTestGivesItsOwn)
{
    SKIP_UNLESS_ROOT();
    // A services_file given by the test replaces the standard text as a whole, so beta knows ssh
    // and nothing else.
    test_network net({{.name = "alpha"}, {.name = "beta", .services_file = "ssh\t22/tcp\n"}});
    test_host& alpha = net.host("alpha");
    process_result softhaul = alpha.run({"/usr/bin/getent", "services", layout::service_name});
    EXPECT_EQ(softhaul.exit_code, 0);
    // getent pads its columns, so the port and protocol are searched for rather than the whole
    // line compared.
    EXPECT_NE(softhaul.out.find(std::to_string(port) + "/tcp"), std::string::npos) << softhaul.out;
    EXPECT_EQ(alpha.run({"/usr/bin/getent", "services", "ssh"}).exit_code, 0);

    test_host& beta = net.host("beta");
    // getent exits with 2 when a key is not found. This tells a missing entry from a getent that
    // could not run, which would give 127.
    EXPECT_EQ(beta.run({"/usr/bin/getent", "services", layout::service_name}).exit_code, 2);
    EXPECT_EQ(beta.read_file("/etc/services"), "ssh\t22/tcp\n");
}

TEST_P(HostConnection, AlphaAndTheTestProcessReachAListenerOnBeta)
{
    SKIP_UNLESS_ROOT();
    const family_case& family = GetParam();
    test_network net({{"alpha"}, {"beta"}});
    test_host& alpha = net.host("alpha");
    test_host& beta = net.host("beta");
    std::string beta_address = family.ipv6 ? beta.ipv6() : beta.ipv4();
    testhost::background_process& listener = listen_on(beta, family, "/bin/uname -n");
    // The listener may not have bound its port yet when listen_on returns, and a client that came
    // too early would be refused. The listener's error output tells why it never opened.
    ASSERT_TRUE(beta.wait_for_port(beta_address, port)) << listener.err();

    // The client names beta instead of giving its address, so this step depends on the hosts file
    // as well as on the connection.
    process_result client = alpha.run(
        {socat, "-", std::string(family.connect) + ":beta:" + std::to_string(port)});
    EXPECT_EQ(client.exit_code, 0) << client.err;
    EXPECT_EQ(client.out, "beta\n");

    // The same listener is now reached from the test process, through a socket connected from
    // alpha's network. read_all returns when the listener's child has answered and closed.
    sys::unique_fd connection = alpha.connect_tcp(beta_address, port);
    ASSERT_TRUE(connection.valid());
    EXPECT_EQ(testhost::read_all(connection.get()), "beta\n");

    std::string alpha_address = family.ipv6 ? alpha.ipv6() : alpha.ipv4();
    EXPECT_FALSE(alpha.connect_tcp(alpha_address, port).valid())
        << "the listener bound beta's address only";
    // After several connections the parent socat must still be there, so this is asked before it
    // is stopped. It must then end on SIGTERM within the time that stop allows.
    EXPECT_TRUE(listener.running());
    process_result stopped = listener.stop(SIGTERM);
    EXPECT_FALSE(stopped.timed_out);
}

// The last argument makes the family part of the test's name, so that it ends in /ipv4 or /ipv6
// instead of an index. Such names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, HostConnection,
                         testing::Values(family_case{"ipv4", "TCP4-LISTEN", "TCP4", false},
                                         family_case{"ipv6", "TCP6-LISTEN", "TCP6", true}),
                         [](const testing::TestParamInfo<family_case>& param) {
                             return std::string(param.param.name);
                         });

// A host on a link of its own (a veth pair, or VDE switches and a
// wirefilter) reaches the shared hosts and is reached by them by name, and
// its connections come from its own address.
TEST(HostConnection, LinkedHostsComeFromTheirOwnAddresses)
{
    SKIP_UNLESS_ROOT();
    test_network net(
        {{.name = "alpha", .link = testhost::network_link::veth},
         {"beta"},
         {.name = "gamma", .link = testhost::network_link::wire, .wire_options = {"-d", "20+10"}}});
    test_host& alpha = net.host("alpha");
    test_host& beta = net.host("beta");
    test_host& gamma = net.host("gamma");
    // These addresses are fixed here because the expected answers below spell them in full:
    // fd01:10::2 becomes fd01:0010 followed by five groups of zeros and 0002.
    EXPECT_EQ(alpha.ipv6(), "fd01:10::2");
    EXPECT_EQ(gamma.ipv6(), "fd01:12::2");
    const family_case ipv6{"ipv6", "TCP6-LISTEN", "TCP6", true};
    // socat puts the address of the client into the environment of the program it executes.
    // printenv sends it back, so each client receives its own source address as beta saw it; a
    // translated address would show up here.
    testhost::background_process& peer_echo = listen_on(beta, ipv6,
                                                        "/usr/bin/printenv SOCAT_PEERADDR");
    ASSERT_TRUE(beta.wait_for_port(beta.ipv6(), port)) << peer_echo.err();
    // socat writes the peer's IPv6 address in full, in brackets.
    const std::map<test_host*, std::string> peers = {
        {&alpha, "[fd01:0010:0000:0000:0000:0000:0000:0002]\n"},
        {&gamma, "[fd01:0012:0000:0000:0000:0000:0000:0002]\n"}};
    for (const auto& [linked, peer] : peers) {
        process_result client = linked->run({socat, "-", "TCP6:beta:" + std::to_string(port)});
        EXPECT_EQ(client.exit_code, 0) << client.err;
        EXPECT_EQ(client.out, peer) << linked->name();
    }
    // Now the other direction: beta, which has no link of its own, connects by name to a listener
    // on a linked host. The answer is the node name, so it shows which host was reached.
    testhost::background_process& name_echo = listen_on(alpha, ipv6, "/bin/uname -n");
    ASSERT_TRUE(alpha.wait_for_port(alpha.ipv6(), port)) << name_echo.err();
    process_result back = beta.run({socat, "-", "TCP6:alpha:" + std::to_string(port)});
    EXPECT_EQ(back.out, "alpha\n") << back.err;
}

TEST(HostConnection, TheTestProcessSpeaksByHand)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"beta"}});
    test_host& beta = net.host("beta");
    listen_on(beta, {"ipv4", "TCP4-LISTEN", "TCP4", false}, "/bin/cat");
    ASSERT_TRUE(beta.wait_for_port(beta.ipv4(), port));
    sys::unique_fd connection = beta.connect_tcp(beta.ipv4(), port);
    ASSERT_TRUE(connection.valid());
    // The length is given because the text holds a null byte: 11 bytes for the first line and 7
    // for the second make 18. Without it the string would end after 15 bytes.
    ASSERT_TRUE(testhost::send_all(connection.get(), std::string("HELO alpha\nDATA\0x\n", 18)));
    // Both lines may arrive together, so read_line must leave the second one for the next call. It
    // keeps the newline and does not stop at the null byte.
    EXPECT_EQ(testhost::read_line(connection.get()), "HELO alpha\n");
    EXPECT_EQ(testhost::read_line(connection.get()), std::string("DATA\0x\n", 7));
    // Closing only the sending side gives cat its end of input, upon which it exits and the
    // connection closes. Without this step cat would go on waiting and read_all would not see the
    // end.
    shutdown(connection.get(), SHUT_WR);
    EXPECT_EQ(testhost::read_all(connection.get()), "");
}

TEST(HostConnection, WaitingForAPortThatNobodyOpensFailsClearly)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}});
    test_host& alpha = net.host("alpha");
    // The result is kept in a variable because its message is tested too. It must name the
    // address, the port, the time allowed and the last error, so that a failing test explains
    // itself.
    testing::AssertionResult result = alpha.wait_for_port(alpha.ipv4(), port, 100ms);
    EXPECT_FALSE(result);
    EXPECT_EQ(std::string(result.message()),
              "nothing accepted connections on 127.0.0.10 port " + std::to_string(port) +
                  " within 100 ms (last error: connect: Connection refused)");
}

TEST(HostNetworks, TwoNetworksShareNeitherPortsNorFiles)
{
    SKIP_UNLESS_ROOT();
    // Both networks exist at the same time, with the same host names and the same port in use.
    test_network first({{"alpha"}, {"beta"}});
    test_network second({{"alpha"}, {"beta"}});
    test_network* networks[] = {&first, &second};
    family_case ipv4{"ipv4", "TCP4-LISTEN", "TCP4", false};
    // Both listeners are started and both markers written before the first client connects. cat
    // reads the marker only when a connection comes, so with a shared /tmp the client of network 0
    // would already get "network 1".
    for (int i = 0; i < 2; ++i) {
        test_host& beta = networks[i]->host("beta");
        ASSERT_TRUE(beta.write_file("/tmp/marker", "network " + std::to_string(i) + "\n"));
        testhost::background_process& listener = listen_on(beta, ipv4, "/bin/cat /tmp/marker");
        ASSERT_TRUE(beta.wait_for_port(beta.ipv4(), port)) << listener.err();
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("network " + std::to_string(i));
        process_result client = networks[i]->host("alpha").run(
            {socat, "-", "TCP4:beta:" + std::to_string(port)});
        EXPECT_EQ(client.out, "network " + std::to_string(i) + "\n") << client.err;
    }
}

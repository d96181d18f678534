// The server under every listener it ships for, started on beta with the
// shipped configuration: a listing and a fetch from alpha over IPv4 and IPv6.

#include <gtest/gtest.h>

#include <string>

#include "deploy_fixture.hpp"
#include "host_programs.hpp"
#include "layout.hpp"
#include "process.hpp"
#include "wait_for.hpp"

namespace {

// The number as text, since it is passed as a command line argument.
const std::string port = std::to_string(layout::service_port);

// Starts a listener on beta; started points at its process.
using starter = void (*)(testhost::test_host& beta, const std::string& network,
                         testhost::background_process*& started);

// One row is one test. The name becomes the end of the test's name, so it must be unique and made
// of letters, digits or underscores.
struct listener_case {
    std::string name;
    starter start;
    size_t sockets;       // how many sockets it listens on
    std::string network;  // the transport the client uses
};

// GoogleTest finds this by argument type when it prints a parameter; without it a failure would
// show the struct's raw bytes.
void PrintTo(const listener_case& row, std::ostream* out)
{
    *out << row.name;
}

// The one starter that looks at the network: it listens on a single address, so the row decides
// between beta's IPv6 and IPv4 address.
void start_own_listener(testhost::test_host& beta, const std::string& network,
                        testhost::background_process*& started)
{
    std::string address = network == "tcp6" ? beta.ipv6() : beta.ipv4();
    testhost::started_listener listener = testhost::start_listener(beta, {.address = address});
    started = &listener.process;
    ASSERT_TRUE(listener.listening);
}

// The network is ignored, as only the port is given and the same socket is expected to take IPv4
// and IPv6 clients. With -a a server is started for each connection, and --inetd hands it that
// connection as standard input and output.
void start_socket_activate(testhost::test_host& beta, const std::string&,
                           testhost::background_process*& started)
{
    ASSERT_TRUE(installed("/usr/bin/systemd-socket-activate"));
    started = &beta.spawn(
        {"/usr/bin/systemd-socket-activate", "--inetd", "-a", "-l", port, layout::server});
}

void start_inetd(testhost::test_host& beta, const std::string&,
                 testhost::background_process*& started)
{
    ASSERT_TRUE(installed("/usr/sbin/inetd"));
    ASSERT_TRUE(beta.write_file("/etc/inetd.conf", read_file(SHIPPED_INETD_CONF)));
    // -i keeps inetd in the foreground. If it went to the background, the process started here
    // would end at once, and running() and stop() would not concern the daemon. -dontfork does the
    // same for xinetd below.
    started = &beta.spawn({"/usr/sbin/inetd", "-i", "/etc/inetd.conf"});
}

void start_xinetd(testhost::test_host& beta, const std::string&,
                  testhost::background_process*& started)
{
    ASSERT_TRUE(installed(XINETD_PATH));
    ASSERT_TRUE(beta.make_directory("/etc/xinetd.d"));
    ASSERT_TRUE(beta.write_file("/etc/xinetd.d/softhaul", read_file(SHIPPED_XINETD_FILE)));
    // Only this top-level file is made up for the test; it pulls in the shipped service file from
    // the directory. The log path must match the one wait_for_listening_sockets() reads for its
    // failure message.
    ASSERT_TRUE(beta.write_file("/etc/xinetd.conf",
                                "defaults\n{\n\tlog_type = FILE /tmp/xinetd.log\n}\n"
                                "includedir /etc/xinetd.d\n"));
    started = &beta.spawn({XINETD_PATH, "-dontfork", "-f", "/etc/xinetd.conf"});
}

class Listeners : public Deploy, public ::testing::WithParamInterface<listener_case> {
protected:
    void SetUp() override
    {
        // Comes before make_hosts(), and a skip in SetUp() also keeps the test body from running.
        SKIP_UNLESS_ROOT();
        ASSERT_NO_FATAL_FAILURE(make_hosts());
    }
};

TEST_P(Listeners, ServeAListingAndAFetch)
{
    const listener_case& row = GetParam();
    testhost::background_process* listener = nullptr;
    // A failed ASSERT in a starter returns only from the starter and may leave listener null, so
    // the test has to end here before the lines below use it.
    ASSERT_NO_FATAL_FAILURE(row.start(*beta, row.network, listener));
    ASSERT_NO_FATAL_FAILURE(wait_for_listening_sockets(row.sockets))
        << "the listener " << (listener->running() ? "runs" : "ended") << ": " << listener->err();
    // Not wrapped like the two calls above: even after a fatal failure in it, the listener's state
    // is still reported and the listener stopped.
    check_listing_and_fetch(row.network);
    // The listener must outlive both connections; one that served a single client and ended would
    // be caught here.
    EXPECT_TRUE(listener->running()) << "the listener ended: " << listener->err();
    listener->stop();
}

// Four listeners times two networks give eight tests, with names such as
// Deploy/Listeners.ServeAListingAndAFetch/InetdIpv6. The inetd rows wait for two sockets whichever
// network the client uses: with 1 the wait could end before the socket that client needs is open.
INSTANTIATE_TEST_SUITE_P(
    Deploy, Listeners,
    ::testing::Values(listener_case{"OwnListener", start_own_listener, 1, "tcp"},
                      listener_case{"OwnListenerIpv6", start_own_listener, 1, "tcp6"},
                      listener_case{"SocketActivate", start_socket_activate, 1, "tcp"},
                      listener_case{"SocketActivateIpv6", start_socket_activate, 1, "tcp6"},
                      listener_case{"Inetd", start_inetd, 2, "tcp"},
                      listener_case{"InetdIpv6", start_inetd, 2, "tcp6"},
                      listener_case{"Xinetd", start_xinetd, 1, "tcp"},
                      listener_case{"XinetdIpv6", start_xinetd, 1, "tcp6"}),
    [](const auto& row) { return row.param.name; });

}  // namespace

// The ends of a request other than a delivered package: usage errors, a
// host that no transport knows, a refused connection, a server that leaves
// in the middle of the dialogue, and a server that has nothing to send.

#include <gtest/gtest.h>

#include "endtoend_fixture.hpp"
#include "host_paths.hpp"
#include "host_programs.hpp"
#include "layout.hpp"
#include "scripted_server.hpp"
#include "wait_for.hpp"

namespace {

const std::string bad_host = "* Invalid host in location specification\n";
const std::string bad_network = "* Bad network connection\n";

// Every usage error ends the client with its usage text and 101 before it
// connects anywhere: beta's listener sees no connection.
TEST_F(EndToEnd, UsageErrorsNeverConnect)
{
    ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));
    const std::string bad_source = "* Error in source specifcation - giving up.\n";
    struct row {
        std::string name;
        lines args;
        std::string echoed;   // the -v echo ahead of the usage text
        std::string problem;  // what the line before the usage text names
    };
    const row rows[] = {
        {"parcelshow", {"-x", "all"}, "", "Unknown option -x"},
        {"parceldup", {"-s", "beta:", "-n"}, "", "Option -n needs a value"},
        {"parcelpipe", {"-s"}, "", "Option -s needs a value"},
        {"parcelsetup", {"-s", "beta:", "-c"}, "", "Option -c needs a value"},
        {"parcelshow",
         {"-n", "tcp", "-n", "tcp", "-s", "beta:", "all"},
         "",
         "Option -n given twice"},
        {"parcelshow",
         {"-n", "spx", "-n", "tcp", "-s", "beta:", "all"},
         "",
         "Option -n given twice"},
        {"parceldup",
         {"-n", "tcp6", "-s", "beta:", "hello"},
         "",
         "Network tcp6 is neither tcp nor spx"},
        {"parceldup",
         {"-n", "udp", "-s", "beta:", "hello"},
         "",
         "Network udp is neither tcp nor spx"},
        {"parcelpipe", {"-s", "beta:", "-s", "beta:", "hello"}, "", "Option -s given twice"},
        {"parcelsetup", {"-s", "beta:"}, "", "No package named"},
        {"parcelshow", {}, "", "No package named"},
        {"parceldup", {"-s", "beta", "hello"}, "", "Source beta is not host:path, host: or :path"},
        {"parcelpipe",
         {"-v", "-s", "beta", "hello"},
         bad_source,
         "Source beta is not host:path, host: or :path"},
    };
    for (const row& each : rows) {
        std::string invoked = testhost::client_path(each.name);
        SCOPED_TRACE(invoked + " " + ::testing::PrintToString(each.args));
        process_result got = client(each.name, each.args);
        EXPECT_EQ(got.exit_code, 101);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, each.echoed + "UX:softhaul: TO FIX: " + each.problem + "\n" +
                               usage_text(invoked));
    }

    // Invoked by a relative path: the usage text names it as invoked.
    process_options in_client_dir;
    in_client_dir.cwd = host_paths::client_dir;
    process_result relative = alpha->run({"./parcelsetup", "-s", "beta:"}, in_client_dir);
    EXPECT_EQ(relative.exit_code, 101);
    EXPECT_EQ(relative.err,
              "UX:softhaul: TO FIX: No package named\n" + usage_text("./parcelsetup"));

    EXPECT_EQ(central_log(*alpha), "") << "no usage error closes a request log";
    std::string listener_log = beta->read_file("/tmp/listener.log");
    EXPECT_EQ(listener_log.find("connection from"), std::string::npos) << listener_log;
    EXPECT_EQ(central_log(*beta), "");
}

// A host name that alpha cannot resolve, and a transport that does not
// exist, both end with message 23 twice and 109.
TEST_F(EndToEnd, HostThatNoTransportReachesEndsWith109)
{
    ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));
    struct row {
        lines args;
        std::string said;
    };
    const row rows[] = {
        {{"-s", "nosuch:", "hello"}, "Cannot find host nosuch: Name or service not known"},
        {{"-n", "spx", "-s", "beta:", "hello"}, "Host beta has no address on network spx"},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(::testing::PrintToString(each.args));
        ASSERT_TRUE(alpha->write_file(layout::central_log, ""));
        process_result got = client("parceldup", each.args);
        EXPECT_EQ(got.exit_code, 109);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "UX:softhaul: TO FIX: " + each.said + "\n");
        EXPECT_EQ(central_log(*alpha), request_log("parceldup", {bad_host, bad_host}));
    }
    EXPECT_EQ(beta->read_file("/tmp/listener.log").find("connection from"), std::string::npos);
}

TEST_F(EndToEnd, RefusedConnectionEndsWith106)
{
    process_result got = client("parcelshow", {"-s", "beta:", "all"});
    EXPECT_EQ(got.exit_code, 106);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "UX:softhaul: TO FIX: Cannot connect to beta port " +
                           std::to_string(layout::service_port) + ": Connection refused\n");
    EXPECT_EQ(central_log(*alpha),
              request_log("parcelshow", {"* Found network: tcp\n",
                                         "* Cannot t_connect: error 111\n", bad_network}));
}

// A stand-in on beta answers HELO and SERVICE and closes: the client's wait
// for the reply to OPTIONS ends with message 20, and terminate adds it once
// more.
TEST_F(EndToEnd, ServerThatClosesInTheDialogueEndsWith106)
{
    testhost::server_script script;
    script.read().send("Hello alpha, ready for software action.\n");
    // It reads OPTIONS before it closes: a close with that line unread would
    // answer with a reset, and the client would report a reset, not a close.
    script.read().send("Ready to do parceldup\n");
    script.read();
    testhost::scripted_server stand_in;
    ASSERT_TRUE(stand_in.start(*beta, beta->ipv4(), layout::service_port, script));

    process_result got = client("parceldup", {"-v", "-s", "beta:", "hello"});
    EXPECT_EQ(got.exit_code, 106);
    EXPECT_EQ(got.out, "");
    lines entries = {
        "* Found network: tcp\n",
        "* SENT: HELO alpha\n",
        "* RCVD: Hello alpha, ready for software action.\n",
        "* SENT: SERVICE parceldup\n",
        "* RCVD: Ready to do parceldup\n",
        "* SENT: OPTIONS\n",
        bad_network,
        bad_network,
    };
    EXPECT_EQ(got.err, joined(entries) + "UX:softhaul: TO FIX: Connection to beta port " +
                           std::to_string(layout::service_port) +
                           " closed before the reply to OPTIONS\n");
    EXPECT_EQ(central_log(*alpha), request_log("parceldup", entries));
    EXPECT_EQ(stand_in.finish(), "HELO alpha\nSERVICE parceldup\nOPTIONS\n");
}

struct no_data_case {
    std::string name;
    lines args;
    server_options options;
    lines served;  // the server's log entries after the request line
    long status;   // the server's exit status
};

void PrintTo(const no_data_case& row, std::ostream* out)
{
    *out << row.name;
}

// The server's first reply line is all it sends: nothing reaches standard
// output, and the client says so and ends with 103, as the server does.
class NothingFollows : public EndToEnd, public ::testing::WithParamInterface<no_data_case> {};

TEST_P(NothingFollows, ClientSaysSoAndEndsWith103)
{
    const no_data_case& row = GetParam();
    ASSERT_EQ(beta->run({layout::pkgtrans, "-s", layout::spool_dir, "/var/spool/dist/hellostream",
                         "hello"})
                  .exit_code,
              0);
    ASSERT_TRUE(beta->write_file("/var/spool/dist/notes.txt", "plain text, no header\n"));
    ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));
    process_result got = client("parceldup", row.args);
    EXPECT_EQ(got.exit_code, 103);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "UX:softhaul: TO FIX: No data from beta\n");
    EXPECT_EQ(central_log(*alpha),
              request_log("parceldup", {"* Found network: tcp\n", "* No data from beta\n",
                                        "* No such file or directory\n"}));
    EXPECT_EQ(central_log(*beta), server_log("parceldup", row.options, row.served));
    EXPECT_EQ(server_statuses(*beta, 1), std::vector<long>{row.status});
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, NothingFollows,
    ::testing::Values(no_data_case{"MissingPackage",
                                   {"-s", "beta:", "nosuch"},
                                   {.package = "nosuch:"},
                                   {"* Source is <beta:/var/spool/dist>\n",
                                    "* Service terminated; /var/spool/dist/nosuch not found.\n",
                                    "* No such file or directory\n"},
                                   103},
                      // A file below the spool that is not a datastream is never sent.
                      no_data_case{"PlainFileInTheSpool",
                                   {"-s", "beta:", "notes.txt"},
                                   {.package = "notes.txt:"},
                                   {"* Source is <beta:/var/spool/dist>\n",
                                    "* Service terminated; /var/spool/dist/notes.txt not found.\n",
                                    "* No such file or directory\n"},
                                   103}),
    [](const ::testing::TestParamInfo<no_data_case>& row) { return row.param.name; });

}  // namespace

namespace {

// A datastream file in beta's spool that lacks its last block: the client
// relays all of it and then tells the fetch as cut short, with 113.
TEST_F(EndToEnd, DatastreamCutShortEndsTheFetchWith113)
{
    std::string whole = local_datastream({"hello"});
    ASSERT_GT(whole.size(), 1024u);
    std::string cut = whole.substr(0, whole.size() - 512);
    ASSERT_TRUE(beta->write_file("/var/spool/dist/cut.pkg", cut));
    ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));
    process_result got = client("parceldup", {"-s", "beta:", "cut.pkg"});
    EXPECT_EQ(got.exit_code, 113);
    EXPECT_TRUE(got.out == cut) << got.out.size() << " bytes relayed of " << cut.size();
    std::string failed = "Datastream from beta cut short after " + std::to_string(cut.size()) +
                         " bytes\n";
    EXPECT_EQ(got.err, "UX:softhaul: TO FIX: " + failed);
    lines entries = {"* Found network: tcp\n"};
    lines relayed = relayed_entries(cut);
    entries.insert(entries.end(), relayed.begin(), relayed.end());
    entries.push_back("* " + failed);
    entries.push_back("* Datastream closed by client\n");
    EXPECT_EQ(central_log(*alpha), request_log("parceldup", entries));
    EXPECT_EQ(server_statuses(*beta, 1), std::vector<long>{0});
}

}  // namespace

namespace {

// The connection ends before any reply, as when the server cannot start
// (its served root is missing) or the listener is at its cap for this
// address: the client says so and ends with 106.  Whether the close or a
// reset reaches it first is the network's timing.
void expect_ended_before_hello(const process_result& got, const std::string& host, int port)
{
    std::string peer = "UX:softhaul: TO FIX: Connection to " + host + " port " +
                       std::to_string(port);
    EXPECT_EQ(got.exit_code, 106);
    EXPECT_EQ(got.out, "");
    EXPECT_TRUE(got.err == peer + " closed before the reply to HELO\n" ||
                got.err == peer + " failed before the reply to HELO: Connection reset by peer\n")
        << got.err;
}

TEST_F(EndToEnd, ConnectionThatEndsBeforeAnyReplyIsSaid)
{
    ASSERT_TRUE(testhost::start_listener(*beta, {.address = beta->ipv4(),
                                                 .server_args = {"-r", "/no/such/root"}})
                    .listening);
    expect_ended_before_hello(client("parceldup", {"-s", "beta:", "hello"}), "beta",
                              layout::service_port);

    // A second listener, on IPv6 and its own port, with a cap of one per
    // address, which a connection of the test's holds.
    testhost::listener_setup capped{.address = beta->ipv6(),
                                    .log = "/tmp/capped.log",
                                    .options = {"-c", "1", "-p", "7118"}};
    ASSERT_TRUE(testhost::start_listener(*beta, capped).listening);
    sys::unique_fd held = beta->connect_tcp(beta->ipv6(), 7118);
    ASSERT_TRUE(held.valid());
    ASSERT_TRUE(testhost::wait_for_text([&] { return beta->read_file("/tmp/capped.log"); },
                                        "connection from"));
    ASSERT_TRUE(alpha->write_file("/etc/services", "softhaul 7118/tcp\n"));
    expect_ended_before_hello(client("parceldup", {"-s", "[" + beta->ipv6() + "]:", "hello"}),
                              beta->ipv6(), 7118);
    EXPECT_NE(beta->read_file("/tmp/capped.log").find(", the cap per address\n"),
              std::string::npos);
}

}  // namespace

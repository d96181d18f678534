// The server's own settings on its command line: the usage, the idle limit
// of the dialogue and the served roots.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log_text.hpp"
#include "program_text.hpp"
#include "server_fixture.hpp"

using testhost::read_all;
using testhost::send_all;

namespace {

// Expected on standard error after each command line problem, and at the start of the --help text
// on standard output.
const char usage[] =
    "usage: softhaul [-i dialogue-idle-seconds] [-d data-idle-seconds] [-m mail-seconds]"
    " [-r served-root]... [-a client-address]\n";

}  // namespace

// The server is run directly, without a listener, so status and both output streams can be seen.
// The rows cover text, negative and oversized numbers, a missing value, unknown options, a
// directory that does not exist, a stray argument and addresses that are not numeric or have a
// part above 255. Zero is refused for -m but means no limit for -i and -d.
TEST_F(ServerTest, CommandLineThatCannotBeUsedEndsWith101)
{
    struct row {
        std::vector<std::string> args;
        std::string problem;
    } rows[] = {
        {{"-i", "x"}, "-i takes a number of seconds, 0 for no limit"},
        {{"-d", "-5"}, "-d takes a number of seconds, 0 for no limit"},
        {{"-i", "99999999999"}, "-i takes a number of seconds, 0 for no limit"},
        {{"-i"}, "-i needs a value"},
        {{"-m", "0"}, "-m takes a number of seconds, 1 or more"},
        {{"-m", "x"}, "-m takes a number of seconds, 1 or more"},
        {{"-x"}, "unknown option -x"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-r", "/no/such/dir"}, "served root /no/such/dir cannot be resolved"},
        {{"extra"}, "unexpected argument extra"},
        {{"-a", "alpha"}, "-a takes a numeric IPv4 or IPv6 address, not alpha"},
        {{"-a", "192.0.2.300"}, "-a takes a numeric IPv4 or IPv6 address, not 192.0.2.300"},
    };
    for (const row& r : rows) {
        std::vector<std::string> argv = {layout::server};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        process_result got = beta->run(argv);
        EXPECT_EQ(got.exit_code, 101) << r.problem;
        EXPECT_EQ(got.out, "");
        // The whole text is compared, so only the one problem may be reported, followed by the
        // usage.
        EXPECT_EQ(got.err, "softhaul: " + r.problem + "\n" + usage);
    }
    // Usable settings: the run goes on to the dialogue, which finds no peer.
    process_result usable = beta->run(
        {layout::server, "-i", "0", "-d", "30", "-m", "5", "-r", "/var/spool/dist"});
    // 106 is also the status of a dialogue whose read fails, whereas a refused setting would have
    // given 101 and a message.
    EXPECT_EQ(usable.exit_code, 106) << usable.err;
    EXPECT_EQ(usable.err, "");
}

// Started by hand as another user than root, the server says why it cannot
// serve; --help and --version answer on standard output with 0.
TEST_F(ServerTest, SaysWhyWhenNotRootAndAnswersHelpAndVersion)
{
    // The order matters: once the user id is no longer root, the process may not change its groups
    // or group id any more. Real, effective and saved ids are all set, so there is no way back to
    // root, and && makes the hook return false at the first call that fails.
    process_options as_nobody;
    as_nobody.in_child = [] {
        return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
               setresuid(65534, 65534, 65534) == 0;
    };
    process_result by_hand = beta->run({layout::server}, as_nobody);
    EXPECT_EQ(by_hand.exit_code, 105);
    EXPECT_EQ(by_hand.out, "");
    EXPECT_EQ(by_hand.err,
              std::string("softhaul: cannot drop the supplementary groups: started by nobody, "
                          "not by root; softhaul starts as root, as a listener, inetd or "
                          "systemd starts it, and becomes ") +
                  layout::service_user + " itself\n");

    // Both spellings must give the same line. These runs have no client, so the answer has to come
    // before the dialogue starts.
    for (const std::string option : {"--version", "-V"}) {
        process_result version = beta->run({layout::server, option});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, std::string("softhaul ") + layout::version + "\n");
        EXPECT_EQ(version.err, "");
    }
    process_result help = beta->run({layout::server, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    // rfind with position 0 tries only the very start of the text, so this checks that the help
    // begins with the usage.
    EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
    // The leading newline and two spaces require each option to open its own line, so its mention
    // in the usage line does not count.
    for (const std::string option : {"-i seconds ", "-d seconds ", "-m seconds ", "-r directory ",
                                     "-a address ", "-V, --version ", "--help "})
        EXPECT_NE(help.out.find("\n  " + option), std::string::npos) << option;
    EXPECT_EQ(help.err, "");
}

// A peer that stops sending during the dialogue ends it as a failed read:
// status 106, nothing sent, no request log yet.
TEST_F(ServerTest, PeerThatSendsNothingForTheIdleLimitEndsTheRun)
{
    start_listener({"-i", "1"});
    // The client falls silent at different points: before the first line, after one or two
    // answered lines, and in the middle of an option line that has no newline yet.
    const std::vector<std::string> said_before_idling = {
        "",
        "HELO alpha\n",
        "HELO alpha\nSERVICE parceldup\n",
        "HELO alpha\nSERVICE parceldup\nOPTIONS\npackage x",
    };
    // The connections are kept open until the end. Closing one would end the server's read at
    // once, and the test would no longer show that the time limit did it. Opening all four before
    // reading also lets their waits overlap.
    std::vector<sys::unique_fd> connections;
    for (const std::string& said : said_before_idling) {
        connections.push_back(connect());
        send_all(connections.back().get(), said);
    }
    for (size_t run = 0; run < said_before_idling.size(); ++run) {
        // Returns once the server has closed its end; replies to the lines that were sent may be
        // in it, but no data may have been announced.
        std::string replies = read_all(connections[run].get());
        EXPECT_EQ(replies.find("Data follows"), std::string::npos) << replies;
        EXPECT_EQ(server_status(run), 106) << "idle after: " << said_before_idling[run];
    }
    EXPECT_EQ(central_log(), "");
    // The limit is on the dialogue only: a whole request still goes through.
    EXPECT_EQ(request("parceldup", {"package missing:"}), no_data);
}

// Starts the server with two served roots and puts the same valid datastream inside and outside
// them. As the content is the same everywhere, only the path can decide whether a request is
// served.
class ServedRoots : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/hello", "/var/spool/dist/hello"));
        ASSERT_TRUE(beta->make_directory("/tmp/served"));
        // This name begins with the text of the root /tmp/served but is a different directory, so
        // a plain comparison of leading characters would let it through.
        ASSERT_TRUE(beta->make_directory("/tmp/served-not"));
        // Needs the copied hello package above, and is used again as the expected data for
        // requests that are served.
        std::string stream =
            beta->run({layout::pkgtrans, "-s", "/var/spool/dist", "-", "hello"}).out;
        ASSERT_EQ(stream.compare(0, 20, "# PaCkAgE DaTaStReAm"), 0);
        for (const char* file :
             {"/tmp/private.pkg", "/tmp/served/public.pkg", "/tmp/served-not/private.pkg"})
            ASSERT_TRUE(beta->write_file(file, stream));
        // The link lies within a served root but leads to /tmp, which is outside both.
        ASSERT_EQ(beta->run({"/bin/ln", "-s", "/tmp", "/var/spool/dist/link"}).exit_code, 0);
        start_listener({"-r", "/var/spool/dist", "-r", "/tmp/served/"});
    }
};

// The rows reach outside the roots by a plain path, by a file as the source, through "..", through
// the link, by the similar name and from the parent of both roots. The path
// /var/spool/dist/../../../tmp begins like a root but resolves to /tmp. The client gets the same
// answer and status as for a missing package; only the log gives the reason.
TEST_F(ServedRoots, SourceOutsideEveryRootIsASourceThatDoesNotExist)
{
    struct row {
        std::string service;
        std::string source;
        std::string package;
    } rows[] = {
        {"parceldup", "/tmp", "private.pkg"},
        {"parcelsetup", "/tmp/private.pkg", ""},
        {"parceldup", "/var/spool/dist/../../../tmp", "private.pkg"},
        {"parcelpipe", "/var/spool/dist/link", "private.pkg"},
        {"parceldup", "/tmp/served-not", "private.pkg"},
        {"parceldup", "/", "tmp"},
    };
    size_t run = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.service + " " + r.source);
        ASSERT_TRUE(empty_file(*beta, "/var/sadm/dist/log"));
        // An empty package in a row means that no package option is sent at all.
        std::vector<std::string> options = {"source beta:" + r.source};
        if (!r.package.empty())
            options.push_back("package " + r.package + ":");
        EXPECT_EQ(request(r.service, options), no_data);
        EXPECT_EQ(server_status(run++), 103);
        std::string target = r.service == "parcelsetup" ? "* Target is <alpha:/var/spool/dist>\n"
                                                        : "";
        // The log shows the source as the client wrote it, not resolved. The slash is added in any
        // case, so the row with source "/" and package "tmp" is logged as "//tmp not found".
        EXPECT_EQ(handler_lines(central_log()), "* Source is <beta:" + r.source + ">\n" + target +
                                                    "* Source " + r.source +
                                                    " lies outside the served roots\n"
                                                    "* Service terminated; " +
                                                    r.source + "/" + r.package +
                                                    " not found.\n"
                                                    "* No such file or directory\n"
                                                    "=== TIME END " +
                                                    r.service + ".\n");
    }
}

// public.pkg holds what pkgtrans wrote for hello, so the same bytes are expected from the two
// requests for the file and from the one for the package.
TEST_F(ServedRoots, SourceBelowARootIsServedByItsResolvedPath)
{
    std::string stream = beta->read_file("/tmp/served/public.pkg");
    EXPECT_EQ(request("parceldup", {"source beta:/tmp/served/../served", "package public.pkg:"}),
              data_follows + stream);
    EXPECT_EQ(request("parcelsetup", {"source beta:/tmp/served/public.pkg"}),
              data_follows + stream);
    EXPECT_EQ(request("parcelpipe", {"source beta:/var/spool/dist/./", "package hello:"}),
              data_follows + stream);
    for (size_t run = 0; run < 3; ++run)
        EXPECT_EQ(server_status(run), 0);
    std::string log = without_times(central_log());
    // The commands carry resolved paths: "/tmp/served/../served" has become /tmp/served and
    // "/var/spool/dist/./" has lost its ending.
    for (const char* command :
         {"* /bin/cat /tmp/served/public.pkg\n", "* /bin/pkgtrans -s /var/spool/dist - hello\n"})
        EXPECT_NE(log.find(command), std::string::npos) << command << log;
}

// The listing answers as for a missing location: the data-follows line,
// then nothing, status 113.  Its extra arguments may not name another one.
TEST_F(ServedRoots, ListingReachesOnlyTheRoots)
{
    struct row {
        std::vector<std::string> options;
        std::string why;
    } rows[] = {
        {{"source beta:/tmp"}, "* Source /tmp lies outside the served roots\n"},
        {{"xopts -d:/tmp:all:"}, "* Listing option -d is not served with served roots\n"},
        {{"xopts -c:system:x:"}, "* Listing option x is not served with served roots\n"},
    };
    size_t run = 0;
    for (const row& r : rows) {
        ASSERT_TRUE(empty_file(*beta, "/var/sadm/dist/log"));
        EXPECT_EQ(request("parcelshow", r.options), data_follows);
        EXPECT_EQ(server_status(run++), 113);
        std::string log = handler_lines(central_log());
        EXPECT_NE(log.find(r.why + "* Datastream closed by client\n"), std::string::npos) << log;
    }
    // The reference for a request that stays allowed: -l, and -c with its value, are still passed
    // on with served roots.
    std::string listing = beta->run({layout::pkginfo, "-l", "-c", "application", "-d",
                                     "/var/spool/dist", "hello"})
                              .out;
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(request("parcelshow", {"xopts -l:-c:application:", "package hello:"}),
              data_follows + listing);
    // The loop has left run at the number of refused requests, which is the index of this next
    // run.
    EXPECT_EQ(server_status(run), 0);
}

// The connection probes a peer that vanished without a word: the kernel
// keeps a keepalive timer on the server's end while the dialogue waits.
TEST_F(ServerTest, ConnectionKeepsAKeepaliveTimer)
{
    start_listener();
    sys::unique_fd connection = connect();
    ASSERT_TRUE(connection.valid());
    // The reply shows that a server has taken over this connection before its sockets are listed.
    EXPECT_EQ(exchange(connection.get(), "HELO alpha\n"),
              "Hello alpha, ready for software action.\n");
    // Both ends of the connection are on beta. The filter on the source port picks the server's
    // end, as the client's end has this port as its destination, and -o adds the timer to the
    // output.
    process_result sockets = beta->run(
        {"/usr/bin/ss", "-tnoH", "state", "established", "sport", "=", ":" + std::to_string(port)});
    EXPECT_EQ(sockets.exit_code, 0) << sockets.err;
    EXPECT_NE(sockets.out.find("timer:(keepalive,"), std::string::npos) << sockets.out;
}

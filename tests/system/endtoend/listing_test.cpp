// parcelshow from alpha: the listing that reaches standard output is the one
// pkginfo makes on the serving host, for every form of the source, with
// categories, over either transport, and both hosts' central logs hold the
// whole request logs of the run.

#include <gtest/gtest.h>
#include <pwd.h>

#include "endtoend_fixture.hpp"
#include "layout.hpp"

namespace {

// The category is padded to 12 columns and the name to 15. Lines come in sorted order, not in the
// order of the request: asking for sysconf and then hello lists hello first.
const std::string example_listing =
    "application hello          Hello greeter\n"
    "application notes          Note keeper\n"
    "system      sysbase        Base system set\n"
    "system      sysconf        System defaults\n"
    "system      systime        UTC clock\n";

// Each listing is checked twice, against the text in the row and against a direct run of pkginfo
// on the serving host, so a mistake shared by both programs' output still shows up.
struct listing_case {
    std::string name;
    lines args;
    lines env;
    // The test looks the host up by this name, runs pkginfo on it and reads its listener's
    // statuses; the name also decides how the two central logs are expected to be filled.
    std::string server;      // the host that answers: "alpha" or "beta"
    // Not to be confused with the fixture's own network member, which the test uses to find hosts.
    std::string network;     // the transport the client logs
    // The expected source entry is built from options.source, so a row that omits it depends on
    // the default being beta's spool. Rows for another directory or for alpha must set it.
    server_options options;  // what the server holds for the request
    // Leave out the program itself; the test puts layout::pkginfo in front.
    lines local;             // pkginfo's arguments on the serving host
    // Spaces count: there are three before -d when no category is given, two after a category such
    // as "-c system", and one at the end of the line.
    std::string command;     // the command line the server logs
    std::string listing;     // what reaches standard output
};

// Has to stay in the namespace of listing_case, or GoogleTest falls back to its own way of
// printing the row.
void PrintTo(const listing_case& row, std::ostream* out)
{
    *out << row.name;
}

// Beta's spool, and on beta also /tmp/pkgs (hello and systime) and the
// datastream file /tmp/stream (hello and notes); alpha's spool holds notes.
// Listeners: beta on both its addresses, alpha on its IPv4 address.
class Listing : public EndToEnd, public ::testing::WithParamInterface<listing_case> {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        // The lines below need working hosts, and a skip or fatal failure in the base SetUp would
        // not stop this function by itself.
        if (IsSkipped() || HasFatalFailure())
            return;
        // EXAMPLE_SPOOL must be a string literal, as it is joined to the path at compile time.
        // With notes alone in its spool, alpha's listing has one line and can't be mistaken for
        // the five of beta's.
        ASSERT_TRUE(alpha->copy_tree(EXAMPLE_SPOOL "/notes", "/var/spool/dist/notes"));
        // The contents differ for each source, hello and systime here, hello and notes in the
        // stream, so a listing made from the wrong source fails its row.
        ASSERT_TRUE(beta->make_directory("/tmp/pkgs"));
        ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/hello", "/tmp/pkgs/hello"));
        ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/systime", "/tmp/pkgs/systime"));
        ASSERT_EQ(beta->run({layout::pkgtrans, "-s", layout::spool_dir, "/tmp/stream", "hello",
                             "notes"})
                      .exit_code,
                  0);
        ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));
        // Beta's two listeners need separate logs, so that a request over one transport is not
        // looked for in the other's statuses.
        ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv6(), "/tmp/listener6.log"));
        // Requests without a host, or with alpha's own name, are also answered by a server, so
        // alpha needs a listener even when it is its own client.
        ASSERT_NO_FATAL_FAILURE(start_listener(*alpha, alpha->ipv4()));
    }
};

// The client runs once, and its output, both central logs and the listener's status are then
// compared with the row. The checks are non-fatal, so one run reports all that differs.
TEST_P(Listing, ReachesStandardOutputAndBothCentralLogs)
{
    const listing_case& row = GetParam();
    testhost::test_host& server = network->host(row.server);
    process_result got = client("parcelshow", row.args, row.env);
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, row.listing);

    // The same question is put to pkginfo directly on the serving host; for "-s beta:/tmp/pkgs
    // all" that is pkginfo -d /tmp/pkgs all on beta.
    lines local = {layout::pkginfo};
    local.insert(local.end(), row.local.begin(), row.local.end());
    process_result on_server = server.run(local);
    EXPECT_EQ(on_server.exit_code, 0) << on_server.err;
    EXPECT_EQ(got.out, on_server.out) << "the listing differs from pkginfo's on " << row.server;

    lines entries = {"* Source is <" + row.options.source + ">\n", "* " + row.command + "\n"};
    // The pieces come from the expected listing, not from the output, and serve for both logs,
    // since server and client each log the relayed lines.
    lines relayed = relayed_entries(row.listing);
    entries.insert(entries.end(), relayed.begin(), relayed.end());
    // The order is fixed: source, command, relayed lines, then the closing entry.
    entries.push_back("* Terminating normally.\n");
    std::string served = server_log("parcelshow", row.options, entries);

    lines client_entries = {"* Found network: " + row.network + "\n"};
    client_entries.insert(client_entries.end(), relayed.begin(), relayed.end());
    std::string asked = request_log("parcelshow", client_entries);

    // When alpha is both client and server, its one central log receives both request logs, each
    // as an unbroken block with the server's first. The empty log on beta shows that the request
    // did not go there.
    if (row.server == "alpha") {
        EXPECT_EQ(central_log(*alpha), served + asked) << "the server ends before its client";
        EXPECT_EQ(central_log(*beta), "");
    } else {
        EXPECT_EQ(central_log(*alpha), asked);
        EXPECT_EQ(central_log(*beta), served);
    }
    // The rows answered by alpha all use tcp, which matters because alpha has no listener that
    // writes /tmp/listener6.log.
    std::string logfile = row.network == "tcp6" ? "/tmp/listener6.log" : "/tmp/listener.log";
    EXPECT_EQ(server_statuses(server, 1, logfile), std::vector<long>{0});
    // Both hosts are checked whichever one answered: once a run is over, neither may keep a
    // request log of its own.
    EXPECT_EQ(alpha->leftover_request_logs(), lines{});
    EXPECT_EQ(beta->leftover_request_logs(), lines{});
}

// Several rows show how the source is read. "beta::/tmp/pkgs" and "beta:/tmp/pkgs:/var/spool/dist"
// both come down to beta:/tmp/pkgs, while an empty host or no -s at all means alpha. A second -c
// replaces the first, so "-c application -c set" reaches the server as "-c:set:" and lists sysbase
// alone. That package matches system as well as set, and its line shows system in both cases.
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Listing,
    ::testing::Values(listing_case{"WholeSpool",
                                   {"-s", "beta:", "all"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "all:"},
                                   {"-d", "/var/spool/dist", "all"},
                                   "/bin/pkginfo   -d /var/spool/dist all ",
                                   example_listing},
                      listing_case{"TwoPackages",
                                   {"-s", "beta:", "sysconf", "hello"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "sysconf:hello:"},
                                   {"-d", "/var/spool/dist", "sysconf", "hello"},
                                   "/bin/pkginfo   -d /var/spool/dist sysconf hello ",
                                   "application hello          Hello greeter\n"
                                   "system      sysconf        System defaults\n"},
                      listing_case{"OneCategory",
                                   {"-c", "system", "-s", "beta:", "all"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "all:", .xopts = "-c:system:"},
                                   {"-c", "system", "-d", "/var/spool/dist", "all"},
                                   "/bin/pkginfo -c system  -d /var/spool/dist all ",
                                   "system      sysbase        Base system set\n"
                                   "system      sysconf        System defaults\n"
                                   "system      systime        UTC clock\n"},
                      listing_case{"SecondCategoryReplacesTheFirst",
                                   {"-c", "application", "-c", "set", "-s", "beta:", "all"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "all:", .xopts = "-c:set:"},
                                   {"-c", "set", "-d", "/var/spool/dist", "all"},
                                   "/bin/pkginfo -c set  -d /var/spool/dist all ",
                                   "system      sysbase        Base system set\n"},
                      listing_case{"PathGiven",
                                   {"-s", "beta:/var/spool/dist", "notes"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "notes:"},
                                   {"-d", "/var/spool/dist", "notes"},
                                   "/bin/pkginfo   -d /var/spool/dist notes ",
                                   "application notes          Note keeper\n"},
                      listing_case{"OtherDirectory",
                                   {"-s", "beta:/tmp/pkgs", "all"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "all:", .source = "beta:/tmp/pkgs"},
                                   {"-d", "/tmp/pkgs", "all"},
                                   "/bin/pkginfo   -d /tmp/pkgs all ",
                                   "application hello          Hello greeter\n"
                                   "system      systime        UTC clock\n"},
                      listing_case{"ColonsRunTogether",
                                   {"-s", "beta::/tmp/pkgs", "all"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "all:", .source = "beta:/tmp/pkgs"},
                                   {"-d", "/tmp/pkgs", "all"},
                                   "/bin/pkginfo   -d /tmp/pkgs all ",
                                   "application hello          Hello greeter\n"
                                   "system      systime        UTC clock\n"},
                      listing_case{"TextAfterThePathIgnored",
                                   {"-s", "beta:/tmp/pkgs:/var/spool/dist", "all"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "all:", .source = "beta:/tmp/pkgs"},
                                   {"-d", "/tmp/pkgs", "all"},
                                   "/bin/pkginfo   -d /tmp/pkgs all ",
                                   "application hello          Hello greeter\n"
                                   "system      systime        UTC clock\n"},
                      listing_case{"DatastreamFile",
                                   {"-s", "beta:/tmp/stream", "all"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "all:", .source = "beta:/tmp/stream"},
                                   {"-d", "/tmp/stream", "all"},
                                   "/bin/pkginfo   -d /tmp/stream all ",
                                   "application hello          Hello greeter\n"
                                   "application notes          Note keeper\n"},
                      listing_case{"NoSourceIsTheOwnSpool",
                                   {"all"},
                                   {},
                                   "alpha",
                                   "tcp",
                                   {.package = "all:", .source = "alpha:/var/spool/dist"},
                                   {"-d", "/var/spool/dist", "all"},
                                   "/bin/pkginfo   -d /var/spool/dist all ",
                                   "application notes          Note keeper\n"},
                      listing_case{"NoHostIsTheOwnHost",
                                   {"-s", ":/var/spool/dist", "all"},
                                   {},
                                   "alpha",
                                   "tcp",
                                   {.package = "all:", .source = "alpha:/var/spool/dist"},
                                   {"-d", "/var/spool/dist", "all"},
                                   "/bin/pkginfo   -d /var/spool/dist all ",
                                   "application notes          Note keeper\n"},
                      listing_case{"OwnHostByName",
                                   {"-s", "alpha:", "all"},
                                   {},
                                   "alpha",
                                   "tcp",
                                   {.package = "all:", .source = "alpha:/var/spool/dist"},
                                   {"-d", "/var/spool/dist", "all"},
                                   "/bin/pkginfo   -d /var/spool/dist all ",
                                   "application notes          Note keeper\n"},
                      listing_case{"NamedNetworkTcp",
                                   {"-n", "tcp", "-s", "beta:", "all"},
                                   {},
                                   "beta",
                                   "tcp",
                                   {.package = "all:"},
                                   {"-d", "/var/spool/dist", "all"},
                                   "/bin/pkginfo   -d /var/spool/dist all ",
                                   example_listing},
                      listing_case{"OverIpv6",
                                   {"-s", "beta:", "all"},
                                   {"NETPATH=tcp6"},
                                   "beta",
                                   "tcp6",
                                   {.package = "all:", .peer = "fd00::11"},
                                   {"-d", "/var/spool/dist", "all"},
                                   "/bin/pkginfo   -d /var/spool/dist all ",
                                   example_listing}),
    [](const ::testing::TestParamInfo<listing_case>& row) { return row.param.name; });

// A package whose NAME is 400 characters makes a listing line longer than
// the line buffers of both programs: it reaches alpha whole, between its
// neighbours, and each request log holds it in pieces of 255 characters.
TEST_F(EndToEnd, LongListingLineArrivesWholeAndInOrder)
{
    // Each turn adds ten characters, a digit that counts the tens and then 123456789, so 40 turns
    // give exactly 400. The blocks begin 0, 1, 2 and so on, which makes a lost or swapped stretch
    // visible within each hundred.
    std::string long_name;
    while (long_name.size() < 400)
        long_name += std::to_string(long_name.size() / 10 % 10) + "123456789";
    // The package is built straight into beta's spool beside the five examples, before the request
    // is made.
    process_result made = beta->run({PKGMAKE_PATH, "-p", "longname", "-n", long_name, "-c",
                                     "application", "-v", "1.0", "-a", "all", layout::spool_dir});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));

    process_result got = client("parcelshow", {"-s", "beta:", "all"});
    EXPECT_EQ(got.exit_code, 0);
    process_result local = beta->run({layout::pkginfo, "-d", layout::spool_dir, "all"});
    lines listed = split_lines(got.out);
    // Five example packages and this one make six lines. The check is fatal because listed[1] is
    // read next.
    ASSERT_EQ(listed.size(), 6u) << got.out;
    // Sorted by name, longname falls between hello and notes, hence index 1. The line has 27
    // characters of columns, 400 of name and a newline, 428 in all.
    EXPECT_EQ(listed[1], "application longname       " + long_name + "\n");
    EXPECT_TRUE(got.out == local.out) << "the listing differs from pkginfo's on beta";

    lines relayed = relayed_entries(got.out);
    // Five short lines give one entry each and the long one gives two, as 428 is 255 plus 173.
    // Fatal again, since entries 1 and 2 are read below.
    ASSERT_EQ(relayed.size(), 7u) << "the long line in two pieces";
    // The first piece is cut inside the name and has no newline of its own, so one is added to the
    // entry.
    EXPECT_EQ(relayed[1], "* " + listed[1].substr(0, 255) + "\n");
    // The second piece is the last 172 characters of the name and the line's own newline, so
    // nothing is added here.
    EXPECT_EQ(relayed[2], "* " + listed[1].substr(255));
    lines client_entries = {"* Found network: tcp\n"};
    client_entries.insert(client_entries.end(), relayed.begin(), relayed.end());
    EXPECT_EQ(central_log(*alpha), request_log("parcelshow", client_entries));
    lines server_entries = {"* Source is <beta:/var/spool/dist>\n",
                            "* /bin/pkginfo   -d /var/spool/dist all \n"};
    // Both hosts split the line at the same place, so one set of pieces serves for both logs.
    server_entries.insert(server_entries.end(), relayed.begin(), relayed.end());
    server_entries.push_back("* Terminating normally.\n");
    EXPECT_EQ(central_log(*beta), server_log("parcelshow", {.package = "all:"}, server_entries));
}

// With -v every line of the client's request log also goes to standard
// error: the dialogue as sent and received, messages 11 and 12 around the
// relayed data.
TEST_F(EndToEnd, VerboseRunTracesTheDialogueOnStandardError)
{
    // This test uses the plain fixture, which leaves starting a listener to each test.
    ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));
    process_result got = client("parcelshow", {"-v", "-s", "beta:", "hello"});
    EXPECT_EQ(got.exit_code, 0);
    // The relayed line reaches standard output bare, while the trace on standard error carries it
    // with "* " in front.
    EXPECT_EQ(got.out, "application hello          Hello greeter\n");
    // The dialogue shows the values as they are sent: the package with a closing colon and the
    // source with its path filled in, although the command line says just "beta:". It has to
    // supply all that comes before the transmission message.
    lines entries = verbose_dialogue("parcelshow", "hello:", "beta:/var/spool/dist");
    entries.insert(entries.end(), {
                                      "* Transmission from beta follows:\n",
                                      "* application hello          Hello greeter\n",
                                      "* End of transmission from beta.\n",
                                  });
    // One list of entries is held against both places, so a line that is shown but not logged, or
    // logged but not shown, fails one of the two checks.
    EXPECT_EQ(got.err, joined(entries));
    EXPECT_EQ(central_log(*alpha), request_log("parcelshow", entries));
}

// Each host mails its own request log to the recipient of its own defaults
// file; the mail holds the whole log, as the central log does.
TEST_F(EndToEnd, EachHostMailsItsOwnRequestLog)
{
    // The two recipients differ, so a host that used the other's setting would be noticed.
    ASSERT_TRUE(alpha->write_file(layout::defaults_file, "mail alice\n"));
    ASSERT_TRUE(beta->write_file(layout::defaults_file, "mail root\n"));
    ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));
    process_result got = client("parcelshow", {"-s", "beta:", "notes"});
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.out, "application notes          Note keeper\n");

    std::vector<testhost::mail_call> alpha_mail = alpha->mail_calls();
    // Exactly one mail is expected. The check is fatal because the first call is read next.
    ASSERT_EQ(alpha_mail.size(), 1u);
    // The parentheses keep the preprocessor from splitting the braced list at its commas into
    // extra macro arguments.
    EXPECT_EQ(alpha_mail[0].args, (lines{"-s", "parcelshow", "alice"}));
    // On alpha the mail goes out under user id 0, in contrast to the server's mail on beta.
    EXPECT_EQ(alpha_mail[0].uid, 0u);
    // The mail can equal the whole central log because this is the one run alpha has logged; a
    // second run before this point would break the comparison.
    EXPECT_EQ(alpha_mail[0].input, alpha->read_file(layout::central_log));
    // The output is a single short line with its newline, so "* " in front of it makes the
    // complete relayed entry.
    EXPECT_EQ(central_log(*alpha),
              request_log("parcelshow", {"* Found network: tcp\n", "* " + got.out}));

    std::vector<testhost::mail_call> beta_mail = beta->mail_calls();
    ASSERT_EQ(beta_mail.size(), 1u);
    EXPECT_EQ(beta_mail[0].args, (lines{"-s", "parcelshow", "root"}));
    // The id is looked up in the user database of the machine that runs the test. getpwnam returns
    // null for an unknown user, hence the fatal check, and its result lives in static storage that
    // a later call may overwrite.
    const passwd* service_user = getpwnam(layout::service_user);
    ASSERT_NE(service_user, nullptr);
    EXPECT_EQ(beta_mail[0].uid, service_user->pw_uid) << "the server mails as the service user";
    EXPECT_EQ(beta_mail[0].input, beta->read_file(layout::central_log));
    // The server's log names root, from beta's defaults file; alice, the client's recipient, has
    // no place in it.
    EXPECT_EQ(central_log(*beta), server_log("parcelshow", {.package = "notes:", .mail = "root"},
                                             {"* Source is <beta:/var/spool/dist>\n",
                                              "* /bin/pkginfo   -d /var/spool/dist notes \n",
                                              "* " + got.out, "* Terminating normally.\n"}));
}

}  // namespace

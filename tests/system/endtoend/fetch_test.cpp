// parceldup, parcelpipe and parcelsetup from alpha: the datastream that
// reaches standard output is byte for byte the one pkgtrans makes on beta
// itself, and unpacked on alpha it gives back the trees of beta's spool.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "endtoend_fixture.hpp"
#include "layout.hpp"
#include "tree_listing.hpp"

namespace {

// One row drives one run of the test: service, args and env go to the client, and the remaining
// fields are what the run must produce. stream_of and unpacked can differ: for the set sysbase,
// pkgtrans is given sysbase alone, yet the stream unpacks to sysbase, sysconf and systime.
struct fetch_case {
    std::string name;
    std::string service;
    lines args;
    lines env;
    // It also selects the listener log the test reads: tcp6 means /tmp/listener6.log, anything
    // else /tmp/listener.log.
    std::string network;     // the transport the client logs
    // These are the names given to pkgtrans for the expected stream, not always those the client
    // asked for: a request for hellostream is compared with a stream of hello and notes.
    lines stream_of;         // the packages of beta's spool the datastream holds
    // Keep the names in sorted order, because they are compared with the sorted result of
    // package_dirs.
    lines unpacked;          // the trees it unpacks to
    // Rows name just the fields that differ from the defaults, and designated initializers must
    // follow the order of declaration: package, then source, then peer.
    server_options options;  // what the server holds for the request
    // Leave out the closing "Terminating normally" entry, which the test appends itself.
    lines served;            // the server's log entries after the request line
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// fetch_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const fetch_case& row, std::ostream* out)
{
    *out << row.name;
}

// Beta's spool also holds the datastream file hellostream (hello and notes).
class Fetch : public EndToEnd, public ::testing::WithParamInterface<fetch_case> {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so it has
        // to be checked here before beta is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The file is written into the spool directory itself, so a row can reach it both as a
        // package name after "beta:" and as the path of the source.
        process_result made = beta->run({layout::pkgtrans, "-s", layout::spool_dir,
                                         "/var/spool/dist/hellostream", "hello", "notes"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        // A fatal failure inside start_listener ends just that helper; the macro turns it into an
        // end of SetUp, and GoogleTest then doesn't run the test body.
        ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));
        // The second listener on beta has its own log, so the statuses read for a row come from
        // the listener of that row's transport.
        ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv6(), "/tmp/listener6.log"));
    }
};

// Returns every entry directly under dir, plain files included, so anything extra that unpacking
// leaves there makes the comparison fail. A missing directory throws, which GoogleTest reports as
// a failure.
lines package_dirs(const std::string& dir)
{
    lines names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    // The order of directory_iterator is unspecified; without the sort the comparison with a row
    // would depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_P(Fetch, DatastreamIsPkgtransOutputAndUnpacksToTheSpool)
{
    const fetch_case& row = GetParam();
    process_result got = client(row.service, row.args, row.env);
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.err, "");
    std::string expected = local_datastream(row.stream_of);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary streams; the sizes
    // are shown instead.
    EXPECT_TRUE(got.out == expected)
        << "fetched " << got.out.size() << " bytes, pkgtrans -s on beta wrote " << expected.size();

    // dir is a path as alpha sees it; alpha->path turns it into one that this process can open.
    std::string dir = unpack_on_alpha(got.out);
    EXPECT_EQ(package_dirs(alpha->path(dir)), row.unpacked);
    // Each tree is compared with beta's spool and not with the stream, so the members a set brings
    // along are checked too.
    for (const std::string& package : row.unpacked)
        EXPECT_EQ(tree_listing(alpha->path(dir + "/" + package)),
                  tree_listing(beta->path(std::string(layout::spool_dir) + "/" + package)))
            << package;

    lines client_entries = {"* Found network: " + row.network + "\n"};
    // The pieces are computed from the bytes that arrived, so this shows that the log agrees with
    // the output; whether the output is right is settled by the comparison with expected.
    lines relayed = relayed_entries(got.out);
    client_entries.insert(client_entries.end(), relayed.begin(), relayed.end());
    EXPECT_EQ(central_log(*alpha), request_log(row.service, client_entries));
    // The row is const and shared, so the closing entry goes onto a copy. Unlike a listing, the
    // datastream itself has no entries in the server's log, just the source, a target for
    // parcelsetup, and the command.
    lines served = row.served;
    served.push_back("* Terminating normally.\n");
    EXPECT_EQ(central_log(*beta), server_log(row.service, row.options, served));
    std::string logfile = row.network == "tcp6" ? "/tmp/listener6.log" : "/tmp/listener.log";
    // Exactly one status, and that one zero: the request took a single server run, which ended
    // well.
    EXPECT_EQ(server_statuses(*beta, 1, logfile), std::vector<long>{0});
}

// The source is logged with its path filled in: "-s beta:" gives beta:/var/spool/dist.
const std::string spool_source = "* Source is <beta:/var/spool/dist>\n";
const std::string stream_source = "* Source is <beta:/var/spool/dist/hellostream>\n";
// Just the parcelsetup rows expect this entry, between the source and the command.
const std::string own_target = "* Target is <alpha:/var/spool/dist>\n";

// Log commands are compared to the letter, so the double space and the trailing space in "sysbase
// sysconf systime " must stay. When the source is a datastream file the whole file is sent with
// cat: asking for hello from hellostream also brings notes. With two packages the server holds
// "hello:notes:" but sends hello alone. The bracketed address selects tcp6 without NETPATH, and is
// logged without its brackets. The row names become test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Fetch,
    ::testing::Values(
        fetch_case{"DupOfAPackage",
                   "parceldup",
                   {"-s", "beta:", "hello"},
                   {},
                   "tcp",
                   {"hello"},
                   {"hello"},
                   {.package = "hello:"},
                   {spool_source, "* /bin/pkgtrans -s /var/spool/dist - hello\n"}},
        fetch_case{"PipeOfAPackage",
                   "parcelpipe",
                   {"-s", "beta:", "notes"},
                   {},
                   "tcp",
                   {"notes"},
                   {"notes"},
                   {.package = "notes:"},
                   {spool_source, "* /bin/pkgtrans -s /var/spool/dist - notes\n"}},
        fetch_case{"SetupOfAPackage",
                   "parcelsetup",
                   {"-s", "beta:", "systime"},
                   {},
                   "tcp",
                   {"systime"},
                   {"systime"},
                   {.package = "systime:"},
                   {spool_source, own_target, "* /bin/pkgtrans -s /var/spool/dist - systime\n"}},
        fetch_case{"DupOfASetWithItsMembers",
                   "parceldup",
                   {"-s", "beta:", "sysbase"},
                   {},
                   "tcp",
                   {"sysbase"},
                   {"sysbase", "sysconf", "systime"},
                   {.package = "sysbase:"},
                   {spool_source,
                    "* /bin/pkgtrans -s /var/spool/dist - sysbase  sysconf systime \n"}},
        fetch_case{"DupOfADatastreamFileInTheSpool",
                   "parceldup",
                   {"-s", "beta:", "hellostream"},
                   {},
                   "tcp",
                   {"hello", "notes"},
                   {"hello", "notes"},
                   {.package = "hellostream:"},
                   {spool_source, "* /bin/cat /var/spool/dist/hellostream\n"}},
        // The copy streams the file that was found, as the install does.
        fetch_case{"DupOfADatastreamFileAsTheSource",
                   "parceldup",
                   {"-s", "beta:/var/spool/dist/hellostream", "hello"},
                   {},
                   "tcp",
                   {"hello", "notes"},
                   {"hello", "notes"},
                   {.package = "hello:", .source = "beta:/var/spool/dist/hellostream"},
                   {stream_source, "* /bin/cat /var/spool/dist/hellostream\n"}},
        fetch_case{"SetupOfADatastreamFileAsTheSource",
                   "parcelsetup",
                   {"-s", "beta:/var/spool/dist/hellostream", "hello"},
                   {},
                   "tcp",
                   {"hello", "notes"},
                   {"hello", "notes"},
                   {.package = "hello:", .source = "beta:/var/spool/dist/hellostream"},
                   {stream_source, own_target, "* /bin/cat /var/spool/dist/hellostream\n"}},
        fetch_case{"FirstOfTwoPackagesOnly",
                   "parceldup",
                   {"-s", "beta:", "hello", "notes"},
                   {},
                   "tcp",
                   {"hello"},
                   {"hello"},
                   {.package = "hello:notes:"},
                   {spool_source, "* /bin/pkgtrans -s /var/spool/dist - hello\n"}},
        fetch_case{"NamedNetworkTcp",
                   "parcelpipe",
                   {"-n", "tcp", "-s", "beta:", "hello"},
                   {},
                   "tcp",
                   {"hello"},
                   {"hello"},
                   {.package = "hello:"},
                   {spool_source, "* /bin/pkgtrans -s /var/spool/dist - hello\n"}},
        fetch_case{"OverIpv6",
                   "parceldup",
                   {"-s", "beta:", "sysconf"},
                   {"NETPATH=tcp6"},
                   "tcp6",
                   {"sysconf"},
                   {"sysconf"},
                   {.package = "sysconf:", .peer = "fd00::11"},
                   {spool_source, "* /bin/pkgtrans -s /var/spool/dist - sysconf\n"}},
        // Beta by its IPv6 address, in brackets.
        fetch_case{
            "OverIpv6ByLiteral",
            "parceldup",
            {"-s", "[fd00::11]:", "hello"},
            {},
            "tcp6",
            {"hello"},
            {"hello"},
            {.package = "hello:", .source = "[fd00::11]:/var/spool/dist", .peer = "fd00::11"},
            {"* Source is <fd00::11:/var/spool/dist>\n",
             "* /bin/pkgtrans -s /var/spool/dist - hello\n"}}),
    [](const ::testing::TestParamInfo<fetch_case>& row) { return row.param.name; });

// Beta's listener on its IPv4 address, for the fetches beyond the table.
class Serving : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // No log file is named, so this listener uses the default one, which is also what
        // server_statuses reads when called without a file.
        ASSERT_NO_FATAL_FAILURE(start_listener(*beta, beta->ipv4()));
    }
};

// Both hosts' defaults files hold lines their option setters reject: the
// server sends its rejections before the reply to SERVICE, so its replies
// fall behind; the client shows its own on standard error.  Neither reaches
// the data, in pieces or in bulk, and the stream unpacks to the spool's tree.
TEST_F(Serving, DialogueTextOfEitherHostStaysOutOfTheData)
{
    // One line for each kind of rejection: an unknown option, a number out of range and a word
    // that is neither YES nor NO.
    const std::string bad_defaults = "bogus value\nverbose 7\ninteractive maybe\n";
    // Both hosts produce this same text, so an exact match with the client's standard error also
    // shows that the server's copy is not repeated there.
    const std::string rejections =
        "bogus ... Not recognized. Expecting option\n"
        "Must be 0 1 or 2 - 7 not a valid value for verbose\n"
        "Must be YES or NO  - maybe not a valid value for interactive\n";
    // The listener is already running at this point, so the test relies on the file being read for
    // each request.
    ASSERT_TRUE(beta->write_file(std::string(layout::admin_dir) + "/.pkgdefaults", bad_defaults));
    ASSERT_TRUE(alpha->write_file(std::string(layout::admin_dir) + "/.pkgdefaults", bad_defaults));
    std::string expected = local_datastream({"hello"});
    // The first list relays in pieces and the second, with -b, in bulk; both must give the one
    // stream computed above.
    for (const lines& args : {lines{"-s", "beta:", "hello"}, lines{"-b", "-s", "beta:", "hello"}}) {
        // The first argument tells the runs apart in a failure message: "-s" for pieces, "-b" for
        // bulk.
        SCOPED_TRACE(args.front());
        process_result got = client("parceldup", args);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_EQ(got.err, rejections);
        EXPECT_TRUE(got.out == expected) << "fetched " << got.out.size()
                                         << " bytes, pkgtrans -s on beta wrote " << expected.size();
        std::string dir = unpack_on_alpha(got.out);
        EXPECT_EQ(tree_listing(alpha->path(dir + "/hello")),
                  tree_listing(beta->path(std::string(layout::spool_dir) + "/hello")));
    }
}

// In bulk the request log holds one entry for the whole relay in place of
// one per piece, and standard output is the same datastream.
TEST_F(Serving, BulkRelayLogsOneEntryForTheWholeStream)
{
    std::string expected = local_datastream({"hello"});
    process_result got = client("parceldup", {"-b", "-s", "beta:", "hello"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(got.out == expected);
    // The size comes from the stream made on beta, not from what was fetched, so a short transfer
    // fails the log comparison as well. It stands twice in the entry, as bytes relayed and bytes
    // announced, and the two must agree.
    std::string size = std::to_string(expected.size());
    EXPECT_EQ(central_log(*alpha),
              request_log("parceldup",
                          {"* Found network: tcp\n",
                           "* Relayed " + size + " bytes in bulk of " + size + " announced\n"}));
    EXPECT_EQ(server_statuses(*beta, 1), std::vector<long>{0});
}

}  // namespace

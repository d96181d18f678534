// The service handlers over TCP: the argument vectors of every row of the
// command table (with a recording stand-in), what reaches the client with
// the real commands, the requestor check and every failure with its status.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "host_programs.hpp"
#include "log_text.hpp"
#include "program_text.hpp"
#include "server_fixture.hpp"

namespace {

// Lays out the cases the handlers tell apart: a directory without pkginfo, a package, a set with
// two members, a file that begins with the datastream line and one that does not.
void fill_spool(testhost::test_host& beta)
{
    ASSERT_TRUE(beta.make_directory("/var/spool/dist/broken"));
    ASSERT_TRUE(beta.make_directory("/var/spool/dist/pkgA"));
    ASSERT_TRUE(beta.write_file("/var/spool/dist/pkgA/pkginfo", "PKG=pkgA\n"));
    ASSERT_TRUE(beta.make_directory("/var/spool/dist/setA"));
    // Only two of these four lines name members. The expected commands carry m1 and m2, so the
    // comment, the blank line and the word after m2 must not reach pkgtrans.
    ASSERT_TRUE(beta.write_file("/var/spool/dist/setA/setinfo", "# members\nm1\n\nm2 extra\n"));
    ASSERT_TRUE(beta.write_file("/var/spool/dist/stream", "# PaCkAgE DaTaStReAm\nstream 1 1\n"));
    ASSERT_TRUE(beta.write_file("/var/spool/dist/notastream", "plain text\n"));
}

}  // namespace

// Puts the recorder program in place of pkginfo and pkgtrans, so a test can compare the exact
// arguments, descriptors and input that a command was started with. The reply set for each command
// plays the part of its output and must reach the client unchanged.
class RecordedCommands : public ServerTest {
protected:
    // ServerTest::SetUp calls this while it builds the network, so the programs are replaced
    // before any server can start them. The call reaches this override because gtest runs SetUp
    // after the constructors have finished.
    testhost::host_config beta_config() override
    {
        testhost::host_config config{"beta"};
        for (const char* program : {layout::pkginfo, layout::pkgtrans})
            testhost::replace_program(config, program, testhost::build_program("recorder"));
        return config;
    }
    void SetUp() override
    {
        ServerTest::SetUp();
        // A skip in the base SetUp returns from that function only and leaves beta null, so
        // without this check the lines below would go through a null pointer.
        if (IsSkipped())
            return;
        for (const char* command : {"pkginfo", "pkgtrans"})
            ASSERT_TRUE(
                beta->set_recorder_reply(command, std::string("listing from ") + command + "\n"));
        fill_spool(*beta);
        start_listener();
    }
    // Each call as lines: one per argument, the descriptors, the input.
    std::string recorded(const std::string& command)
    {
        // A call with the arguments -d and /opt/pkgs reads "-d\n/opt/pkgs\nfds:0 1
        // 2\nstdin:go\n--\n". Calls are joined one after another, so comparing the whole text with
        // a single expected call also fails when the command ran twice.
        std::string text;
        for (const testhost::recorded_call& call : beta->recorded_calls(command)) {
            for (const std::string& arg : call.args)
                text += arg + "\n";
            text += "fds:" + call.fds + "\nstdin:" + call.input + "--\n";
        }
        return text;
    }
};

// Each row gives the option lines, the arguments pkginfo must receive and the command as logged.
// The two differ on purpose: a package word that begins with a dash, as in "-l:pkgA:", is passed
// behind a "--" argument that the log line does not show, and parts left empty still leave their
// spaces in the log.
TEST_F(RecordedCommands, ListingArguments)
{
    struct row {
        std::vector<std::string> options;
        std::string argv;
        std::string log_line;
    } rows[] = {
        {{}, "-d\n/var/spool/dist\n", "* /bin/pkginfo   -d /var/spool/dist  \n"},
        {{"package pkgA:pkgB:"},
         "-d\n/var/spool/dist\npkgA\npkgB\n",
         "* /bin/pkginfo   -d /var/spool/dist pkgA pkgB \n"},
        {{"xopts -c:system:"},
         "-c\nsystem\n-d\n/var/spool/dist\n",
         "* /bin/pkginfo -c system  -d /var/spool/dist  \n"},
        {{"package -l:pkgA:"},
         "-d\n/var/spool/dist\n--\n-l\npkgA\n",
         "* /bin/pkginfo   -d /var/spool/dist -l pkgA \n"},
        {{"source :/opt/pkgs"}, "-d\n/opt/pkgs\n", "* /bin/pkginfo   -d /opt/pkgs  \n"},
    };
    // Counts server runs over the whole test, one for each request. The listener's log keeps
    // growing from row to row, while the recorded calls and the central log are emptied for each
    // row.
    size_t run = 0;
    for (const row& r : rows) {
        ASSERT_TRUE(beta->clear_recorded_calls("pkginfo"));
        ASSERT_TRUE(empty_file(*beta, "/var/sadm/dist/log"));
        EXPECT_EQ(request("parcelshow", r.options), data_follows + "listing from pkginfo\n");
        EXPECT_EQ(server_status(run++), 0);
        EXPECT_EQ(recorded("pkginfo"), r.argv + "fds:0 1 2\nstdin:go\n--\n");
        std::string log = handler_lines(central_log());
        // The three lines are searched for as one string, so the command, its output and the
        // normal end must follow each other with nothing in between.
        EXPECT_NE(log.find(r.log_line + "* listing from pkginfo\n* Terminating normally.\n"),
                  std::string::npos)
            << log;
    }
    // The log was last emptied for the final row, so this line comes from "source :/opt/pkgs": an
    // empty host before the colon is filled in as beta.
    EXPECT_NE(central_log().find("* Source is <beta:/opt/pkgs>\n"), std::string::npos);
}

// The copying services all end in pkgtrans -s with "-" as the destination, whichever of them was
// asked for. From "pkgA:pkgB:" only the first name is used, while setA brings its members m1 and
// m2 along as further arguments. The last row names gamma as its target although alpha asks, and
// parcelsetup still serves it with the same command as without a target.
TEST_F(RecordedCommands, CopyAndInstallArguments)
{
    struct row {
        std::string service;
        std::vector<std::string> options;
        std::string argv;
        std::string log_line;
    } rows[] = {
        {"parceldup",
         {"package pkgA:pkgB:"},
         "-s\n/var/spool/dist\n-\npkgA\n",
         "* /bin/pkgtrans -s /var/spool/dist - pkgA\n"},
        {"parcelpipe",
         {"package setA:"},
         "-s\n/var/spool/dist\n-\nsetA\nm1\nm2\n",
         "* /bin/pkgtrans -s /var/spool/dist - setA  m1 m2 \n"},
        // A set installs with its members, as it is copied.
        {"parcelsetup",
         {"package setA:"},
         "-s\n/var/spool/dist\n-\nsetA\nm1\nm2\n",
         "* /bin/pkgtrans -s /var/spool/dist - setA  m1 m2 \n"},
        // The single-space default empties the package: the directory is the package.
        {"parceldup",
         {"source beta:/var/spool/dist/pkgA"},
         "-s\n/var/spool/dist/pkgA\n-\n",
         "* /bin/pkgtrans -s /var/spool/dist/pkgA - \n"},
        {"parcelsetup",
         {"package pkgA:", "target gamma:/opt"},
         "-s\n/var/spool/dist\n-\npkgA\n",
         "* /bin/pkgtrans -s /var/spool/dist - pkgA\n"},
    };
    size_t run = 0;
    for (const row& r : rows) {
        ASSERT_TRUE(beta->clear_recorded_calls("pkgtrans"));
        ASSERT_TRUE(empty_file(*beta, "/var/sadm/dist/log"));
        EXPECT_EQ(request(r.service, r.options), data_follows + "listing from pkgtrans\n");
        EXPECT_EQ(server_status(run++), 0);
        EXPECT_EQ(recorded("pkgtrans"), r.argv + "fds:0 1 2\nstdin:go\n--\n") << r.service;
        EXPECT_NE(central_log().find(r.log_line + "* Terminating normally.\n"), std::string::npos)
            << central_log();
    }
    // Only the last row's lines are left in the log here, and that row is the one with the gamma
    // target.
    EXPECT_NE(central_log().find("* Target is <gamma:/opt>\n"), std::string::npos);
}

// Runs the installed pkginfo and pkgtrans against example packages. Expected output is not written
// down in the tests but produced by running the same command directly on beta, so the comparison
// shows whether the server adds, drops or changes a byte.
class RealCommands : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (IsSkipped())
            return;
        fill_spool(*beta);
        // sysbase is a set whose members are sysconf and systime, so all three have to be in the
        // spool for the set to be copied.
        for (const char* package : {"hello", "sysbase", "sysconf", "systime"})
            ASSERT_TRUE(beta->copy_tree(std::string(EXAMPLE_SPOOL "/") + package,
                                        std::string("/var/spool/dist/") + package));
        start_listener();
    }
    // Uses the arguments the server is expected to pass, with the default spool as the source.
    std::string local_pkgtrans(const std::string& package)
    {
        return beta->run({layout::pkgtrans, "-s", "/var/spool/dist", "-", package}).out;
    }
};

TEST_F(RealCommands, ClientGetsExactlyWhatPkgtransWrites)
{
    std::string local = local_pkgtrans("hello");
    // Guards the comparisons below: a failed local run would give an empty string, and a server
    // that sent no data either would then pass. The datastream line is 20 characters long.
    ASSERT_EQ(local.compare(0, 20, "# PaCkAgE DaTaStReAm"), 0);
    EXPECT_EQ(request("parceldup", {"package hello:"}), data_follows + local);
    EXPECT_EQ(request("parcelsetup", {"package hello:"}), data_follows + local);
    EXPECT_EQ(server_status(0), 0);
    EXPECT_EQ(server_status(1), 0);
}

TEST_F(RealCommands, PackageDirectoryAsTheSourceIsThatPackage)
{
    // The default package (a single space) leaves the source directory
    // itself as the package, a set with its members.
    EXPECT_EQ(request("parceldup", {"source beta:/var/spool/dist/hello"}),
              data_follows + local_pkgtrans("hello"));
    EXPECT_EQ(request("parcelsetup", {"source beta:/var/spool/dist/sysbase"}),
              data_follows + local_pkgtrans("sysbase"));
    EXPECT_EQ(server_status(0), 0);
    EXPECT_EQ(server_status(1), 0);
    // The log puts one space before the package name and two after it. With the name empty these
    // become the three spaces between "-" and sysconf.
    EXPECT_NE(central_log().find(
                  "* /bin/pkgtrans -s /var/spool/dist/sysbase -   sysconf systime \n"),
              std::string::npos)
        << central_log();
}

// A file that begins with the datastream line is sent as it is, by cat and not by pkgtrans. It may
// be named as the package in the default source or be the source itself; in the latter case a
// package word such as "anything" makes no difference.
TEST_F(RealCommands, DatastreamIsStreamedWhereverItIsFound)
{
    std::string stream = local_pkgtrans("hello");
    ASSERT_TRUE(beta->write_file("/var/spool/dist/hello.pkg", stream));
    EXPECT_EQ(request("parceldup", {"package hello.pkg:"}), data_follows + stream);
    EXPECT_EQ(request("parcelsetup", {"package hello.pkg:"}), data_follows + stream);
    EXPECT_EQ(request("parceldup", {"source beta:/var/spool/dist/hello.pkg", "package anything:"}),
              data_follows + stream);
    EXPECT_EQ(request("parcelsetup", {"source beta:/var/spool/dist/hello.pkg"}),
              data_follows + stream);
    std::string log = without_times(central_log());
    // The log is not emptied between the four requests, so this is met by any one of them; that
    // every request succeeded is shown by the statuses below.
    EXPECT_NE(log.find("* /bin/cat /var/spool/dist/hello.pkg\n* Terminating normally.\n"),
              std::string::npos)
        << log;
    for (size_t run = 0; run < 4; ++run)
        EXPECT_EQ(server_status(run), 0);
}

TEST_F(RealCommands, ListingReachesClientAndLog)
{
    std::string local = beta->run({layout::pkginfo, "-d", "/var/spool/dist", "hello"}).out;
    // With an empty listing the comparison with the client's data would prove little, and the
    // search in the log would match any line.
    ASSERT_FALSE(local.empty());
    EXPECT_EQ(request("parcelshow", {"package hello:"}), data_follows + local);
    EXPECT_EQ(server_status(), 0);
    EXPECT_NE(central_log().find("* " + local), std::string::npos) << central_log();
}

// The requestor is compared by case, so "Alpha" is refused for a client that said HELO alpha, and
// so is a target whose host part is empty. The client gets the refusal in place of the
// data-follows line, and both runs end with 109.
TEST_F(RealCommands, RequestorMustBeTheTargetHostExactly)
{
    EXPECT_EQ(request("parceldup", {"package hello:", "requestor Alpha"}),
              "Target host did not request service; giving up.\n");
    EXPECT_EQ(server_status(0), 109);
    EXPECT_EQ(request("parceldup", {"package hello:", "target :/x"}),
              "Target host did not request service; giving up.\n");
    EXPECT_EQ(server_status(1), 109);
    // The source is worked out and logged before the requestor is checked, and no command line
    // appears before the end of the request. One of the two refused requests is enough to satisfy
    // this search.
    EXPECT_NE(without_times(central_log())
                  .find("* Source is <beta:/var/spool/dist>\n"
                        "* Target host did not request service; giving up.\n"
                        "* Invalid host in location specification\n"
                        "=== TIME END parceldup.\n"),
              std::string::npos);
}

// What the client gets depends on how far the request came. For a malformed location the copying
// services send nothing, while parcelshow has already sent its data-follows line; an unknown
// package gives no_data, and a command that fails after the start leaves data_follows alone. With
// source and target both malformed the source is reported, 111 and not 112. In "pkgB:pkgA:" the
// missing first name decides, although pkgA exists.
TEST_F(RealCommands, FailuresEndWithTheirStatus)
{
    struct row {
        std::string service;
        std::vector<std::string> options;
        std::string client_gets;
        int status;
        std::string log_tail;
    } rows[] = {
        {"parcelshow",
         {"source nocolon"},
         data_follows,
         111,
         "* Error in source specifcation - giving up.\n* Invalid source specification\n"},
        {"parceldup",
         {"source nocolon", "target nocolon"},
         "",
         111,
         "* Error in source specifcation - giving up.\n* Invalid source specification\n"},
        {"parcelsetup",
         {"target nocolon"},
         "",
         112,
         "* Error in target specifcation - giving up.\n* Invalid target specification\n"},
        {"parceldup",
         {"package pkgB:pkgA:"},
         no_data,
         103,
         "* Service terminated; /var/spool/dist/pkgB not found.\n* No such file or directory\n"},
        {"parcelsetup",
         {"package notastream:"},
         no_data,
         103,
         "* Service terminated; /var/spool/dist/notastream not found.\n* No such file or directory\n"},
        // broken is a directory without pkginfo: the command fails.
        {"parceldup",
         {"package broken:"},
         data_follows,
         113,
         "* /bin/pkgtrans -s /var/spool/dist - broken\n* Datastream closed by client\n"},
    };
    size_t run = 0;
    for (const row& r : rows) {
        ASSERT_TRUE(empty_file(*beta, "/var/sadm/dist/log"));
        EXPECT_EQ(request(r.service, r.options), r.client_gets) << r.service;
        EXPECT_EQ(server_status(run++), r.status) << r.service;
        std::string log = without_times(central_log());
        // Joining the tail to the end line makes the failure message the last thing logged for the
        // request.
        EXPECT_NE(log.find(r.log_tail + "=== TIME END " + r.service + ".\n"), std::string::npos)
            << log;
    }
}

TEST_F(RealCommands, ClientThatLeavesMidTransferEndsTheCommand)
{
    // 64 << 20 is 67108864 bytes, far more than the socket buffers usually hold, so cat is still
    // writing when the client goes away. The first line makes the server treat the file as a
    // datastream.
    std::string stream = "# PaCkAgE DaTaStReAm\n" + std::string(64 << 20, 'x');
    ASSERT_TRUE(beta->write_file("/var/spool/dist/big.pkg", stream));
    sys::unique_fd connection = connect();
    testhost::send_all(connection.get(),
                       "HELO alpha\nSERVICE parceldup\nOPTIONS\npackage big.pkg:\nDATA\n");
    // One option line makes four replies before the answer to DATA, which is read on its own below
    // to show that the transfer was accepted.
    for (int reply = 0; reply < 4; ++reply)
        testhost::read_line(connection.get());
    EXPECT_EQ(testhost::read_line(connection.get()), data_follows);
    char some[4096];
    // Waits until file data has arrived, so the close below falls into the transfer and not before
    // it. Most of the stream stays unread, and closing a TCP socket with unread data makes Linux
    // send a reset.
    ASSERT_GT(read(connection.get(), some, sizeof some), 0);
    connection.reset();
    // The command's next write fails: by SIGPIPE (13), or with the reset
    // error after which it exits non-zero (113).
    int status = server_status();
    EXPECT_TRUE(status == 13 || status == 113) << status;
    std::string final_line = status == 13 ? "* Terminating due to signal 13.\n"
                                          : "* Datastream closed by client\n";
    EXPECT_NE(without_times(central_log())
                  .find("* /bin/cat /var/spool/dist/big.pkg\n" + final_line +
                        "=== TIME END parceldup.\n"),
              std::string::npos)
        << central_log();
    // The request's own log must be gone even though its command was cut short.
    EXPECT_TRUE(beta->leftover_request_logs().empty());
}

// A package word that would reach beyond the source is an unknown package:
// no command runs, whatever lies where it points.
TEST_F(RealCommands, PackageWordIsANameWithinTheSource)
{
    // The target is a complete datastream, so a refusal can only come from the way the package is
    // named and not from what the file holds.
    ASSERT_TRUE(beta->write_file("/tmp/private.pkg", local_pkgtrans("hello")));
    const std::string spool = "/var/spool/dist";
    struct row {
        std::string service;
        std::string source;
        std::string package;
    } rows[] = {
        {"parceldup", spool, "../../../tmp/private.pkg"},
        {"parcelsetup", spool, "../../../tmp/private.pkg"},
        {"parcelpipe", spool + "/hello", ".."},
        {"parceldup", spool + "/hello", "."},
        {"parceldup", "/tmp", "private.pkg/"},
    };
    size_t run = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.service + " " + r.package);
        ASSERT_TRUE(empty_file(*beta, "/var/sadm/dist/log"));
        EXPECT_EQ(request(r.service, {"source beta:" + r.source, "package " + r.package + ":"}),
                  no_data);
        EXPECT_EQ(server_status(run++), 103);
        // Only parcelsetup logs a target, and without a target option that is the asking host with
        // the default spool.
        std::string target = r.service == "parcelsetup" ? "* Target is <alpha:/var/spool/dist>\n"
                                                        : "";
        // The handler's lines are compared as a whole and not searched, so a logged command or any
        // other additional line would fail the row.
        EXPECT_EQ(handler_lines(central_log()), "* Source is <beta:" + r.source + ">\n" + target +
                                                    "* Service terminated; " + r.source + "/" +
                                                    r.package +
                                                    " not found.\n"
                                                    "* No such file or directory\n"
                                                    "=== TIME END " +
                                                    r.service + ".\n");
    }
}

// The client as built, run on the test host "alpha" against a scripted fake
// server on alpha's own address or on "beta": the lines it sends, its exit
// status, what reaches its standard output and standard error, and its
// request log as alpha's central log holds it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_programs.hpp"
#include "layout.hpp"
#include "log_text.hpp"
#include "program_text.hpp"
#include "scripted_server.hpp"
#include "sys/unique_fd.hpp"
#include "test_network.hpp"
#include "wait_for.hpp"

namespace {

using lines = std::vector<std::string>;
using testhost::client_path;
using testhost::scripted_server;
using testhost::server_script;

const std::string spool = layout::spool_dir;
const std::string admin = layout::admin_dir;
const std::string central_log = layout::central_log;

// Alpha's own names: beta4 is beta by IPv4 only, beta6 beta by IPv6 only,
// and multi has two addresses (beta's and alpha's).
const std::string alpha_hosts_file =
    "127.0.0.1\tlocalhost\n"
    "::1\tlocalhost ip6-localhost ip6-loopback\n"
    "127.0.0.10\talpha\n"
    "fd00::10\talpha\n"
    "127.0.0.11\tbeta beta4\n"
    "fd00::11\tbeta beta6\n"
    "127.0.0.11\tmulti\n"
    "127.0.0.10\tmulti\n";

// A datastream whose header names these packages and blocks, padded to
// whole blocks, followed by the blocks filled with the package's letter.
std::string datastream(const std::vector<std::pair<std::string, int>>& packages)
{
    std::string header = "# PaCkAgE DaTaStReAm\n";
    for (const auto& [name, blocks] : packages)
        header += name + " 1 " + std::to_string(blocks) + "\n";
    header += "# end of header\n";
    // Rounds the header up to a multiple of 512 and leaves a length that already is one alone. For
    // one package pkgA of one block the text has 46 bytes, (46 + 511) / 512 is 1, so it grows to
    // 512 bytes and the whole stream has 1024.
    header.resize((header.size() + 511) / 512 * 512, '\0');
    for (const auto& [name, blocks] : packages)
        header += std::string(static_cast<size_t>(blocks) * 512, name[0]);
    return header;
}

// What a fetch brings: the smallest whole datastream; a listing: a line.
std::string payload_for(const std::string& service)
{
    // Plain text brought by a fetch ends with 107, as the fetch table further down shows, so the
    // fetching services get a real datastream. A single line will do for parcelshow and parcelreq.
    return service == "parcelshow" || service == "parcelreq" ? "payload\n"
                                                             : datastream({{"pkgA", 1}});
}

// The seven lines of a request.
std::string request_lines(const std::string& service, const std::string& packages,
                          const std::string& source, const std::string& xopts)
{
    // The caller gives packages with a colon after every name, such as "pkgA:" or "a:b:". Empty
    // xopts still make a line, "xopts " with its trailing blank. The name after HELO is fixed
    // because the client runs on alpha.
    return joined({"HELO alpha\n", "SERVICE " + service + "\n", "OPTIONS\n",
                   "package " + packages + "\n", "source " + source + "\n", "xopts " + xopts + "\n",
                   "DATA\n"});
}

// The replies of a server that takes the request, up to the reading of DATA.
server_script accepting_dialogue(const std::string& service)
{
    // The seven reads match the seven request lines. The last one, for DATA, has no reply here, so
    // a test chains its own with send(). The reply to xopts is a rejection, and runs against this
    // script still end with 0: the client takes it as part of a normal dialogue.
    server_script script;
    script.read().send("Hello alpha, ready for software action.\n");
    script.read().send("Ready to do " + service + "\n");
    script.read().send("Start options input; end with DATA\n");
    script.read().send("OK\n");
    script.read().send("OK\n");
    script.read().send("xopts ... Not recognized. Expecting option\n");
    script.read();
    return script;
}

// Gives every test a network of its own with alpha and beta. A test starts the fake server with
// serve(), runs the client on alpha with run(), ends the server with finish() or stop(), and then
// compares what was sent, what came out and what alpha's central log holds. Several tests do this
// once for each row of a table on the same network, so state left by one row must be cleared
// before the next.
class client : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp with network still null. GoogleTest then leaves out the test
        // body but still calls TearDown, so TearDown must not touch alpha or beta.
        SKIP_UNLESS_ROOT();
        testhost::host_config client_host{.name = "alpha", .hosts_file = alpha_hosts_file};
        // A virtual call, so client_services can put its own file here. It works because SetUp
        // runs on the finished object; in the fixture's constructor the override would not be
        // reached.
        client_host.services_file = services_file();
        network = std::make_unique<testhost::test_network>(
            std::vector<testhost::host_config>{client_host, {"beta"}});
        // Both pointers refer to hosts that the network owns, and are good only as long as it
        // exists.
        alpha = &network->host("alpha");
        beta = &network->host("beta");
    }

    void TearDown() override { server.stop(); }

    // Alpha's /etc/services; nothing: the standard one.
    virtual std::optional<std::string> services_file() { return std::nullopt; }

    process_result run(const std::string& name, const lines& args, const lines& env = {})
    {
        lines argv = {client_path(name)};
        argv.insert(argv.end(), args.begin(), args.end());
        process_options options;
        options.env = env;
        return alpha->run(argv, options);
    }

    // The fake server on the host that has the address.
    void serve(const server_script& script, const std::string& address,
               int port = layout::service_port)
    {
        // Any address that is not one of beta's is served on alpha. The test compares text, so an
        // IPv6 address has to be written the way the host gives it, without brackets.
        bool on_beta = address == beta->ipv4() || address == beta->ipv6();
        testhost::test_host& host = on_beta ? *beta : *alpha;
        ASSERT_TRUE(server.start(host, address, port, script));
    }

    // The text passes through without_times, so that a whole log can be compared with what
    // request_log() builds.
    std::string alpha_central_log() { return without_times(alpha->read_file(central_log)); }

    lines admin_files()
    {
        lines names;
        // The directory is read from the test process through the host's path. The order of the
        // names is unspecified, which does not matter to tests that expect one name at most; to
        // expect more, sort them first.
        for (const auto& entry : std::filesystem::directory_iterator(alpha->path(admin)))
            names.push_back(entry.path().filename());
        return names;
    }

    void clear_admin_dir()
    {
        // Tests with a table call this before each run. The client appends to the central log, so
        // without it a comparison of the whole log would also find the entries of the rows before.
        for (const auto& entry : std::filesystem::directory_iterator(alpha->path(admin)))
            std::filesystem::remove(entry.path());
    }

    // Declared ahead of server, so that server is destroyed first, while the hosts still exist.
    std::unique_ptr<testhost::test_network> network;
    testhost::test_host* alpha = nullptr;
    testhost::test_host* beta = nullptr;
    scripted_server server;
};

TEST_F(client, sends_the_seven_lines_of_its_command_line)
{
    struct row {
        std::string name;
        lines args;
        std::string served_on;  // "alpha" or "beta"
        std::string sent;
    };
    // The rows fix how arguments become request lines. A source without a path gets the spool
    // directory, and one without a host, or no -s at all, means alpha. Of two -c options the last
    // counts: x is dropped and a,b goes out as "-c:a,b:". Options end at the first operand, so the
    // -v after pkgA is sent as a package, and after "--" so is -x.
    const row rows[] = {
        {"parceldup",
         {"-s", "alpha:", "pkgA"},
         "alpha",
         request_lines("parceldup", "pkgA:", "alpha:" + spool, "")},
        {"parcelshow",
         {"-c", "x", "-c", "a,b", "-s", "alpha:/opt/pkgs", "a", "b"},
         "alpha",
         request_lines("parcelshow", "a:b:", "alpha:/opt/pkgs", "-c:a,b:")},
        {"parcelpipe",
         {"pkgA"},
         "alpha",
         request_lines("parcelpipe", "pkgA:", "alpha:" + spool, "")},
        {"parcelsetup",
         {"-n", "tcp", "-s", ":/srv/dist", "pkgA", "-v"},
         "alpha",
         request_lines("parcelsetup", "pkgA:-v:", "alpha:/srv/dist", "")},
        {"parcelreq",
         {"-v", "-v", "-s", "beta4:", "--", "-x"},
         "beta",
         request_lines("parcelreq", "-x:", "beta4:" + spool, "")},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.name);
        serve(accepting_dialogue(each.name).send(data_follows + payload_for(each.name)),
              network->host(each.served_on).ipv4());
        process_result result = run(each.name, each.args);
        // finish() gives back what the server received, which is compared as one text: a line too
        // many, a line too few or a change of order fails here.
        EXPECT_EQ(server.finish(), each.sent);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // EXPECT_TRUE on the comparison, here and in other tests, keeps a binary payload out of
        // the failure message, where EXPECT_EQ would print both sides.
        EXPECT_TRUE(result.out == payload_for(each.name));
    }
}

TEST_F(client, verbose_run_traces_the_dialogue_in_its_log_and_on_stderr)
{
    serve(accepting_dialogue("parcelshow").send(data_follows + "line one\nline two\n"),
          beta->ipv4());
    process_result result = run("parcelshow", {"-v", "-s", "beta:", "pkgA"});
    server.finish();

    // The same entries are expected twice: bare on standard error, and inside the frame that
    // request_log() puts round them in the central log.
    lines entries = verbose_dialogue("parcelshow", "pkgA:", "beta:" + spool);
    entries.insert(entries.end(), {
                                      "* Transmission from beta follows:\n",
                                      "* line one\n",
                                      "* line two\n",
                                      "* End of transmission from beta.\n",
                                  });
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "line one\nline two\n");
    EXPECT_EQ(result.err, joined(entries));
    EXPECT_EQ(alpha_central_log(), request_log("parcelshow", entries));
    EXPECT_EQ(admin_files(), lines{"log"}) << "the request log is removed once appended";
}

TEST_F(client, relays_every_byte_unchanged)
{
    std::string header = "# PaCkAgE DaTaStReAm\npkgA 1 4\n# end of header\n";
    // The header is filled up to one block. It announces four blocks and far more follow, which is
    // no error here: the service is parcelshow, whose output is not measured against a header.
    std::string stream = header + std::string(512 - header.size(), '\0');
    // 64 rounds of the 256 byte values give 16384 bytes, so every value, NUL and newline included,
    // passes through many times and at different places in a buffer.
    for (int round = 0; round < 64; ++round)
        for (int byte = 0; byte < 256; ++byte)
            stream += static_cast<char>(byte);
    // Adds what a relay working by lines or by C strings would get wrong: 1000 bytes without a
    // newline, a run of 300 NULs and an end without a newline.
    stream += std::string(1000, 'y') + "\n" + std::string(300, '\0') + "no newline at the end";

    struct row {
        std::string name;
        std::string after_data;
        std::string out;
    };
    // The second row shows that the handler's first line is read by the client itself and not
    // relayed: nothing follows it, so the output is empty, and for a listing that still ends with
    // 0.
    const row rows[] = {
        {"NUL bytes and long lines", data_follows + stream, stream},
        {"first reply line, then the end",
         "No data follows.  After error messages, connection will be terminated.\n", ""},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.name);
        serve(accepting_dialogue("parcelshow").send(each.after_data), beta->ipv4());
        process_result result = run("parcelshow", {"-s", "beta:", "pkgA"});
        server.finish();
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(result.out == each.out)
            << "output differs: " << result.out.size() << " bytes, expected " << each.out.size();
    }
}

TEST_F(client, logs_each_relayed_piece_as_text_up_to_its_first_nul)
{
    // The lengths are given because a literal with a NUL in it would otherwise stop there. As
    // logged, a piece ends at a newline or after 255 bytes: "ab", NUL, "cd" shows as "ab", the 300
    // x give one piece of 255 and one of 45, and the last piece, which begins with a NUL, shows as
    // an empty line.
    std::string data = std::string("ab\0cd\n", 6) + std::string(300, 'x') + "\n" +
                       std::string("\0tail", 5);
    serve(accepting_dialogue("parcelshow").send(data_follows + data), beta->ipv4());
    process_result result = run("parcelshow", {"-s", "beta:", "pkgA"});
    server.finish();
    EXPECT_EQ(result.exit_code, 0);
    // The cuts concern the log alone; the output still has to hold all the bytes, those behind the
    // NULs included.
    EXPECT_TRUE(result.out == data);
    EXPECT_EQ(alpha_central_log(),
              request_log("parcelshow",
                          {"* Found network: tcp\n", "* ab\n", "* " + std::string(255, 'x') + "\n",
                           "* " + std::string(45, 'x') + "\n", "* \n"}));
}

// Every usage error names what is wrong, then gives the usage text.
TEST_F(client, refuses_a_bad_command_line_with_its_usage)
{
    // 300 characters, more than the 255 that the package line may have.
    const std::string long_name(300, 'p');
    const std::string bad_source = "* Error in source specifcation - giving up.\n";
    struct row {
        std::string name;
        lines args;
        bool log_opened;         // the request log is opened, then ended and kept, named
        lines entries;           // its entries
        std::string err_before;  // -v echo ahead of the usage
        std::string problem;     // the line that names the fault
    };
    // log_opened divides the faults by when they are found. An unknown option, a missing or
    // repeated value, a bad network or bad idle limits end the run before a request log exists. A
    // missing package, a bad source or a bad package line are found once it is open, so the log is
    // kept. In "-vz" the v is accepted and the z is the one named. With -v a log entry is also
    // echoed to standard error, ahead of the usage.
    const row rows[] = {
        {"parceldup", {"-x", "pkgA"}, false, {}, "", "Unknown option -x"},
        {"parceldup", {"-vz", "pkgA"}, false, {}, "", "Unknown option -z"},
        {"parceldup", {"--verbose", "pkgA"}, false, {}, "", "Unknown option --verbose"},
        {"parceldup", {"-n"}, false, {}, "", "Option -n needs a value"},
        {"parcelshow", {"-n", "tcp", "-n", "tcp", "pkgA"}, false, {}, "", "Option -n given twice"},
        {"parcelshow",
         {"-n", "tcp6", "pkgA"},
         false,
         {},
         "",
         "Network tcp6 is neither tcp nor spx"},
        {"parcelshow", {"-n", "TCP", "pkgA"}, false, {}, "", "Network TCP is neither tcp nor spx"},
        {"parcelpipe",
         {"-s", "alpha:", "-s", "beta4:", "pkgA"},
         false,
         {},
         "",
         "Option -s given twice"},
        {"parcelpipe", {"-c"}, false, {}, "", "Option -c needs a value"},
        {"parcelsetup", {}, true, {}, "", "No package named"},
        {"parcelsetup", {"-v", "-s", "alpha:"}, true, {}, "", "No package named"},
        {"parceldup",
         {"-s", "alpha", "pkgA"},
         true,
         {bad_source},
         "",
         "Source alpha is not host:path, host: or :path"},
        {"parceldup",
         {"-v", "-s", "alpha", "pkgA"},
         true,
         {bad_source},
         bad_source,
         "Source alpha is not host:path, host: or :path"},
        {"parceldup",
         {"-s", "[fd00::11:", "pkgA"},
         true,
         {bad_source},
         "",
         "Source [fd00::11: is not host:path, host: or :path"},
        {"parceldup",
         {long_name},
         true,
         {},
         "",
         "The package line would be longer than 255 characters"},
        {"parceldup", {"pkg\nmail root"}, true, {}, "", "The package line would hold a newline"},
        {"parceldup",
         {"-t", "x", "pkgA"},
         false,
         {},
         "",
         "Idle limits x are not seconds or seconds,seconds, each 0 to 86400"},
        {"parceldup",
         {"-t", "-1", "pkgA"},
         false,
         {},
         "",
         "Idle limits -1 are not seconds or seconds,seconds, each 0 to 86400"},
        {"parceldup",
         {"-t", "5,", "pkgA"},
         false,
         {},
         "",
         "Idle limits 5, are not seconds or seconds,seconds, each 0 to 86400"},
        {"parceldup",
         {"-t", "5,6,7", "pkgA"},
         false,
         {},
         "",
         "Idle limits 5,6,7 are not seconds or seconds,seconds, each 0 to 86400"},
        {"parceldup",
         {"-t", "86401", "pkgA"},
         false,
         {},
         "",
         "Idle limits 86401 are not seconds or seconds,seconds, each 0 to 86400"},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.name + " " + joined(each.args));
        clear_admin_dir();
        // The fallback file is compared as a whole below, so what an earlier row left in it must
        // go first.
        std::filesystem::remove(alpha->path(layout::fallback_msg));
        process_result result = run(each.name, each.args);
        EXPECT_EQ(result.exit_code, 101);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, each.err_before + "UX:softhaul: TO FIX: " + each.problem + "\n" +
                                  usage_text(client_path(each.name)));
        lines files = admin_files();
        // These rows end before any log is opened, so the admin directory, emptied above, must
        // still be empty.
        if (!each.log_opened) {
            EXPECT_EQ(files, lines{});
            continue;
        }
        // ASSERT and not EXPECT, because the lines below use files.front(), which is undefined on
        // an empty vector.
        ASSERT_EQ(files.size(), 1u) << "only the kept request log, no central log";
        // The request log's name begins with the first five characters of the client's name,
        // "parce" in these rows; the remainder is not checked.
        EXPECT_EQ(files.front().substr(0, 5), each.name.substr(0, 5));
        std::string kept = admin + "/" + files.front();
        EXPECT_EQ(without_times(alpha->read_file(kept)), request_log(each.name, each.entries));
        // After a usage error the log is not appended to the central one. The fallback file says
        // so and gives the path where the kept log can be found.
        EXPECT_EQ(alpha->read_file(layout::fallback_msg),
                  "couldnt append " + kept + " to " + layout::central_log +
                      ": the run ended with a usage error\n");
    }
}

// The request log keeps its lines; standard error says what failed, in
// words a user can act on.
TEST_F(client, ends_with_its_status_when_no_connection_is_made)
{
    const std::string bad_host = "* Invalid host in location specification\n";
    struct row {
        std::string what;
        lines args;
        lines env;
        int status;
        lines entries;
        std::string said;
    };
    // No server is started in this test, so a connection attempt is refused, which is error 111 on
    // Linux. Faults in finding the host end with 109 and log the same line twice, once as an entry
    // and once as the run's final line. A refused connection ends with 106, and its log first
    // names the network chosen.
    const row rows[] = {
        {"unknown host",
         {"-s", "nosuch:", "pkgA"},
         {},
         109,
         {bad_host, bad_host},
         "Cannot find host nosuch: Name or service not known"},
        {"spx",
         {"-n", "spx", "-s", "alpha:", "pkgA"},
         {},
         109,
         {bad_host, bad_host},
         "Host alpha has no address on network spx"},
        {"tcp for a host known only over IPv6",
         {"-n", "tcp", "-s", "beta6:", "pkgA"},
         {},
         109,
         {bad_host, bad_host},
         "Host beta6 has no address on network tcp"},
        {"no known id in NETPATH",
         {"-s", "alpha:", "pkgA"},
         {"NETPATH=udp:ticots"},
         109,
         {bad_host, bad_host},
         "No network to reach alpha: NETPATH names no tcp or tcp6"},
        {"connection refused",
         {"-s", "alpha:", "pkgA"},
         {},
         106,
         {"* Found network: tcp\n", "* Cannot t_connect: error 111\n",
          "* Bad network connection\n"},
         "Cannot connect to alpha port " + std::to_string(layout::service_port) +
             ": Connection refused"},
        {"connection refused over IPv6 by literal",
         {"-s", "[" + alpha->ipv6() + "]:", "pkgA"},
         {},
         106,
         {"* Found network: tcp6\n", "* Cannot t_connect: error 111\n",
          "* Bad network connection\n"},
         "Cannot connect to " + alpha->ipv6() + " port " + std::to_string(layout::service_port) +
             ": Connection refused"},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.what);
        clear_admin_dir();
        process_result result = run("parceldup", each.args, each.env);
        EXPECT_EQ(result.exit_code, each.status);
        EXPECT_EQ(result.out, "");
        // Standard error is this one line and nothing else. It carries the cause, such as the
        // resolver's words, while the log compared next keeps its own fixed wording.
        EXPECT_EQ(result.err, "UX:softhaul: TO FIX: " + each.said + "\n");
        EXPECT_EQ(alpha_central_log(), request_log("parceldup", each.entries));
    }
}

// A catalog text without conversions reads the same whichever way it is
// shown: logged as a line on its own and as the run's final line, "%%" in
// it gives "%" both times.
TEST_F(client, shows_a_catalog_text_alike_as_a_line_and_as_the_final_line)
{
    ASSERT_TRUE(alpha->make_directory("/tmp/catalog"));
    // Message 23 of set 1 is the text for an unknown host: the test gives a source of that kind
    // and expects this text in place of the usual one. The "%%" is there to show whether both ways
    // of printing treat it as a conversion.
    ASSERT_TRUE(alpha->write_file("/tmp/catalog/source", "$set 1\n23 Host 100%% unknown\n"));
    process_result made = alpha->run(
        {"/usr/bin/gencat", "/tmp/catalog/softhaul.cat", "/tmp/catalog/source"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The client looks for its catalog at this path, with %N standing for the catalog's name, so
    // gencat has to write the file under exactly the name used above.
    process_result result = run("parceldup", {"-s", "nosuch:", "pkgA"},
                                {"NLSPATH=/tmp/catalog/%N"});
    EXPECT_EQ(result.exit_code, 109);
    // An unknown host logs its text as an entry and again as the final line, which gives one
    // sample of each way of showing it. A way that skipped formatting would leave "100%%".
    EXPECT_EQ(alpha_central_log(),
              request_log("parceldup", {"* Host 100% unknown\n", "* Host 100% unknown\n"}));
}

TEST_F(client, reports_an_endpoint_that_cannot_be_opened)
{
    // Descriptors 0 to 4 are taken by the standard streams, the request log
    // and the saved output, so the socket finds no descriptor left.  The
    // central-log append then lacks one too; the -v echo shows the log.
    process_options options;
    options.in_child = [] {
        rlimit five{5, 5};
        return setrlimit(RLIMIT_NOFILE, &five) == 0;
    };
    // The source is a numeric address on purpose: looking up a name would itself need a descriptor
    // for /etc/hosts, and the run would end earlier and with another message.
    process_result result = alpha->run({client_path("parceldup"), "-v", "-s", alpha->ipv4() + ":",
                                        "pkgA"},
                                       options);
    EXPECT_EQ(result.exit_code, 106);
    // Error 24 is EMFILE. The trace keeps the number, and the last line gives the same cause in
    // words.
    EXPECT_EQ(result.err,
              "* Found network: tcp\n"
              "* Cannot t_open /dev/tcp: error 24 (errno=24)\n"
              "* Bad network connection\n"
              "UX:softhaul: TO FIX: Cannot open a tcp socket: Too many open files\n");
}

// The ends that come after the command line: each says on standard error
// what failed, while the request log keeps its own lines.
TEST_F(client, says_why_a_run_ends_after_its_command_line)
{
    const std::string port = std::to_string(layout::service_port);
    const std::string bad_network = "* Bad network connection\n";

    // A server that leaves without a word, as one that cannot start.
    serve(server_script().read().close(), beta->ipv4());
    process_result closed = run("parceldup", {"-s", "beta:", "pkgA"});
    server.finish();
    EXPECT_EQ(closed.exit_code, 106);
    EXPECT_EQ(closed.err, "UX:softhaul: TO FIX: Connection to beta port " + port +
                              " closed before the reply to HELO\n");
    EXPECT_EQ(alpha_central_log(),
              request_log("parceldup", {"* Found network: tcp\n", bad_network, bad_network}));

    // Standard output closed: nothing to relay to.
    clear_admin_dir();
    process_options no_output;
    // No server runs during this part. The expected 102, and a log without "Found network", show
    // that the output is checked before any connection is tried.
    no_output.in_child = [] { return close(STDOUT_FILENO) == 0; };
    process_result unwritable = alpha->run({client_path("parceldup"), "-s", "beta:", "pkgA"},
                                           no_output);
    EXPECT_EQ(unwritable.exit_code, 102);
    EXPECT_EQ(unwritable.err,
              "UX:softhaul: TO FIX: Cannot use standard output: Bad file descriptor\n");
    EXPECT_EQ(alpha_central_log(), request_log("parceldup", {"* Bad system call\n"}));

    // Every directory of the request log read-only, in a mount namespace
    // of the client's own.
    clear_admin_dir();
    process_options read_only;
    read_only.in_child = [] {
        auto read_only_over = [](const char* dir) {
            return mount("none", dir, "tmpfs", MS_RDONLY, nullptr) == 0;
        };
        // The order matters. unshare gives the client a mount namespace of its own, and making
        // every mount private stops the next two from spreading back to alpha. Only then do empty
        // read-only tmpfs mounts cover the two directories where a request log could go.
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               read_only_over(layout::admin_dir) && read_only_over("/tmp");
    };
    process_result no_log = alpha->run({client_path("parceldup"), "-s", "beta:", "pkgA"},
                                       read_only);
    EXPECT_EQ(no_log.exit_code, 105);
    EXPECT_EQ(no_log.err, "UX:softhaul: TO FIX: Cannot create a request log in " + admin +
                              " or /tmp: Read-only file system\n");
    // This looks through alpha's own mounts, which the client's changes do not reach. An empty
    // list means that nothing was written to the real directory either.
    EXPECT_EQ(admin_files(), lines{});
}

// A bracketed IPv6 literal is the host; the source line carries it in
// brackets, so that the server splits it where the client did.
TEST_F(client, reaches_a_server_by_its_ipv6_literal)
{
    serve(accepting_dialogue("parcelshow").send(data_follows + "listing\n"), beta->ipv6());
    process_result result = run("parcelshow", {"-s", "[" + beta->ipv6() + "]:/opt/pkgs", "all"});
    // The source line keeps the brackets. Without them the colons of the address could not be told
    // from the one that separates host and path.
    EXPECT_EQ(server.finish(),
              request_lines("parcelshow", "all:", "[" + beta->ipv6() + "]:/opt/pkgs", ""));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "listing\n");
    EXPECT_EQ(alpha_central_log(),
              request_log("parcelshow", {"* Found network: tcp6\n", "* listing\n"}));
}

// --help and --version (and -V) under every name: standard output, 0,
// and no request log.
TEST_F(client, answers_help_and_version_under_every_name)
{
    for (const std::string name : {"parcelshow", "parceldup", "parcelpipe", "parcelsetup"}) {
        SCOPED_TRACE(name);
        for (const std::string option : {"--version", "-V"}) {
            // The option is followed by a source that would fail with 109 as an unknown host. A
            // status of 0 and an empty standard error show that the answer comes before anything
            // else is looked at.
            process_result version = run(name, {option, "-s", "nosuch:", "pkgA"});
            EXPECT_EQ(version.exit_code, 0);
            EXPECT_EQ(version.out, name + " " + layout::version + "\n");
            EXPECT_EQ(version.err, "");
        }
        process_result help = run(name, {"--help"});
        EXPECT_EQ(help.exit_code, 0);
        // With a start position of 0, rfind can match at the beginning only, so this tests that
        // the help starts with the usage line.
        EXPECT_EQ(help.out.rfind("usage: " + client_path(name) +
                                     " [-v] [-b] [-q] [-t reply[,data]] [-n tcp|spx]",
                                 0),
                  0u)
            << help.out;
        // Each option is searched for after a newline and two blanks, so it must open a line of
        // the help. The blank at its end keeps it from matching the start of a longer word.
        for (const std::string option :
             {"-v ", "-b ", "-q ", "-t reply,data ", "-n tcp|spx ", "-c categories ", "-s source ",
              "-V, --version ", "--help "})
            EXPECT_NE(help.out.find("\n  " + option), std::string::npos) << option;
        EXPECT_EQ(help.err, "");
    }
    EXPECT_EQ(admin_files(), lines{});
}

TEST_F(client, chooses_the_transport_in_network_selection_order)
{
    struct row {
        std::string what;
        lines args;
        lines env;
        std::string listen;
        std::string network;
    };
    // The server listens on just the address that the expected network leads to. A client that
    // chose another network would be refused and end with 106, so the row fails even before the
    // log is compared. NETPATH sets the order and its unknown ids are passed over, an empty one
    // counts as none, and -n overrides it.
    const row rows[] = {
        {"any: tcp first", {"-s", "alpha:", "p"}, {}, alpha->ipv4(), "tcp"},
        {"any: tcp6 when tcp does not know the host",
         {"-s", "beta6:", "p"},
         {},
         beta->ipv6(),
         "tcp6"},
        {"any: NETPATH order", {"-s", "alpha:", "p"}, {"NETPATH=tcp6:tcp"}, alpha->ipv6(), "tcp6"},
        {"unknown ids skipped", {"-s", "alpha:", "p"}, {"NETPATH=spx:tcp6"}, alpha->ipv6(), "tcp6"},
        {"empty NETPATH: the built-in order",
         {"-s", "alpha:", "p"},
         {"NETPATH="},
         alpha->ipv4(),
         "tcp"},
        {"named network",
         {"-n", "tcp", "-s", "alpha:", "p"},
         {"NETPATH=tcp6:tcp"},
         alpha->ipv4(),
         "tcp"},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.what);
        clear_admin_dir();
        // A listing, as an empty one is no failure, unlike an empty fetch.
        serve(accepting_dialogue("parcelshow").send(data_follows), each.listen);
        process_result result = run("parcelshow", each.args, each.env);
        // Something was received, which shows that the client came to this server; the exact lines
        // are the subject of other tests.
        EXPECT_NE(server.finish(), "");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(alpha_central_log(),
                  request_log("parcelshow", {"* Found network: " + each.network + "\n"}));
    }
}

// One case: the services file that alpha gets, and the port on which the client must then look for
// the server.
struct services_case {
    std::string services;  // alpha's /etc/services
    int port;              // where the client connects
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// services_case. Without it a failure would show the struct as raw bytes.
void PrintTo(const services_case& row, std::ostream* out)
{
    *out << "port " << row.port;
}

// Feeds the case's file into the hook that SetUp calls, so it is in place when the network is
// built and before a client runs.
class client_services : public client, public ::testing::WithParamInterface<services_case> {
protected:
    std::optional<std::string> services_file() override { return GetParam().services; }
};

TEST_P(client_services, takes_the_port_from_the_services_database_else_the_built_in_one)
{
    // The server listens on the expected port and no other, so a client that took the wrong one
    // would be refused.
    serve(accepting_dialogue("parcelshow").send(data_follows + "x\n"), beta->ipv4(),
          GetParam().port);
    process_result result = run("parcelshow", {"-s", "beta:", "pkgA"});
    EXPECT_EQ(server.finish(), request_lines("parcelshow", "pkgA:", "beta:" + spool, ""));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "x\n");
}

// The first file has no entry for the service, so the built-in port is used, and the entry for
// "other" must not be taken instead. The second has a tcp and a udp entry, and the tcp one, 7300,
// must win over 7301.
INSTANTIATE_TEST_SUITE_P(
    client, client_services,
    ::testing::Values(services_case{"# no entry for the service\nother 7000/tcp\n",
                                    layout::service_port},
                      services_case{"softhaul\t7300/tcp\nsofthaul\t7301/udp\n", 7300}),
    [](const ::testing::TestParamInfo<services_case>& row) {
        // The name is made from the port, and GoogleTest needs different names within one suite,
        // so a further case needs a port not used yet or another naming.
        return "port_" + std::to_string(row.param.port);
    });

TEST_F(client, tries_only_the_first_address_of_a_host)
{
    // The order in which alpha's resolver hands out multi's addresses.
    process_result found = alpha->run({"/usr/bin/getent", "ahostsv4", "multi"});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    lines addresses;
    std::istringstream listing(found.out);
    for (std::string line; std::getline(listing, line);) {
        std::string address = line.substr(0, line.find(' '));
        // getent prints an address once for each socket type, on lines that follow one another, so
        // comparing with the last one kept is enough to drop the repeats.
        if (addresses.empty() || addresses.back() != address)
            addresses.push_back(address);
    }
    ASSERT_EQ(addresses.size(), 2u) << "multi has two addresses on alpha:\n" << found.out;

    // The server takes the second address, leaving nothing at the first. A client that went on to
    // the next address would reach it and not end with 106.
    serve(accepting_dialogue("parceldup").send(data_follows), addresses[1]);
    process_result result = run("parceldup", {"-s", "multi:", "pkgA"});
    // stop() and not finish(), because no client connects and the script is never played.
    server.stop();
    EXPECT_EQ(result.exit_code, 106);
    EXPECT_EQ(alpha_central_log(),
              request_log("parceldup", {"* Found network: tcp\n", "* Cannot t_connect: error 111\n",
                                        "* Bad network connection\n"}));
}

// A server whose defaults file it cannot fully accept sends the rejections
// before its reply to SERVICE: the replies fall behind.  The ones behind the
// reply to DATA, up to the handler's first line, are the dialogue's: logged
// as received, never relayed.
TEST_F(client, keeps_replies_that_fell_behind_off_the_output)
{
    struct row {
        std::string what;
        int unasked;  // lines before the reply to SERVICE
        bool verbose;
    };
    const row rows[] = {
        {"two lines behind", 2, false},
        {"two lines behind, traced", 2, true},
        {"eight lines behind, beyond the dialogue", 8, false},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.what);
        clear_admin_dir();
        // The list holds the lines in the order in which the client reads them: the greeting, the
        // unasked lines, then the six answers. With two unasked lines that makes 9, with eight it
        // makes 15.
        lines replies = {"Hello alpha, ready for software action.\n"};
        for (int line = 0; line < each.unasked; ++line)
            replies.push_back("bogus" + std::to_string(line) +
                              " ... Not recognized. Expecting option\n");
        lines answers = {"Ready to do parcelshow\n",
                         "Start options input; end with DATA\n",
                         "OK\n",
                         "OK\n",
                         "xopts ... Not recognized. Expecting option\n",
                         data_follows};
        replies.insert(replies.end(), answers.begin(), answers.end());
        server_script script;
        // The unasked lines leave together with the greeting, so they are waiting before the
        // client has sent SERVICE. From then on each reply it reads belongs to an earlier line.
        script.read().send(replies[0] +
                           joined(lines(replies.begin() + 1, replies.begin() + 1 + each.unasked)));
        for (const std::string& answer : answers)
            script.read().send(answer);
        // The payload follows the last answer without another read, so the client must find the
        // border between dialogue and data in the text itself.
        script.send("payload\n");
        serve(script, alpha->ipv4());
        lines args = {"-s", "alpha:", "pkgA"};
        if (each.verbose)
            args.insert(args.begin(), "-v");
        process_result result = run("parcelshow", args);
        EXPECT_EQ(server.finish(), request_lines("parcelshow", "pkgA:", "alpha:" + spool, ""));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, "payload\n");
        // The replies read after DATA: those from the eighth on.
        lines behind(replies.begin() + 7, replies.end());
        lines entries = {"* Found network: tcp\n"};
        if (each.verbose) {
            for (const std::string& reply : behind)
                entries.push_back("* RCVD: " + reply);
        } else {
            for (const std::string& reply : behind)
                entries.push_back("* " + reply);
        }
        entries.push_back("* payload\n");
        std::string log = alpha_central_log();
        // The plain log is compared whole. The traced one also holds the dialogue, so just its end
        // is searched for, from SENT: DATA on. There the range from begin() + 1 to end() - 1 drops
        // the network line and the payload, which leaves the late replies.
        if (!each.verbose)
            EXPECT_EQ(log, request_log("parcelshow", entries));
        else
            EXPECT_NE(log.find("* SENT: DATA\n* RCVD: OK\n" +
                               joined(lines(entries.begin() + 1, entries.end() - 1)) +
                               "* Transmission from alpha follows:\n* payload\n"),
                      std::string::npos)
                << log;
    }
}

// A server that does not offer the service answers 29 and waits for another
// SERVICE line: the client ends at once instead of waiting for data.
TEST_F(client, ends_with_107_when_the_server_refuses_the_service)
{
    struct row {
        std::string what;
        std::string unasked;  // lines the server sends before its reply to SERVICE
        std::string sent;     // what the client sent before it ended
    };
    // The client recognises the refusal whenever it comes. In the second row it is the fourth line
    // read, after the greeting and two unasked lines, and the client reads one reply per line
    // sent. So HELO, SERVICE, OPTIONS and package have gone out by then, and nothing after them.
    const row rows[] = {
        {"refusal as the reply to SERVICE", "", "HELO alpha\nSERVICE parceldup\n"},
        {"refusal behind two unasked lines",
         "bogus ... Not recognized. Expecting option\nmore ... Not recognized. Expecting option\n",
         "HELO alpha\nSERVICE parceldup\nOPTIONS\npackage pkgA:\n"},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.what);
        clear_admin_dir();
        server_script script;
        script.read().send("Hello alpha, ready for software action.\n" + each.unasked);
        script.read().send("SERVICE parceldup ... Not recognized.\n");
        // Five further replies cover the other five request lines. A client that overlooked the
        // refusal would get an answer to each and go on, which the comparison of what was sent
        // would then show.
        for (int line = 0; line < 5; ++line)
            script.read().send("OPTIONS ... Not recognized. Expecting SERVICE\n");
        serve(script, beta->ipv4());
        process_result result = run("parceldup", {"-s", "beta:", "pkgA"});
        EXPECT_EQ(server.finish(), each.sent);
        EXPECT_EQ(result.exit_code, 107);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "UX:softhaul: TO FIX: SERVICE parceldup ... Not recognized.\n");
        EXPECT_EQ(alpha_central_log(),
                  request_log("parceldup", {"* Found network: tcp\n",
                                            "* SERVICE parceldup ... Not recognized.\n",
                                            "* Protocol was misused\n"}));
    }
}

TEST_F(client, shows_rejections_of_its_own_defaults_file_on_standard_error)
{
    // One line has an unknown keyword, the other a value outside 0 to 2. Each must give its own
    // message, and neither may stop the run or change the request.
    ASSERT_TRUE(alpha->write_file(admin + "/.pkgdefaults", "bogus value\nverbose 7\n"));
    serve(accepting_dialogue("parcelshow").send(data_follows + "payload\n"), beta->ipv4());
    process_result result = run("parcelshow", {"-s", "beta:", "pkgA"});
    EXPECT_EQ(server.finish(), request_lines("parcelshow", "pkgA:", "beta:" + spool, ""));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "payload\n");
    EXPECT_EQ(result.err,
              "bogus ... Not recognized. Expecting option\n"
              "Must be 0 1 or 2 - 7 not a valid value for verbose\n");
}

}  // namespace

// Everything that comes is relayed unchanged, in pieces and in bulk alike,
// up to the end a datastream's header announces; a datastream that ends
// before it or runs past it, data that is no datastream, a reply that sends
// no data and a first reply that is none of the handler's end the fetch
// with a failure on standard error and in the log.
TEST_F(client, tells_a_fetch_that_brought_other_than_announced)
{
    // One block of header and 3 + 2 blocks of data make 3072 bytes, the size that the rows below
    // count from.
    std::string two = datastream({{"pkgA", 3}, {"pkgB", 2}});
    std::vector<std::pair<std::string, int>> many;
    // 26 lines of 25 bytes between the 21 bytes of the first line and the 16 of the last give a
    // header of 687 bytes. It is padded to two blocks, with the end line starting at byte 671.
    for (char c = 'a'; c <= 'z'; ++c)
        many.push_back({std::string(20, c), 1});
    std::string long_header = datastream(many);
    // Makes sure that the closing line lies beyond the first block; otherwise the rows for a
    // header of two blocks would test nothing new.
    ASSERT_GT(long_header.find("# end of header"), 512u);
    const std::string cut = "UX:softhaul: TO FIX: Datastream from beta cut short after ";
    const std::string misused = "* Protocol was misused\n";
    struct row {
        std::string what;
        std::string service;
        std::string first_line;
        std::string data;
        int status;
        std::string err;
        lines entries;                       // the log's entries after the relayed ones
        // The default passes through substr as "to the end", so a row has to set it only when part
        // of the data is held back.
        size_t relayed = std::string::npos;  // how much of data reaches the output
    };
    // Cutting one block off 3072 bytes leaves 2560. A cut at 40 falls one byte into the header's
    // closing line, since the lines before it take 39, and one at 1000 falls into the padding
    // between 687 and 1024. What arrived is still relayed in the failing rows. The exception is
    // the row with too much, where the output stops at the announced end.
    const row rows[] = {
        {"whole stream", "parceldup", data_follows, two, 0, "", {}},
        {"last block missing",
         "parceldup",
         data_follows,
         two.substr(0, two.size() - 512),
         113,
         cut + "2560 bytes\n",
         {"* Datastream from beta cut short after 2560 bytes\n",
          "* Datastream closed by client\n"}},
        {"header cut",
         "parcelsetup",
         data_follows,
         two.substr(0, 40),
         113,
         cut + "40 bytes\n",
         {"* Datastream from beta cut short after 40 bytes\n", "* Datastream closed by client\n"}},
        {"header of two blocks, whole", "parcelpipe", data_follows, long_header, 0, "", {}},
        {"header of two blocks, cut in its padding",
         "parcelpipe",
         data_follows,
         long_header.substr(0, 1000),
         113,
         cut + "1000 bytes\n",
         {"* Datastream from beta cut short after 1000 bytes\n",
          "* Datastream closed by client\n"}},
        {"more than announced",
         "parceldup",
         data_follows,
         two + "more\n",
         107,
         "UX:softhaul: TO FIX: Datastream from beta runs past its end at 3072 bytes\n",
         {"* Datastream from beta runs past its end at 3072 bytes\n", misused},
         two.size()},
        {"no datastream",
         "parceldup",
         data_follows,
         "plain text\n",
         107,
         "UX:softhaul: TO FIX: No datastream from beta\n",
         {"* No datastream from beta\n", misused}},
        {"nothing after data follows",
         "parceldup",
         data_follows,
         "",
         113,
         cut + "0 bytes\n",
         {"* Datastream from beta cut short after 0 bytes\n", "* Datastream closed by client\n"}},
        {"listing is not measured",
         "parcelshow",
         data_follows,
         two.substr(0, 600) + two,
         0,
         "",
         {}},
        {"no data",
         "parceldup",
         "No data follows.  After error messages, connection will be terminated.\n",
         "pkgA not found\n",
         103,
         "UX:softhaul: TO FIX: No data from beta\n",
         {"* No data from beta\n", "* No such file or directory\n"}},
        {"refused",
         "parceldup",
         "Target host did not request service; giving up.\n",
         "",
         109,
         "UX:softhaul: TO FIX: No data from beta\n",
         {"* No data from beta\n", "* Invalid host in location specification\n"}},
        {"unknown first reply",
         "parcelsetup",
         "Here it comes\n",
         "",
         107,
         "UX:softhaul: TO FIX: Unknown first reply from beta\n",
         {"* Found network: tcp\n", "* Unknown first reply from beta\n", misused}},
    };
    // Every row runs twice, relayed in pieces with -q and in bulk with -b. Output, status and
    // message must not depend on the way taken.
    for (const char* mode : {"-q", "-b"}) {
        for (const row& each : rows) {
            SCOPED_TRACE(each.what + " " + mode);
            clear_admin_dir();
            serve(accepting_dialogue(each.service).send(each.first_line + each.data), beta->ipv4());
            process_result result = run(each.service, {mode, "-s", "beta:", "pkgA"});
            server.finish();
            EXPECT_EQ(result.exit_code, each.status);
            EXPECT_TRUE(result.out == each.data.substr(0, each.relayed))
                << "output differs: " << result.out.size() << " bytes";
            EXPECT_EQ(result.err, each.err);
            std::string log = alpha_central_log();
            // The entries of the relayed data differ between the two modes, so only the log's end
            // is compared: the row's entries directly before the closing line.
            EXPECT_NE(log.find(joined(each.entries) + "=== TIME END " + each.service + ".\n"),
                      std::string::npos)
                << log;
        }
    }
}

// An output that cannot be written stops the relay: the client says so,
// lands its log and ends with 102.
TEST_F(client, stops_when_its_output_cannot_be_written)
{
    struct row {
        std::string what;
        std::function<bool()> output;  // makes descriptor 1 in the child
        int error;
    };
    const row rows[] = {
        {"reader gone",
         [] {
             int ends[2];
             // The pipe is made in the child and its reading end closed there, so nobody else
             // holds that end and the first write fails with EPIPE.
             return pipe(ends) == 0 && close(ends[0]) == 0 && dup2(ends[1], 1) == 1;
         },
         EPIPE},
        {"full device",
         [] {
             // /dev/full can be opened for writing, but every write to it fails with ENOSPC, so
             // the error comes during the relay and not at the start.
             int full = open("/dev/full", O_WRONLY);
             return full != -1 && dup2(full, 1) == 1;
         },
         ENOSPC},
    };
    std::string stream = datastream({{"pkgA", 200}});
    for (const row& each : rows) {
        SCOPED_TRACE(each.what);
        clear_admin_dir();
        serve(accepting_dialogue("parceldup").send(data_follows + stream), beta->ipv4());
        process_options options;
        options.in_child = each.output;
        process_result result = alpha->run({client_path("parceldup"), "-s", "beta:", "pkgA"},
                                           options);
        // stop() instead of finish(), because the client leaves before it has taken the whole
        // stream and the script need not come to its end.
        server.stop();
        std::string failed = "Cannot write output: error " + std::to_string(each.error) + "\n";
        // By default a write to a pipe without a reader raises SIGPIPE and kills the process. A
        // signal of 0 shows that the client outlives it and can report the error and land its log.
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exit_code, 102);
        EXPECT_EQ(result.err, "UX:softhaul: TO FIX: " + failed);
        EXPECT_EQ(alpha_central_log(),
                  request_log("parceldup",
                              {"* Found network: tcp\n", "* " + failed, "* Bad system call\n"}));
    }
}

// A server that leaves while the client still has lines to send: the
// client's writes fail, its next read tells it, and it ends with 106.
TEST_F(client, survives_a_server_that_leaves_while_it_still_sends)
{
    server_script script;
    // Five replies are sent at once after the first line, enough for HELO, SERVICE, OPTIONS,
    // package and source. The client therefore goes on sending to a closed connection until the
    // reply to xopts does not come.
    script.read()
        .send(
            "Hello alpha, ready for software action.\nReady to do parceldup\n"
            "Start options input; end with DATA\nOK\nOK\n")
        .close();
    serve(script, beta->ipv4());
    process_result result = run("parceldup", {"-s", "beta:", "pkgA"});
    server.finish();
    // Writing to a connection that the other side has closed can raise SIGPIPE, so this checks
    // that the client was not killed before it checks the status.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_code, 106);
    EXPECT_EQ(alpha_central_log(),
              request_log("parceldup", {"* Found network: tcp\n", "* Bad network connection\n",
                                        "* Bad network connection\n"}));
}

// A server that goes silent, during the dialogue or the relay, ends the run
// at the client's idle limit as a failed read does: 106, the log landed,
// and a line on standard error.
TEST_F(client, ends_at_its_idle_limit_when_the_server_goes_silent)
{
    // One block of header and eight of data make 4608 bytes, the number in the bulk row. The 700
    // bytes sent are the header and 188 bytes of the first data block.
    const std::string stream = datastream({{"pkgA", 8}});
    struct row {
        std::string what;
        lines args;
        server_script script;
        std::string err;
        lines entries;
    };
    server_script silent_in_dialogue;
    // The last read() waits for a line that the client does not send while it lacks a reply. That
    // holds the connection open, so the client meets silence and not an end.
    silent_in_dialogue.read().send("Hello alpha, ready for software action.\n").read().read();
    // The two numbers after -t limit the wait for a reply and the wait for data, and 0 turns a
    // limit off. "1,0" can thus end in the dialogue only and "0,1" in the relay only, so a row
    // cannot pass through the wrong limit. The trailing read() of the relay rows keeps the
    // connection open.
    const row rows[] = {
        {"no reply",
         {"-t", "1,0"},
         silent_in_dialogue,
         "UX:softhaul: TO FIX: No reply within 1 seconds\n",
         {"* Found network: tcp\n", "* No reply within 1 seconds\n", "* Bad network connection\n",
          "* Bad network connection\n"}},
        {"no data, in pieces",
         {"-t", "0,1"},
         accepting_dialogue("parceldup").send(data_follows + stream.substr(0, 700)).read(),
         "UX:softhaul: TO FIX: No data from beta for 1 seconds\n",
         {"* No data from beta for 1 seconds\n", "* Bad network connection\n",
          "* Bad network connection\n"}},
        {"no data, in bulk",
         {"-b", "-t", "0,1"},
         accepting_dialogue("parceldup").send(data_follows + stream.substr(0, 700)).read(),
         "UX:softhaul: TO FIX: No data from beta for 1 seconds\n",
         {"* Relayed 700 bytes in bulk of 4608 announced\n", "* No data from beta for 1 seconds\n",
          "* Bad network connection\n", "* Bad network connection\n"}},
    };
    for (const row& each : rows) {
        SCOPED_TRACE(each.what);
        clear_admin_dir();
        serve(each.script, beta->ipv4());
        lines args = each.args;
        args.insert(args.end(), {"-s", "beta:", "pkgA"});
        process_result result = run("parceldup", args);
        server.finish();
        EXPECT_EQ(result.exit_code, 106);
        EXPECT_EQ(result.err, each.err);
        std::string log = alpha_central_log();
        // The end of the log is enough, as the relayed pieces logged before it depend on the mode.
        EXPECT_NE(log.find(joined(each.entries) + "=== TIME END parceldup.\n"), std::string::npos)
            << log;
    }
}

namespace {

// What a run wrote to the terminal its standard error was.
struct terminal {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process. O_CLOEXEC
    // closes this descriptor in a child that runs another program, leaving it only the copy made
    // for its standard error.
    sys::unique_fd master{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    sys::unique_fd slave;

    testing::AssertionResult open()
    {
        // grantpt and unlockpt have to come before the slave is opened; a slave still locked
        // cannot be opened.
        if (!master.valid() || grantpt(master.get()) == -1 || unlockpt(master.get()) == -1)
            return testing::AssertionFailure() << "no pty: " << strerror(errno);
        slave = sys::unique_fd(::open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!slave.valid())
            return testing::AssertionFailure() << "no pty slave: " << strerror(errno);
        return testing::AssertionSuccess();
    }

    // Standard error of the child becomes the terminal.
    std::function<bool()> as_stderr() const
    {
        // The function holds the descriptor's number and not the object, so the terminal must live
        // until the run is over. The copy that dup2 makes does not inherit close-on-exec and stays
        // open in the client.
        int fd = slave.get();
        return [fd] { return dup2(fd, STDERR_FILENO) == STDERR_FILENO; };
    }

    std::string shown() const
    {
        std::string text;
        char chunk[4096];
        for (;;) {
            // The test still holds the slave open, so the master gives no end of file when the
            // client is gone. A pause of 100 ms without output counts as the end instead, and for
            // that reason this is called after the run.
            pollfd ready{master.get(), POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0)
                return text;
            ssize_t got = read(master.get(), chunk, sizeof chunk);
            if (got <= 0)
                return text;
            text.append(chunk, static_cast<size_t>(got));
        }
    }
};

}  // namespace

// On a terminal a fetch shows one progress line, ended with a newline; -q,
// -v, a listing and a standard error that is no terminal show none.
TEST_F(client, shows_progress_of_a_fetch_on_a_terminal)
{
    const std::string stream = datastream({{"pkgA", 8}});
    struct row {
        std::string what;
        std::string service;
        lines options;
        bool shown;
    };
    const row rows[] = {
        {"fetch in pieces", "parceldup", {}, true}, {"fetch in bulk", "parcelpipe", {"-b"}, true},
        {"turned off", "parceldup", {"-q"}, false}, {"traced", "parcelsetup", {"-v"}, false},
        {"listing", "parcelshow", {}, false},
    };
    // 4608 bytes are 4.5 KiB. Rate and padding vary, so they are matched loosely. The line ends in
    // \r\n because the terminal turns a newline into both.
    const std::regex progress(R"(\r100% 4\.5 KiB of 4\.5 KiB  [0-9.]+ [KMG]?i?B/s  0:00 *\r\n)");
    for (const row& each : rows) {
        SCOPED_TRACE(each.what);
        terminal tty;
        ASSERT_TRUE(tty.open());
        serve(accepting_dialogue(each.service).send(data_follows + stream), beta->ipv4());
        process_options options;
        options.in_child = tty.as_stderr();
        lines argv = {client_path(each.service)};
        argv.insert(argv.end(), each.options.begin(), each.options.end());
        argv.insert(argv.end(), {"-s", "beta:", "pkgA"});
        process_result result = alpha->run(argv, options);
        server.finish();
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(result.out == stream);
        // regex_match has to cover the whole text, so where progress is expected nothing else may
        // be on the terminal. Where it is not, the search is for a '%' alone, since the traced run
        // does write its dialogue there.
        std::string shown = tty.shown();
        if (each.shown)
            EXPECT_TRUE(std::regex_match(shown, progress)) << shown;
        else
            EXPECT_EQ(shown.find('%'), std::string::npos) << shown;
    }
}

// A server that sends without end cannot make the request log grow without
// bound: past 16 MiB of logged pieces the relay goes on unchanged and the
// log gets one line with the bytes left out.
TEST_F(client, logs_relayed_pieces_up_to_its_bound)
{
    // The bound is 16777216 bytes and a line has 100, so 167772 lines fit and 16 bytes remain. The
    // 10000 lines more that are sent make the client report 1000000 bytes left out.
    constexpr size_t bound = 16 << 20;
    const std::string line = std::string(99, 'x') + "\n";
    const size_t count = bound / line.size() + 10000;
    std::string data;
    data.reserve(count * line.size());
    for (size_t each = 0; each < count; ++each)
        data += line;
    const size_t logged = bound / line.size();
    serve(accepting_dialogue("parcelshow").send(data_follows + data), beta->ipv4());
    process_result result = run("parcelshow", {"-s", "beta:", "pkgA"});
    server.finish();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(result.out == data) << result.out.size() << " bytes of " << data.size();
    std::string log = alpha_central_log();
    std::string unlogged = std::to_string((count - logged) * line.size());
    std::string tail = "* " + line + "* " + unlogged +
                       " bytes relayed but not logged\n=== TIME END parcelshow.\n";
    // Checked first because a log shorter than the tail would make the subtraction below wrap
    // round and substr throw.
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    size_t pieces = 0;
    // Counts the logged pieces one by one. The tail compared above would also be right if pieces
    // had been lost in the middle of the log.
    for (size_t at = log.find("* " + line); at != std::string::npos;
         at = log.find("* " + line, at + 1))
        ++pieces;
    EXPECT_EQ(pieces, logged);
}

// With no idle limits the client still has the system watch its
// connection: keepalive is on, so a lost server is found out.
TEST_F(client, keeps_its_connection_alive_with_no_idle_limit)
{
    server_script script;
    // The server greets and then stays silent with the connection open, so the client goes on
    // waiting for the reply to SERVICE while its socket is looked at.
    script.read().send("Hello alpha, ready for software action.\n").read().read();
    serve(script, beta->ipv4());
    testhost::background_process& waiting = alpha->spawn(
        {client_path("parceldup"), "-t", "0", "-s", "beta:", "pkgA"});
    const std::string port = std::to_string(layout::service_port);
    auto sockets = [&] {
        // The shared hosts use one network namespace, so ss lists both ends of the connection. The
        // filter on the destination port picks the client's end, and -o adds the timer in which
        // keepalive shows.
        return alpha
            ->run({"/usr/bin/ss", "-tnoH", "state", "established", "dport", "=", ":" + port})
            .out;
    };
    EXPECT_TRUE(testhost::wait_for_text(sockets, "timer:(keepalive,"));
    // With no idle limit the client would wait on. Stopping the server closes the connection, and
    // that ends the run with 106.
    server.stop();
    process_result ended = waiting.wait();
    EXPECT_EQ(ended.exit_code, 106);
}

// The client's settings file may change the request log's bound on relayed
// pieces; a line it does not understand is ignored and named.
TEST_F(client, takes_the_bound_on_logged_pieces_from_its_settings)
{
    const std::string settings = layout::client_settings;
    const std::string line = std::string(99, 'x') + "\n";
    std::string data;
    // 30 lines of 100 bytes make 3000, so a bound of 1000 leaves room for 10 pieces.
    for (int each = 0; each < 30; ++each)
        data += line;
    struct row {
        std::string what;
        std::string file;
        int logged;  // pieces
        std::string err;
    };
    const row rows[] = {
        {"a bound of 1000 bytes", "# the client\n\nrelay-log-limit 1000\n", 10, ""},
        {"none logged", "relay-log-limit 0\n", 0, ""},
        {"a mail limit beside it", "mail-wait 5\nrelay-log-limit 1000\nmail-wait 0\n", 10,
         "UX:softhaul: TO FIX: " + settings + ": line 3 ignored\n"},
        {"lines not understood", "relay-log-limit 1000 more\nrelay-log-limit 1e3\nlog 5\n", 30,
         "UX:softhaul: TO FIX: " + settings +
             ": line 1 ignored\n"
             "UX:softhaul: TO FIX: " +
             settings +
             ": line 2 ignored\n"
             "UX:softhaul: TO FIX: " +
             settings + ": line 3 ignored\n"},
    };
    // The settings file's directory is made once; the rows then write the file anew, each in place
    // of the one before.
    ASSERT_TRUE(alpha->make_directory(std::filesystem::path(settings).parent_path()));
    for (const row& each : rows) {
        SCOPED_TRACE(each.what);
        clear_admin_dir();
        ASSERT_TRUE(alpha->write_file(settings, each.file));
        serve(accepting_dialogue("parcelshow").send(data_follows + data), beta->ipv4());
        process_result result = run("parcelshow", {"-s", "beta:", "pkgA"});
        server.finish();
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, data);
        EXPECT_EQ(result.err, each.err);
        lines entries = {"* Found network: tcp\n"};
        for (int piece = 0; piece < each.logged; ++piece)
            entries.push_back("* " + line);
        // The line on what was left out appears only if something was: 10 pieces logged give 2000
        // bytes, none logged give 3000, and with all 30 in the log there is no such line.
        if (each.logged < 30)
            entries.push_back("* " + std::to_string((30 - each.logged) * 100) +
                              " bytes relayed but not logged\n");
        EXPECT_EQ(alpha_central_log(), request_log("parcelshow", entries));
    }
}

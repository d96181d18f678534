// A transfer cut by SIGKILL of the server or of its command, a peer that
// sends nothing, and a source that never ends: the client ends non-zero for
// a stream cut short, the server ends at its idle limits, and every request
// log is whole, kept, or left behind only by the process that was killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "faults_fixture.hpp"
#include "host_programs.hpp"
#include "host_socket.hpp"
#include "layout.hpp"
#include "wait_for.hpp"

namespace {

// Reads fd until its end, each wait for more bounded; gives the byte count.
size_t drain(int fd)
{
    size_t total = 0;
    char chunk[65536];
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, 30000) == 1) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    return total;
}

struct kill_case {
    std::string name;
    std::string victim;  // "server", or the command's name
    long server_end;     // status, or a signal as its negative number
    log_count beta_logs;
    std::string server_end_line;  // the last entry of the server's log, if it has one
};

void PrintTo(const kill_case& row, std::ostream* out)
{
    *out << row.name;
}

class KilledMidTransfer : public Faults, public ::testing::WithParamInterface<kill_case> {};

// The package is far larger than every buffer between pkgtrans and the
// client's output, a FIFO that the test reads only after the kill, so the
// transfer is always under way when the victim dies.
TEST_P(KilledMidTransfer, ClientEndsWithAStreamCutShort)
{
    const kill_case& row = GetParam();
    ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/hello", "/var/spool/dist/big"));
    ASSERT_TRUE(beta->write_file("/var/spool/dist/big/reloc/filler", std::string(32 << 20, 'x')));
    ASSERT_TRUE(beta->write_file("/var/spool/dist/big/pkginfo",
                                 "PKG=big\nNAME=Big\nCATEGORY=application\nVERSION=1\nARCH=all\n"));
    start_listener();
    ASSERT_FALSE(HasFailure());
    const std::string fifo = "/tmp/output.fifo";
    ASSERT_EQ(mkfifo(alpha->path(fifo).c_str(), 0600), 0) << strerror(errno);
    sys::unique_fd output(open(alpha->path(fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(output.valid()) << strerror(errno);
    auto output_to_fifo = [fifo] {
        int fd = open(fifo.c_str(), O_WRONLY);
        return fd != -1 && dup2(fd, STDOUT_FILENO) != -1;
    };
    testhost::background_process& fetch = alpha->spawn({testhost::client_path("parceldup"), "-s",
                                                        "beta:", "big"},
                                                       {.in_child = output_to_fifo});
    ASSERT_TRUE(testhost::wait_for_text([&] { return pids_of(*beta, "pkgtrans"); }, "\n"));
    std::string victim = row.victim == "server" ? std::to_string(server_pid(0))
                                                : pids_of(*beta, row.victim);
    victim = victim.substr(0, victim.find('\n'));
    ASSERT_EQ(beta->run({"/bin/kill", "-KILL", victim}).exit_code, 0);
    EXPECT_TRUE(testhost::wait_until([&] { return pids_of(*beta, "pkgtrans"); },
                                     [](const std::string& pids) { return pids.empty(); }))
        << "the command outlives its server";

    size_t relayed = drain(output.get());
    process_result got = fetch.wait(std::chrono::seconds(30));
    EXPECT_EQ(got.exit_code, 113);
    EXPECT_EQ(got.err, "UX:softhaul: TO FIX: Datastream from beta cut short after " +
                           std::to_string(relayed) + " bytes\n");
    EXPECT_EQ(server_ends(1), std::vector<long>{row.server_end});
    EXPECT_TRUE(logs_accounted(*alpha, {.whole = 1}));
    EXPECT_TRUE(logs_accounted(*beta, row.beta_logs));
    if (!row.server_end_line.empty()) {
        EXPECT_TRUE(all_logs(*beta).ends_with(row.server_end_line + "=== TIME END parceldup.\n"))
            << all_logs(*beta);
    }
}

std::string kill_case_name(const ::testing::TestParamInfo<kill_case>& info_of)
{
    return info_of.param.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledMidTransfer,
                         ::testing::Values(kill_case{"Command",
                                                     "pkgtrans",
                                                     9,
                                                     {.whole = 1},
                                                     "* /bin/pkgtrans -s /var/spool/dist - big\n"
                                                     "* Terminating due to signal 9.\n"}),
                         kill_case_name);

// A command dies with its server, so it cannot go on to send the whole
// stream and leave the client ending with 0.
INSTANTIATE_TEST_SUITE_P(KilledServer, KilledMidTransfer,
                         ::testing::Values(kill_case{"Server", "server", -9, {.unnamed = 1}, ""}),
                         kill_case_name);

// A peer that goes silent anywhere in the dialogue ends the server at its
// idle limit with 106; it has sent nothing more, and with no request log
// opened yet nothing is logged.
TEST_F(Faults, SilentPeerEndsTheServerAtItsIdleLimit)
{
    start_listener({}, {"-i", "1"});
    ASSERT_FALSE(HasFailure());
    const std::pair<std::string, std::string> dialogues[] = {
        {"", ""},
        {"HELO alpha\n", "Hello alpha, ready for software action.\n"},
        {"HELO alpha\nSERVICE parcelshow\nOPTIONS\n",
         "Hello alpha, ready for software action.\nReady to do parcelshow\n"
         "Start options input; end with DATA\n"},
    };
    for (size_t run = 0; run < std::size(dialogues); ++run) {
        auto [sent, replies] = dialogues[run];
        SCOPED_TRACE(sent);
        sys::unique_fd connection = beta->connect_tcp(beta->ipv4(), layout::service_port);
        testhost::send_all(connection.get(), sent);
        EXPECT_EQ(testhost::read_all(connection.get()), replies);
        std::vector<long> ends = server_ends(run + 1);
        ASSERT_GT(ends.size(), run);
        EXPECT_EQ(ends[run], 106);
    }
    EXPECT_TRUE(logs_accounted(*beta, {}));
    EXPECT_EQ(beta->read_file(layout::fallback_msg), "");
}

// A peer that sends lines and reads none of the replies: once the replies
// fill the connection, the server waits for the peer to take one no longer
// than the dialogue's limit, and ends with 106 as for a silent peer.
TEST_F(Faults, PeerThatNeverReadsEndsTheServerAtItsIdleLimit)
{
    start_listener({}, {"-i", "1"});
    ASSERT_FALSE(HasFailure());
    sys::unique_fd connection = beta->connect_tcp(beta->ipv4(), layout::service_port);
    int small = 4096;
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Each line brings a reply eighteen times its size.
    std::string lines;
    for (int line = 0; line < 8192; ++line)
        lines += "x\n";
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
        ssize_t sent = send(connection.get(), lines.data(), lines.size(),
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == -1 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        if (sent == -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = beta->read_file(listener_log).find("exited with status") != std::string::npos;
    }
    EXPECT_EQ(server_ends(1), std::vector<long>{106});
    EXPECT_TRUE(logs_accounted(*beta, {}));
}

// With no data limit, a device that holds back its first line would keep
// the server waiting after its peer has gone: the wait watches the peer.
TEST_F(Faults, DeviceWaitEndsWhenThePeerGoes)
{
    endless_device source;
    ASSERT_TRUE(source.open());
    start_listener({}, {"-d", "0"});
    ASSERT_FALSE(HasFailure());
    {
        sys::unique_fd connection = beta->connect_tcp(beta->ipv4(), layout::service_port);
        testhost::send_all(connection.get(),
                           "HELO alpha\nSERVICE parcelpipe\nOPTIONS\nsource beta:" + source.path +
                               "\npackage x:\nDATA\n");
        for (int reply = 0; reply < 5; ++reply)
            testhost::read_line(connection.get());
    }
    EXPECT_EQ(server_ends(1), std::vector<long>{113});
    EXPECT_TRUE(logs_accounted(*beta, {.whole = 1}));
    EXPECT_TRUE(all_logs(*beta).ends_with("* Source is <beta:" + source.path + ">\n" +
                                          "* Datastream closed by client\n" +
                                          "=== TIME END parcelpipe.\n"))
        << all_logs(*beta);
}

// Controls from a peer's words, a package's texts and relayed lines reach
// no log raw: each is a backslash and three octal digits there, while the
// listing itself reaches the client's output unchanged.
TEST_F(Faults, ControlsFromPeersAndPackagesAreLoggedEscaped)
{
    const std::string raw = "\x1b]0;owned\x07\x1b[2J";
    const std::string escaped = "\\033]0;owned\\007\\033[2J";
    ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/hello", "/var/spool/dist/nasty"));
    ASSERT_TRUE(beta->write_file("/var/spool/dist/nasty/pkginfo",
                                 "PKG=nasty\nNAME=Nasty " + raw +
                                     "\nCATEGORY=application\nVERSION=1\nARCH=all\n"));
    start_listener();
    ASSERT_FALSE(HasFailure());
    process_result listed = client("parcelshow", {"-s", "beta:", "nasty"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, beta->run({layout::pkginfo, "-d", layout::spool_dir, "nasty"}).out);
    EXPECT_NE(listed.out.find(raw), std::string::npos);

    sys::unique_fd connection = beta->connect_tcp(beta->ipv4(), layout::service_port);
    testhost::send_all(connection.get(),
                       "HELO alpha\nSERVICE parceldup\nOPTIONS\npackage x" + raw + ":\nDATA\n");
    testhost::read_all(connection.get());
    server_ends(2);
    for (const testhost::test_host* host : {alpha, beta}) {
        SCOPED_TRACE(host->name());
        std::string logs = host->read_file(layout::central_log);
        EXPECT_EQ(logs.find('\x1b'), std::string::npos) << logs;
        EXPECT_EQ(logs.find('\x07'), std::string::npos) << logs;
        EXPECT_NE(logs.find("Nasty " + escaped), std::string::npos) << logs;
    }
    std::string server_logs = beta->read_file(layout::central_log);
    EXPECT_NE(server_logs.find("* package: x" + escaped + ":\n"), std::string::npos) << server_logs;
    std::string not_found = "* Service terminated; /var/spool/dist/x" + escaped + " not found.\n";
    EXPECT_NE(server_logs.find(not_found), std::string::npos) << server_logs;
}

// The server takes the first header line in its look at the source, cat
// the second, and then nothing comes.
TEST_F(Faults, SourceThatNeverEndsStopsAtTheDataIdleLimit)
{
    endless_device source;
    ASSERT_TRUE(source.open());
    ASSERT_TRUE(source.send_header());
    ASSERT_TRUE(source.send_header());
    const std::string header = endless_device::header;
    const std::string& device = source.path;
    start_listener({}, {"-d", "2"});
    ASSERT_FALSE(HasFailure());
    process_result got = client("parcelpipe", {"-s", "beta:" + device, "x"});
    EXPECT_EQ(got.exit_code, 113);
    EXPECT_EQ(got.out, header);
    EXPECT_EQ(got.err, "UX:softhaul: TO FIX: Datastream from beta cut short after 21 bytes\n");
    EXPECT_EQ(server_ends(1), std::vector<long>{106});
    EXPECT_EQ(pids_of(*beta, "cat"), "");
    EXPECT_TRUE(logs_accounted(*alpha, {.whole = 1}));
    EXPECT_TRUE(logs_accounted(*beta, {.whole = 1}));
    EXPECT_TRUE(all_logs(*beta).ends_with("* /bin/cat " + device +
                                          "\n* Bad network connection\n=== TIME END parcelpipe.\n"))
        << all_logs(*beta);
    EXPECT_TRUE(
        all_logs(*alpha).ends_with("* Datastream from beta cut short after 21 bytes\n"
                                   "* Datastream closed by client\n"
                                   "=== TIME END parcelpipe.\n"))
        << all_logs(*alpha);
}

}  // namespace

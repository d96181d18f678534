// The server's dialogue over TCP under the listener: every reply byte for
// byte, the statuses of every end, and the request log in the central log.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>

#include "log_text.hpp"
#include "program_text.hpp"
#include "server_fixture.hpp"

using testhost::read_all;
using testhost::read_line;
using testhost::send_all;

namespace {

// Plays the client against a running server and checks the replies, the exit status, the central
// log and the mail. Some tests send one line and wait for its reply; others send a whole request
// at once and read the replies off one by one, so the number of reads must match the lines sent.
// Tests that let a run finish read the connection to its end before they look at status or log.
// Statuses and process ids are taken by run number, counted from 0 in the order of the
// connections.
struct step {
    // Sent as it stands, so it carries its own line end. It may hold a NUL, which needs a string
    // built with an explicit length: "HELO\0alpha\n" is 11 bytes.
    std::string line;
    std::string reply;
};

}  // namespace

TEST_F(ServerTest, AnswersEveryLineOfTheDialogue)
{
    start_listener();
    sys::unique_fd connection = connect();
    ASSERT_TRUE(connection.valid());
    // The rows share one connection and depend on their order: a refused line leaves the server
    // waiting for the same word, an accepted one moves it on. A blank line is answered with the
    // first word of the line before it, so the three spaces after "SERVICE ParcelShow" give
    // "SERVICE ... Not recognized".
    const step steps[] = {
        {"HELO\n", "HELO ... Not recognized. Expecting HELO\n"},
        {"helo alpha\n", "helo ... Not recognized. Expecting HELO\n"},
        {std::string("HELO\0alpha\n", 11), "HELO ... Not recognized. Expecting HELO\n"},
        {"\xff\xfe alpha\n", "\xff\xfe ... Not recognized. Expecting HELO\n"},
        {"HELO alpha extra words\r\n", "Hello alpha, ready for software action.\n"},
        {"HELO again\n", "HELO ... Not recognized. Expecting SERVICE\n"},
        {"SERVICE\n", "SERVICE ... Not recognized. Expecting SERVICE\n"},
        {"SERVICE ParcelShow\n", "SERVICE ParcelShow ... Not recognized.\n"},
        {"   \n", "SERVICE ... Not recognized. Expecting SERVICE\n"},
        {"SERVICE parcelshow more\n", "Ready to do parcelshow\n"},
        {"OPTIONS now\n", "OPTIONS ... Not recognized. Expecting OPTIONS or DATA\n"},
        {"DATA now\n", "DATA ... Not recognized. Expecting OPTIONS or DATA\n"},
        {"OPTIONS\n", "Start options input; end with DATA\n"},
        {"verbose 3\n", "Must be 0 1 or 2 - 3 not a valid value for verbose\n"},
        {"interactive yes\n", "Must be YES or NO  - yes not a valid value for interactive\n"},
        {"Verbose 1\n", "Verbose ... Not recognized. Expecting option\n"},
        {"xopts\n", "xopts ... Not recognized. Expecting option\n"},
        {"OPTIONS\n", "OPTIONS ... Not recognized. Expecting option\n"},
        {"package pkgA:\n", "OK\n"},
        {"package pkgB:\n", "OK\n"},
        {"\n", "package ... Not recognized. Expecting option\n"},
        {"DATA extra\n", "DATA ... Not recognized. Expecting option\n"},
        // A blank line after "DATA extra" ends the options: "DATA" is the last first word.
        {"\n", data_follows},
    };
    for (const step& s : steps)
        EXPECT_EQ(exchange(connection.get(), s.line), s.reply) << "after sending: " << s.line;
    read_all(connection.get());
    EXPECT_EQ(server_status(), 113);  // no pkginfo at all in the spool's place
    std::string log = without_times(central_log());
    // Both package lines were answered OK, yet the log opens with pkgB: the later value replaces
    // the earlier one.
    EXPECT_NE(log.find("=== TIME BEGIN parcelshow.\n" +
                       joined(request_opening("parcelshow", {.package = "pkgB:"})) +
                       "* Source is <beta:/var/spool/dist>\n"),
              std::string::npos)
        << log;
}

TEST_F(ServerTest, LongLineIsTwoLinesWithTwoReplies)
{
    start_listener();
    sys::unique_fd connection = connect();
    // "HELO " and 295 letters make 300 characters, and a line is cut at 255: the first piece holds
    // the word and 250 letters, the second the other 45.
    std::string host(295, 'h');
    send_all(connection.get(), "HELO " + host + "\n");
    EXPECT_EQ(read_line(connection.get()),
              "Hello " + host.substr(0, 250) + ", ready for software action.\n");
    EXPECT_EQ(read_line(connection.get()),
              host.substr(250) + " ... Not recognized. Expecting SERVICE\n");
}

TEST_F(ServerTest, ThousandsOfUnrecognisedLinesAreEachAnswered)
{
    start_listener();
    sys::unique_fd connection = connect();
    std::string lines, replies;
    for (int i = 0; i < 3000; ++i) {
        lines += "junk" + std::to_string(i) + "\n";
        replies += "junk" + std::to_string(i) + " ... Not recognized. Expecting HELO\n";
    }
    // All 3000 lines, about 26 kB, go out before a single reply is read, and about 131 kB come
    // back.
    send_all(connection.get(), lines);
    std::string received;
    while (received.size() < replies.size()) {
        std::string line = read_line(connection.get());
        // A reply has at least its newline, so an empty string means that none came. Without the
        // break a lost reply would keep the loop going.
        if (line.empty())
            break;
        received += line;
    }
    EXPECT_EQ(received, replies);
    EXPECT_EQ(exchange(connection.get(), "HELO alpha\n"),
              "Hello alpha, ready for software action.\n");
}

TEST_F(ServerTest, RejectedDefaultsReachClientBeforeServiceReply)
{
    // Five lines give three refusals: "# host defaults" and mail without a value pass silently,
    // while an unknown option, a bad value and "#x", which has no blank after the sign, are each
    // reported.
    ASSERT_TRUE(beta->write_file("/var/sadm/dist/.pkgdefaults",
                                 "# host defaults\nbogus 1\nverbose 9\nmail\n #x y\n"));
    start_listener();
    sys::unique_fd connection = connect();
    EXPECT_EQ(exchange(connection.get(), "HELO alpha\n"),
              "Hello alpha, ready for software action.\n");
    // The refusals come out once the service is named, not at the greeting. They follow the order
    // of the file, and the answer to SERVICE itself comes last.
    EXPECT_EQ(exchange(connection.get(), "SERVICE parcelshow\n"),
              "bogus ... Not recognized. Expecting option\n");
    EXPECT_EQ(read_line(connection.get()), "Must be 0 1 or 2 - 9 not a valid value for verbose\n");
    EXPECT_EQ(read_line(connection.get()), "#x ... Not recognized. Expecting option\n");
    EXPECT_EQ(read_line(connection.get()), "Ready to do parcelshow\n");
}

TEST_F(ServerTest, ClientThatClosesEndsTheRunWith106)
{
    start_listener();
    // Each entry stops one stage further on, the last among the options with DATA still to come.
    const std::vector<std::string> said_before_closing = {
        "",
        "HELO alpha\n",
        "HELO alpha\nSERVICE parceldup\n",
        "HELO alpha\nSERVICE parceldup\nOPTIONS\npackage x\n",
    };
    for (size_t run = 0; run < said_before_closing.size(); ++run) {
        sys::unique_fd connection = connect();
        send_all(connection.get(), said_before_closing[run]);
        // Only the sending side is shut: the server meets the end of its input while the client
        // can still read replies up to the server's own close.
        shutdown(connection.get(), SHUT_WR);
        read_all(connection.get());
        EXPECT_EQ(server_status(run), 106) << "closed after: " << said_before_closing[run];
    }
    EXPECT_EQ(central_log(), "");  // no request log exists before DATA
}

TEST_F(ServerTest, ExitsTwoSecondsAfterTheHandler)
{
    start_listener();
    sys::unique_fd connection = connect();
    send_all(connection.get(), "HELO alpha\nSERVICE parceldup\nOPTIONS\npackage missing:\nDATA\n");
    for (int i = 0; i < 4; ++i)
        read_line(connection.get());
    EXPECT_EQ(read_line(connection.get()),
              "No data follows.  After error messages, connection will be terminated.\n");
    // The clock starts when the client has read the refusal, slightly after the server sent it, so
    // the bound below is 1900 ms rather than a full two seconds.
    auto handler_done = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(connection.get()), "");
    auto closed = std::chrono::steady_clock::now();
    EXPECT_GE(closed - handler_done, std::chrono::milliseconds(1900));
    EXPECT_EQ(server_status(), 103);
    std::string log = without_times(central_log());
    EXPECT_NE(log.find("* Service terminated; /var/spool/dist/missing not found.\n"
                       "* No such file or directory\n"
                       "=== TIME END parceldup.\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(beta->leftover_request_logs().empty());
}

TEST_F(ServerTest, SigtermAfterLogOpenEndsWith15AndClosesTheLog)
{
    // A datastream far larger than the socket buffers: the copy blocks
    // while the client reads nothing.
    std::string stream = "# PaCkAgE DaTaStReAm\n" + std::string(32 << 20, 'x');
    ASSERT_TRUE(beta->write_file("/var/spool/dist/big", stream));
    start_listener();
    sys::unique_fd connection = connect();
    send_all(connection.get(),
             "HELO alpha\nSERVICE parcelpipe\nOPTIONS\npackage big:\nmail root\nDATA\n");
    // Two options are sent here, so five replies come before the line that announces the data:
    // HELO, SERVICE, OPTIONS, package and mail.
    for (int i = 0; i < 5; ++i)
        read_line(connection.get());
    EXPECT_EQ(read_line(connection.get()), data_follows);
    long pid = server_pid();
    // kill takes 0 or a negative number as a process group, so a failed lookup must stop the test
    // here.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(beta->run({"/bin/kill", "-TERM", std::to_string(pid)}).exit_code, 0);
    // The status is the signal's own number, without the 128 that a shell adds.
    EXPECT_EQ(server_status(), 15);
    std::string log = without_times(central_log());
    EXPECT_NE(log.find("* /bin/cat /var/spool/dist/big\n"
                       "* Terminating due to signal 15.\n"
                       "=== TIME END parcelpipe.\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(beta->leftover_request_logs().empty());
    std::vector<testhost::mail_call> mails = beta->mail_calls();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].args, (std::vector<std::string>{"-s", "parcelpipe", "root"}));
    // Only one request has run, so the central log is that request's log and the mail must equal
    // it in full, times included.
    EXPECT_EQ(mails[0].input, central_log());
}

TEST_F(ServerTest, ServesUnderSystemdSocketActivation)
{
    std::string address = beta->ipv4() + ":" + std::to_string(port);
    // With -a a server is started for each connection, and with --inetd it gets that connection as
    // its standard input and output.
    beta->spawn(
        {"/usr/bin/systemd-socket-activate", "--inetd", "-a", "-l", address, layout::server});
    ASSERT_TRUE(beta->wait_for_port(beta->ipv4(), port));
    sys::unique_fd connection = connect();
    EXPECT_EQ(exchange(connection.get(), "HELO alpha\n"),
              "Hello alpha, ready for software action.\n");
    EXPECT_EQ(exchange(connection.get(), "SERVICE parceldup\n"), "Ready to do parceldup\n");
    EXPECT_EQ(exchange(connection.get(), "OPTIONS\n"), "Start options input; end with DATA\n");
    // The client greeted as alpha but names gamma as the target. The option is accepted as it
    // comes; the mismatch is reported only at DATA.
    EXPECT_EQ(exchange(connection.get(), "target gamma:\n"), "OK\n");
    EXPECT_EQ(exchange(connection.get(), "DATA\n"),
              "Target host did not request service; giving up.\n");
    EXPECT_EQ(read_all(connection.get()), "");
    std::string log = without_times(central_log());
    EXPECT_NE(log.find("* Source is <beta:/var/spool/dist>\n"
                       "* Target host did not request service; giving up.\n"
                       "* Invalid host in location specification\n"
                       "=== TIME END parceldup.\n"),
              std::string::npos)
        << log;
}

// The peer may name a local mailbox only; the host's defaults file may name
// a recipient elsewhere.
TEST_F(ServerTest, PeerSetsOnlyALocalMailRecipient)
{
    // This recipient has the same "%" form that the peer is refused below, so it is the source of
    // the value that decides, not its form.
    ASSERT_TRUE(beta->write_file("/var/sadm/dist/.pkgdefaults", "mail ops%relay.example\n"));
    start_listener();
    // The three refused values each name another host in a different way, with "@", "!" and "%". A
    // refusal leaves the earlier value in place, so this run still mails to the recipient from the
    // defaults file.
    const step steps[] = {
        {"HELO alpha\n", "Hello alpha, ready for software action.\n"},
        {"SERVICE parceldup\n", "Ready to do parceldup\n"},
        {"OPTIONS\n", "Start options input; end with DATA\n"},
        {"mail someone@elsewhere.example\n",
         "someone@elsewhere.example not a valid value for mail\n"},
        {"mail elsewhere!someone\n", "elsewhere!someone not a valid value for mail\n"},
        {"mail someone%elsewhere\n", "someone%elsewhere not a valid value for mail\n"},
        {"package missing:\n", "OK\n"},
        {"DATA\n", "No data follows.  After error messages, connection will be terminated.\n"},
    };
    sys::unique_fd first = connect();
    for (const step& s : steps)
        EXPECT_EQ(exchange(first.get(), s.line), s.reply) << "after sending: " << s.line;
    read_all(first.get());
    EXPECT_EQ(server_status(0), 103);
    sys::unique_fd second = connect();
    // A plain name is accepted and replaces the default for this run.
    send_all(second.get(),
             "HELO alpha\nSERVICE parceldup\nOPTIONS\nmail root\npackage missing:\nDATA\n");
    read_all(second.get());
    EXPECT_EQ(server_status(1), 103);
    std::vector<testhost::mail_call> mails = beta->mail_calls();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].args, (std::vector<std::string>{"-s", "parceldup", "ops%relay.example"}));
    EXPECT_EQ(mails[1].args, (std::vector<std::string>{"-s", "parceldup", "root"}));
}

// The handler only notes the signal; the wait it interrupts returns and the
// main flow ends the run: while the dialogue waits for a line (no log yet),
// and in the pause after the service (the log gets the signal's line).
TEST_F(ServerTest, SignalEndsTheRunFromWhereverItWaits)
{
    start_listener();
    sys::unique_fd waiting = connect();
    EXPECT_EQ(exchange(waiting.get(), "HELO alpha\n"), "Hello alpha, ready for software action.\n");
    long pid = server_pid(0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(beta->run({"/bin/kill", "-HUP", std::to_string(pid)}).exit_code, 0);
    EXPECT_EQ(read_all(waiting.get()), "");
    EXPECT_EQ(server_status(0), 1);
    EXPECT_EQ(central_log(), "");

    sys::unique_fd pausing = connect();
    send_all(pausing.get(), "HELO alpha\nSERVICE parceldup\nOPTIONS\npackage missing:\nDATA\n");
    for (int i = 0; i < 4; ++i)
        read_line(pausing.get());
    // With the refusal read, the server is in its two-second pause. The signal has to arrive
    // within it, or the run would end with 103 instead of 15.
    EXPECT_EQ(read_line(pausing.get()),
              "No data follows.  After error messages, connection will be terminated.\n");
    pid = server_pid(1);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(beta->run({"/bin/kill", "-TERM", std::to_string(pid)}).exit_code, 0);
    EXPECT_EQ(read_all(pausing.get()), "");
    EXPECT_EQ(server_status(1), 15);
    // The signal's line stands where an undisturbed run logs the system's error text, and the log
    // still gets its end line.
    EXPECT_NE(without_times(central_log())
                  .find("* Service terminated; /var/spool/dist/missing not found.\n"
                        "* Terminating due to signal 15.\n"
                        "=== TIME END parceldup.\n"),
              std::string::npos)
        << central_log();
    EXPECT_TRUE(beta->leftover_request_logs().empty());
}

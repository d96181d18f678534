// The common runtime in whole programs on test hosts: request logs whole in
// the central log, their naming and fallbacks, mail, signals, exit statuses.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "log_text.hpp"
#include "test_network.hpp"
#include "wait_for.hpp"

namespace fs = std::filesystem;
using testhost::host_config;
using testhost::test_host;
using testhost::test_network;

namespace {

std::string probe()
{
    return testhost::build_program("runtime-probe");
}

// Lists every entry of the admin directory, the central log included. Directory order is not
// defined, so callers compare the whole list only where a single name is expected.
std::vector<std::string> admin_files(const test_host& host)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(host.path("/var/sadm/dist")))
        names.push_back(entry.path().filename());
    return names;
}

// Reads the output afresh at each try through a reference, so the process object must outlive the
// call. The result goes straight into ASSERT_TRUE.
testing::AssertionResult wait_for_output(const testhost::background_process& process,
                                         const std::string& text)
{
    return testhost::wait_for_text([&process] { return process.out(); }, text);
}

// Each test gets its own network with the one host beta, so central log, leftovers and recorded
// mail start afresh. Within one test they add up from run to run.
class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        network = std::make_unique<test_network>(std::vector<host_config>{{"beta"}});
        beta = &network->host("beta");
    }
    std::unique_ptr<test_network> network;
    // Borrowed from network, and valid only while that lives.
    test_host* beta = nullptr;
};

}  // namespace

TEST_F(RuntimeTest, RequestLogLandsWholeInCentralLogAndIsRemoved)
{
    std::string long_text(1000, 'z');
    // The three short entries show the newline rule: one is added only where the text lacks it, so
    // an empty text still becomes the line "* ". The long text must come through as one unsplit
    // line.
    process_result run = beta->run({probe(), "parcelshow", "open", "line", "with newline\n", "line",
                                    "without", "line", "", "line", long_text, "end", "0"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_times(beta->read_file("/var/sadm/dist/log")),
              request_log("parcelshow", {"* with newline\n", "* without\n", "* \n",
                                         "* " + long_text + "\n", "* Terminating normally.\n"}));
    // With the central log as the only name left, the request log was removed once it had been
    // appended.
    EXPECT_EQ(admin_files(*beta), std::vector<std::string>{"log"});
}

TEST_F(RuntimeTest, FinalLineOfEveryStatus)
{
    // The status alone picks the final text: 9 gives the signal text although no signal is sent,
    // and 114 gives the same text as 100.
    const std::map<int, std::string> finals = {
        {0, "Terminating normally.\n"},    {9, "Terminating due to signal 9.\n"},
        {100, "Unspecified condition\n"},  {101, "Usage error\n"},
        {106, "Bad network connection\n"}, {113, "Datastream closed by client\n"},
        {114, "Unspecified condition\n"},
    };
    for (const auto& [status, text] : finals) {
        // Emptied before each round, so that the comparison sees this run's log only.
        ASSERT_TRUE(beta->write_file("/var/sadm/dist/log", ""));
        process_result run = beta->run({probe(), "probe", "open", "end", std::to_string(status)});
        EXPECT_EQ(run.exit_code, status);
        EXPECT_EQ(without_times(beta->read_file("/var/sadm/dist/log")),
                  request_log("probe", {"* " + text}))
            << status;
    }
    ASSERT_TRUE(beta->write_file("/var/sadm/dist/log", ""));
    // Without an "open" step neither the entry nor a final line is recorded, yet the exit status
    // must still be the one given.
    process_result before_open = beta->run({probe(), "probe", "line", "lost", "end", "106"});
    EXPECT_EQ(before_open.exit_code, 106);
    EXPECT_EQ(beta->read_file("/var/sadm/dist/log"), "");
    EXPECT_EQ(admin_files(*beta), std::vector<std::string>{"log"});
}

TEST_F(RuntimeTest, LogIsNamedByTitleWhileTheRunLasts)
{
    // "ready" comes after "open", so once it is seen the request log exists; "pause" then keeps
    // the run alive while the directory is examined.
    auto& run = beta->spawn({probe(), "parceldup", "signals", "open", "ready", "pause"});
    ASSERT_TRUE(wait_for_output(run, "ready\n"));
    std::vector<std::string> names = admin_files(*beta);
    ASSERT_EQ(names.size(), 1u);
    // Only the first five characters of the title are used, followed by six that vary: "parceldup"
    // gives "parce" and six more.
    EXPECT_TRUE(std::regex_match(names[0], std::regex("parce[A-Za-z0-9]{6}"))) << names[0];
    EXPECT_EQ(fs::status(beta->path("/var/sadm/dist/" + names[0])).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    run.stop(SIGTERM);
}

TEST_F(RuntimeTest, SignalEndsRunWithItsNumberAtAWaitPointOrBusy)
{
    for (std::string activity : {"pause", "busy"}) {
        ASSERT_TRUE(beta->write_file("/var/sadm/dist/log", ""));
        // "signals" precedes "ready", so the handlers are in place before the first signal is
        // sent.
        auto& run = beta->spawn(
            {probe(), "probe", "signals", "mail", "root", "open", "ready", activity});
        ASSERT_TRUE(wait_for_output(run, "ready\n"));
        // A second listed signal while the first is handled must not repeat the end.
        run.signal(SIGTERM);
        run.signal(SIGHUP);
        process_result result = run.wait();
        // Both signals may be pending together and either may be handled first, so 15 and 1 are
        // both right. The final line must then name the same signal as the exit status.
        EXPECT_TRUE(result.exit_code == 15 || result.exit_code == 1)
            << activity << " " << result.exit_code;
        std::string log = without_times(beta->read_file("/var/sadm/dist/log"));
        std::string final_line = "* Terminating due to signal " + std::to_string(result.exit_code) +
                                 ".\n";
        // The whole log is compared, so a second final line from the other signal would fail here.
        EXPECT_EQ(log, request_log("probe", {final_line})) << activity;
    }
    std::vector<testhost::mail_call> mails = beta->mail_calls();
    // Two runs took four signals in all, but each run mails its log just once.
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].args, (std::vector<std::string>{"-s", "probe", "root"}));
}

// A fault leaves the flow broken: the process ends by the signal's default
// action at once, and its request log stays where it is.  The same signal
// sent by another process ends the run as any other does.
TEST_F(RuntimeTest, FaultEndsTheProcessAtOnceWhileASentSignalEndsTheRun)
{
    process_result fault = beta->run({probe(), "probe", "signals", "open", "fault"});
    EXPECT_EQ(fault.signal, SIGSEGV);
    // Nothing is appended on a fault, so the request log is the one leftover.
    EXPECT_EQ(beta->read_file("/var/sadm/dist/log"), "");
    EXPECT_EQ(beta->leftover_request_logs().size(), 1u);

    auto& run = beta->spawn({probe(), "probe", "signals", "open", "ready", "pause"});
    ASSERT_TRUE(wait_for_output(run, "ready\n"));
    run.signal(SIGSEGV);
    process_result sent = run.wait();
    // The status is the signal's number, 11, and here the final line does reach the central log.
    EXPECT_EQ(sent.exit_code, SIGSEGV);
    EXPECT_EQ(without_times(beta->read_file("/var/sadm/dist/log")),
              request_log("probe", {"* Terminating due to signal 11.\n"}));
}

TEST_F(RuntimeTest, MailGoesOnlyToPlainRecipients)
{
    // The flag tells whether mail is expected. Only lower-case "none" turns mail off. A leading
    // "-", "|", "/" or "+" is refused, while "%", "!" and "@" inside a name are accepted.
    const std::vector<std::pair<std::string, bool>> recipients = {
        {"none", false},    {"NONE", true},      {"root", true},      {"ops@beta", true},
        {"-x", false},      {"-oi", false},      {"|/bin/sh", false}, {"/tmp/file", false},
        {"+folder", false}, {"ops%relay", true}, {"relay!ops", true},
    };
    for (const auto& [recipient, mailed] : recipients) {
        // Mail calls pile up on the host over the rounds, so each round is judged by the increase.
        size_t before = beta->mail_calls().size();
        process_result run = beta->run({probe(), "probe", "mail", recipient, "open", "end", "0"});
        EXPECT_EQ(run.exit_code, 0);
        std::vector<testhost::mail_call> mails = beta->mail_calls();
        EXPECT_EQ(mails.size(), before + (mailed ? 1 : 0)) << recipient;
        // Without this check a missing mail would make back() read an earlier round's call, or an
        // empty vector.
        if (mailed && mails.size() == before + 1) {
            EXPECT_EQ(mails.back().args, (std::vector<std::string>{"-s", "probe", recipient}));
            EXPECT_NE(mails.back().input.find("=== "), std::string::npos);
            EXPECT_NE(mails.back().input.find(" END probe.\n"), std::string::npos);
        }
    }
}

TEST_F(RuntimeTest, EchoShowsEntryLinesOnStandardError)
{
    process_result run = beta->run({probe(), "probe", "echo", "open", "line", "one", "end", "0"});
    // Only entries and the final line are echoed; the BEGIN and END lines are not.
    EXPECT_EQ(run.err, "* one\n* Terminating normally.\n");
}

TEST(RuntimeFallback, UnwritableAdminDirectoryUsesTemporaryDirectory)
{
    SKIP_UNLESS_ROOT();
    test_network network(std::vector<host_config>{{.name = "beta", .admin_read_only = true}});
    test_host& beta = network.host("beta");
    process_result run = beta.run(
        {probe(), "probe", "mail", "root", "open", "line", "kept", "end", "0"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<testhost::mail_call> mails = beta.mail_calls();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].input.find("* kept\n"), std::string::npos);
    EXPECT_EQ(beta.read_file("/var/sadm/dist/log"), "");
    // The central log cannot be made, so the log stays where it was made.
    std::string fallback = beta.read_file("/tmp/softhaul.msg");
    // The match refers into the fallback string, which must stay unchanged until the captured path
    // has been used.
    std::smatch kept;
    ASSERT_TRUE(std::regex_match(fallback, kept,
                                 std::regex("couldnt append (/tmp/probe[A-Za-z0-9]{6}) to "
                                            "/var/sadm/dist/log: Read-only file system\n")))
        << fallback;
    // Compared with times left in: the kept file and the mail must be the same byte for byte.
    EXPECT_EQ(beta.read_file(kept[1]), mails[0].input);
}

TEST(RuntimeFallback, NoFileAnywhereExitsWith105AndLeavesTheLine)
{
    SKIP_UNLESS_ROOT();
    test_network network(std::vector<host_config>{{.name = "beta", .admin_mode = 0755}});
    test_host& beta = network.host("beta");
    // The fallback file has to exist and be writable before /tmp is closed, since the run may then
    // write to it but can create nothing beside it.
    ASSERT_TRUE(beta.write_file("/tmp/softhaul.msg", "", 0666));
    ASSERT_TRUE(beta.change_mode("/tmp/softhaul.msg", 0666));
    ASSERT_TRUE(beta.change_mode("/tmp", 0755));
    // Run as nobody because root would pass over the directory modes. setpriv replaces itself with
    // the probe, so the status seen is the probe's own.
    process_result run = beta.run({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", probe(), "probe", "open", "end", "0"},
                                  {.env = {"TMPDIR=/var/spool/dist"}});
    EXPECT_EQ(run.exit_code, 105) << run.err;
    EXPECT_EQ(beta.read_file("/tmp/softhaul.msg"), "couldnt open logfile\n");
}

TEST_F(RuntimeTest, ConcurrentRunsLeaveWholeLogs)
{
    constexpr int runs = 40;
    constexpr int lines = 25;
    std::vector<testhost::background_process*> started;
    for (int i = 0; i < runs; ++i) {
        std::vector<std::string> argv = {probe(), "r" + std::to_string(i), "open"};
        for (int j = 0; j < lines; ++j) {
            argv.push_back("line");
            argv.push_back("r" + std::to_string(i) + " entry " + std::to_string(j));
        }
        argv.push_back("end");
        argv.push_back("0");
        // All runs are started before any is waited for, so that their appends can overlap.
        started.push_back(&beta->spawn(argv));
    }
    for (auto* run : started)
        EXPECT_EQ(run->wait().exit_code, 0);
    std::istringstream log(without_times(beta->read_file("/var/sadm/dist/log")));
    std::string line, title;
    int blocks = 0, entries = 0;
    while (std::getline(log, line)) {
        std::smatch match;
        // The title doubles as the state: empty between logs, set from BEGIN to END. A BEGIN while
        // it is set means two logs were mixed.
        if (std::regex_match(line, match, std::regex("=== TIME BEGIN (r[0-9]+)\\."))) {
            EXPECT_TRUE(title.empty()) << "a log began inside another";
            title = match[1];
            entries = 0;
        } else if (line == "=== TIME END " + title + ".") {
            // The 25 entries and the final line make 26.
            EXPECT_EQ(entries, lines + 1) << title;
            title.clear();
            ++blocks;
        } else if (line.rfind("* " + title + " entry ", 0) == 0 ||
                   line == "* Terminating normally.") {
            ++entries;
        } else {
            // Entries carry their run's title, so a line from another run lands here, as does an
            // END with the wrong title. The space after the title keeps "r1" from matching "r10".
            ADD_FAILURE() << "stray line in the log of " << title << ": " << line;
        }
    }
    // A log that was lost whole leaves no stray line; only this count of 40 shows it.
    EXPECT_EQ(blocks, runs);
}

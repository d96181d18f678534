// A request from the client on alpha while something is wrong on either
// host: a full or unwritable admin directory or central log, a packaging
// command or the mail program missing or failing, an output the client
// cannot write.  Each case gives the statuses, the messages, and where each
// request log must end up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "faults_fixture.hpp"
#include "host_programs.hpp"
#include "layout.hpp"
#include "wait_for.hpp"

namespace {

using hosts = std::function<void(testhost::host_config&, testhost::host_config&)>;

// One row of the fault table. The defaults describe a listing that succeeds with one whole log on
// each host, so a row names just what differs. Rows use designated initializers, which must follow
// the order of the fields here.
struct client_case {
    std::string name;
    // Changes the host settings before the network is built from them, for what cannot be altered
    // on a running host.
    hosts configure = [](testhost::host_config&, testhost::host_config&) {};
    // Runs on the built hosts, after the listener has started and before the client does.
    std::function<void(Faults&)> prepare = [](Faults&) {};
    std::string service = "parcelshow";
    // The last argument doubles as the package name when the expected datastream is made.
    lines args = {"-s", "beta:", "all"};
    std::function<bool()> in_child{};  // how the client runs
    int status = 0;
    // Compared as a whole, so the empty default demands that the client prints no message.
    std::string err{};
    bool answered = true;  // the output is what beta's own command gives
    // Any one of these is accepted; several are listed where the server's end depends on timing.
    std::vector<long> server_statuses = {0};
    // An empty string skips this check.
    std::string server_end = "* Terminating normally.\n";  // the server log's last entry
    std::string client_end{};  // the client log's last entries, when checked
    // Counts of the logs found whole in the central log and of those kept in files of their own.
    // Logs written by fill_admin_dir are not counted here, as the fixture adds them itself.
    log_count alpha_logs = {.whole = 1};
    log_count beta_logs = {.whole = 1};
    // Needed in a row that expects a kept log on either host; both hosts are checked against the
    // same text.
    std::string kept_because{};     // the reason the fallback file gives for a kept log
    std::string failed_on_alpha{};  // the calls of failing stand-ins
    std::string failed_on_beta{};
};

// GoogleTest finds this by overload and prints the row's name in place of the bytes of the struct.
void PrintTo(const client_case& row, std::ostream* out)
{
    *out << row.name;
}

// Standard output a pipe whose reader has gone.
bool output_to_closed_pipe()
{
    int ends[2];
    if (pipe(ends) == -1)
        return false;
    // With the one read end closed, a write to the pipe fails with EPIPE, the error 32 that the
    // row expects, or raises SIGPIPE if that is not ignored.
    close(ends[0]);
    return dup2(ends[1], STDOUT_FILENO) != -1;
}

bool output_to_full_device()
{
    // /dev/full opens normally and refuses each write with ENOSPC, error 28, so the fault shows up
    // at the first write and not at the start.
    int fd = open("/dev/full", O_WRONLY);
    return fd != -1 && dup2(fd, STDOUT_FILENO) != -1;
}

std::function<void(Faults&)> on_both_hosts(const std::function<void(testhost::test_host&)>& step)
{
    // The step is captured by value because the returned function runs long after the argument is
    // gone. A failed ASSERT inside a step leaves just that step, so beta's still runs; the test
    // body stops afterwards.
    return [step](Faults& test) {
        step(*test.alpha);
        step(*test.beta);
    };
}

// Makes a configure step that changes beta alone, since the packaging commands of a request run on
// the serving host.
hosts command(const std::string& path, const std::string& target)
{
    return [path, target](testhost::host_config&, testhost::host_config& beta) {
        replace_program(beta, path, target);
    };
}

// The mail command of both hosts points at target.
hosts mail_command(const std::string& target)
{
    return [target](testhost::host_config& alpha, testhost::host_config& beta) {
        replace_program(alpha, layout::mailx, target);
        replace_program(beta, layout::mailx, target);
    };
}

// A failing stand-in for a command, placed where the link points.
std::function<void(Faults&)> broken(const std::string& at, const std::string& text)
{
    return [at, text](Faults& test) {
        // The path must be the one the row gave to command() as its target, or the replaced
        // program leads nowhere. The script has to be executable and ends with status 3.
        ASSERT_TRUE(test.beta->write_file(at, failing_script(text, 3), 0755));
    };
}

// Used twice in a row, as the target of the replaced command and as the place where the script is
// written, so that the two cannot drift apart.
const std::string broken_pkgtrans = "/tmp/broken-pkgtrans";
const std::string broken_pkginfo = "/tmp/broken-pkginfo";

class ClientFaults : public Faults, public ::testing::WithParamInterface<client_case> {
protected:
    // Faults::SetUp calls this before it builds the network, which is how a row can alter both
    // hosts.
    void configure(testhost::host_config& alpha_config, testhost::host_config& beta_config) override
    {
        GetParam().configure(alpha_config, beta_config);
    }
};

TEST_P(ClientFaults, EndsWithItsStatusAndEveryLogAccounted)
{
    const client_case& row = GetParam();
    start_listener();
    // start_listener reports a failure with EXPECT because it returns a reference; without this
    // stop the client would be run against a listener that is not there.
    ASSERT_FALSE(HasFailure());
    // A fatal failure in prepare ends just the function it occurs in, so it has to be passed on
    // here or the request would run without its fault.
    ASSERT_NO_FATAL_FAILURE(row.prepare(*this));
    std::string package = row.args.back();
    process_result got = client(row.service, row.args, {.in_child = row.in_child});
    EXPECT_EQ(got.exit_code, row.status) << "alpha's log:\n" << all_logs(*alpha);
    EXPECT_EQ(got.err, row.err);
    if (row.answered) {
        // The reference output is made on beta after the request, by the same commands the server
        // uses. Rows that break such a command set answered to false, as no valid reference can be
        // had.
        std::string local = row.service == "parcelshow" ? local_listing()
                                                        : local_datastream(package);
        EXPECT_EQ(got.out, local);
    }

    // Waits until the listener has logged the server's end. The client may finish first, so beta's
    // logs and files are read after this point.
    std::vector<long> ends = server_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(std::find(row.server_statuses.begin(), row.server_statuses.end(), ends[0]),
              row.server_statuses.end())
        << "server status " << ends[0];
    if (!row.server_end.empty()) {
        // The text is searched with its END line attached, which makes server_end the last entry
        // of a log. END lines read "=== TIME END" because all_logs has removed the times.
        EXPECT_NE(all_logs(*beta).find(row.server_end + "=== TIME END " + row.service + ".\n"),
                  std::string::npos)
            << all_logs(*beta);
    }
    if (!row.client_end.empty()) {
        std::string end = row.client_end + "=== TIME END " + row.service + ".\n";
        // Stricter than the search on beta: the joined logs must finish with this text, so nothing
        // may follow the client's END line.
        EXPECT_TRUE(all_logs(*alpha).ends_with(end)) << all_logs(*alpha);
    }
    // This is the member of Faults, which adds the logs that filled a directory beforehand to the
    // expected number.
    EXPECT_TRUE(logs_accounted(*alpha, row.alpha_logs));
    EXPECT_TRUE(logs_accounted(*beta, row.beta_logs));
    EXPECT_EQ(alpha->read_file(failed_calls), row.failed_on_alpha);
    EXPECT_EQ(beta->read_file(failed_calls), row.failed_on_beta);
    // Checks the fallback file of each host: it must be empty where no log was kept, so a stray
    // complaint fails, and must give the row's reason where one was.
    for (auto [host, logs] : {std::pair{alpha, row.alpha_logs}, std::pair{beta, row.beta_logs}}) {
        std::string fallback = host->read_file(layout::fallback_msg);
        if (logs.kept == 0) {
            EXPECT_EQ(fallback, "") << host->name();
            continue;
        }
        // The colon before and the newline after tie the reason to the end of a line, as in
        // "couldnt append <path> to <central log>: Permission denied".
        EXPECT_NE(fallback.find(": " + row.kept_because + "\n"), std::string::npos)
            << host->name() << ": " << fallback;
    }
}

// Gives each case its readable name in place of an index. GoogleTest wants these names unique
// within a suite and made of letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<client_case>& param)
{
    return param.param.name;
}

// Contents of the defaults file that have a log mailed to root; the expected calls, such as
// "/bin/mailx -s parcelshow root", end with that name.
const std::string mail_root = "mail root\n";

// A row without .status and .err expects a client that ends with 0 and says nothing. That covers
// the log and mail faults, and also the two pkginfo rows, where the server itself ends with 113.
INSTANTIATE_TEST_SUITE_P(
    Faults, ClientFaults,
    ::testing::Values(
        client_case{.name = "CentralLogFullOnTheServer",
                    .prepare = [](Faults& test) { test.fill_admin_dir(*test.beta); },
                    .server_end = "",
                    .beta_logs = {.kept = 1},
                    .kept_because = "request log incomplete: No space left on device"},
        client_case{.name = "CentralLogFullOnTheClient",
                    .prepare = [](Faults& test) { test.fill_admin_dir(*test.alpha); },
                    .service = "parceldup",
                    .args = {"-s", "beta:", "hello"},
                    .alpha_logs = {.kept = 1},
                    .kept_because = "request log incomplete: No space left on device"},
        client_case{.name = "AdminDirUnwritableOnTheServer",
                    .configure = [](testhost::host_config&,
                                    testhost::host_config& beta) { beta.admin_mode = 0755; },
                    .beta_logs = {.kept = 1},
                    .kept_because = "Permission denied"},
        client_case{.name = "AdminDirReadOnlyOnTheClient",
                    .configure = [](testhost::host_config& alpha,
                                    testhost::host_config&) { alpha.admin_read_only = true; },
                    .service = "parceldup",
                    .args = {"-s", "beta:", "hello"},
                    .alpha_logs = {.kept = 1},
                    .kept_because = "Read-only file system"},
        client_case{.name = "CentralLogUnwritableForAnOrdinaryUser",
                    .prepare =
                        [](Faults& test) {
                            // The file must exist beforehand with mode 0644: its owner can write
                            // to it, but the client, run under another user, cannot append.
                            ASSERT_TRUE(test.alpha->write_file(layout::central_log, "", 0644));
                        },
                    .in_child = as_ordinary_user(),
                    .alpha_logs = {.kept = 1},
                    .kept_because = "Permission denied"},
        client_case{.name = "CentralLogASymbolicLink",
                    .prepare =
                        [](Faults& test) {
                            // The target is writable for everybody, so the link itself is left as
                            // the reason for refusing to append.
                            ASSERT_TRUE(test.beta->write_file("/tmp/elsewhere", "", 0666));
                            // The link is created from outside through the host's path, while its
                            // target is written as a process on beta sees it.
                            ASSERT_EQ(symlink("/tmp/elsewhere",
                                              test.beta->path(layout::central_log).c_str()),
                                      0);
                        },
                    .beta_logs = {.kept = 1},
                    .kept_because = "a symbolic link, not followed"},
        client_case{.name = "PkginfoMissing",
                    .configure = command(layout::pkginfo, missing_program),
                    .answered = false,
                    .server_statuses = {113},
                    .server_end = "* Datastream closed by client\n"},
        client_case{.name = "PkginfoFails",
                    .configure = command(layout::pkginfo, broken_pkginfo),
                    .prepare = broken(broken_pkginfo, "pkginfo: broken"),
                    .answered = false,
                    .server_statuses = {113},
                    .server_end = "* Datastream closed by client\n",
                    .failed_on_beta = "/bin/pkginfo -d /var/spool/dist all\n"},
        client_case{.name = "MailxMissing",
                    .configure = mail_command(missing_program),
                    .prepare = on_both_hosts([](testhost::test_host& host) {
                        // Mail must be asked for, or the missing program would never be needed and
                        // the row would prove nothing.
                        ASSERT_TRUE(host.write_file(layout::defaults_file, mail_root));
                    })},
        client_case{.name = "MailxFails",
                    .configure = mail_command("/tmp/broken-mailx"),
                    .prepare = on_both_hosts([](testhost::test_host& host) {
                        ASSERT_TRUE(host.write_file(layout::defaults_file, mail_root));
                        // The script notes its call before it fails with status 1. The row keeps
                        // the default statuses: mail that fails does not change how the request
                        // ends.
                        ASSERT_TRUE(host.write_file("/tmp/broken-mailx",
                                                    failing_script("mailx: broken", 1), 0755));
                    }),
                    .failed_on_alpha = "/bin/mailx -s parcelshow root\n",
                    .failed_on_beta = "/bin/mailx -s parcelshow root\n"},
        // What the mail program prints, and a child it leaves behind,
        // reach neither the connection nor the client's output.
        client_case{.name = "MailxChattersAndLeavesAChild",
                    .configure = mail_command("/tmp/chatty-mailx"),
                    .prepare = on_both_hosts([](testhost::test_host& host) {
                        ASSERT_TRUE(host.write_file(layout::defaults_file, mail_root));
                        // The noted call comes first, then a line on standard output, then a sleep
                        // in the background that outlives the script and holds whatever
                        // descriptors it inherited.
                        ASSERT_TRUE(host.write_file("/tmp/chatty-mailx",
                                                    std::string("#!/bin/sh\necho \"$0 $*\" >>") +
                                                        failed_calls +
                                                        "\necho mailer chatter\n/bin/sleep 30 &\n",
                                                    0755));
                    }),
                    .service = "parceldup",
                    .args = {"-s", "beta:", "hello"},
                    .failed_on_alpha = "/bin/mailx -s parceldup root\n",
                    .failed_on_beta = "/bin/mailx -s parceldup root\n"},
        client_case{.name = "OutputAPipeWithoutReader",
                    .service = "parceldup",
                    .args = {"-s", "beta:", "hello"},
                    .in_child = output_to_closed_pipe,
                    .status = 102,
                    .err = "UX:softhaul: TO FIX: Cannot write output: error 32\n",
                    .answered = false,
                    // The server may be done, see the client go, or be hit
                    // by SIGPIPE writing to it.
                    .server_statuses = {0, 13, 113},
                    .server_end = "",
                    .client_end = "* Cannot write output: error 32\n* Bad system call\n"},
        client_case{.name = "OutputAFullDevice",
                    .in_child = output_to_full_device,
                    .status = 102,
                    .err = "UX:softhaul: TO FIX: Cannot write output: error 28\n",
                    .answered = false,
                    // The server may be done, see the client go, or be hit
                    // by SIGPIPE writing to it.
                    .server_statuses = {0, 13, 113},
                    .server_end = "",
                    .client_end = "* Cannot write output: error 28\n* Bad system call\n"}),
    case_name);

// The server sends its data line and then nothing: the client must not end
// with 0 as if it had fetched the package.
INSTANTIATE_TEST_SUITE_P(
    EmptyFetch, ClientFaults,
    ::testing::Values(
        client_case{.name = "PkgtransMissing",
                    .configure = command(layout::pkgtrans, missing_program),
                    .service = "parceldup",
                    .args = {"-s", "beta:", "hello"},
                    .status = 113,
                    .err = "UX:softhaul: TO FIX: Datastream from beta cut short after 0 bytes\n",
                    .answered = false,
                    .server_statuses = {113},
                    .server_end = "* Datastream closed by client\n"},
        client_case{.name = "PkgtransFails",
                    .configure = command(layout::pkgtrans, broken_pkgtrans),
                    .prepare = broken(broken_pkgtrans, "pkgtrans: broken"),
                    .service = "parceldup",
                    .args = {"-s", "beta:", "hello"},
                    .status = 113,
                    .err = "UX:softhaul: TO FIX: Datastream from beta cut short after 0 bytes\n",
                    .answered = false,
                    .server_statuses = {113},
                    .server_end = "* Datastream closed by client\n",
                    .failed_on_beta = "/bin/pkgtrans -s /var/spool/dist - hello\n"}),
    case_name);

}  // namespace

namespace {

// A mail program that never ends, nor does the child it leaves in its group.
const std::string hung_mailx = "/tmp/hung-mailx";
// exec turns the shell itself into the second sleep, so both the mail program and its child are
// called "sleep" and one search by name finds either of them.
const std::string hung_mailx_text = std::string("#!/bin/sh\necho \"$0 $*\" >>") + failed_calls +
                                    "\n/bin/sleep 1000 &\nexec /bin/sleep 1000\n";

// Gives both hosts the mail program that never ends, with mail switched on, so that each test can
// look at how the wait for it is cut off.
class HungMailer : public Faults {
protected:
    void configure(testhost::host_config& alpha_config, testhost::host_config& beta_config) override
    {
        mail_command(hung_mailx)(alpha_config, beta_config);
    }

    void SetUp() override
    {
        // The base set-up builds the network and sets alpha and beta, so it has to come before the
        // files are written.
        Faults::SetUp();
        for (testhost::test_host* host : {alpha, beta}) {
            ASSERT_TRUE(host->write_file(layout::defaults_file, mail_root));
            ASSERT_TRUE(host->write_file(hung_mailx, hung_mailx_text, 0755));
        }
    }
};

// Both runs wait for the mail program as long as their limit says, then
// end it with its group and say so before their END line; the statuses
// stay those of the request.
TEST_F(HungMailer, IsEndedAtTheMailLimit)
{
    ASSERT_TRUE(
        alpha->make_directory(std::filesystem::path(layout::client_settings).parent_path()));
    // The client's limit is 2 seconds and the server's, passed below with -m, is 3. Different
    // numbers let each log show that its own side's limit was applied.
    ASSERT_TRUE(alpha->write_file(layout::client_settings, "mail-wait 2\n"));
    start_listener({}, {"-m", "3"});
    ASSERT_FALSE(HasFailure());
    // Well above both limits and far below the 1000 seconds of the sleeps, so a client that fails
    // to end its mail program shows up as a failure and not as a hung test.
    process_result got = client("parcelshow", {"-s", "beta:", "all"},
                                {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, local_listing());
    EXPECT_EQ(server_ends(1), std::vector<long>{0});
    const std::string ended = "* Mail to root not waited for past ";
    const std::string rest = " seconds; the mail program was ended\n=== TIME END parcelshow.\n";
    // The pieces join to "* Mail to root not waited for past 2 seconds; the mail program was
    // ended", directly before the END line. Beta's log must say 3 in the same place.
    EXPECT_TRUE(
        all_logs(*alpha).ends_with("* system      systime        UTC clock\n" + ended + "2" + rest))
        << all_logs(*alpha);
    EXPECT_TRUE(all_logs(*beta).ends_with("* Terminating normally.\n" + ended + "3" + rest))
        << all_logs(*beta);
    EXPECT_TRUE(logs_accounted(*alpha, {.whole = 1}));
    EXPECT_TRUE(logs_accounted(*beta, {.whole = 1}));
    EXPECT_EQ(alpha->read_file(failed_calls), "/bin/mailx -s parcelshow root\n");
    EXPECT_EQ(beta->read_file(failed_calls), "/bin/mailx -s parcelshow root\n");
    // Ending just the mail program would leave its background sleep behind, and this would find
    // it.
    EXPECT_EQ(pids_of(*alpha, "sleep"), "");
}

// A ^C while the client waits for its mail program ends the wait at once,
// and the client then ends by the signal; the mail program is left to
// deliver.
TEST_F(HungMailer, WaitIsCutShortBySignal)
{
    // A limit of 1 second lets the server finish soon, as its mail program hangs too and its end
    // is awaited below.
    start_listener({}, {"-m", "1"});
    ASSERT_FALSE(HasFailure());
    std::string parcelshow = testhost::client_path("parcelshow");
    // Started in the background because the signal has to be sent while the client is still
    // running.
    testhost::background_process& fetch = alpha->spawn({parcelshow, "-s", "beta:", "all"});
    // The script's own line proves that the client has reached its mail step. A signal sent
    // earlier would interrupt the request and test something else.
    ASSERT_TRUE(testhost::wait_for_text([&] { return alpha->read_file(failed_calls); },
                                        "/bin/mailx -s parcelshow root\n"));
    ASSERT_TRUE(fetch.signal(SIGINT));
    // The mail program would sleep for 1000 seconds, so an end within 10 shows that the signal cut
    // the wait short.
    process_result got = fetch.wait(std::chrono::seconds(10));
    EXPECT_FALSE(got.timed_out);
    // The client must die by SIGINT and not exit with a status, so that a calling shell can tell
    // it was interrupted.
    EXPECT_EQ(got.signal, SIGINT);
    EXPECT_TRUE(all_logs(*alpha).ends_with(
        "* system      systime        UTC clock\n* Mail to root not waited for after a signal; the mail "
        "program goes on\n=== TIME END parcelshow.\n"))
        << all_logs(*alpha);
    // The log still reaches the central log whole, although the client ends by a signal.
    EXPECT_TRUE(logs_accounted(*alpha, {.whole = 1}));
    EXPECT_EQ(server_ends(1), std::vector<long>{0});
}

}  // namespace

// Programs on a host: the build's files at the paths compiled into the
// system, the recording mailx, and how commands are run there.
#include <grp.h>
#include <pwd.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "layout.hpp"
#include "test_network.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testhost::test_host;
using testhost::test_network;

TEST(HostPrograms, LayoutPathsLeadToTheBuildOnTheHostOnly)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}});
    test_host& alpha = net.host("alpha");
    std::vector<testhost::program_link> programs = testhost::standard_programs();
    // The count guards against a list that lost entries, since the loop checks only what is in it.
    // It must be changed together with standard_programs().
    ASSERT_EQ(programs.size(), 10u);
    for (const testhost::program_link& link : programs) {
        SCOPED_TRACE(link.path);
        std::error_code error;
        // With an error code read_symlink does not throw but returns an empty path when there is
        // no link. On the host that fails the comparison; on the real machine it is the expected
        // outcome and differs from the target.
        EXPECT_EQ(fs::read_symlink(alpha.path(link.path), error), link.target);
        EXPECT_NE(fs::read_symlink(link.path, error), link.target) << "the real machine has it";
    }
    EXPECT_EQ(alpha.run({layout::cat}, {.input = "as it was\n"}).out, "as it was\n");
    // cat is an ordinary system program and must not be replaced by a link to the build. If the
    // machine itself has a link at this path, the host may have one too.
    EXPECT_EQ(fs::is_symlink(alpha.path(layout::cat)), fs::is_symlink(layout::cat));
}

TEST(HostPrograms, ATestPlacesBuildFilesWhereItLikes)
{
    SKIP_UNLESS_ROOT();
    testhost::host_config config{.name = "alpha"};
    std::string recorder = testhost::build_program("recorder");
    std::vector<std::string> paths = {"/usr/sbin/probe-mailx", "/opt/softhaul-probe/bin/probe"};
    // Both paths lead to the same program, so the calls can be told apart only by the name under
    // which it was started.
    for (const std::string& path : paths)
        config.programs.push_back({path, recorder});
    test_network net({config});
    test_host& alpha = net.host("alpha");
    for (const std::string& path : paths) {
        process_result result = alpha.run({path, "x"});
        EXPECT_EQ(result.exit_code, 0) << path << ": " << result.err;
        EXPECT_FALSE(fs::exists(path));
    }
    for (const std::string& path : paths) {
        // Calls are looked up by the last part of the path: /usr/sbin/probe-mailx is found as
        // probe-mailx. One call for each name shows that the records do not mix, and argv0 still
        // holds the full path.
        std::vector<testhost::recorded_call> calls = alpha.recorded_calls(
            fs::path(path).filename());
        ASSERT_EQ(calls.size(), 1u) << path;
        EXPECT_EQ(calls[0].argv0, path);
    }
}

TEST(MailRecorder, RecordsEachCallAsRootAndAsTheServiceUser)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}});
    test_host& alpha = net.host("alpha");
    // The ids come from the account database that the test process sees, and the record made on
    // the host must show the same numbers. Both pointers are checked before cases reads the ids
    // from them.
    const passwd* user = getpwnam(layout::service_user);
    const group* group = getgrnam(layout::service_group);
    ASSERT_NE(user, nullptr);
    ASSERT_NE(group, nullptr);
    // The first call has no prefix and runs as root, the second goes through setpriv. The second
    // also has an argument with a space and a newline, and an input with a null byte and no final
    // newline. That input needs its length, 19, or it would end before the null byte.
    struct {
        std::vector<std::string> prefix;
        std::vector<std::string> args;
        std::string input;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {{}, {"-s", "parceldup", "root"}, "=== BEGIN parceldup.\n* a line\n", 0, 0},
        {{"/usr/bin/setpriv", std::string("--reuid=") + layout::service_user,
          std::string("--regid=") + layout::service_group, "--clear-groups"},
         {"-s", "softhaul", "two words\n"},
         std::string("bytes \0 and\n\nno end", 19),
         user->pw_uid,
         group->gr_gid},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = c.prefix;
        argv.push_back(layout::mailx);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        process_result result = alpha.run(argv, {.input = c.input});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The recorder must be silent, as its output would otherwise mix with that of the program
        // that sends the mail.
        EXPECT_EQ(result.out, "");
    }
    std::vector<testhost::mail_call> calls = alpha.mail_calls();
    ASSERT_EQ(calls.size(), 2u);
    // Calls and cases are compared by position, so mail_calls must return them in the order in
    // which they were made. Each run finished before the next one began.
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].argv0, layout::mailx);
        EXPECT_EQ(calls[i].args, cases[i].args);
        EXPECT_EQ(calls[i].input, cases[i].input);
        EXPECT_EQ(calls[i].uid, cases[i].uid);
        EXPECT_EQ(calls[i].gid, cases[i].gid);
        EXPECT_FALSE(fs::exists(calls[i].file)) << "the real machine has " << calls[i].file;
    }
}

TEST(HostPrograms, CommandsRunWithTheHostsEnvironmentAndLimits)
{
    SKIP_UNLESS_ROOT();
    test_network net({{"alpha"}});
    test_host& alpha = net.host("alpha");

    process_result env = alpha.run({"/usr/bin/env"}, {.env = {"TMPDIR=/var/sadm/dist"}});
    // The newline belongs to the text searched for, so a longer value that merely starts with the
    // right one does not pass.
    EXPECT_NE(env.out.find("NLSPATH=" + std::string(host_paths::nlspath) + "\n"), std::string::npos)
        << env.out;
    EXPECT_NE(env.out.find("TMPDIR=/var/sadm/dist\n"), std::string::npos);
    EXPECT_EQ(env.out.find("HOME="), std::string::npos) << "the test's environment leaked";

    EXPECT_EQ(alpha.run({"/bin/pwd"}, {.cwd = layout::spool_dir}).out,
              std::string(layout::spool_dir) + "\n");

    // A program that cannot be executed is reported like a command that failed, with 127 and a
    // message in the error output, and not as an exception.
    process_result missing = alpha.run({"/usr/bin/no-such-program"});
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_EQ(missing.err,
              "run_process: exec /usr/bin/no-such-program: No such file or directory\n");

    // The limit is far below the 30 seconds of sleep. A command that exceeds it is killed, and the
    // result must show both the timeout and the signal.
    process_result slow = alpha.run({"/bin/sleep", "30"}, {.timeout = 200ms});
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.signal, SIGKILL);

    // spawn returns at once and wait collects the result. cat ends only at the end of its input,
    // so its exit also shows that the input is closed after the given text.
    testhost::background_process& waiting = alpha.spawn({"/bin/cat"}, {.input = "fed in\n"});
    process_result fed = waiting.wait();
    EXPECT_EQ(fed.exit_code, 0);
    EXPECT_EQ(fed.out, "fed in\n");
}

/*
 * Sets up the hosts alpha and beta for the fault tests and accounts for each request log
 * afterwards. Faults builds the network, runs listener and client, and makes reference output on
 * beta. records_of sorts a host's logs into whole, kept and unnamed ones plus problems;
 * logs_accounted and all_logs both work from that. fill_admin_dir remembers how many logs it
 * wrote, and the member logs_accounted adds them to what a test expects.
 */
#include "faults_fixture.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host_programs.hpp"
#include "layout.hpp"
#include "wait_for.hpp"

namespace {

// True for a line such as "=== Mon Dec 21 00:00:00 2026 BEGIN old.\n" with the mark " BEGIN ". The
// newline is required, so a mark line cut off at the end of the file does not count.
bool mark_line(const std::string& line, const char* mark)
{
    return line.starts_with("=== ") && line.find(mark) != std::string::npos &&
           line.ends_with(".\n");
}

// Splits a central log into whole request logs; what is no part of one is a problem.
void read_central_log(const std::string& text, log_records& records)
{
    // The log being collected; empty means that the reader is between logs.
    std::string open;
    for (const std::string& line : split_lines(text)) {
        if (mark_line(line, " BEGIN ")) {
            if (!open.empty())
                records.problems.push_back("a log without its END: " + open);
            // A BEGIN starts afresh even inside an open log: BEGIN a, BEGIN b, END b gives one
            // problem for a and one whole log for b.
            open = line;
        } else if (open.empty()) {
            records.problems.push_back("a line outside every log: " + line);
        } else {
            open += line;
            if (mark_line(line, " END ")) {
                records.whole.push_back(open);
                open.clear();
            }
        }
    }
    if (!open.empty())
        records.problems.push_back("a log cut short at the end: " + open);
}

// The request log that a "couldnt append <path> to <central log>: <why>" line names.
std::string named_log(const std::string& line)
{
    const std::string prefix = "couldnt append ";
    std::string middle = std::string(" to ") + layout::central_log + ": ";
    // The central log's path is part of the search text, so a line about another destination
    // yields an empty name. The 15 characters of the prefix are cut off in front.
    size_t to = line.find(middle);
    if (!line.starts_with(prefix) || to == std::string::npos)
        return "";
    return line.substr(prefix.size(), to - prefix.size());
}

}  // namespace

log_records records_of(const testhost::test_host& host)
{
    log_records records;
    read_central_log(host.read_file(layout::central_log), records);
    lines named;
    for (const std::string& line : split_lines(host.read_file(layout::fallback_msg))) {
        // This message names no log by its nature, so it is not a problem.
        if (line == "couldnt open logfile\n")
            continue;
        std::string path = named_log(line);
        if (path.empty()) {
            records.problems.push_back("a fallback line naming no log: " + line);
            continue;
        }
        // Each line counts, so a log named twice is kept twice and upsets the expected number.
        named.push_back(path);
        struct stat status {};
        // host.path gives the place as seen from the test process, which stat needs; read_file
        // takes the path as seen on the host.
        if (stat(host.path(path).c_str(), &status) == -1)
            records.problems.push_back("a named log that is gone: " + line);
        else
            records.kept.push_back(host.read_file(path));
    }
    for (const std::string& name : host.leftover_request_logs()) {
        std::string path = std::string(layout::admin_dir) + "/" + name;
        // Compared as text: a fallback line has to give the path as the admin directory, a slash
        // and the name, or the log counts as unnamed too.
        if (std::find(named.begin(), named.end(), path) == named.end())
            records.unnamed.push_back(path);
    }
    return records;
}

// Succeeds when there is no problem and the three counts match exactly. The message lists what was
// found, with each problem and unnamed path.
testing::AssertionResult logs_accounted(const testhost::test_host& host, log_count expected)
{
    log_records records = records_of(host);
    testing::AssertionResult result = records.problems.empty() &&
                                              records.whole.size() == expected.whole &&
                                              records.kept.size() == expected.kept &&
                                              records.unnamed.size() == expected.unnamed
                                          ? testing::AssertionSuccess()
                                          : testing::AssertionFailure();
    result << host.name() << ": " << records.whole.size() << " whole, " << records.kept.size()
           << " kept, " << records.unnamed.size() << " left unnamed; expected " << expected.whole
           << ", " << expected.kept << " and " << expected.unnamed;
    for (const std::string& problem : records.problems)
        result << "\n  " << problem;
    for (const std::string& path : records.unnamed)
        result << "\n  unnamed: " << path;
    return result;
}

std::string all_logs(const testhost::test_host& host)
{
    log_records records = records_of(host);
    // Whole logs come before kept ones, so the end of the text is the last kept log if there is
    // one.
    return without_times(joined(records.whole) + joined(records.kept));
}

std::function<bool()> as_ordinary_user()
{
    // The names are looked up here, in the test process, so the returned function makes nothing
    // but system calls. 65534 stands in for a user or group that does not exist.
    const passwd* user = getpwnam(layout::service_user);
    const group* service_group = getgrnam(layout::service_group);
    uid_t uid = user != nullptr ? user->pw_uid : 65534;
    gid_t gid = service_group != nullptr ? service_group->gr_gid : 65534;
    return
        [uid, gid] { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; };
}

std::string failing_script(const std::string& text, int status)
{
    // $0 is the path the caller used, so a script in /tmp reached through a link notes
    // "/bin/pkginfo". The text stands in single quotes and must not contain one.
    return std::string("#!/bin/sh\necho \"$0 $*\" >>") + failed_calls + "\necho '" + text +
           "' >&2\nexit " + std::to_string(status) + "\n";
}

void Faults::SetUp()
{
    SKIP_UNLESS_ROOT();
    testhost::host_config alpha_config{"alpha"};
    testhost::host_config beta_config{"beta"};
    // The hook must run before the network is built, as the configurations are handed over there.
    configure(alpha_config, beta_config);
    network = std::make_unique<testhost::test_network>(
        std::vector<testhost::host_config>{alpha_config, beta_config});
    alpha = &network->host("alpha");
    beta = &network->host("beta");
    // A directory copied onto one that exists brings its contents.
    ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL, layout::spool_dir));
}

testhost::background_process& Faults::start_listener(const lines& listener_options,
                                                     const lines& server_args)
{
    testhost::started_listener started = testhost::start_listener(*beta,
                                                                  {.address = beta->ipv4(),
                                                                   .log = listener_log,
                                                                   .options = listener_options,
                                                                   .server_args = server_args});
    // EXPECT, because ASSERT cannot be used in a function that returns a value; callers check
    // HasFailure.
    EXPECT_TRUE(started.listening) << "the listener did not start";
    return started.process;
}

process_result Faults::client(const std::string& name, const lines& args, process_options options)
{
    return testhost::run_client(*alpha, name, args, std::move(options));
}

std::string Faults::local_datastream(const std::string& package)
{
    process_result local = beta->run({layout::pkgtrans, "-s", layout::spool_dir, "-", package});
    EXPECT_EQ(local.exit_code, 0) << local.err;
    return local.out;
}

std::string Faults::local_listing()
{
    process_result local = beta->run({layout::pkginfo, "-d", layout::spool_dir, "all"});
    EXPECT_EQ(local.exit_code, 0) << local.err;
    return local.out;
}

std::vector<long> Faults::server_ends(size_t runs)
{
    std::vector<long> ends;
    auto logged = [&](const std::string& log) {
        // The check runs again on the whole log at each poll, so ends of an earlier poll must go
        // or they would be counted twice.
        ends.clear();
        for (const std::string& line : split_lines(log)) {
            std::vector<long> exited = numbers_after(line, "exited with status ");
            std::vector<long> killed = numbers_after(line, "killed by signal ");
            if (!exited.empty())
                ends.push_back(exited.front());
            if (!killed.empty())
                ends.push_back(-killed.front());
        }
        return ends.size() >= runs;
    };
    EXPECT_TRUE(testhost::wait_until([&] { return beta->read_file(listener_log); }, logged))
        << "fewer server ends than " << runs << " in the listener log";
    return ends;
}

long Faults::server_pid(size_t run)
{
    return testhost::server_pid(*beta, run, listener_log);
}

void Faults::fill_admin_dir(testhost::test_host& host)
{
    // A small file system of its own fills up after at most 16 pages of 4096 bytes and leaves the
    // machine's disk alone.
    process_result mounted = host.run(
        {"/usr/bin/mount", "-t", "tmpfs", "-o", "size=64k,mode=1777", "tmpfs", layout::admin_dir});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
    // Whole logs of a page each, until a page more cannot be had.
    std::string stamp = "Mon Dec 21 00:00:00 2026";
    std::string begin = "=== " + stamp + " BEGIN old.\n* ";
    std::string end = "\n=== " + stamp + " END old.\n";
    // The mark lines take 42 and 39 bytes, so 4015 of filler make exactly 4096.
    std::string page = begin + std::string(4096 - begin.size() - end.size(), 'x') + end;
    int fd = open(host.path(layout::central_log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    ASSERT_NE(fd, -1);
    // The umask may have reduced the mode given to open.
    ASSERT_EQ(fchmod(fd, 0666), 0);
    off_t whole = 0;
    while (write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size()))
        whole += static_cast<off_t>(page.size());
    // Cuts off a partly written page, so the file ends with a whole log.
    ASSERT_EQ(ftruncate(fd, whole), 0);
    close(fd);
    ASSERT_GT(whole, 0);
    old_logs[host.name()] = static_cast<size_t>(whole) / page.size();
}

testing::AssertionResult Faults::logs_accounted(const testhost::test_host& host, log_count expected)
{
    // A host that was not filled gets 0 here. The count is a copy, so the caller's stays as it
    // was.
    expected.whole += old_logs[host.name()];
    return ::logs_accounted(host, expected);
}

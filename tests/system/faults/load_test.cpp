// Many requests at once: listings and fetches of the example spool from
// alpha to the listener on beta, a window of them running at a time.  Every
// answer must be right, every run must leave exactly one whole request log
// in its host's central log and none behind, no process may be left a
// zombie, and the listener's memory must stay flat.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <iostream>
#include <map>

#include "faults_fixture.hpp"
#include "host_programs.hpp"
#include "layout.hpp"

namespace fs = std::filesystem;

namespace {

constexpr size_t total_requests = 2000;
constexpr size_t at_a_time = 200;
constexpr long rss_growth_limit_kib = 2048;

const lines packages = {"hello", "notes", "sysbase", "sysconf", "systime"};

// The resident size of a process as /proc shows it, in KiB; -1 when unknown.
long resident_kib(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::vector<long> sizes = numbers_after(status, "VmRSS:\t");
    if (sizes.empty())
        sizes = numbers_after(status, "VmRSS:");
    return sizes.empty() ? -1 : sizes.front();
}

// The processes in the PID namespace of the network that are zombies, as
// the host's /proc shows them; a /proc that shows no process is one too.
lines zombies(const testhost::test_host& host)
{
    lines found;
    size_t seen = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(host.path("/proc"), error)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(entry.path() / "stat");
        ++seen;
        size_t name_end = stat.rfind(") ");
        if (name_end != std::string::npos && stat.compare(name_end + 2, 1, "Z") == 0)
            found.push_back(stat);
    }
    if (seen == 0)
        found.push_back("no process in " + host.path("/proc") + ": " + error.message());
    return found;
}

struct request {
    std::string service;
    std::string package;
};

request request_number(size_t number)
{
    size_t kind = number % (packages.size() + 1);
    if (kind == packages.size())
        return {"parcelshow", "all"};
    return {"parceldup", packages[kind]};
}

size_t titled(const lines& logs, const std::string& title)
{
    size_t count = 0;
    for (const std::string& log : logs)
        if (log.find(" BEGIN " + title + ".\n") != std::string::npos)
            ++count;
    return count;
}

class Load : public Faults {};

TEST_F(Load, ManyRequestsAtOnceAreAnsweredAndLoggedOnceEach)
{
    testhost::background_process& listener = start_listener(
        {"-m", std::to_string(at_a_time), "-c", std::to_string(at_a_time)});
    ASSERT_FALSE(HasFatalFailure());
    std::map<std::string, std::string> answers = {{"all", local_listing()}};
    for (const std::string& package : packages)
        answers[package] = local_datastream(package);
    long rss_before = resident_kib(listener.pid());
    ASSERT_GT(rss_before, 0);

    std::map<std::string, size_t> asked;
    std::deque<std::pair<request, testhost::background_process*>> running;
    size_t started = 0;
    size_t wrong = 0;
    while (started < total_requests || !running.empty()) {
        while (started < total_requests && running.size() < at_a_time) {
            request next = request_number(started++);
            ++asked[next.service];
            std::string program = testhost::client_path(next.service);
            running.emplace_back(next, &alpha->spawn({program, "-s", "beta:", next.package}));
        }
        auto [done, client] = running.front();
        running.pop_front();
        process_result got = client->wait(std::chrono::seconds(60));
        bool right = got.exit_code == 0 && got.err.empty() && got.out == answers[done.package];
        if (!right && ++wrong <= 5)
            ADD_FAILURE() << done.service << " " << done.package << ": status " << got.exit_code
                          << ", stderr: " << got.err << ", " << got.out.size() << " bytes";
    }
    EXPECT_EQ(wrong, 0u);

    std::vector<long> ends = server_ends(total_requests);
    EXPECT_EQ(std::count(ends.begin(), ends.end(), 0), static_cast<long>(total_requests));
    for (testhost::test_host* host : {alpha, beta}) {
        log_records records = records_of(*host);
        EXPECT_EQ(records.whole.size(), total_requests) << host->name();
        for (const auto& [service, count] : asked)
            EXPECT_EQ(titled(records.whole, service), count) << host->name() << " " << service;
        EXPECT_TRUE(logs_accounted(*host, {.whole = total_requests}));
        EXPECT_EQ(host->read_file(layout::fallback_msg), "") << host->name();
    }
    // The hosts share the network's PID namespace: one look covers both.
    EXPECT_EQ(zombies(*beta), lines{});
    long rss_after = resident_kib(listener.pid());
    std::cout << "listener VmRSS " << rss_before << " KiB before, " << rss_after << " KiB after\n";
    EXPECT_LE(rss_after, rss_before + rss_growth_limit_kib)
        << "the listener grew from " << rss_before << " KiB to " << rss_after << " KiB";
}

}  // namespace

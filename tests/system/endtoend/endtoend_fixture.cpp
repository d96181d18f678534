/*
 * Builds the two hosts afresh for each test, runs programs on them and turns their logs into text
 * that compares whole. SetUp must succeed first, since the other methods use the hosts it creates;
 * it starts no listener, so a test that needs one starts it before the client runs. The free
 * functions at the end build the expected log text.
 */
#include "endtoend_fixture.hpp"

#include "host_programs.hpp"
#include "layout.hpp"
#include "log_text.hpp"
#include "wait_for.hpp"

void EndToEnd::SetUp()
{
    SKIP_UNLESS_ROOT();
    testhost::host_config server_host{"beta"};
    server_host.programs.push_back({PKGMAKE_PATH, testhost::build_program("pkgmake")});
    network = std::make_unique<testhost::test_network>(
        std::vector<testhost::host_config>{{"alpha"}, server_host});
    // Both pointers refer to hosts of the network and are good only while it lives.
    alpha = &network->host("alpha");
    beta = &network->host("beta");
    // A directory copied onto one that exists brings its contents.
    ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL, layout::spool_dir));
}

void EndToEnd::start_listener(testhost::test_host& host, const std::string& address,
                              const std::string& logfile)
{
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(testhost::start_listener(host, {.address = address, .log = logfile}).listening)
        << "the listener on " << address << " did not start";
}

process_result EndToEnd::client(const std::string& name, const lines& args, const lines& env)
{
    return testhost::run_client(*alpha, name, args, {.env = env});
}

std::string EndToEnd::local_datastream(const lines& packages)
{
    lines argv = {layout::pkgtrans, "-s", layout::spool_dir, "-"};
    argv.insert(argv.end(), packages.begin(), packages.end());
    process_result local = beta->run(argv);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure
    // the caller still gets whatever was written.
    EXPECT_EQ(local.exit_code, 0) << local.err;
    EXPECT_FALSE(local.out.empty());
    return local.out;
}

std::string EndToEnd::unpack_on_alpha(const std::string& stream)
{
    // Static, so that each call in the process has its own names: the first uses /tmp/fetched-1.ds
    // and /tmp/unpacked-1.
    static int count = 0;
    std::string number = std::to_string(++count);
    std::string file = "/tmp/fetched-" + number + ".ds";
    std::string dir = "/tmp/unpacked-" + number;
    EXPECT_TRUE(alpha->write_file(file, stream));
    EXPECT_TRUE(alpha->make_directory(dir));
    process_result unpacked = alpha->run({layout::pkgtrans, file, dir, "all"});
    EXPECT_EQ(unpacked.exit_code, 0) << unpacked.err;
    return dir;
}

std::string EndToEnd::central_log(const testhost::test_host& host)
{
    return without_times(host.read_file(layout::central_log));
}

std::vector<long> EndToEnd::server_statuses(const testhost::test_host& host, size_t runs,
                                            const std::string& logfile)
{
    std::vector<long> statuses;
    auto ended = [&](const std::string& log) {
        // Filled anew from the whole log at each poll, so it ends up with the numbers of the last
        // read: possibly more than runs, or fewer when the wait fails.
        statuses = numbers_after(log, "exited with status ");
        return statuses.size() >= runs;
    };
    EXPECT_TRUE(testhost::wait_until([&] { return host.read_file(logfile); }, ended))
        << "fewer server ends than " << runs << " in the listener log";
    return statuses;
}

std::string server_log(const std::string& service, const server_options& options,
                       const lines& entries)
{
    lines all = request_opening(service, options);
    all.insert(all.end(), entries.begin(), entries.end());
    return request_log(service, all);
}

lines relayed_entries(const std::string& text)
{
    constexpr size_t piece_size = 255;
    lines entries;
    size_t at = 0;
    while (at < text.size()) {
        size_t newline = text.find('\n', at);
        size_t end = newline == std::string::npos ? text.size() : newline + 1;
        // The newline counts towards the 255: a line of 255 characters and its newline gives a
        // full piece, then an entry that is just "* ". 600 characters without a newline give
        // pieces of 255, 255 and 90.
        end = std::min(end, at + piece_size);
        std::string piece = text.substr(at, end - at);
        // Cutting at a NUL can take the newline away too, so the next line adds it back.
        piece = piece.substr(0, piece.find('\0'));
        entries.push_back("* " + piece + (piece.ends_with('\n') ? "" : "\n"));
        // Moves past the whole piece, so what followed a NUL in it is skipped and not taken as a
        // new entry.
        at = end;
    }
    return entries;
}

#include "network_fixture.hpp"

#include "host_paths.hpp"
#include "layout.hpp"
#include "wait_for.hpp"

testing::AssertionResult with_example_spool(const testhost::test_host& host)
{
    if (!host.copy_tree(EXAMPLE_SPOOL, layout::spool_dir))
        return testing::AssertionFailure() << "cannot copy the example spool to " << host.name();
    return testing::AssertionSuccess();
}

testing::AssertionResult start_listener(testhost::test_host& host, const lines& options,
                                        const lines& server_args)
{
    lines argv = {host_paths::listener};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-l", listener_log});
    if (!server_args.empty()) {
        argv.push_back(layout::server);
        argv.insert(argv.end(), server_args.begin(), server_args.end());
    }
    host.spawn(argv);
    return testhost::wait_for_text([&host] { return host.read_file(listener_log); },
                                   "listening on");
}

std::string local_datastream(const testhost::test_host& host, const std::string& package)
{
    process_result local = host.run({layout::pkgtrans, "-s", layout::spool_dir, "-", package});
    EXPECT_EQ(local.exit_code, 0) << local.err;
    return local.out;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

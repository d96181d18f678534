/*
 * Builds command lines for the listener and the client, runs them on a test host and reads facts
 * back from the listener's log. Starting a listener and looking up a run's number both poll that
 * log, so the log path given to a lookup must be the one the listener was started with.
 */
#include "host_programs.hpp"

#include "host_paths.hpp"
#include "layout.hpp"
#include "log_text.hpp"
#include "wait_for.hpp"

namespace testhost {

started_listener start_listener(test_host& host, const listener_setup& setup)
{
    std::vector<std::string> argv = {host_paths::listener, "-a", setup.address, "-l", setup.log};
    argv.insert(argv.end(), setup.options.begin(), setup.options.end());
    // With no server_args the server's path is left out as well, and the command ends with the
    // options.
    if (!setup.server_args.empty()) {
        argv.push_back(layout::server);
        argv.insert(argv.end(), setup.server_args.begin(), setup.server_args.end());
    }
    background_process& listener = host.spawn(argv, {.env = setup.env});
    std::string log = setup.log;
    // A listener that doesn't report in time is still returned; the caller has to check listening.
    return {listener, wait_for_text([&host, log] { return host.read_file(log); }, "listening on")};
}

std::string client_path(const std::string& name)
{
    return std::string(host_paths::client_dir) + "/" + name;
}

process_result run_client(test_host& host, const std::string& name,
                          const std::vector<std::string>& args, process_options options)
{
    std::vector<std::string> argv = {client_path(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return host.run(argv, std::move(options));
}

long listener_number(const test_host& host, const std::string& log, const std::string& prefix,
                     size_t run)
{
    // Filled again by each poll, so after a successful wait it holds the numbers that met the
    // condition.
    std::vector<long> numbers;
    auto logged = [&](const std::string& text) {
        numbers = numbers_after(text, prefix);
        // Runs count from 0, so run 1 needs two numbers in the log.
        return numbers.size() > run;
    };
    testing::AssertionResult waited = wait_until([&] { return host.read_file(log); }, logged);
    if (!waited) {
        ADD_FAILURE() << "no \"" << prefix << "\" for server run " << run
                      << " in the listener log: " << waited.message();
        return -1;
    }
    return numbers[run];
}

long server_pid(const test_host& host, size_t run, const std::string& log)
{
    return listener_number(host, log, ", server pid ", run);
}

std::string pids_of(const test_host& host, const std::string& command)
{
    // pgrep prints nothing when no process matches, which gives an empty string.
    return host.run({"/usr/bin/pgrep", "-x", command}).out;
}

void replace_program(host_config& config, const std::string& path, const std::string& target)
{
    // Changes each link with this path; if there is none, config stays as it was and nothing is
    // reported.
    for (program_link& link : config.programs)
        if (link.path == path)
            link.target = target;
}

}  // namespace testhost

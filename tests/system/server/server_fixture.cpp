#include "server_fixture.hpp"

#include "host_paths.hpp"
#include "log_text.hpp"

std::string handler_lines(const std::string& central_log)
{
    std::string log = without_times(central_log);
    size_t start = log.find("* Host alpha connected from ");
    if (start == std::string::npos)
        return log;
    return log.substr(log.find('\n', start) + 1);
}

bool empty_file(testhost::test_host& host, const std::string& path)
{
    return host.write_file(path, "", 0666) && host.change_mode(path, 0666);
}

void ServerTest::SetUp()
{
    SKIP_UNLESS_ROOT();
    network = std::make_unique<testhost::test_network>(
        std::vector<testhost::host_config>{{"alpha"}, beta_config()});
    beta = &network->host("beta");
}

void ServerTest::start_listener(const std::vector<std::string>& server_args,
                                const std::vector<std::string>& env)
{
    std::vector<std::string> argv = {host_paths::listener, "-a", beta->ipv4(), "-l", listener_log};
    if (!server_args.empty()) {
        argv.push_back(layout::server);
        argv.insert(argv.end(), server_args.begin(), server_args.end());
    }
    beta->spawn(argv, {.env = env});
    // Waits for the listener's own word: a probing connection would be a server run.
    ASSERT_TRUE(testhost::wait_for_text(listener_log_text(), "listening on"))
        << "the listener did not start";
}

testhost::text_source ServerTest::listener_log_text() const
{
    return [this] { return beta->read_file(listener_log); };
}

sys::unique_fd ServerTest::connect()
{
    return beta->connect_tcp(beta->ipv4(), port);
}

std::string ServerTest::exchange(int fd, const std::string& line)
{
    testhost::send_all(fd, line);
    return testhost::read_line(fd);
}

long ServerTest::logged_number(const std::string& prefix, size_t run)
{
    std::vector<long> numbers;
    auto logged = [&](const std::string& log) {
        numbers = numbers_after(log, prefix);
        return numbers.size() > run;
    };
    testing::AssertionResult waited = testhost::wait_until(listener_log_text(), logged);
    if (!waited) {
        ADD_FAILURE() << "no \"" << prefix << "\" for server run " << run
                      << " in the listener log: " << waited.message();
        return -1;
    }
    return numbers[run];
}

int ServerTest::server_status(size_t run)
{
    return static_cast<int>(logged_number("exited with status ", run));
}

long ServerTest::server_pid(size_t run)
{
    return logged_number(", server pid ", run);
}

std::string ServerTest::central_log()
{
    return beta->read_file("/var/sadm/dist/log");
}

std::string ServerTest::request(const std::string& service, const std::vector<std::string>& options)
{
    sys::unique_fd connection = connect();
    std::string lines = "HELO alpha\nSERVICE " + service + "\nOPTIONS\n";
    for (const std::string& option : options)
        lines += option + "\n";
    testhost::send_all(connection.get(), lines + "DATA\n");
    for (size_t reply = 0; reply < options.size() + 3; ++reply)
        testhost::read_line(connection.get());
    return testhost::read_all(connection.get());
}

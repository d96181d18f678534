/*
 * Builds a test network with hosts alpha and beta, starts the listener on beta and plays the
 * client by hand over TCP. SetUp has to run first, as the other methods go through the beta
 * pointer it sets, and a request needs start_listener before it. What a server did is read back
 * from two files on beta: the listener's log gives status and pid, the central log gives the
 * handler's lines.
 */
#include "server_fixture.hpp"

#include "host_programs.hpp"
#include "log_text.hpp"

std::string handler_lines(const std::string& central_log)
{
    std::string log = without_times(central_log);
    size_t start = log.find("* Host alpha connected from ");
    if (start == std::string::npos)
        return log;
    // The marker line goes too, since the client's address at its end is not part of what the
    // tests compare.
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
    testhost::listener_setup setup{.address = beta->ipv4(),
                                   .log = listener_log,
                                   .server_args = server_args,
                                   .env = env};
    ASSERT_TRUE(testhost::start_listener(*beta, setup).listening) << "the listener did not start";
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

int ServerTest::server_status(size_t run)
{
    return static_cast<int>(
        testhost::listener_number(*beta, listener_log, "exited with status ", run));
}

long ServerTest::server_pid(size_t run)
{
    return testhost::server_pid(*beta, run, listener_log);
}

std::string ServerTest::central_log()
{
    return beta->read_file(layout::central_log);
}

std::string ServerTest::request(const std::string& service, const std::vector<std::string>& options)
{
    sys::unique_fd connection = connect();
    std::string lines = "HELO alpha\nSERVICE " + service + "\nOPTIONS\n";
    for (const std::string& option : options)
        lines += option + "\n";
    testhost::send_all(connection.get(), lines + "DATA\n");
    // The answer to DATA is left for read_all: with one option five lines are sent but only four
    // replies are skipped, so the result begins with that answer.
    for (size_t reply = 0; reply < options.size() + 3; ++reply)
        testhost::read_line(connection.get());
    return testhost::read_all(connection.get());
}

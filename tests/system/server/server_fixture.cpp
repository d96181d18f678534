#include "server_fixture.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "host_paths.hpp"
#include "log_text.hpp"

namespace fs = std::filesystem;

void ServerTest::SetUp()
{
    SKIP_UNLESS_ROOT();
    network = std::make_unique<testhost::test_network>(
        std::vector<testhost::host_config>{{"alpha"}, beta_config()});
    beta = &network->host("beta");
}

void ServerTest::start_listener()
{
    beta->spawn({host_paths::listener, "-a", beta->ipv4(), "-l", "/tmp/listener.log"});
    // Waits for the listener's own word: a probing connection would be a server run.
    for (int tries = 0; tries < 200; ++tries) {
        if (beta->read_file("/tmp/listener.log").find("listening on") != std::string::npos)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the listener did not start:\n" << beta->read_file("/tmp/listener.log");
}

unique_fd ServerTest::connect()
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
    for (int tries = 0; tries < 200; ++tries) {
        std::vector<long> statuses = numbers_after(beta->read_file("/tmp/listener.log"), "exited with status ");
        if (statuses.size() > run)
            return static_cast<int>(statuses[run]);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no server end in the listener log:\n" << beta->read_file("/tmp/listener.log");
    return -1;
}

long ServerTest::server_pid(size_t run)
{
    for (int tries = 0; tries < 200; ++tries) {
        std::vector<long> pids = numbers_after(beta->read_file("/tmp/listener.log"), ", server pid ");
        if (pids.size() > run)
            return pids[run];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no server start in the listener log";
    return -1;
}

std::string ServerTest::central_log()
{
    return beta->read_file("/var/sadm/dist/log");
}

std::vector<std::string> ServerTest::leftover_request_logs()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(beta->path("/var/sadm/dist"))) {
        std::string name = entry.path().filename();
        if (name != "log" && name != ".pkgdefaults")
            names.push_back(name);
    }
    return names;
}

std::string ServerTest::request(const std::string& service, const std::vector<std::string>& options)
{
    unique_fd connection = connect();
    std::string lines = "HELO alpha\nSERVICE " + service + "\nOPTIONS\n";
    for (const std::string& option : options)
        lines += option + "\n";
    testhost::send_all(connection.get(), lines + "DATA\n");
    for (size_t reply = 0; reply < options.size() + 3; ++reply)
        testhost::read_line(connection.get());
    return testhost::read_all(connection.get());
}

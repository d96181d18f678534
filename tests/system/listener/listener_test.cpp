// The listener as built, run with a stand-in server over loopback TCP, each
// case on a test host of its own (test_host.hpp).

#include "process.hpp"
#include "spawned_process.hpp"
#include "tcp_client.hpp"
#include "test_host.hpp"

#include "layout.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

namespace {

std::string test_host_problem = "not set up";

const std::string listener_program = LISTENER_PROGRAM;
const std::string stand_in_program = STAND_IN_PROGRAM;
const int port = 7201;

bool wait_for_text(const std::string& path, const std::string& text,
                   std::chrono::milliseconds timeout = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The pid in the stand-in's greeting "hello PID [args]", or -1.
long greeting_pid(const std::optional<std::string>& line)
{
    if (!line || line->rfind("hello ", 0) != 0)
        return -1;
    return std::stol(line->substr(6));
}

// The processes whose parent is parent, each with its state letter.
std::vector<std::pair<long, char>> children_of(pid_t parent)
{
    std::vector<std::pair<long, char>> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    while (const dirent* entry = readdir(proc)) {
        std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        size_t after_name = stat.rfind(')');
        if (after_name == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (sscanf(stat.c_str() + after_name + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
            children.emplace_back(atol(entry->d_name), state);
    }
    closedir(proc);
    return children;
}

// Names the cases of a table after their name field.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param_info)
{
    return param_info.param.name;
}

class ListenerTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (!test_host_problem.empty())
            GTEST_SKIP() << test_host_problem;
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            c = c == '/' ? '_' : c;
        work = std::string(WORK_BASE) + "/" + name;
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        log_path = work + "/listener.log";
        output_path = work + "/listener.out";
    }

    void TearDown() override
    {
        for (const std::string& target : covered)
            unbind_file(target);
    }

    // Starts the listener with options, serving the stand-in with server_args.
    void start_listener(const std::vector<std::string>& options,
                        const std::vector<std::string>& server_args = {}, bool odd_signals = false)
    {
        std::vector<std::string> argv {listener_program};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(stand_in_program);
        argv.insert(argv.end(), server_args.begin(), server_args.end());
        ASSERT_TRUE(listener.start(argv, output_path, odd_signals));
    }

    // The usual listener: IPv4 loopback, the test port, a log file.
    void start_plain_listener(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> options {"-a", "127.0.0.1", "-p", std::to_string(port), "-l", log_path};
        options.insert(options.end(), more.begin(), more.end());
        start_listener(options);
    }

    // Puts a file with contents over target for this case.
    void cover_file(const std::string& target, const std::string& contents)
    {
        std::string source = work + "/" + std::filesystem::path(target).filename().string();
        ASSERT_TRUE(write_file(source, contents));
        ASSERT_TRUE(bind_file(source, target)) << "cannot mount over " << target;
        covered.push_back(target);
    }

    std::string work;
    std::string log_path;
    std::string output_path;
    spawned_process listener;
    std::vector<std::string> covered;
};

TEST_F(ListenerTest, ServerGetsTheConnectionOnDescriptorsZeroAndOne)
{
    start_listener({"-a", "127.0.0.1", "-p", std::to_string(port), "-l", log_path},
                   {"one", "two words"}, true);
    tcp_client client;
    ASSERT_TRUE(client.connect_to("127.0.0.1", port));
    std::optional<std::string> greeting = client.read_line();
    long pid = greeting_pid(greeting);
    ASSERT_GT(pid, 0) << greeting.value_or("no greeting");
    EXPECT_EQ(*greeting, "hello " + std::to_string(pid) + " one two words");

    ASSERT_TRUE(client.send_line("bytes both ways"));
    EXPECT_EQ(client.read_line(), "echo: bytes both ways");
    // Neither the listening socket nor the log's own descriptor is inherited.
    ASSERT_TRUE(client.send_line("fds"));
    EXPECT_EQ(client.read_line(), "fds 0 1 2");
    // The listener ignores SIGPIPE and was started with SIGHUP ignored and
    // SIGUSR1 blocked; the server gets none of that.
    ASSERT_TRUE(client.send_line("signals"));
    EXPECT_EQ(client.read_line(), "SigBlk:\t0000000000000000 SigIgn:\t0000000000000000");

    std::string connection_line = "connection from 127.0.0.1 port " +
                                  std::to_string(client.local_port()) + ", server pid " +
                                  std::to_string(pid) + "\n";
    EXPECT_TRUE(wait_for_text(log_path, connection_line)) << read_file(log_path);
}

// Standard error of the servers: the log file with -l, else the listener's
// own standard error.
TEST_F(ListenerTest, ServerStandardErrorGoesToTheLog)
{
    for (bool with_log_file : {true, false}) {
        SCOPED_TRACE(with_log_file ? "with -l" : "without -l");
        spawned_process running;
        std::string output = work + (with_log_file ? "/with.out" : "/without.out");
        std::vector<std::string> argv {listener_program, "-a", "127.0.0.1", "-p", std::to_string(port)};
        if (with_log_file) {
            argv.push_back("-l");
            argv.push_back(log_path);
        }
        argv.push_back(stand_in_program);
        ASSERT_TRUE(running.start(argv, output));
        std::string log = with_log_file ? log_path : output;

        tcp_client client;
        ASSERT_TRUE(client.connect_to("127.0.0.1", port));
        long pid = greeting_pid(client.read_line());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(client.send_line("stderr a note for the log"));
        EXPECT_EQ(client.read_line(), "ok");
        EXPECT_TRUE(wait_for_text(log, "\na note for the log\n"));
        EXPECT_TRUE(wait_for_text(log, "\nstand-in " + std::to_string(pid) + " started\n"));
        EXPECT_TRUE(wait_for_text(log, "]: connection from 127.0.0.1 port"));
        if (with_log_file) {
            EXPECT_EQ(read_file(output), "");
        }
        ASSERT_TRUE(running.send_signal(SIGTERM));
        EXPECT_EQ(running.wait_for_end(10s), 0);
    }
}

struct address_case {
    const char* name;
    std::vector<std::string> options;
    bool services_name_the_service;   // /etc/services has "softhaul 7302/tcp"
    int port;                         // where the listener should be
    bool ipv4_served;                 // on 127.0.0.1
    bool ipv6_served;                 // on ::1
};

void PrintTo(const address_case& c, std::ostream* out)
{
    *out << c.name;
}

class ListenerAddressTest : public ListenerTest,
                            public testing::WithParamInterface<address_case> {};

// Served: the stand-in greets, and the listener logs the peer as it is.
void expect_served(const std::string& address, int at_port, const std::string& log_path)
{
    tcp_client client;
    ASSERT_TRUE(client.connect_to(address, at_port)) << address << " port " << at_port;
    EXPECT_GT(greeting_pid(client.read_line()), 0) << address;
    EXPECT_TRUE(wait_for_text(log_path, "connection from " + address + " port " +
                                            std::to_string(client.local_port()) + ","))
        << read_file(log_path);
}

TEST_P(ListenerAddressTest, ListensWhereItIsTold)
{
    const address_case& c = GetParam();
    std::string services = "listener-test\t7301/tcp\n";
    if (c.services_name_the_service)
        services += "softhaul\t7302/tcp\n";
    cover_file("/etc/services", services);
    cover_file("/etc/hosts", "127.0.0.1\tlocalhost alpha\n::1\tlocalhost alpha\n");
    std::vector<std::string> options = c.options;
    options.push_back("-l");
    options.push_back(log_path);
    start_listener(options);

    // Those served first: once one is, the listener is up.
    if (c.ipv4_served)
        expect_served("127.0.0.1", c.port, log_path);
    if (c.ipv6_served)
        expect_served("::1", c.port, log_path);
    tcp_client refused;
    if (!c.ipv4_served) {
        EXPECT_EQ(refused.try_connect("127.0.0.1", c.port), ECONNREFUSED);
    }
    if (!c.ipv6_served) {
        EXPECT_EQ(refused.try_connect("::1", c.port), ECONNREFUSED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerAddressTest,
    testing::Values(
        address_case {"WildcardsServeBoth", {"-p", "7201"}, true, 7201, true, true},
        address_case {"Ipv4Address", {"-a", "127.0.0.1", "-p", "7201"}, true, 7201, true, false},
        address_case {"Ipv6Address", {"-a", "::1", "-p", "7201"}, true, 7201, false, true},
        address_case {"HostNameServesAllItsAddresses", {"-a", "alpha", "-p", "7201"}, true, 7201, true, true},
        address_case {"PortAsServiceName", {"-p", "listener-test"}, true, 7301, true, true},
        address_case {"DefaultPortFromServices", {}, true, 7302, true, true},
        address_case {"DefaultPortBuiltIn", {"-a", "::1"}, false, layout::service_port, false, true}),
    case_name<address_case>);

// With -m 2 a third client waits, unaccepted, until one of the first two ends.
TEST_F(ListenerTest, AtTheCapConnectionsWaitInTheBacklog)
{
    start_plain_listener({"-m", "2"});
    tcp_client first, second, third;
    ASSERT_TRUE(first.connect_to("127.0.0.1", port));
    ASSERT_GT(greeting_pid(first.read_line()), 0);
    ASSERT_TRUE(second.connect_to("127.0.0.1", port));
    ASSERT_GT(greeting_pid(second.read_line()), 0);
    ASSERT_TRUE(wait_for_text(log_path, "2 servers running, the cap"));

    ASSERT_EQ(third.try_connect("127.0.0.1", port), 0);
    EXPECT_EQ(third.read_line(500ms), std::nullopt);
    EXPECT_FALSE(third.closed()) << "the third connection was dropped";
    EXPECT_EQ(count_of(read_file(log_path), "connection from"), 2u) << read_file(log_path);

    first.disconnect();
    EXPECT_GT(greeting_pid(third.read_line()), 0) << "the third client was never served";
    ASSERT_TRUE(second.send_line("still here"));
    EXPECT_EQ(second.read_line(), "echo: still here");
    ASSERT_TRUE(third.send_line("served"));
    EXPECT_EQ(third.read_line(), "echo: served");
    EXPECT_EQ(count_of(read_file(log_path), "connection from"), 3u);
}

// Each server that ends is collected and logged with how it ended.
TEST_F(ListenerTest, EndedServersAreCollected)
{
    start_plain_listener();
    const std::vector<std::pair<std::string, std::string>> ends {
        {"exit 3", "exited with status 3"},
        {"kill 9", "killed by signal 9"},
        {"", "exited with status 0"},   // the client closes
    };
    for (const auto& [command, logged] : ends) {
        tcp_client client;
        ASSERT_TRUE(client.connect_to("127.0.0.1", port));
        long pid = greeting_pid(client.read_line());
        ASSERT_GT(pid, 0);
        if (!command.empty()) {
            ASSERT_TRUE(client.send_line(command));
        }
        client.disconnect();
        EXPECT_TRUE(wait_for_text(log_path, "server pid " + std::to_string(pid) + " " + logged + "\n"))
            << read_file(log_path);
    }
    EXPECT_EQ(children_of(listener.pid()), (std::vector<std::pair<long, char>> {}));
}

TEST_F(ListenerTest, ServerThatCannotBeExecutedIsLogged)
{
    std::string broken = work + "/broken-server";
    ASSERT_TRUE(write_file(broken, "not a program\n"));
    ASSERT_EQ(chmod(broken.c_str(), 0755), 0);
    ASSERT_TRUE(listener.start({listener_program, "-a", "127.0.0.1", "-p", std::to_string(port),
                                "-l", log_path, broken},
                               output_path));
    tcp_client client;
    ASSERT_TRUE(client.connect_to("127.0.0.1", port));
    EXPECT_EQ(client.read_line(), std::nullopt);
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(wait_for_text(log_path, "cannot run " + broken + ": Exec format error\n"));
    EXPECT_TRUE(wait_for_text(log_path, "exited with status 127\n"));
}

// SIGTERM and SIGINT end the listener with 0; running servers go on.
TEST_F(ListenerTest, SignalEndsTheListenerAndLeavesServersRunning)
{
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        spawned_process running;
        ASSERT_TRUE(running.start({listener_program, "-a", "127.0.0.1", "-p", std::to_string(port),
                                   "-l", log_path, stand_in_program},
                                  output_path));
        tcp_client client;
        ASSERT_TRUE(client.connect_to("127.0.0.1", port));
        ASSERT_GT(greeting_pid(client.read_line()), 0);

        ASSERT_TRUE(running.send_signal(number));
        int status = running.wait_for_end(10s);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(wait_for_text(log_path, "ending on signal " + std::to_string(number) +
                                                "; servers still running: 1\n"));
        ASSERT_TRUE(client.send_line("after the listener"));
        EXPECT_EQ(client.read_line(), "echo: after the listener");
        tcp_client late;
        EXPECT_EQ(late.try_connect("127.0.0.1", port), ECONNREFUSED);
    }
}

struct start_failure {
    const char* name;
    std::vector<std::string> arguments;   // "{work}" and "{stand-in}" are filled in
    int status;
    const char* message;
};

void PrintTo(const start_failure& c, std::ostream* out)
{
    *out << c.name;
}

class ListenerStartTest : public ListenerTest,
                          public testing::WithParamInterface<start_failure> {};

TEST_P(ListenerStartTest, FailsWithAReason)
{
    const start_failure& c = GetParam();
    std::vector<std::string> argv {listener_program};
    for (std::string argument : c.arguments) {
        if (argument.rfind("{work}", 0) == 0)
            argument = work + argument.substr(6);
        if (argument == "{stand-in}")
            argument = stand_in_program;
        argv.push_back(argument);
    }
    process_result result = run_process(argv);
    EXPECT_EQ(result.exit_code, c.status);
    std::string message = c.message;
    for (size_t at = message.find("{work}"); at != std::string::npos; at = message.find("{work}"))
        message.replace(at, 6, work);
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    if (c.status == 2) {
        EXPECT_NE(result.err.find("\nusage: softhaul-listener "), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerStartTest,
    testing::Values(
        start_failure {"UnknownOption", {"-q", "{stand-in}"}, 2, "softhaul-listener: unknown option -q\n"},
        start_failure {"MissingValue", {"-a"}, 2, "softhaul-listener: option -a needs a value\n"},
        start_failure {"EmptyAddress", {"-a", ""}, 2, ": empty address\n"},
        start_failure {"CapZero", {"-m", "0"}, 2, ": max-children must be a number from 1 to 1000000: 0\n"},
        start_failure {"CapNotANumber", {"-m", "12x"}, 2, ": max-children must be a number from 1 to 1000000: 12x\n"},
        start_failure {"PortZero", {"-p", "0"}, 2, ": port out of range (1 to 65535): 0\n"},
        start_failure {"PortTooLarge", {"-p", "65536"}, 2, ": port out of range (1 to 65535): 65536\n"},
        start_failure {"UnknownService", {"-p", "no-such-service"}, 2, ": no such tcp service: no-such-service\n"},
        start_failure {"AddressNotHere", {"-a", "192.0.2.1", "-p", "7201", "{stand-in}"}, 1,
                       ": cannot listen on 192.0.2.1 port 7201: Cannot assign requested address\n"},
        start_failure {"LogCannotBeOpened", {"-l", "{work}/missing/log", "{stand-in}"}, 1,
                       ": cannot open log {work}/missing/log: No such file or directory\n"},
        start_failure {"NoServer", {"-p", "7201", "{work}/missing-server"}, 1,
                       ": cannot run the server {work}/missing-server: No such file or directory\n"}),
    case_name<start_failure>);

TEST_F(ListenerTest, PortInUseFailsWithAReason)
{
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(taken, -1);
    int on = 1;   // as the listener does: what is in use is a listening socket
    ASSERT_EQ(setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    process_result result = run_process({listener_program, "-a", "127.0.0.1", "-p",
                                         std::to_string(port), "-l", log_path, stand_in_program});
    close(taken);
    EXPECT_EQ(result.exit_code, 1);
    std::string message = "cannot listen on 127.0.0.1 port " + std::to_string(port) +
                          ": Address already in use\n";
    EXPECT_NE(result.err.find("softhaul-listener[") , std::string::npos) << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_NE(read_file(log_path).find(message), std::string::npos) << "the log file has it too";
}

// Under a service manager's accepting socket in inetd mode, the server sees
// the same thing as under our listener: the connection on 0 and 1.
TEST_F(ListenerTest, SocketActivationInInetdModeServesTheSameWay)
{
    const std::string activate = "/usr/bin/systemd-socket-activate";
    if (access(activate.c_str(), X_OK) != 0)
        GTEST_SKIP() << activate << " is not installed";
    ASSERT_TRUE(listener.start({activate, "--inetd", "-a", "-l", "127.0.0.1:" + std::to_string(port),
                                stand_in_program, "inetd"},
                               output_path));
    tcp_client first, second;
    ASSERT_TRUE(first.connect_to("127.0.0.1", port));
    std::optional<std::string> greeting = first.read_line();
    long pid = greeting_pid(greeting);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(*greeting, "hello " + std::to_string(pid) + " inetd");
    ASSERT_TRUE(second.connect_to("127.0.0.1", port));
    long second_pid = greeting_pid(second.read_line());
    EXPECT_GT(second_pid, 0);
    EXPECT_NE(second_pid, pid) << "one server per connection";

    ASSERT_TRUE(first.send_line("bytes both ways"));
    EXPECT_EQ(first.read_line(), "echo: bytes both ways");
    ASSERT_TRUE(first.send_line("fds"));
    EXPECT_EQ(first.read_line(), "fds 0 1 2");
    ASSERT_TRUE(first.send_line("stderr through the manager"));
    EXPECT_EQ(first.read_line(), "ok");
    EXPECT_TRUE(wait_for_text(output_path, "through the manager\n"));
}

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    test_host_problem = make_test_host();
    return RUN_ALL_TESTS();
}

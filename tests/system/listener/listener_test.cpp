// The listener as installed on a test host "beta", serving a stand-in server
// (stand_in_server.cpp) over TCP inside the host's network, one test network
// per case.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>

#include "host_paths.hpp"
#include "host_socket.hpp"
#include "layout.hpp"
#include "log_text.hpp"
#include "process.hpp"
#include "process_table.hpp"
#include "test_network.hpp"
#include "wait_for.hpp"

using namespace std::chrono_literals;

namespace {

// The program the listener runs for a connection. As the cases use it, it greets with "hello PID",
// followed by its arguments, and then answers one line per command: "echo: ..." for plain text,
// and special replies to "fds", "signals" and "stderr TEXT". "exit N" and "kill N" make it end
// that way.
const std::string stand_in_program = testhost::build_program("listener_stand_in");
// The same port can serve in case after case because each test has its own network. The tables
// further down spell 7201 out themselves, so they do not follow a change made here.
const int port = 7201;
const std::string port_text = std::to_string(port);

// The pid in the stand-in's greeting "hello PID [args]\n", or -1.
long greeting_pid(const std::string& line)
{
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. An empty line gives -1 as well, which is why callers check for a pid greater than 0.
    if (line.rfind("hello ", 0) != 0)
        return -1;
    // stol stops at the first character that is not a digit: "hello 412 one two words\n" leaves
    // "412 one two words\n", which gives 412. With no number after the prefix it throws.
    return std::stol(line.substr(6));
}

// Sends line and a newline, and returns the reply line with its newline.
std::string exchange(int fd, const std::string& line)
{
    // A failure comes back as text in place of the reply, so the caller's EXPECT_EQ prints the
    // reason. The greeting must have been read first; otherwise it would be taken for the reply
    // and later replies would be off by one.
    if (!testhost::send_all(fd, line + "\n"))
        return "cannot send: " + std::string(strerror(errno));
    return testhost::read_line(fd);
}

// What comes on the connection within limit: "nothing", "bytes", or "the
// end" when the peer closes it without a byte.
std::string what_arrives(int fd, std::chrono::milliseconds limit)
{
    // poll reports POLLIN both for waiting bytes and for a closed peer, so readiness alone cannot
    // tell the two apart; the recv below does.
    pollfd watched{fd, POLLIN, 0};
    int ready = poll(&watched, 1, static_cast<int>(limit.count()));
    if (ready == -1)
        return std::string("poll: ") + strerror(errno);
    if (ready == 0)
        return "nothing";
    char byte = 0;
    // MSG_PEEK leaves the byte in the socket's queue, so a later read_line still gets its line
    // whole. A return of 0 means the peer closed the connection. An error such as a reset is
    // returned as "recv: ...", which the bad header cases accept as one form of closing.
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK);
    if (n == -1)
        return std::string("recv: ") + strerror(errno);
    return n == 0 ? "the end" : "bytes";
}

// The client's end of a connection as the listener logs a peer: "ADDRESS port N".
std::string local_end(int fd)
{
    // What is the local address on this side is the peer address on the listener's side, hence
    // getsockname and not getpeername. The descriptor must still be open, so cases take this text
    // before they reset the client.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == -1)
        return std::string("getsockname: ") + strerror(errno);
    char address[INET6_ADDRSTRLEN] = "";
    int local_port = 0;
    // The family stored by getsockname tells which structure the storage holds; whatever is not
    // IPv4 is read as IPv6. Ports are kept in network byte order, hence ntohs before printing.
    if (storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &v4->sin_addr, address, sizeof address);
        local_port = ntohs(v4->sin_port);
    } else {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &v6->sin6_addr, address, sizeof address);
        local_port = ntohs(v6->sin6_port);
    }
    return std::string(address) + " port " + std::to_string(local_port);
}

// The processes whose parent is parent, each with its state letter.
std::vector<std::pair<long, char>> children_of(pid_t parent)
{
    // An ended child that nobody has waited for still has a table entry with its parent's pid, so
    // it turns up here. The state letter makes a failed comparison show whether the child was a
    // zombie or still running.
    std::vector<std::pair<long, char>> children;
    for (const testhost::process_entry& entry : testhost::process_table())
        if (entry.parent == parent)
            children.emplace_back(entry.pid, entry.state);
    return children;
}

// In the listener's child before exec: SIGHUP ignored and SIGUSR1 blocked,
// which the listener must not pass on to its servers.
bool disturb_signals()
{
    // An ignored signal stays ignored across exec, and so does the blocked mask, whereas handlers
    // are reset. That is how both settings reach the listener. Since this runs before exec, keep
    // it to async-signal-safe calls.
    if (signal(SIGHUP, SIG_IGN) == SIG_ERR)
        return false;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // SIG_SETMASK replaces the whole mask, so exactly SIGUSR1 is blocked, whatever the test
    // process itself had blocked.
    return sigprocmask(SIG_SETMASK, &blocked, nullptr) == 0;
}

// What connect_error returns when the host answers but nobody listens at the port. Comparing with
// the full text keeps a timeout or an unreachable address from passing as a refusal.
const std::string refused = std::string("connect: ") + strerror(ECONNREFUSED);

// Names the cases of a table after their name field.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param_info)
{
    // gtest builds the test's name from this, so names in a table must be unique and hold nothing
    // but letters, digits and underscores.
    return param_info.param.name;
}

// Builds a network with the single host beta for each case and starts listeners on it. Cases
// follow one order: start a listener, wait until its log says that it listens, connect as a
// client, then compare what the client reads with what the log says.
class ListenerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // After a skip in SetUp gtest does not run the test body, so no case meets the null
        // network and beta.
        SKIP_UNLESS_ROOT();
        network = std::make_unique<testhost::test_network>(
            std::vector<testhost::host_config>{beta_config()});
        beta = &network->host("beta");
    }

    // Called from SetUp and not from a constructor, so an override in a derived fixture takes
    // effect and may use GetParam().
    virtual testhost::host_config beta_config() { return {"beta"}; }

    // Starts the listener on beta with options and "-l log_path", serving
    // server, and waits for its word that it listens: a probing connection
    // would be a server run of its own.
    void start_listener(const std::vector<std::string>& options,
                        const std::vector<std::string>& server = {stand_in_program},
                        process_options how = {})
    {
        // The order matters: the listener's options and -l come first, then the server program
        // with its own arguments. Placeholders are filled in for the options but not for the
        // server's arguments.
        std::vector<std::string> argv{host_paths::listener};
        for (const std::string& option : options)
            argv.push_back(fill(option));
        argv.push_back("-l");
        argv.push_back(log_path);
        argv.insert(argv.end(), server.begin(), server.end());
        // A later start in the same case points listener at the new process. Stop the earlier one
        // first if the two would share a port.
        listener = &beta->spawn(argv, std::move(how));
        // A failed ASSERT leaves this helper but not the test, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE. The wait is satisfied by text already in the file, so a second
        // listener in one case needs a log path of its own.
        ASSERT_TRUE(log_has("listening on")) << listener->err();
    }

    // The usual listener: beta's IPv4 address, the test port.
    void start_plain_listener(const std::vector<std::string>& more = {})
    {
        // Nothing follows start_listener here, so its result needs no check at this level; a fatal
        // failure inside it is still seen by the caller's ASSERT_NO_FATAL_FAILURE.
        std::vector<std::string> options{"-a", beta->ipv4(), "-p", port_text};
        options.insert(options.end(), more.begin(), more.end());
        start_listener(options);
    }

    // An argument of a table with "{ipv4}", "{ipv6}" and "{stand-in}" filled in.
    std::string fill(const std::string& argument) const
    {
        // The tables are built before a network exists, so they carry placeholders for beta's
        // addresses. An argument is replaced only when it equals the placeholder as a whole; one
        // that merely contains it passes unchanged.
        if (argument == "{ipv4}")
            return beta->ipv4();
        if (argument == "{ipv6}")
            return beta->ipv6();
        if (argument == "{stand-in}")
            return stand_in_program;
        return argument;
    }

    // A snapshot of a file that is still growing. Wait for an expected line with log_has first,
    // and only then count lines in this or check that something is absent.
    std::string log() const { return beta->read_file(log_path); }

    testing::AssertionResult log_has(const std::string& text) const
    {
        // The log is read anew for each attempt. A match may come from an earlier connection's
        // line, so callers put the pid or the client's port into the text to tie it to one
        // connection.
        return testhost::wait_for_text([this] { return log(); }, text);
    }

    sys::unique_fd connect(const std::string& address, int at_port) const
    {
        return beta->connect_tcp(address, at_port);
    }

    sys::unique_fd connect() const { return connect(beta->ipv4(), port); }

    // "" when address:at_port accepts a connection, else why not.
    std::string connect_error(const std::string& address, int at_port) const
    {
        std::string error;
        // A connection that succeeds is closed again on return, but the listener has seen it and
        // may have started a server for it. The cases therefore use this where they expect a
        // refusal.
        sys::unique_fd fd = testhost::connect_in_network(beta->net_fd(), address, at_port, &error);
        return fd.valid() ? "" : error;
    }

    // The network owns the host; beta and listener are plain pointers to objects held elsewhere
    // and must not be deleted here or used once the network is gone.
    std::unique_ptr<testhost::test_network> network;
    testhost::test_host* beta = nullptr;
    testhost::background_process* listener = nullptr;
    // The path as beta sees it; beta->path() turns it into one that the test process can use, for
    // instance with rename. A case may change it before it starts a listener.
    std::string log_path = "/tmp/listener.log";
};

TEST_F(ListenerTest, ServerGetsTheConnectionOnDescriptorsZeroAndOne)
{
    process_options odd_signals;
    odd_signals.in_child = disturb_signals;
    ASSERT_NO_FATAL_FAILURE(start_listener({"-a", beta->ipv4(), "-p", port_text},
                                           {stand_in_program, "one", "two words"}, odd_signals));
    sys::unique_fd client = connect();
    ASSERT_TRUE(client.valid());
    std::string greeting = testhost::read_line(client.get());
    // The pid cannot be known beforehand, so it is parsed out of the greeting and put back into
    // the expected text. That makes the comparison below cover the rest of the line exactly.
    long pid = greeting_pid(greeting);
    ASSERT_GT(pid, 0) << greeting;
    EXPECT_EQ(greeting, "hello " + std::to_string(pid) + " one two words\n");

    EXPECT_EQ(exchange(client.get(), "bytes both ways"), "echo: bytes both ways\n");
    // Neither the listening socket nor the log's own descriptor is inherited.
    EXPECT_EQ(exchange(client.get(), "fds"), "fds 0 1 2\n");
    // The listener ignores SIGPIPE and was started with SIGHUP ignored and
    // SIGUSR1 blocked; the server gets none of that.
    EXPECT_EQ(exchange(client.get(), "signals"),
              "SigBlk:\t0000000000000000 SigIgn:\t0000000000000000\n");

    // The pid in the log must be the one the server reported about itself, so the line names the
    // server process and not some process in between.
    std::string connection_line = "connection from " + local_end(client.get()) + ", server pid " +
                                  std::to_string(pid) + "\n";
    EXPECT_TRUE(log_has(connection_line));
}

// Standard error of the servers: the log file with -l, else the listener's
// own standard error.
TEST_F(ListenerTest, ServerStandardErrorGoesToTheLog)
{
    // Both rounds use the same address and port, so the listener of the first must have ended
    // before the second can start; the stop at the end of the loop sees to that.
    for (bool with_log_file : {true, false}) {
        SCOPED_TRACE(with_log_file ? "with -l" : "without -l");
        // The source that the waits below read from: the log file here, replaced by the listener's
        // captured standard error in the round without -l. The checks are then the same for both.
        testhost::text_source logged = [this] { return log(); };
        if (with_log_file) {
            ASSERT_NO_FATAL_FAILURE(start_plain_listener());
        } else {
            listener = &beta->spawn(
                {host_paths::listener, "-a", beta->ipv4(), "-p", port_text, stand_in_program});
            // A local copy of the pointer lets the lambda hold this very process by value,
            // independent of later changes to the listener member.
            testhost::background_process* running = listener;
            logged = [running] { return running->err(); };
            ASSERT_TRUE(testhost::wait_for_text(logged, "listening on"));
        }

        sys::unique_fd client = connect();
        ASSERT_TRUE(client.valid());
        long pid = greeting_pid(testhost::read_line(client.get()));
        ASSERT_GT(pid, 0);
        EXPECT_EQ(exchange(client.get(), "stderr a note for the log"), "ok\n");
        // The newline in front demands that the server's text starts a line, without the prefix
        // ending in "]: " that the listener's own lines have.
        EXPECT_TRUE(testhost::wait_for_text(logged, "\na note for the log\n"));
        EXPECT_TRUE(
            testhost::wait_for_text(logged, "\nstand-in " + std::to_string(pid) + " started\n"));
        EXPECT_TRUE(
            testhost::wait_for_text(logged, "]: connection from " + local_end(client.get()) + ","));
        // With a log file nothing may be written twice: the "listening on" line, the connection
        // line and the server's note must all have stayed out of the listener's own output.
        if (with_log_file) {
            EXPECT_EQ(listener->out(), "");
            EXPECT_EQ(listener->err(), "");
        }
        EXPECT_EQ(listener->stop(SIGTERM).exit_code, 0);
    }
}

// One way of telling the listener where to listen, and where beta must then answer. The values in
// the table are given by position, so keep the order of the fields.
struct address_case {
    const char* name;
    std::vector<std::string> options;  // "{ipv4}" and "{ipv6}" are beta's addresses
    bool services_name_the_service;    // /etc/services has "softhaul 7302/tcp"
    int port;                          // where the listener should be
    bool ipv4_served;                  // on beta's IPv4 address
    bool ipv6_served;                  // on beta's IPv6 address
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it the
// structure would be shown as raw bytes.
void PrintTo(const address_case& c, std::ostream* out)
{
    *out << c.name;
}

// Gives beta a services file that depends on the case, so that port names and the default port are
// looked up in known contents. expect_served is the positive check; the negative one is a refused
// connection.
class ListenerAddressTest : public ListenerTest, public testing::WithParamInterface<address_case> {
protected:
    testhost::host_config beta_config() override
    {
        // The name listener-test is there in every case, for the lookup by name. The entry
        // softhaul is left out when a case wants the listener to fall back on its built-in port.
        std::string services = "listener-test\t7301/tcp\n";
        if (GetParam().services_name_the_service)
            services += "softhaul\t7302/tcp\n";
        return {.name = "beta", .services_file = services};
    }

    // Served: the stand-in greets, and the listener logs the peer as it is.
    void expect_served(const std::string& address, int at_port)
    {
        sys::unique_fd client = connect(address, at_port);
        // A failure here ends this helper alone, so the test still goes on to check the other
        // address family.
        ASSERT_TRUE(client.valid()) << address << " port " << at_port;
        EXPECT_GT(greeting_pid(testhost::read_line(client.get())), 0) << address;
        EXPECT_TRUE(log_has("connection from " + local_end(client.get()) + ","));
    }
};

TEST_P(ListenerAddressTest, ListensWhereItIsTold)
{
    const address_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_listener(c.options));
    // Both families are checked in each case, the one not served too: with "-a {ipv6}" a
    // connection to beta's IPv4 address must be refused, which would catch a listener that ignores
    // -a.
    if (c.ipv4_served)
        expect_served(beta->ipv4(), c.port);
    else
        EXPECT_EQ(connect_error(beta->ipv4(), c.port), refused);
    if (c.ipv6_served)
        expect_served(beta->ipv6(), c.port);
    else
        EXPECT_EQ(connect_error(beta->ipv6(), c.port), refused);
}

// Without -a or with a host name, both families are served; a literal address limits the listener
// to its own. The last case has neither -p nor a softhaul entry, so the port must be
// layout::service_port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerAddressTest,
    testing::Values(
        address_case{"WildcardsServeBoth", {"-p", "7201"}, true, 7201, true, true},
        address_case{"Ipv4Address", {"-a", "{ipv4}", "-p", "7201"}, true, 7201, true, false},
        address_case{"Ipv6Address", {"-a", "{ipv6}", "-p", "7201"}, true, 7201, false, true},
        address_case{
            "HostNameServesAllItsAddresses", {"-a", "beta", "-p", "7201"}, true, 7201, true, true},
        address_case{"PortAsServiceName", {"-p", "listener-test"}, true, 7301, true, true},
        address_case{"DefaultPortFromServices", {}, true, 7302, true, true},
        address_case{
            "DefaultPortBuiltIn", {"-a", "{ipv6}"}, false, layout::service_port, false, true}),
    case_name<address_case>);

// With -m 2 a third client waits, unaccepted, until one of the first two ends.
TEST_F(ListenerTest, AtTheCapConnectionsWaitInTheBacklog)
{
    ASSERT_NO_FATAL_FAILURE(start_plain_listener({"-m", "2"}));
    sys::unique_fd first = connect();
    ASSERT_GT(greeting_pid(testhost::read_line(first.get())), 0);
    sys::unique_fd second = connect();
    ASSERT_GT(greeting_pid(testhost::read_line(second.get())), 0);
    // Waiting for this line fixes the order: the listener has counted both servers and reached its
    // cap before the third client appears.
    ASSERT_TRUE(log_has("2 servers running, the cap"));

    sys::unique_fd third = connect();
    // The kernel completes the handshake for a connection in the backlog by itself, so connect
    // succeeds although the listener has not accepted it.
    ASSERT_TRUE(third.valid()) << "the backlog did not take the third connection";
    EXPECT_EQ(what_arrives(third.get(), 500ms), "nothing")
        << "the third connection was served or dropped";
    // Silence alone could also mean a server that is slow to greet. The count of connection lines
    // shows that the third connection was not accepted.
    EXPECT_EQ(count_of(log(), "connection from"), 2u) << log();

    // Closing the client ends its server and frees a place. The third client must then be served
    // on the connection it already has, without connecting again.
    first.reset();
    EXPECT_GT(greeting_pid(testhost::read_line(third.get())), 0)
        << "the third client was never served";
    EXPECT_EQ(exchange(second.get(), "still here"), "echo: still here\n");
    EXPECT_EQ(exchange(third.get(), "served"), "echo: served\n");
    EXPECT_EQ(count_of(log(), "connection from"), 3u) << log();
}

// With -c 2 a third client from one address is taken and closed at once,
// while another address is still served and the global cap is not reached.
TEST_F(ListenerTest, AtTheCapPerAddressAConnectionIsClosedAtOnce)
{
    // Listening on the name beta covers both families, which gives the test clients from two
    // addresses. The global cap of 4 stays out of reach: no more than three servers run at once
    // here.
    ASSERT_NO_FATAL_FAILURE(start_listener({"-a", "beta", "-p", port_text, "-m", "4", "-c", "2"}));
    sys::unique_fd first = connect();
    ASSERT_GT(greeting_pid(testhost::read_line(first.get())), 0);
    sys::unique_fd second = connect();
    ASSERT_GT(greeting_pid(testhost::read_line(second.get())), 0);

    sys::unique_fd third = connect();
    ASSERT_TRUE(third.valid());
    EXPECT_EQ(what_arrives(third.get(), 10s), "the end");
    std::string from = local_end(third.get());
    std::string address = from.substr(0, from.find(" port "));
    EXPECT_TRUE(log_has("connection from " + from + " refused: 2 servers running for " + address +
                        ", the cap per address\n"));

    sys::unique_fd other_address = connect(beta->ipv6(), port);
    ASSERT_TRUE(other_address.valid());
    EXPECT_GT(greeting_pid(testhost::read_line(other_address.get())), 0);

    first.reset();
    // Closing the client is not enough, since its server counts until the listener has collected
    // it. Connecting before this line is logged could still meet the cap.
    ASSERT_TRUE(log_has("exited with status 0\n"));
    sys::unique_fd after_one_ended = connect();
    EXPECT_GT(greeting_pid(testhost::read_line(after_one_ended.get())), 0);
}

// A burst of 1000 connections while the listener takes none: the backlog
// holds them all, and each is served once the listener goes on.
TEST_F(ListenerTest, BacklogHoldsABurstOf1000)
{
    // Each client takes a descriptor in this process, so the soft limit is raised to the hard one.
    // 1100 leaves about a hundred for everything else. The raised limit stays for the rest of the
    // process.
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, 1100u) << "too few descriptors for the burst";
    // All 1000 clients come from one address, so the cap per address is set far above the burst.
    ASSERT_NO_FATAL_FAILURE(start_plain_listener({"-c", "1000000"}));
    // SIGSTOP cannot be caught or ignored. The stopped listener accepts nothing while the kernel
    // goes on queueing connections on its socket.
    ASSERT_EQ(kill(listener->pid(), SIGSTOP), 0);
    std::vector<sys::unique_fd> clients;
    std::string error;
    // The loop ends at the first connection that fails, so a full backlog gives one failure with
    // its number instead of hundreds.
    for (int i = 0; i < 1000 && error.empty(); ++i) {
        clients.push_back(testhost::connect_in_network(beta->net_fd(), beta->ipv4(), port, &error));
        EXPECT_EQ(error, "") << "connection " << i;
    }
    ASSERT_EQ(kill(listener->pid(), SIGCONT), 0);
    size_t served = 0;
    // Clients are read in the order in which they connected. Closing each one after its greeting
    // lets its server end, so the 1000 servers need not all run at the same time.
    for (sys::unique_fd& client : clients) {
        served += greeting_pid(testhost::read_line(client.get())) > 0;
        client.reset();
    }
    EXPECT_EQ(served, 1000u);
}

// Each server that ends is collected and logged with how it ended.
TEST_F(ListenerTest, EndedServersAreCollected)
{
    ASSERT_NO_FATAL_FAILURE(start_plain_listener());
    // Each way of ending with the words the log must have for it. The empty command sends nothing:
    // closing the client gives the server the end of its input, and it exits by itself.
    const std::vector<std::pair<std::string, std::string>> ends{
        {"exit 3", "exited with status 3"},
        {"kill 9", "killed by signal 9"},
        {"", "exited with status 0"},  // the client closes
    };
    for (const auto& [command, logged] : ends) {
        sys::unique_fd client = connect();
        long pid = greeting_pid(testhost::read_line(client.get()));
        ASSERT_GT(pid, 0);
        if (!command.empty()) {
            ASSERT_TRUE(testhost::send_all(client.get(), command + "\n"));
        }
        client.reset();
        // The pid in the text keeps a round from being satisfied by the line of an earlier one.
        EXPECT_TRUE(log_has("server pid " + std::to_string(pid) + " " + logged + "\n"));
    }
    // The waits above have seen all three ends logged, so an entry here would be a server that was
    // never collected, shown with its pid and state letter.
    EXPECT_EQ(children_of(listener->pid()), (std::vector<std::pair<long, char>>{}));
}

TEST_F(ListenerTest, ServerThatCannotBeExecutedIsLogged)
{
    const std::string broken = "/tmp/broken-server";
    // The file exists and is executable, so the listener starts, unlike with a missing server
    // program. The failure comes later, at exec in the child for a connection: the text is neither
    // a binary nor a script with an interpreter line.
    ASSERT_TRUE(beta->write_file(broken, "not a program\n", 0755));
    ASSERT_NO_FATAL_FAILURE(start_listener({"-a", beta->ipv4(), "-p", port_text}, {broken}));
    sys::unique_fd client = connect();
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(what_arrives(client.get(), 10s), "the end");
    EXPECT_TRUE(log_has("cannot run " + broken + ": Exec format error\n"));
    EXPECT_TRUE(log_has("exited with status 127\n"));
}

// SIGTERM and SIGINT end the listener with 0; running servers go on.
TEST_F(ListenerTest, SignalEndsTheListenerAndLeavesServersRunning)
{
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(number));
        // A path for each signal, because the first round's "listening on" would otherwise satisfy
        // the wait for the second listener.
        log_path = "/tmp/listener-" + std::to_string(number) + ".log";
        ASSERT_NO_FATAL_FAILURE(start_plain_listener());
        sys::unique_fd client = connect();
        ASSERT_GT(greeting_pid(testhost::read_line(client.get())), 0);

        process_result ended = listener->stop(number);
        EXPECT_FALSE(ended.timed_out);
        // Signal 0 together with exit code 0 shows that the listener handled the signal and left
        // by itself, rather than being killed by it.
        EXPECT_EQ(ended.signal, 0);
        EXPECT_EQ(ended.exit_code, 0);
        EXPECT_TRUE(
            log_has("ending on signal " + std::to_string(number) + "; servers still running: 1\n"));
        EXPECT_EQ(exchange(client.get(), "after the listener"), "echo: after the listener\n");
        // The server is still alive at this point, so a refusal also shows that it holds no copy
        // of the listening socket. The next round needs the port free as well.
        EXPECT_EQ(connect_error(beta->ipv4(), port), refused);
    }
}

// SIGHUP, as logrotate sends it: the log is opened anew at its path, new
// servers write there, running servers keep the old file.  When the path
// cannot be opened, the old file goes on.
TEST_F(ListenerTest, HangupReopensTheLog)
{
    ASSERT_NO_FATAL_FAILURE(start_plain_listener());
    sys::unique_fd old_client = connect();
    ASSERT_GT(greeting_pid(testhost::read_line(old_client.get())), 0);
    const std::string rotated = log_path + ".1";
    // Open descriptors follow the file and not its name, so the listener and the first server go
    // on writing to the renamed file until the listener reopens its path.
    ASSERT_EQ(rename(beta->path(log_path).c_str(), beta->path(rotated).c_str()), 0);
    ASSERT_TRUE(listener->signal(SIGHUP));
    // This reads the file now at the old path, so finding the line there shows that the listener
    // created a new log and writes to it.
    ASSERT_TRUE(log_has("]: log reopened\n"));

    sys::unique_fd new_client = connect();
    ASSERT_GT(greeting_pid(testhost::read_line(new_client.get())), 0);
    EXPECT_TRUE(log_has("]: connection from " + local_end(new_client.get()) + ","));
    EXPECT_EQ(exchange(old_client.get(), "stderr from before the rotation"), "ok\n");
    EXPECT_EQ(exchange(new_client.get(), "stderr from after the rotation"), "ok\n");
    EXPECT_TRUE(log_has("\nfrom after the rotation\n"));
    testhost::text_source old_log = [&] { return beta->read_file(rotated); };
    EXPECT_TRUE(testhost::wait_for_text(old_log, "\nfrom before the rotation\n"));
    // These checks of absence come after the waits for both notes. By then the new server's text
    // has been written, so it would be found here if it had gone to the old file.
    EXPECT_EQ(old_log().find("log reopened"), std::string::npos);
    EXPECT_EQ(old_log().find("from after"), std::string::npos);

    // The log is moved away first to free its name for a directory, which cannot be opened for
    // writing. The complaint must then appear in the moved file, the one the listener still has
    // open.
    const std::string kept = log_path + ".2";
    ASSERT_EQ(rename(beta->path(log_path).c_str(), beta->path(kept).c_str()), 0);
    ASSERT_TRUE(beta->make_directory(log_path));
    ASSERT_TRUE(listener->signal(SIGHUP));
    testhost::text_source kept_log = [&] { return beta->read_file(kept); };
    EXPECT_TRUE(testhost::wait_for_text(kept_log, "]: cannot open log " + log_path +
                                                      ": Is a directory; still writing to "
                                                      "the log opened before\n"));
    EXPECT_TRUE(listener->running());
}

struct start_failure {
    const char* name;
    std::vector<std::string> arguments;  // "{stand-in}" is filled in
    int status;
    const char* message;
};

void PrintTo(const start_failure& c, std::ostream* out)
{
    *out << c.name;
}

// These cases run the listener to its end and do not use start_listener, which would add -l and
// wait for a listener that never comes up.
class ListenerStartTest : public ListenerTest, public testing::WithParamInterface<start_failure> {};

TEST_P(ListenerStartTest, FailsWithAReason)
{
    const start_failure& c = GetParam();
    std::vector<std::string> argv{host_paths::listener};
    for (const std::string& argument : c.arguments)
        argv.push_back(fill(argument));
    process_result result = beta->run(argv);
    EXPECT_EQ(result.exit_code, c.status);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    // Status 2 stands for a wrong command line, and only then is the usage text required after the
    // message.
    if (c.status == 2) {
        EXPECT_NE(result.err.find("\nusage: softhaul-listener "), std::string::npos) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerStartTest,
    testing::Values(
        start_failure{
            "UnknownOption", {"-q", "{stand-in}"}, 2, "softhaul-listener: unknown option -q\n"},
        start_failure{"MissingValue", {"-a"}, 2, "softhaul-listener: option -a needs a value\n"},
        start_failure{"EmptyAddress", {"-a", ""}, 2, ": empty address\n"},
        start_failure{
            "CapZero", {"-m", "0"}, 2, ": max-children must be a number from 1 to 1000000: 0\n"},
        start_failure{"CapNotANumber",
                      {"-m", "12x"},
                      2,
                      ": max-children must be a number from 1 to 1000000: 12x\n"},
        start_failure{"PerAddressCapZero",
                      {"-c", "0"},
                      2,
                      ": per-address-max must be a number from 1 to 1000000: 0\n"},
        start_failure{"PortZero", {"-p", "0"}, 2, ": port out of range (1 to 65535): 0\n"},
        start_failure{"ProxyUnknown", {"-P", "nowhere"}, 2, ": cannot resolve proxy nowhere: "},
        start_failure{"HeaderSecondsZero",
                      {"-t", "0"},
                      2,
                      ": header-seconds must be a number from 1 to 1000000: 0\n"},
        start_failure{
            "PortTooLarge", {"-p", "65536"}, 2, ": port out of range (1 to 65535): 65536\n"},
        start_failure{"UnknownService",
                      {"-p", "no-such-service"},
                      2,
                      ": no such tcp service: no-such-service\n"},
        start_failure{"AddressNotHere",
                      {"-a", "192.0.2.1", "-p", "7201", "{stand-in}"},
                      1,
                      ": cannot listen on 192.0.2.1 port 7201: Cannot assign requested address\n"},
        start_failure{"LogCannotBeOpened",
                      {"-l", "/tmp/missing/log", "{stand-in}"},
                      1,
                      ": cannot open log /tmp/missing/log: No such file or directory\n"},
        start_failure{"NoServer",
                      {"-p", "7201", "/tmp/missing-server"},
                      1,
                      ": cannot run the server /tmp/missing-server: No such file or directory\n"}),
    case_name<start_failure>);

// --help lists the options one line each, --version (or -V) the name and
// version: standard output, 0, and nothing listens.
TEST_F(ListenerTest, AnswersHelpAndVersion)
{
    for (const std::string option : {"--version", "-V"}) {
        process_result version = beta->run({host_paths::listener, option});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, std::string("softhaul-listener ") + layout::version + "\n");
        EXPECT_EQ(version.err, "");
    }
    process_result help = beta->run({host_paths::listener, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("usage: softhaul-listener ", 0), 0u) << help.out;
    // The pattern ties each option to the start of a help line: a newline, two spaces, the option
    // and a space. A mention inside another option's description does not count.
    for (const std::string option :
         {"-a", "-p", "-m", "-c", "-l", "server", "-V, --version", "--help"})
        EXPECT_NE(help.out.find("\n  " + option + " "), std::string::npos) << option;
    EXPECT_EQ(help.err, "");
    process_result unknown = beta->run({host_paths::listener, "--colour"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.err.rfind("softhaul-listener: unknown option --colour\n", 0), 0u)
        << unknown.err;
}

// The port is held by a listening socket that reuses the address, as the
// listener's own do: a first listener.
TEST_F(ListenerTest, PortInUseFailsWithAReason)
{
    ASSERT_NO_FATAL_FAILURE(start_plain_listener());
    // The first listener is writing to log_path, so the second gets a file of its own; the message
    // found there can then only be its own.
    const std::string second_log = "/tmp/second.log";
    process_result result = beta->run({host_paths::listener, "-a", beta->ipv4(), "-p", port_text,
                                       "-l", second_log, stand_in_program});
    EXPECT_EQ(result.exit_code, 1);
    std::string message = "cannot listen on " + beta->ipv4() + " port " + port_text +
                          ": Address already in use\n";
    EXPECT_NE(result.err.find("softhaul-listener["), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_NE(beta->read_file(second_log).find(message), std::string::npos)
        << "the log file has it too";
}

// Under a service manager's accepting socket in inetd mode, the server sees
// the same thing as under our listener: the connection on 0 and 1.
TEST_F(ListenerTest, SocketActivationInInetdModeServesTheSameWay)
{
    const std::string activate = "/usr/bin/systemd-socket-activate";
    // The program is looked up through beta's view of the file system, where it is to run, and the
    // case is skipped if it is not there.
    if (access(beta->path(activate).c_str(), X_OK) != 0)
        GTEST_SKIP() << activate << " is not installed";
    // Here -a means accepting connections and starting one program for each, and -l gives the
    // address to listen on; neither has the meaning it has for the listener. With --inetd the
    // connection is passed as standard input and output.
    testhost::background_process& manager = beta->spawn({activate, "--inetd", "-a", "-l",
                                                         beta->ipv4() + ":" + port_text,
                                                         stand_in_program, "inetd"});
    testhost::text_source manager_err = [&manager] { return manager.err(); };
    ASSERT_TRUE(testhost::wait_for_text(manager_err, "Listening on"));

    sys::unique_fd first = connect();
    ASSERT_TRUE(first.valid());
    std::string greeting = testhost::read_line(first.get());
    long pid = greeting_pid(greeting);
    ASSERT_GT(pid, 0) << greeting;
    EXPECT_EQ(greeting, "hello " + std::to_string(pid) + " inetd\n");
    sys::unique_fd second = connect();
    long second_pid = greeting_pid(testhost::read_line(second.get()));
    EXPECT_GT(second_pid, 0);
    EXPECT_NE(second_pid, pid) << "one server per connection";

    EXPECT_EQ(exchange(first.get(), "bytes both ways"), "echo: bytes both ways\n");
    EXPECT_EQ(exchange(first.get(), "fds"), "fds 0 1 2\n");
    EXPECT_EQ(exchange(first.get(), "stderr through the manager"), "ok\n");
    // The server inherits the manager's standard error, so its note turns up among the manager's
    // own messages.
    EXPECT_TRUE(testhost::wait_for_text(manager_err, "through the manager\n"));
}

// A PROXY protocol version 2 header for a TCP connection from client
// (IPv4 or IPv6) at client_port; command 1 is PROXY, 0 LOCAL.
std::string proxy_v2(const std::string& client, int client_port, unsigned char command = 0x21,
                     const std::string& extensions = "")
{
    // The signature contains a zero byte, so its length of 12 is given; built from the pointer
    // alone, the string would end at that byte.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(command);
    bool v6 = client.find(':') != std::string::npos;
    // The high half of this byte is the address family, 1 for IPv4 and 2 for IPv6; the low half,
    // 1, is a stream transport, that is TCP.
    header += static_cast<char>(v6 ? 0x21 : 0x11);
    // Room for two addresses, 4 bytes each for IPv4 or 16 each for IPv6. The client's goes into
    // the first half and the destination's into the second.
    std::string addresses(v6 ? 32 : 8, '\0');
    inet_pton(v6 ? AF_INET6 : AF_INET, client.c_str(), addresses.data());
    inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "2001:db8::1" : "198.51.100.1",
              addresses.data() + addresses.size() / 2);
    // Ports go high byte first: 40312 is 0x9d78 and becomes the bytes 9d 78.
    addresses += static_cast<char>(client_port >> 8);
    addresses += static_cast<char>(client_port & 0xff);
    addresses += std::string("\x1b\xcd", 2);  // the proxy's own port, 7117
    addresses += extensions;
    // The length covers what follows the 16 fixed bytes: addresses, ports and extensions. For IPv4
    // without extensions that is 8 + 4 = 12, making 28 bytes in all; for IPv6 it is 32 + 4 = 36.
    header += static_cast<char>(addresses.size() >> 8);
    header += static_cast<char>(addresses.size() & 0xff);
    return header + addresses;
}

// The listener takes PROXY headers from 127.0.0.1, where the test's own
// connections to beta's IPv4 address come from; those to beta's IPv6
// address come from fd00::10, which is no proxy.
class ProxyTest : public ListenerTest {
protected:
    void start_proxied_listener(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> options{"-a", "beta", "-p", port_text, "-P", "127.0.0.1"};
        options.insert(options.end(), more.begin(), more.end());
        start_listener(options);
    }

    // Sends header and a line in one piece; the stand-in's greeting.
    std::string greeting_after(int fd, const std::string& header)
    {
        // Sending header and line together means the listener may find bytes of the line right
        // behind the header. If it read too far and kept them, the echo that the caller checks
        // would be missing.
        if (!testhost::send_all(fd, header + "bytes after the header\n"))
            return "cannot send";
        return testhost::read_line(fd);
    }
};

// A header the listener must accept, with its two visible effects: the peer as logged and the
// arguments the server gets. Both are empty where the header names no client.
struct proxied_case {
    const char* name;
    std::string header;
    std::string client;       // as the listener logs it: "ADDRESS port N"; empty: the proxy itself
    std::string server_args;  // the stand-in's arguments
};

void PrintTo(const proxied_case& c, std::ostream* out)
{
    *out << c.name;
}

class ProxiedTest : public ProxyTest, public testing::WithParamInterface<proxied_case> {};

// The header is taken off, the server is told the client's address, and the
// bytes after the header reach it unchanged.
TEST_P(ProxiedTest, ServerSeesTheClientThroughTheProxy)
{
    const proxied_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_proxied_listener());
    sys::unique_fd client = connect();
    ASSERT_TRUE(client.valid());
    std::string greeting = greeting_after(client.get(), c.header);
    long pid = greeting_pid(greeting);
    ASSERT_GT(pid, 0) << greeting;
    EXPECT_EQ(greeting, "hello " + std::to_string(pid) + c.server_args + "\n");
    EXPECT_EQ(testhost::read_line(client.get()), "echo: bytes after the header\n");
    // With a client from the header, the log names both ends, the client and the proxy's own
    // connection. For LOCAL and UNKNOWN the connection counts as the proxy's own and is logged
    // like a direct one.
    std::string from = c.client.empty() ? local_end(client.get())
                                        : c.client + " through proxy " + local_end(client.get());
    EXPECT_TRUE(log_has("connection from " + from + ", server pid " + std::to_string(pid) + "\n"))
        << log();
}

// The ports sit at the edges, 0, 1 and 65535, so a client port of 0 is accepted here though -p
// refuses it. The extensions are a type byte, a two-byte length and the value: 3 + 2 bytes and 3 +
// 0 bytes make the 8 given, and the block grows from 12 to 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxiedTest,
    testing::Values(proxied_case{"Version2Ipv4", proxy_v2("192.0.2.7", 40312),
                                 "192.0.2.7 port 40312", " -a 192.0.2.7"},
                    proxied_case{"Version2Ipv6", proxy_v2("2001:db8::7", 1), "2001:db8::7 port 1",
                                 " -a 2001:db8::7"},
                    proxied_case{"Version2WithExtensions",
                                 proxy_v2("192.0.2.8", 9, 0x21,
                                          std::string("\x04\x00\x02"
                                                      "ab"
                                                      "\x05\x00\x00",
                                                      8)),
                                 "192.0.2.8 port 9", " -a 192.0.2.8"},
                    proxied_case{"Version2Local", proxy_v2("192.0.2.7", 1, 0x20), "", ""},
                    proxied_case{"Version1Ipv4", "PROXY TCP4 192.0.2.9 198.51.100.1 65535 7117\r\n",
                                 "192.0.2.9 port 65535", " -a 192.0.2.9"},
                    proxied_case{"Version1Ipv6", "PROXY TCP6 2001:db8::9 2001:db8::1 0 7117\r\n",
                                 "2001:db8::9 port 0", " -a 2001:db8::9"},
                    proxied_case{"Version1Unknown", "PROXY UNKNOWN whatever follows\r\n", "", ""}),
    case_name<proxied_case>);

struct bad_header_case {
    const char* name;
    std::string header;
    std::string reason;  // after "closed: bad PROXY header: "
};

void PrintTo(const bad_header_case& c, std::ostream* out)
{
    *out << c.name;
}

class BadHeaderTest : public ProxyTest, public testing::WithParamInterface<bad_header_case> {};

// A malformed header closes the connection with a log line; no server starts.
TEST_P(BadHeaderTest, ClosesTheConnectionWithALogLine)
{
    const bad_header_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_proxied_listener());
    sys::unique_fd client = connect();
    ASSERT_TRUE(client.valid());
    // The line after the header is what a client would say next. In the case with an empty header
    // it is all that arrives, so its first bytes are checked against the signature.
    ASSERT_TRUE(testhost::send_all(client.get(), c.header + "HELO alpha\n"));
    // Closed with bytes unread, the connection may end in a reset.
    std::string end = what_arrives(client.get(), 10s);
    EXPECT_TRUE(end == "the end" || end == "recv: " + std::string(strerror(ECONNRESET))) << end;
    EXPECT_TRUE(log_has("connection from " + local_end(client.get()) +
                        " closed: bad PROXY header: " + c.reason + "\n"))
        << log();
    // Looked at only after the closing line has been logged, when the listener has already decided
    // about this connection.
    EXPECT_EQ(count_of(log(), "server pid"), 0u) << log();
}

std::string with_byte(std::string text, size_t at, char byte)
{
    // The text is taken by value, so the caller's header stays as it was. In a version 2 header
    // byte 12 holds version and command, 13 family and transport, and 14 and 15 the length; the
    // position must lie inside the text.
    text[at] = byte;
    return text;
}

// Each header has a single defect, so the reason is unambiguous. Byte 14 set to 2 turns the length
// 12 into 0x020c, 524. Byte 15 set to 12 leaves an IPv6 block short of its 36 bytes. The doubled
// space makes an empty sixth field after "PROXY". The last extension claims 9 bytes where 2
// follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeaderTest,
    testing::Values(
        bad_header_case{"NoHeaderAtAll", "", "no PROXY protocol signature"},
        bad_header_case{"Version1LineFeedAlone", "PROXY TCP4 192.0.2.9 198.51.100.1 1 2\n",
                        "version 1 line does not end in CR LF"},
        bad_header_case{"Version1BadAddress", "PROXY TCP4 192.0.2.300 198.51.100.1 1 2\r\n",
                        "version 1 line has a bad address"},
        bad_header_case{"Version1FamilyMismatch", "PROXY TCP4 2001:db8::9 198.51.100.1 1 2\r\n",
                        "version 1 line has a bad address"},
        bad_header_case{"Version1LeadingZeroPort", "PROXY TCP4 192.0.2.9 198.51.100.1 01 2\r\n",
                        "version 1 line has a bad port"},
        bad_header_case{"Version1PortTooLarge", "PROXY TCP4 192.0.2.9 198.51.100.1 65536 2\r\n",
                        "version 1 line has a bad port"},
        bad_header_case{"Version1TwoSpaces", "PROXY TCP4  192.0.2.9 198.51.100.1 1 2\r\n",
                        "version 1 line has 6 fields, not 5"},
        bad_header_case{"Version1UnknownProtocol", "PROXY UDP4 192.0.2.9 198.51.100.1 1 2\r\n",
                        "version 1 line has an unknown protocol"},
        bad_header_case{"Version1TooLong", "PROXY TCP4 " + std::string(120, '1') + "\r\n",
                        "version 1 line longer than 107 bytes"},
        bad_header_case{"Version2Version3", with_byte(proxy_v2("192.0.2.7", 1), 12, 0x31),
                        "version 3 in a version 2 header"},
        bad_header_case{"Version2UnknownCommand", with_byte(proxy_v2("192.0.2.7", 1), 12, 0x22),
                        "unknown version 2 command 2"},
        bad_header_case{"Version2Datagram", with_byte(proxy_v2("192.0.2.7", 1), 13, 0x12),
                        "version 2 family and transport 0x12, not TCP"},
        bad_header_case{"Version2BlockTooLong", with_byte(proxy_v2("192.0.2.7", 1), 14, 0x02),
                        "version 2 address block of 524 bytes, more than 512"},
        bad_header_case{"Version2BlockTooShort", with_byte(proxy_v2("2001:db8::7", 1), 15, 12),
                        "version 2 address block too short"},
        bad_header_case{"Version2ExtensionOverruns",
                        proxy_v2("192.0.2.7", 1, 0x21,
                                 std::string("\x04\x00\x09"
                                             "ab",
                                             5)),
                        "version 2 extensions do not fit the block"}),
    case_name<bad_header_case>);

// A header that does not come whole within -t ends its connection; the
// listener serves others meanwhile.  A proxy that closes early is logged.
TEST_F(ProxyTest, LateOrCutHeaderClosesWhileOthersAreServed)
{
    ASSERT_NO_FATAL_FAILURE(start_proxied_listener({"-t", "2"}));
    sys::unique_fd late = connect();
    ASSERT_TRUE(late.valid());
    // The start of a valid line without its end, so the listener can neither accept nor reject it
    // and has to keep waiting.
    ASSERT_TRUE(testhost::send_all(late.get(), "PROXY TCP4 192.0.2.7"));

    sys::unique_fd direct = connect(beta->ipv6(), port);
    ASSERT_TRUE(direct.valid());
    EXPECT_GT(greeting_pid(testhost::read_line(direct.get())), 0)
        << "a direct client waited for the proxy's header";

    // The wait of 10 seconds is well above the 2 given with -t, so a slow machine does not fail
    // the case; the log line shows that the time limit was the cause.
    EXPECT_EQ(what_arrives(late.get(), 10s), "the end");
    EXPECT_TRUE(log_has("connection from " + local_end(late.get()) +
                        " closed: no PROXY header within 2 seconds\n"));

    sys::unique_fd cut = connect();
    // 20 of 28 bytes: the fixed part has arrived with its length of 12, but only 4 bytes of the
    // block. The listener knows that more must come.
    ASSERT_TRUE(testhost::send_all(cut.get(), proxy_v2("192.0.2.7", 1).substr(0, 20)));
    std::string cut_from = local_end(cut.get());
    // Shutting down the sending side alone gives the listener the end of input while the client's
    // descriptor stays open.
    ASSERT_EQ(shutdown(cut.get(), SHUT_WR), 0);
    EXPECT_TRUE(log_has("connection from " + cut_from +
                        " closed: ended before its PROXY header was whole\n"));
    // The one server is that of the direct client; neither the late nor the cut connection got
    // one.
    EXPECT_EQ(count_of(log(), "server pid"), 1u) << log();
}

// The cap per address counts the clients the proxy speaks for, not the proxy.
TEST_F(ProxyTest, CapPerAddressCountsTheRealClients)
{
    ASSERT_NO_FATAL_FAILURE(start_proxied_listener({"-c", "1"}));
    sys::unique_fd first = connect();
    ASSERT_GT(greeting_pid(greeting_after(first.get(), proxy_v2("192.0.2.1", 1))), 0);
    sys::unique_fd second = connect();
    ASSERT_GT(greeting_pid(greeting_after(second.get(), proxy_v2("192.0.2.2", 2))), 0)
        << "a second client behind the same proxy was refused";
    sys::unique_fd again = connect();
    // The same client address as the first with another port: the port plays no part in the count.
    // No line follows the header, since no server is expected to read one.
    ASSERT_TRUE(testhost::send_all(again.get(), proxy_v2("192.0.2.1", 3)));
    EXPECT_EQ(what_arrives(again.get(), 10s), "the end");
    EXPECT_TRUE(log_has("connection from 192.0.2.1 port 3 through proxy " + local_end(again.get()) +
                        " refused: 1 servers running for 192.0.2.1, the cap per address\n"))
        << log();
}

// Without -P a header is none of the listener's business: the server gets it.
TEST_F(ListenerTest, WithoutProxiesAHeaderReachesTheServer)
{
    ASSERT_NO_FATAL_FAILURE(start_plain_listener());
    sys::unique_fd client = connect();
    // The greeting arrives before the client has sent a byte, so the listener is not holding the
    // connection back to wait for a header.
    long pid = greeting_pid(testhost::read_line(client.get()));
    ASSERT_GT(pid, 0);
    // exchange adds the line feed, so the text goes out ending in CR LF like a real version 1
    // header. The echo has the carriage return too, which shows that the line reached the server
    // unchanged.
    EXPECT_EQ(exchange(client.get(), "PROXY TCP4 192.0.2.9 198.51.100.1 1 2\r"),
              "echo: PROXY TCP4 192.0.2.9 198.51.100.1 1 2\r\n");
}

}  // namespace

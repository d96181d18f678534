// Every signal the server catches, sent while it leads the dialogue, while
// its command runs and while it pauses after the service: the run ends with
// the signal's number as its status, the final line names the signal, and
// the request log (once there is one) is whole in the central log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "faults_fixture.hpp"
#include "host_programs.hpp"
#include "host_socket.hpp"
#include "layout.hpp"
#include "process.hpp"
#include "process_table.hpp"
#include "program_text.hpp"
#include "wait_for.hpp"

namespace {

const std::pair<const char*, int> caught_signals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"ILL", SIGILL},   {"TRAP", SIGTRAP},
    {"ABRT", SIGABRT}, {"FPE", SIGFPE}, {"BUS", SIGBUS},   {"SEGV", SIGSEGV}, {"ALRM", SIGALRM},
    {"TERM", SIGTERM}, {"PWR", SIGPWR}, {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ}, {"PIPE", SIGPIPE},
};

enum class phase { dialogue, command, pause };

// Reads size bytes, or what came before the end, an error or the socket's timeout.
std::string read_exactly(int fd, size_t size)
{
    std::string bytes(size, '\0');
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, bytes.data() + got, size - got);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

class Signals : public Faults, public ::testing::WithParamInterface<phase> {
protected:
    // Sends a whole request and reads the replies up to the first line.
    sys::unique_fd request(const std::string& service, const lines& options)
    {
        sys::unique_fd connection = beta->connect_tcp(beta->ipv4(), layout::service_port);
        std::string text = "HELO alpha\nSERVICE " + service + "\nOPTIONS\n";
        for (const std::string& option : options)
            text += option + "\n";
        testhost::send_all(connection.get(), text + "DATA\n");
        for (size_t reply = 0; reply < 3 + options.size(); ++reply)
            testhost::read_line(connection.get());
        EXPECT_EQ(testhost::read_line(connection.get()), data_follows);
        return connection;
    }

    // Brings server run number run to the phase; gives its connection.
    sys::unique_fd reach(phase at, size_t run)
    {
        if (at == phase::dialogue) {
            sys::unique_fd connection = beta->connect_tcp(beta->ipv4(), layout::service_port);
            testhost::send_all(connection.get(), "HELO alpha\n");
            EXPECT_EQ(testhost::read_line(connection.get()),
                      "Hello alpha, ready for software action.\n");
            return connection;
        }
        if (at == phase::command) {
            EXPECT_TRUE(device.send_header());
            sys::unique_fd connection = request("parcelpipe",
                                                {"source beta:" + device.path, "package x:"});
            EXPECT_TRUE(testhost::wait_for_text([&] { return pids_of(*beta, "cat"); }, "\n"));
            return connection;
        }
        sys::unique_fd connection = request("parceldup", {"package hello:"});
        EXPECT_EQ(read_exactly(connection.get(), hello_stream.size()), hello_stream);
        std::string wchan = "/proc/" + std::to_string(server_pid(run)) + "/wchan";
        EXPECT_TRUE(testhost::wait_for_text([&] { return beta->read_file(wchan); }, "nanosleep"));
        return connection;
    }

    // The end of the request log the run leaves: its command and the final line.
    std::string log_end(phase at, int number) const
    {
        std::string command = at == phase::command ? "* /bin/cat " + device.path + "\n"
                                                   : "* /bin/pkgtrans -s /var/spool/dist - hello\n";
        std::string service = at == phase::command ? "parcelpipe" : "parceldup";
        return command + "* Terminating due to signal " + std::to_string(number) +
               ".\n=== TIME END " + service + ".\n";
    }

    endless_device device;
    std::string hello_stream;
};

TEST_P(Signals, EndTheRunWithTheirNumber)
{
    phase at = GetParam();
    start_listener();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(device.open());
    hello_stream = local_datastream("hello");
    for (size_t run = 0; run < std::size(caught_signals); ++run) {
        auto [name, number] = caught_signals[run];
        SCOPED_TRACE(std::string("SIG") + name);
        sys::unique_fd connection = reach(at, run);
        long pid = server_pid(run);
        ASSERT_GT(pid, 0);
        std::string option = std::string("-") + name;
        process_result sent = beta->run({"/bin/kill", option, std::to_string(pid)});
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(testhost::read_all(connection.get()), "");
        std::vector<long> ends = server_ends(run + 1);
        ASSERT_GT(ends.size(), run);
        EXPECT_EQ(ends[run], number);
        EXPECT_EQ(pids_of(*beta, "cat"), "");
    }
    if (at == phase::dialogue) {
        EXPECT_TRUE(logs_accounted(*beta, {}));
        return;
    }
    EXPECT_TRUE(logs_accounted(*beta, {.whole = std::size(caught_signals)}));
    log_records records = records_of(*beta);
    for (size_t run = 0; run < records.whole.size() && run < std::size(caught_signals); ++run)
        EXPECT_TRUE(
            without_times(records.whole[run]).ends_with(log_end(at, caught_signals[run].second)))
            << records.whole[run];
}

std::string phase_name(const ::testing::TestParamInfo<phase>& info_of)
{
    const char* const phase_names[] = {"InTheDialogue", "DuringTheCommand", "InThePause"};
    return phase_names[static_cast<int>(info_of.param)];
}

// A command that writes for ever stands in for pkgtrans; the signal comes
// a little later after DATA in each run, so that some runs catch the server
// as it starts the command.  Every run ends with 15, however the signal fell.
// The pid on the machine of the child of parent (a pid on the machine) whose
// pid in the test network's PID namespace is network_pid; -1 when there is
// none.  Only a child of the test's own listener can match.
pid_t machine_pid(pid_t parent, long network_pid)
{
    for (const testhost::process_entry& entry : testhost::process_table()) {
        if (entry.parent != parent)
            continue;
        std::string status = read_file("/proc/" + std::to_string(entry.pid) + "/status");
        size_t line = status.find("NSpid:");
        if (line == std::string::npos)
            continue;
        std::string ids = status.substr(line, status.find('\n', line) - line);
        size_t last = ids.find_last_of("\t ");
        if (last != std::string::npos && ids.find('\t') != last &&
            ids.substr(last + 1) == std::to_string(network_pid))
            return entry.pid;
    }
    return -1;
}

class SignalAtSpawn : public Faults {
protected:
    void configure(testhost::host_config&, testhost::host_config& beta_config) override
    {
        replace_program(beta_config, layout::pkgtrans, "/usr/bin/yes");
    }
};

TEST_F(SignalAtSpawn, EndsTheRunAndTheCommandEveryTime)
{
    testhost::background_process& listener = start_listener();
    ASSERT_FALSE(HasFailure());
    constexpr size_t runs = 100;
    for (size_t run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        sys::unique_fd connection = beta->connect_tcp(beta->ipv4(), layout::service_port);
        testhost::send_all(connection.get(),
                           "HELO alpha\nSERVICE parceldup\nOPTIONS\npackage hello:\n");
        for (int reply = 0; reply < 4; ++reply)
            testhost::read_line(connection.get());
        pid_t pid = machine_pid(listener.pid(), server_pid(run));
        ASSERT_GT(pid, 0);
        testhost::send_all(connection.get(), "DATA\n");
        std::this_thread::sleep_for(run * std::chrono::microseconds(20));
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        // The connection stays open and unread: only the kill stops the command.
        std::vector<long> ends = server_ends(run + 1);
        ASSERT_GT(ends.size(), run) << "the server did not end";
        EXPECT_EQ(ends[run], 15);
    }
    EXPECT_EQ(pids_of(*beta, "yes"), "");
}

const std::pair<const char*, int> client_interrupts[] = {{"INT", SIGINT},
                                                         {"TERM", SIGTERM},
                                                         {"HUP", SIGHUP}};

// Sends the signal to the client's fetch, the run'th on alpha: it ends by
// that signal, and its request log is whole in the central log with the
// signal's final line.
void interrupt_fetch(Faults& test, testhost::background_process& fetch, int number, size_t run,
                     const std::string& service)
{
    ASSERT_TRUE(fetch.signal(number));
    process_result got = fetch.wait(std::chrono::seconds(10));
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.signal, number);
    EXPECT_TRUE(test.logs_accounted(*test.alpha, {.whole = run + 1}));
    log_records records = records_of(*test.alpha);
    ASSERT_EQ(records.whole.size(), run + 1);
    EXPECT_TRUE(without_times(records.whole[run])
                    .ends_with("* Terminating due to signal " + std::to_string(number) +
                               ".\n=== TIME END " + service + ".\n"))
        << records.whole[run];
}

// A user's ^C (or a TERM or HUP) while the client waits for data: its
// request log lands in the central log with the signal's final line, and
// the client ends by the signal, so that its caller sees it.
TEST_F(Faults, ClientEndsBySignalWithItsLogLanded)
{
    endless_device source;
    ASSERT_TRUE(source.open());
    start_listener();
    ASSERT_FALSE(HasFailure());
    for (size_t run = 0; run < std::size(client_interrupts); ++run) {
        auto [name, number] = client_interrupts[run];
        SCOPED_TRACE(name);
        // The server's look at the source takes the first, cat the second;
        // the cat of the run before must be gone.
        ASSERT_EQ(server_ends(run).size(), run);
        ASSERT_TRUE(source.send_header());
        ASSERT_TRUE(source.send_header());
        std::string parcelpipe = testhost::client_path("parcelpipe");
        testhost::background_process& fetch = alpha->spawn(
            {parcelpipe, "-s", "beta:" + source.path, "x"});
        ASSERT_TRUE(testhost::wait_for_text([&] { return fetch.out(); }, endless_device::header));
        interrupt_fetch(*this, fetch, number, run, "parcelpipe");
    }
}

// A client whose standard output is a FIFO that a process holds open and
// never reads: the relay blocks in its write once the FIFO is full.  A
// user's ^C (or a TERM or HUP) ends it all the same, with its log landed.
class OutputNobodyReads : public Faults {
protected:
    void configure(testhost::host_config&, testhost::host_config& beta_config) override
    {
        replace_program(beta_config, layout::pkgtrans, endless_stream);
    }

    void SetUp() override
    {
        Faults::SetUp();
        ASSERT_TRUE(beta->write_file(endless_stream,
                                     "#!/bin/sh\nprintf '# PaCkAgE DaTaStReAm\\nhello 1 2000000\\n"
                                     "# end of header\\n'\nexec /bin/cat /dev/zero\n",
                                     0755));
    }

    // A datastream header announcing 1 GB, then zeros for ever.
    const std::string endless_stream = "/tmp/endless-pkgtrans";
};

TEST_F(OutputNobodyReads, ClientEndsBySignalWithItsLogLanded)
{
    start_listener();
    ASSERT_FALSE(HasFailure());
    const std::string fifo = "/tmp/unread-output";
    ASSERT_EQ(alpha->run({"/usr/bin/mkfifo", fifo}).exit_code, 0);
    for (size_t run = 0; run < std::size(client_interrupts); ++run) {
        auto [name, number] = client_interrupts[run];
        SCOPED_TRACE(name);
        std::string fetch_command = "/bin/sleep 1000 <" + fifo + " & exec " +
                                    testhost::client_path("parceldup") + " -s beta: hello >" + fifo;
        testhost::background_process& fetch = alpha->spawn({"/bin/sh", "-c", fetch_command});
        std::string wchan = "/proc/" + std::to_string(fetch.pid()) + "/wchan";
        ASSERT_TRUE(testhost::wait_for_text([&] { return read_file(wchan); }, "pipe_write"))
            << fetch.err() << all_logs(*alpha);
        interrupt_fetch(*this, fetch, number, run, "parceldup");
        kill(-fetch.pid(), SIGKILL);  // the sleep left in its group
        ASSERT_EQ(server_ends(run + 1).size(), run + 1);
    }
}

// Standard error a terminal whose output is stopped (^S): the progress line
// blocks, and so would the failure line at the end.  A TERM ends the run
// all the same, by the signal, with its log landed.
TEST_F(OutputNobodyReads, ClientOnAStoppedTerminalEndsBySignal)
{
    start_listener();
    ASSERT_FALSE(HasFailure());
    endless_device terminal;
    ASSERT_TRUE(terminal.open());
    sys::unique_fd stopped(open(terminal.path.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(stopped.valid());
    ASSERT_EQ(tcflow(stopped.get(), TCOOFF), 0);
    std::string fetch_command = "exec " + testhost::client_path("parceldup") +
                                " -s beta: hello >/dev/null 2>" + terminal.path;
    testhost::background_process& fetch = alpha->spawn({"/bin/sh", "-c", fetch_command});
    std::string stack = "/proc/" + std::to_string(fetch.pid()) + "/stack";
    ASSERT_TRUE(testhost::wait_for_text([&] { return read_file(stack); }, "n_tty_write"))
        << all_logs(*alpha);
    interrupt_fetch(*this, fetch, SIGTERM, 0, "parceldup");
}

// A peer that sends lines and reads no reply, with no dialogue limit: the
// server blocks in a reply's write for good, but a signal still ends it.
TEST_F(Faults, ServerBlockedOnAPeerThatNeverReadsEndsBySignal)
{
    start_listener({}, {"-i", "0"});
    ASSERT_FALSE(HasFailure());
    sys::unique_fd connection = beta->connect_tcp(beta->ipv4(), layout::service_port);
    int small = 4096;
    setsockopt(connection.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    long pid = server_pid(0);
    ASSERT_GT(pid, 0);
    std::string stack = "/proc/" + std::to_string(pid) + "/stack";
    std::string lines;
    for (int line = 0; line < 8192; ++line)
        lines += "x\n";
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool blocked = false;
    while (!blocked && std::chrono::steady_clock::now() < give_up) {
        ssize_t sent = send(connection.get(), lines.data(), lines.size(),
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        ASSERT_TRUE(sent != -1 || errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        if (sent == -1)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        blocked = beta->read_file(stack).find("sk_stream_wait_memory") != std::string::npos;
    }
    ASSERT_TRUE(blocked) << beta->read_file(stack);
    process_result sent = beta->run({"/bin/kill", "-TERM", std::to_string(pid)});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(server_ends(1), std::vector<long>{15});
    EXPECT_TRUE(logs_accounted(*beta, {}));
}

// A usage error found once the request log is open keeps the log, named.
TEST_F(Faults, UsageErrorAfterTheLogOpenedKeepsItNamed)
{
    process_result got = client("parceldup", {"-s", "beta:"});
    EXPECT_EQ(got.exit_code, 101);
    EXPECT_TRUE(logs_accounted(*alpha, {.kept = 1}));
    EXPECT_NE(alpha->read_file(layout::fallback_msg).find(": the run ended with a usage error\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, Signals,
                         ::testing::Values(phase::dialogue, phase::command, phase::pause),
                         phase_name);

}  // namespace

// The commands a service runs end with the run, whatever ends it: a signal
// to the server, a peer that has gone, a data phase in which nothing moves.
// They start with descriptors 0 to 2 and a fixed environment only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "endless_device.hpp"
#include "host_paths.hpp"
#include "host_programs.hpp"
#include "log_text.hpp"
#include "program_text.hpp"
#include "server_fixture.hpp"

namespace {

testing::AssertionResult comes_to_run(testhost::test_host& host, const std::string& command)
{
    return testhost::wait_for_text([&] { return pids_of(host, command); }, "\n");
}

}  // namespace

class CommandEnds : public ServerTest {
protected:
    // A package far larger than the socket buffers: pkgtrans blocks while
    // nobody reads.
    void large_package()
    {
        ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/hello", "/var/spool/dist/hello"));
        ASSERT_TRUE(
            beta->write_file("/var/spool/dist/hello/reloc/filler", std::string(32 << 20, 'x')));
    }

    // Sends a whole request and reads the replies up to the first line.
    sys::unique_fd requested(const std::string& service, const std::string& options)
    {
        sys::unique_fd connection = connect();
        testhost::send_all(connection.get(),
                           "HELO alpha\nSERVICE " + service + "\nOPTIONS\n" + options + "DATA\n");
        size_t option_lines = static_cast<size_t>(std::count(options.begin(), options.end(), '\n'));
        for (size_t reply = 0; reply < 3 + option_lines; ++reply)
            testhost::read_line(connection.get());
        EXPECT_EQ(testhost::read_line(connection.get()), data_follows);
        return connection;
    }
};

TEST_F(CommandEnds, SignalToTheServerEndsPkgtransToo)
{
    ASSERT_NO_FATAL_FAILURE(large_package());
    start_listener();
    const std::pair<const char*, int> signals[] = {{"-TERM", 15}, {"-HUP", 1}};
    for (size_t run = 0; run < std::size(signals); ++run) {
        auto [signal, number] = signals[run];
        sys::unique_fd connection = requested("parceldup", "package hello:\n");
        ASSERT_TRUE(comes_to_run(*beta, "pkgtrans"));
        long pid = server_pid(run);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(beta->run({"/bin/kill", signal, std::to_string(pid)}).exit_code, 0);
        EXPECT_EQ(server_status(run), number) << signal;
        EXPECT_EQ(pids_of(*beta, "pkgtrans"), "") << signal;
    }
    std::string log = without_times(central_log());
    for (auto [signal, number] : signals)
        EXPECT_NE(log.find(
                      "* /bin/pkgtrans -s /var/spool/dist - hello\n* Terminating due to signal " +
                      std::to_string(number) + ".\n=== TIME END parceldup.\n"),
                  std::string::npos)
            << signal << "\n"
            << log;
    EXPECT_TRUE(beta->leftover_request_logs().empty());
}

// Copy and install run cat into the connection; the listing relays what
// pkginfo writes.  Either way nothing moves, and the limit ends the command.
TEST_F(CommandEnds, EndlessSourceEndsAtTheDataIdleLimit)
{
    start_listener({"-d", "2"});
    struct row {
        const char* service;
        const char* command;
        std::string logged;  // the command's log line less the device's path
    } rows[] = {
        {"parcelpipe", "cat", "* /bin/cat "},
        {"parcelshow", "pkginfo", "* /bin/pkginfo   -d "},
    };
    for (size_t run = 0; run < std::size(rows); ++run) {
        const row& r = rows[run];
        endless_device device;
        ASSERT_TRUE(device.open());
        ASSERT_TRUE(device.send_header());
        sys::unique_fd connection = requested(r.service,
                                              "source beta:" + device.path + "\npackage x:\n");
        ASSERT_TRUE(comes_to_run(*beta, r.command)) << r.service;
        EXPECT_EQ(testhost::read_all(connection.get()), "") << r.service;
        EXPECT_EQ(server_status(run), 106) << r.service;
        EXPECT_EQ(pids_of(*beta, r.command), "") << r.service;
        std::string command_line = r.logged + device.path;
        if (r.command == std::string("pkginfo"))
            command_line += " x ";
        EXPECT_NE(without_times(central_log())
                      .find(command_line + "\n* Bad network connection\n=== TIME END " + r.service +
                            ".\n"),
                  std::string::npos)
            << central_log();
    }
}

// A peer that shuts down only its sending side still reads: while the data
// moves it gets all of it.
TEST_F(CommandEnds, PeerThatShutsItsSideGetsTheWholeDatastream)
{
    ASSERT_NO_FATAL_FAILURE(large_package());
    std::string local = beta->run({layout::pkgtrans, "-s", "/var/spool/dist", "-", "hello"}).out;
    ASSERT_GT(local.size(), 32u << 20);
    start_listener();
    sys::unique_fd connection = requested("parceldup", "package hello:\n");
    ASSERT_EQ(shutdown(connection.get(), SHUT_WR), 0);
    std::string received = testhost::read_all(connection.get());
    EXPECT_EQ(received.size(), local.size());
    EXPECT_TRUE(received == local);
    EXPECT_EQ(server_status(), 0);
}

TEST_F(CommandEnds, PeerThatTakesNothingEndsAtTheDataIdleLimit)
{
    ASSERT_NO_FATAL_FAILURE(large_package());
    start_listener({"-d", "2"});
    sys::unique_fd connection = requested("parceldup", "package hello:\n");
    EXPECT_EQ(server_status(), 106);
    EXPECT_EQ(pids_of(*beta, "pkgtrans"), "");
    EXPECT_NE(without_times(central_log())
                  .find("* /bin/pkgtrans -s /var/spool/dist - hello\n"
                        "* Bad network connection\n=== TIME END parceldup.\n"),
              std::string::npos)
        << central_log();
}

// A pty master never gives a first line: after the limit it is no datastream.
TEST_F(CommandEnds, SourceThatNeverGivesAHeaderIsNoneAfterTheLimit)
{
    start_listener({"-d", "2"});
    sys::unique_fd connection = connect();
    testhost::send_all(
        connection.get(),
        "HELO alpha\nSERVICE parceldup\nOPTIONS\nsource beta:/dev/ptmx\npackage x:\nDATA\n");
    for (int reply = 0; reply < 5; ++reply)
        testhost::read_line(connection.get());
    EXPECT_EQ(testhost::read_all(connection.get()), no_data);
    EXPECT_EQ(server_status(), 103);
    EXPECT_NE(without_times(central_log())
                  .find("* Service terminated; /dev/ptmx/x  not found.\n"
                        "* No such file or directory\n"),
              std::string::npos)
        << central_log();
}

// With no idle limit, a peer that goes away still ends a command that writes
// nothing, so no request from a gone peer holds its server.
TEST_F(CommandEnds, EndlessSourceEndsWhenThePeerGoes)
{
    start_listener({"-d", "0"});
    const std::pair<const char*, const char*> services[] = {{"parceldup", "cat"},
                                                            {"parcelshow", "pkginfo"}};
    for (size_t run = 0; run < std::size(services); ++run) {
        auto [service, command] = services[run];
        endless_device device;
        ASSERT_TRUE(device.open());
        ASSERT_TRUE(device.send_header());
        sys::unique_fd connection = requested(service,
                                              "source beta:" + device.path + "\npackage x:\n");
        ASSERT_TRUE(comes_to_run(*beta, command)) << service;
        connection.reset();
        EXPECT_EQ(server_status(run), 113) << service;
        EXPECT_EQ(pids_of(*beta, command), "") << service;
        EXPECT_NE(without_times(central_log())
                      .find(device.path + (run == 1 ? " x " : "") +
                            "\n* Datastream closed by client\n=== TIME END " + service + ".\n"),
                  std::string::npos)
            << central_log();
    }
}

class CommandStart : public ServerTest {
protected:
    testhost::host_config beta_config() override
    {
        testhost::host_config config{"beta"};
        for (const char* program : {layout::pkginfo, layout::pkgtrans, layout::mailx})
            testhost::replace_program(config, program, testhost::build_program("recorder"));
        return config;
    }
};

// Under the listener, and under a launcher that passes the server a stray
// descriptor and its whole environment.
TEST_F(CommandStart, OnlyStandardDescriptorsAndAFixedEnvironment)
{
    ASSERT_TRUE(beta->make_directory("/var/spool/dist/pkgA"));
    ASSERT_TRUE(beta->write_file("/var/spool/dist/pkgA/pkginfo", "PKG=pkgA\n"));
    const std::vector<std::string> env = {"LANG=C.UTF-8", "TZ=Europe/Paris", "LISTENER_ONLY=secret",
                                          "LD_PRELOAD="};
    std::string expected = "LANG=C.UTF-8\n";
    if (host_paths::nlspath[0] != '\0')
        expected += std::string("NLSPATH=") + host_paths::nlspath + "\n";
    expected += "PATH=/usr/bin:/bin\nTZ=Europe/Paris\n";
    std::map<std::string, size_t> calls_seen;  // what earlier runs recorded
    for (bool under_listener : {true, false}) {
        SCOPED_TRACE(under_listener ? "under the listener" : "under systemd-socket-activate");
        if (under_listener) {
            start_listener({}, env);
        } else {
            port += 1;  // the listener keeps its own
            std::string address = beta->ipv4() + ":" + std::to_string(port);
            std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "--inetd", "-a",
                                             "-l", address};
            for (const std::string& variable : env)
                argv.insert(argv.end(), {"-E", variable});
            argv.insert(argv.end(), {"-E", "NLSPATH"});  // the host's
            // The server starts with descriptor 9 open, as a careless launcher leaves one.
            argv.insert(argv.end(),
                        {"/bin/sh", "-c", std::string("exec 9</dev/null; exec ") + layout::server});
            beta->spawn(argv);
            ASSERT_TRUE(beta->wait_for_port(beta->ipv4(), port));
        }
        for (const char* service : {"parcelshow", "parceldup"}) {
            sys::unique_fd connection = connect();
            testhost::send_all(connection.get(), std::string("HELO alpha\nSERVICE ") + service +
                                                     "\nOPTIONS\npackage pkgA:\nmail root\nDATA\n");
            testhost::read_all(connection.get());
        }
        // pkginfo runs for the listing, pkgtrans for the copy, mailx for both.
        const std::pair<std::string, size_t> calls[] = {{"pkginfo", 1},
                                                        {"pkgtrans", 1},
                                                        {"mailx", 2}};
        for (const auto& [command, count] : calls) {
            std::vector<testhost::recorded_call> recorded = beta->recorded_calls(command);
            ASSERT_EQ(recorded.size(), calls_seen[command] + count) << command;
            for (size_t call = calls_seen[command]; call < recorded.size(); ++call) {
                EXPECT_EQ(recorded[call].env, expected) << command;
                EXPECT_EQ(recorded[call].fds, "0 1 2") << command;
            }
            calls_seen[command] = recorded.size();
        }
    }
}

// The relay passes the listing on unchanged and logs it in pieces of at
// most 255 characters, as lines are read everywhere else.
TEST_F(ServerTest, ListingLineLongerThanAPieceIsLoggedInPieces)
{
    ASSERT_TRUE(beta->make_directory("/var/spool/dist/longname"));
    ASSERT_TRUE(beta->write_file("/var/spool/dist/longname/pkginfo",
                                 "PKG=longname\nNAME=" + std::string(300, 'n') +
                                     "\nCATEGORY=application\nVERSION=1\nARCH=x86\n"));
    ASSERT_TRUE(beta->write_file("/var/spool/dist/longname/pkgmap", ""));
    std::string local = beta->run({layout::pkginfo, "-d", "/var/spool/dist", "longname"}).out;
    ASSERT_GT(local.size(), 255u);
    ASSERT_EQ(local.find('\n'), local.size() - 1) << local;
    start_listener();
    EXPECT_EQ(request("parcelshow", {"package longname:"}), data_follows + local);
    EXPECT_EQ(server_status(), 0);
    EXPECT_NE(central_log().find("* " + local.substr(0, 255) + "\n* " + local.substr(255)),
              std::string::npos)
        << central_log();
}

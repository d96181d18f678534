// The commands a service runs end with the run, whatever ends it: a signal
// to the server, a peer that has gone, a data phase in which nothing moves.
// They start with descriptors 0 to 2 and a fixed environment only.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "host_paths.hpp"
#include "log_text.hpp"
#include "program_text.hpp"
#include "server_fixture.hpp"

namespace {

// A pty whose slave side begins with the datastream header and then never
// ends while the master stays open: a source that never ends.
struct endless_device {
    unique_fd master{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    std::string path;

    testing::AssertionResult open()
    {
        if (!master.valid() || grantpt(master.get()) == -1 || unlockpt(master.get()) == -1)
            return testing::AssertionFailure() << "no pty: " << strerror(errno);
        path = ptsname(master.get());
        // The server reads it as the service user.
        if (chmod(path.c_str(), 0666) == -1)
            return testing::AssertionFailure() << "chmod " << path << ": " << strerror(errno);
        const char header[] = "# PaCkAgE DaTaStReAm\n";
        if (write(master.get(), header, sizeof header - 1) != sizeof header - 1)
            return testing::AssertionFailure() << "cannot write to the pty";
        return testing::AssertionSuccess();
    }
};

// The pids of the processes on the host's network that run command, a line each.
std::string pids_of(testhost::test_host& host, const std::string& command)
{
    return host.run({"/usr/bin/pgrep", "-x", command}).out;
}

testing::AssertionResult comes_to_run(testhost::test_host& host, const std::string& command)
{
    return testhost::wait_for_text([&] { return pids_of(host, command); }, "\n");
}

}  // namespace

class CommandEnds : public ServerTest {
protected:
    // Sends a whole request and reads the replies up to the first line.
    unique_fd requested(const std::string& service, const std::string& options)
    {
        unique_fd connection = connect();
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
    ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/hello", "/var/spool/dist/hello"));
    // Far more than the socket buffers hold: pkgtrans blocks while nobody reads.
    ASSERT_TRUE(beta->write_file("/var/spool/dist/hello/reloc/filler", std::string(32 << 20, 'x')));
    start_listener();
    const std::pair<const char*, int> signals[] = {{"-TERM", 15}, {"-HUP", 1}};
    for (size_t run = 0; run < std::size(signals); ++run) {
        auto [signal, number] = signals[run];
        unique_fd connection = requested("parceldup", "package hello:\n");
        ASSERT_TRUE(comes_to_run(*beta, "pkgtrans"));
        long pid = server_pid(run);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(beta->run({"/bin/kill", signal, std::to_string(pid)}).exit_code, 0);
        EXPECT_EQ(server_status(run), number) << signal;
        EXPECT_EQ(pids_of(*beta, "pkgtrans"), "") << signal;
    }
    std::string log = without_times(central_log());
    for (auto [signal, number] : signals)
        EXPECT_NE(log.find("* /bin/pkgtrans -s /var/spool/dist - hello\n* Terminating due to signal " +
                           std::to_string(number) + ".\n=== TIME END parceldup.\n"),
                  std::string::npos)
            << signal << "\n" << log;
    EXPECT_TRUE(beta->leftover_request_logs().empty());
}

TEST_F(CommandEnds, EndlessSourceEndsAtTheDataIdleLimit)
{
    endless_device device;
    ASSERT_TRUE(device.open());
    start_listener({"-d", "2"});
    unique_fd connection = requested("parcelpipe", "source beta:" + device.path + "\npackage x:\n");
    EXPECT_EQ(testhost::read_all(connection.get()), "");
    EXPECT_EQ(server_status(), 106);
    EXPECT_EQ(pids_of(*beta, "cat"), "");
    EXPECT_NE(without_times(central_log()).find("* /bin/cat " + device.path +
                                                "\n* Bad network connection\n=== TIME END parcelpipe.\n"),
              std::string::npos)
        << central_log();
}

// With no idle limit, a peer that goes away still ends a command that writes
// nothing, so no request from a gone peer holds its server.
TEST_F(CommandEnds, EndlessSourceEndsWhenThePeerGoes)
{
    endless_device device;
    ASSERT_TRUE(device.open());
    start_listener({"-d", "0"});
    unique_fd connection = requested("parceldup", "source beta:" + device.path + "\npackage x:\n");
    ASSERT_TRUE(comes_to_run(*beta, "cat"));
    connection.reset();
    EXPECT_EQ(server_status(), 113);
    EXPECT_EQ(pids_of(*beta, "cat"), "");
    EXPECT_NE(without_times(central_log()).find("* /bin/cat " + device.path +
                                                "\n* Datastream closed by client\n=== TIME END parceldup.\n"),
              std::string::npos)
        << central_log();
}

class CommandStart : public ServerTest {
protected:
    testhost::host_config beta_config() override
    {
        testhost::host_config config{"beta"};
        for (testhost::program_link& link : config.programs)
            if (link.path == layout::pkginfo || link.path == layout::pkgtrans)
                link.target = testhost::build_program("argv-recorder");
        return config;
    }
};

TEST_F(CommandStart, OnlyStandardDescriptorsAndAFixedEnvironment)
{
    ASSERT_TRUE(beta->make_directory("/var/spool/dist/pkgA"));
    ASSERT_TRUE(beta->write_file("/var/spool/dist/pkgA/pkginfo", "PKG=pkgA\n"));
    start_listener({}, {"LANG=C.UTF-8", "TZ=Europe/Paris", "LISTENER_ONLY=secret", "LD_PRELOAD="});
    std::string expected = "LANG=C.UTF-8\n";
    if (host_paths::nlspath[0] != '\0')
        expected += std::string("NLSPATH=") + host_paths::nlspath + "\n";
    expected += "PATH=/usr/bin:/bin\nTZ=Europe/Paris\n";
    for (const char* service : {"parcelshow", "parceldup"}) {
        unique_fd connection = connect();
        testhost::send_all(connection.get(), std::string("HELO alpha\nSERVICE ") + service +
                                                 "\nOPTIONS\npackage pkgA:\nDATA\n");
        testhost::read_all(connection.get());
    }
    for (const char* command : {"pkginfo", "pkgtrans"}) {
        EXPECT_EQ(beta->read_file(std::string("/tmp/env.") + command), expected) << command;
        EXPECT_NE(beta->read_file(std::string("/tmp/argv.") + command).find("fds:0 1 2\n"),
                  std::string::npos)
            << command;
    }
}

// The system layer: the descriptor owner, whole writes across signals and
// short writes, and the spawn routine's plan as the child sees it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sys/above_stderr.hpp"
#include "sys/keepalive.hpp"
#include "sys/spawn.hpp"
#include "sys/unique_fd.hpp"
#include "sys/whole_write.hpp"

namespace {

// F_GETFD changes nothing and fails on a number that is not open, which makes it a plain test for
// an open descriptor.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Reads until end of file, which on a pipe comes only once every copy of the write end is closed;
// callers must close their own first. An interrupted read is repeated, and any other error ends
// the loop with the text read so far.
std::string read_to_end(int fd)
{
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) != 0) {
        if (got == -1 && errno == EINTR)
            continue;
        if (got == -1)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

struct child_run {
    std::string output;
    int status = -1;
};

// Runs argv with its standard output on a pipe and collects what it writes.
child_run run(const std::vector<std::string>& argv, sys::spawn_plan plan = {})
{
    sys::pipe_ends out = sys::make_pipe();
    // The caller's own choice of output in the plan is overwritten here.
    plan.output = out.write.get();
    pid_t pid = sys::spawn(argv, plan);
    // Without this the parent would hold a write end itself and read_to_end would never see the
    // end of the pipe.
    out.write.reset();
    child_run result;
    if (pid == -1)
        return result;
    // The output is drained before the wait: a child that writes more than the pipe holds would
    // otherwise block forever while the parent waits for it.
    result.output = read_to_end(out.read.get());
    while (waitpid(pid, &result.status, 0) == -1 && errno == EINTR) {
    }
    return result;
}

volatile sig_atomic_t alarms = 0;

void count_alarm(int)
{
    alarms = alarms + 1;
}

}  // namespace

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoes)
{
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(raw, -1);
    {
        sys::unique_fd first(raw);
        sys::unique_fd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw);
        sys::unique_fd third;
        third = std::move(second);
        EXPECT_FALSE(second.valid());
        EXPECT_TRUE(is_open(raw));
    }
    // Neither the moves nor the end of the two emptied owners closed the descriptor early; the end
    // of the third did.
    EXPECT_FALSE(is_open(raw));

    sys::unique_fd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
    int held = owner.get();
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(owner.valid());
    EXPECT_FALSE(is_open(held));
    // Closing an owner that holds nothing counts as success.
    EXPECT_TRUE(owner.close());
}

// A descriptor the process starts with as 0, 1 or 2 is moved above them,
// close-on-exec, its old number free again; one above them is kept as it is.
// A copy leaves the original open.
TEST(AboveStderr, MovesOnlyWhatIsAStandardNumber)
{
    sys::unique_fd saved_input(dup(STDIN_FILENO));
    ASSERT_TRUE(saved_input.valid());
    // open returns the lowest free number, so with 0 closed the next open yields 0. The duplicate
    // above keeps the real input for the dup2 that restores it.
    close(STDIN_FILENO);
    int low = open("/dev/null", O_RDONLY);
    ASSERT_EQ(low, STDIN_FILENO);
    int moved = sys::move_above_stderr(low);
    EXPECT_GT(moved, STDERR_FILENO);
    EXPECT_EQ(fcntl(moved, F_GETFD), FD_CLOEXEC);
    EXPECT_FALSE(is_open(STDIN_FILENO));
    close(moved);
    ASSERT_EQ(dup2(saved_input.get(), STDIN_FILENO), STDIN_FILENO);

    int high = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GT(high, STDERR_FILENO);
    EXPECT_EQ(sys::move_above_stderr(high), high);
    close(high);

    sys::unique_fd copy(sys::copy_above_stderr(STDOUT_FILENO));
    EXPECT_GT(copy.get(), STDERR_FILENO);
    EXPECT_EQ(fcntl(copy.get(), F_GETFD), FD_CLOEXEC);
    EXPECT_TRUE(is_open(STDOUT_FILENO));

    errno = 0;
    EXPECT_EQ(sys::move_above_stderr(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

// A slow reader and a timer that interrupts the writer many times: every
// byte arrives once and in order.
TEST(WriteWhole, TakesUpShortWritesAndInterruptions)
{
    // With no flags set, SA_RESTART is off, so a signal makes a blocked write return early instead
    // of being resumed by the kernel.
    struct sigaction action {};
    action.sa_handler = count_alarm;
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    sys::pipe_ends ends = sys::make_pipe();
    std::string data(4 << 20, '\0');
    // The pattern repeats every 251 bytes, which divides neither the reader's 1000-byte chunk nor
    // a power of two, so a lost or doubled block shifts it and shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 % 251);
    std::string received;
    std::thread reader([&] {
        // The reader blocks SIGALRM so that the alarms land on the writing thread. Its own loop
        // has no retry and would end at an interrupted read.
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
        char chunk[1000];
        ssize_t got;
        while ((got = read(ends.read.get(), chunk, sizeof chunk)) > 0) {
            received.append(chunk, static_cast<size_t>(got));
            usleep(20);
        }
    });
    itimerval every_ms{{0, 1000}, {0, 1000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
    bool written = sys::write_whole(ends.write.get(), data.data(), data.size());
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // Closing the write end gives the reader its end of file; the join would hang without it.
    ends.write.reset();
    reader.join();
    // The timer is off by now. Under the default action an alarm would kill the test process.
    signal(SIGALRM, SIG_DFL);
    EXPECT_TRUE(written);
    EXPECT_GT(alarms, 0);
    // The strings are compared inside EXPECT_TRUE so that a failure prints two sizes and not
    // megabytes of data.
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
}

bool give_up()
{
    return false;
}

// A pipe nobody reads: the write blocks until an alarm interrupts it (the
// first may only cut it short after what the pipe took), and the check
// given ends the write there instead of taking it up.
TEST(WriteWhole, GivesUpAnInterruptedWriteWhenTheCheckSaysSo)
{
    struct sigaction action {};
    action.sa_handler = count_alarm;
    ASSERT_EQ(sigaction(SIGALRM, &action, nullptr), 0);
    sys::pipe_ends ends = sys::make_pipe();
    std::string data(1 << 20, 'x');
    itimerval every_100ms{{0, 100000}, {0, 100000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_100ms, nullptr), 0);
    errno = 0;
    bool written = sys::write_whole(ends.write.get(), data.data(), data.size(), give_up);
    // errno is saved at once because the clean-up calls below may change it.
    int error = errno;
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EINTR);
}

TEST(WriteWhole, FailsWithErrnoWhenTheReaderIsGone)
{
    // By default a write to a pipe without a reader kills the process with SIGPIPE. Ignored, the
    // signal lets the write fail with EPIPE.
    signal(SIGPIPE, SIG_IGN);
    sys::pipe_ends ends = sys::make_pipe();
    ends.read.reset();
    errno = 0;
    EXPECT_FALSE(sys::write_whole(ends.write.get(), "x", 1));
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, SIG_DFL);
}

// The child has 0 to 2 as planned (sources that are themselves 0 to 2
// included) and no other descriptor, even one without close-on-exec.
TEST(Spawn, GivesTheChildOnlyThePlannedDescriptors)
{
    // O_CLOEXEC is left out so that exec alone would hand this descriptor on; spawn itself must
    // keep it from the child.
    int leaked = open("/dev/null", O_RDONLY);
    ASSERT_NE(leaked, -1);
    child_run listed = run({"/bin/sh", "-c", "cd /proc/$$/fd && echo *"});
    close(leaked);
    // 3 is the shell's own reading of the directory.
    EXPECT_EQ(listed.output, "0 1 2 3\n");

    // Standard input from a pipe, the pipe's text echoed to the planned output.
    sys::pipe_ends in = sys::make_pipe();
    // These 14 bytes fit in the pipe's buffer, so the write returns although nobody reads yet.
    // Closing the write end afterwards lets cat reach the end of its input.
    ASSERT_TRUE(sys::write_whole(in.write.get(), "from the pipe\n", 14));
    in.write.reset();
    child_run copied = run({"/bin/cat"}, sys::spawn_plan{in.read.get(), -1, -1});
    EXPECT_EQ(copied.output, "from the pipe\n");
    EXPECT_TRUE(WIFEXITED(copied.status) && WEXITSTATUS(copied.status) == 0);
}

TEST(Spawn, SwapsDescriptorsThatAreThemselvesStandardOnes)
{
    sys::pipe_ends out = sys::make_pipe();
    sys::pipe_ends err = sys::make_pipe();
    int saved_out = dup(STDOUT_FILENO);
    int saved_err = dup(STDERR_FILENO);
    // From here until the two are restored, 2 leads to the out pipe and 1 to the err pipe.
    // Applying the plan with two plain dup2 calls would fail: copying 2 onto 1 first destroys the
    // source meant for the child's 2.
    ASSERT_NE(dup2(out.write.get(), STDERR_FILENO), -1);
    ASSERT_NE(dup2(err.write.get(), STDOUT_FILENO), -1);
    // The child's 1 is our 2 and its 2 our 1.
    pid_t pid = sys::spawn({"/bin/sh", "-c", "echo out; echo err >&2"},
                           sys::spawn_plan{-1, STDERR_FILENO, STDOUT_FILENO});
    // The standard numbers are themselves write ends of the pipes, so they must be restored before
    // the reads below can end, and before a failed check prints anything.
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    out.write.reset();
    err.write.reset();
    ASSERT_NE(pid, -1);
    EXPECT_EQ(read_to_end(out.read.get()), "out\n");
    EXPECT_EQ(read_to_end(err.read.get()), "err\n");
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST(Spawn, ResetsSignalsAndTheMask)
{
    // Ignored signals and the blocked mask both survive exec, so the child would inherit this
    // setting and the blocked SIGUSR2 if spawn did not reset them. grep then reads its own status,
    // where both masks must be zero.
    signal(SIGUSR1, SIG_IGN);
    sigset_t blocked, saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigprocmask(SIG_BLOCK, &blocked, &saved);
    child_run seen = run({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    signal(SIGUSR1, SIG_DFL);
    EXPECT_EQ(seen.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Spawn, TakesAnEnvironmentAndAProcessGroup)
{
    const char* environment[] = {"ONLY=this", nullptr};
    sys::spawn_plan plan;
    plan.environment = environment;
    // The given list replaces the whole environment; nothing of the test's own is added.
    EXPECT_EQ(run({"/usr/bin/env"}, plan).output, "ONLY=this\n");

    plan = {};
    plan.own_group = true;
    // Field 5 of the stat line is the process group.
    child_run grouped = run({"/bin/sh", "-c",
                             "read -r line < /proc/$$/stat; set -- $line; echo $1 $5"},
                            plan);
    // The shell prints its process id and its group. Equal numbers mean that it leads a group of
    // its own.
    std::string pid = grouped.output.substr(0, grouped.output.find(' '));
    EXPECT_EQ(grouped.output, pid + " " + pid + "\n");
    EXPECT_NE(pid, std::to_string(getpgrp()));
}

// The group must exist when spawn returns: a caller that ends the command
// at once kills the group, and a child still on its way to exec has not
// made it yet unless the parent did.
TEST(Spawn, TheProcessGroupExistsWhenSpawnReturns)
{
    sys::spawn_plan plan;
    plan.own_group = true;
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    int missing = 0;
    // The race between parent and child would show only now and then, hence the many rounds.
    for (int round = 0; round < 200; ++round) {
        pid_t pid = sys::spawn(argv, plan);
        ASSERT_GT(pid, 0);
        // A negative number addresses the group, and the call fails if no such group exists yet.
        // The child is then killed by its own id, so that the wait below does not last the full 30
        // seconds.
        if (kill(-pid, SIGKILL) == -1) {
            ++missing;
            kill(pid, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    EXPECT_EQ(missing, 0);
}

namespace {

// Called in the child, where descriptor 1 is already the pipe from run, so the line arrives as
// part of the child's output.
void note_failure(const char* step, const char* program, int error)
{
    std::string line = std::string(step) + " " + program + ": " + strerror(error) + "\n";
    sys::write_whole(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

TEST(Spawn, ReportsAProgramThatCannotRunAndEndsWith127)
{
    sys::spawn_plan plan;
    plan.report = note_failure;
    // spawn still returns a process id here; the failed exec shows only in the report and in exit
    // status 127.
    child_run missing = run({"/nonexistent/program", "arg"}, plan);
    EXPECT_EQ(missing.output, "run /nonexistent/program: No such file or directory\n");
    EXPECT_TRUE(WIFEXITED(missing.status) && WEXITSTATUS(missing.status) == 127);

    child_run silent = run({"/nonexistent/program"});
    EXPECT_EQ(silent.output, "");
    EXPECT_TRUE(WIFEXITED(silent.status) && WEXITSTATUS(silent.status) == 127);

    errno = 0;
    // An empty argument list is refused with -1 and EINVAL in the caller, unlike a program that
    // cannot be run.
    EXPECT_EQ(sys::spawn(std::vector<std::string>{}, {}), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Spawn, RunsAStepOfItsOwnWithTheParentsDescriptorsAndTakesADirectory)
{
    sys::pipe_ends told = sys::make_pipe();
    int told_fd = told.write.get();
    sys::spawn_plan plan;
    plan.directory = "/";
    // The step gets its descriptor through context, which points to told_fd, so that variable must
    // live until spawn is done. The write succeeds on a descriptor the plan does not name, so the
    // step runs while the parent's descriptors are still open.
    plan.prepare = [](void* context) {
        return sys::write_whole(*static_cast<int*>(context), "step", 4);
    };
    plan.context = &told_fd;
    child_run ran = run({"/bin/pwd"}, plan);
    told.write.reset();
    EXPECT_EQ(ran.output, "/\n");
    EXPECT_EQ(read_to_end(told.read.get()), "step");

    plan = {};
    plan.report = note_failure;
    // A step that returns false stops the child before the program runs, and the errno it leaves
    // is the error that gets reported.
    plan.prepare = [](void*) {
        errno = EPERM;
        return false;
    };
    child_run refused = run({"/bin/pwd"}, plan);
    EXPECT_EQ(refused.output, "prepare /bin/pwd: Operation not permitted\n");
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 127);

    plan = {};
    plan.report = note_failure;
    plan.directory = "/nonexistent";
    EXPECT_EQ(run({"/bin/pwd"}, plan).output,
              "change directory for /bin/pwd: No such file or directory\n");
}

namespace {

// Returns -1 when the option cannot be read, a value that none of the expected settings has.
int socket_option(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) == -1)
        return -1;
    return value;
}

}  // namespace

TEST(KeepAlive, SetsTheTimingsOnATcpSocketAndRefusesOthers)
{
    // The options can be set and read back on a socket that was never connected, so no peer is
    // needed.
    sys::unique_fd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(tcp.valid());
    ASSERT_TRUE(sys::keep_alive(tcp.get())) << strerror(errno);
    EXPECT_EQ(socket_option(tcp.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socket_option(tcp.get(), IPPROTO_TCP, TCP_KEEPIDLE), sys::keepalive_idle_seconds);
    EXPECT_EQ(socket_option(tcp.get(), IPPROTO_TCP, TCP_KEEPINTVL),
              sys::keepalive_interval_seconds);
    EXPECT_EQ(socket_option(tcp.get(), IPPROTO_TCP, TCP_KEEPCNT), sys::keepalive_probes);

    sys::pipe_ends not_socket = sys::make_pipe();
    EXPECT_FALSE(sys::keep_alive(not_socket.read.get()));
    EXPECT_EQ(errno, ENOTSOCK);
}

// What the served roots bound beyond the source path: the entries below it,
// the members of a set, and a swap of directories while requests run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <thread>

#include "log_text.hpp"
#include "program_text.hpp"
#include "server_fixture.hpp"

using testhost::read_all;
using testhost::read_line;
using testhost::send_all;

namespace {

// Checks that a request gets a package only if the place it really lies in is below a served root,
// whatever name leads there. The fixture sets up two roots and, outside them, a copy of the same
// package under another name: "Hello greeter" in an answer shows that public content was served,
// the secret name that something leaked. The fixture also starts the listener, so the tests add
// links or exchange directories under a server that is already listening, then look at answers,
// statuses and the log.
const char secret_name[] = "Secret kept outside";

}  // namespace

// Roots /var/spool/dist and /tmp/served; /tmp/outside holds a package
// hello whose name says it is secret, and its datastream.
class ServedEntries : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        // A skip in the base class leaves only the base SetUp, so this one has to stop by itself
        // before it uses the host.
        if (IsSkipped())
            return;
        ASSERT_TRUE(beta->make_directory("/tmp/served/user"));
        ASSERT_TRUE(beta->make_directory("/tmp/outside"));
        ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/hello", "/var/spool/dist/hello"));
        ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/hello", "/tmp/served/user/hello"));
        ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/hello", "/tmp/outside/hello"));
        std::string info = beta->read_file("/tmp/outside/hello/pkginfo");
        size_t name = info.find("Hello greeter");
        // Without this check, replace would throw on a position of npos.
        ASSERT_NE(name, std::string::npos);
        ASSERT_TRUE(
            beta->write_file("/tmp/outside/hello/pkginfo", info.replace(name, 13, secret_name)));
        public_stream = stream_of("/var/spool/dist");
        ASSERT_TRUE(beta->write_file("/tmp/served/user/hello.pkg", public_stream));
        ASSERT_TRUE(beta->write_file("/tmp/outside/hello.pkg", stream_of("/tmp/outside")));
        // If the name were lost on the way into the datastream, later searches for it would find
        // nothing and prove nothing.
        ASSERT_NE(beta->read_file("/tmp/outside/hello.pkg").find(secret_name), std::string::npos);
        start_listener({"-r", "/var/spool/dist", "-r", "/tmp/served"});
    }

    // The "-" sends the datastream to standard output. The exit code is not looked at, so a failed
    // run shows only as a wrong or empty stream.
    std::string stream_of(const std::string& dir)
    {
        return beta->run({layout::pkgtrans, "-s", dir, "-", "hello"}).out;
    }

    // Both are paths as the host sees them, since ln runs there. If name is an existing directory,
    // ln puts the link inside it.
    bool link(const std::string& target, const std::string& name)
    {
        return beta->run({"/bin/ln", "-s", target, name}).exit_code == 0;
    }

    std::string public_stream;
};

TEST_F(ServedEntries, EntryLinkedOutsideTheRootsIsNotServed)
{
    ASSERT_TRUE(link("/tmp/outside/hello", "/var/spool/dist/secret"));
    ASSERT_TRUE(link("/tmp/outside/hello.pkg", "/var/spool/dist/secret.pkg"));
    ASSERT_TRUE(beta->make_directory("/var/spool/dist/setS"));
    // The set and its member hello lie below the root; one member that leads out is enough to
    // refuse the whole set.
    ASSERT_TRUE(beta->write_file("/var/spool/dist/setS/setinfo", "hello\nsecret\n"));
    struct row {
        std::string service;
        std::string package;
        std::string why;
    } rows[] = {
        {"parceldup", "secret", "* Package /var/spool/dist/secret lies outside the served roots\n"},
        {"parcelsetup", "secret",
         "* Package /var/spool/dist/secret lies outside the served roots\n"},
        {"parcelpipe", "secret.pkg",
         "* Package /var/spool/dist/secret.pkg lies outside the served roots\n"},
        {"parceldup", "setS", "* Set member secret lies outside the served roots\n"},
    };
    size_t run = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.service + " " + r.package);
        // The first two rows expect the same log lines, so with an old log the second could pass
        // on what the first had left.
        ASSERT_TRUE(empty_file(*beta, "/var/sadm/dist/log"));
        std::string answer = request(r.service, {"package " + r.package + ":"});
        // Comparing at most 80 characters keeps a datastream served by mistake out of the failure
        // message.
        EXPECT_EQ(answer.substr(0, 80), no_data);
        EXPECT_EQ(server_status(run++), 103);
        std::string log = handler_lines(central_log());
        EXPECT_NE(log.find(r.why + "* Service terminated; /var/spool/dist/" + r.package +
                           " not found.\n"),
                  std::string::npos)
            << log;
    }
    // The listing passes over the entry as over anything that is no package.
    std::string listing = request("parcelshow", {"xopts -l:"});
    EXPECT_EQ(server_status(run++), 0);
    EXPECT_NE(listing.find("PKGINST:  hello\n"), std::string::npos) << listing;
    // The searches respect case: "secret" finds the names of the links, the secret name with its
    // capital finds the text of the package behind them.
    EXPECT_EQ(listing.find("secret"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(secret_name), std::string::npos) << listing;
}

// An entry may be a link to a package that another root holds.
TEST_F(ServedEntries, EntryLinkedIntoAnotherRootIsServed)
{
    ASSERT_TRUE(link("/tmp/served/user/hello", "/var/spool/dist/linked"));
    ASSERT_TRUE(link("/tmp/served/user/hello.pkg", "/var/spool/dist/linked.pkg"));
    EXPECT_EQ(request("parcelpipe", {"package linked.pkg:"}), data_follows + public_stream);
    std::string stream = request("parceldup", {"package linked:"});
    EXPECT_EQ(stream.compare(0, data_follows.size(), data_follows), 0) << stream;
    EXPECT_NE(stream.find("Hello greeter"), std::string::npos);
    std::string listing = request("parcelshow", {"package linked:"});
    EXPECT_NE(listing.find("linked"), std::string::npos) << listing;
    for (size_t run = 0; run < 3; ++run)
        EXPECT_EQ(server_status(run), 0);
    // So may a set member; the members reach the command as setinfo names them.
    ASSERT_TRUE(beta->copy_tree(EXAMPLE_SPOOL "/sysbase", "/var/spool/dist/setS"));
    // The copied set gets a new member list: one package of this root and one link into the other.
    ASSERT_TRUE(beta->write_file("/var/spool/dist/setS/setinfo", "hello\nlinked\n"));
    ASSERT_TRUE(empty_file(*beta, "/var/sadm/dist/log"));
    std::string set = request("parceldup", {"package setS:"});
    EXPECT_EQ(set.compare(0, data_follows.size(), data_follows), 0) << set.substr(0, 80);
    EXPECT_NE(set.find("setS 1 2\nhello 1 5\nlinked 1 6\n"), std::string::npos)
        << set.substr(0, 160);
    EXPECT_EQ(server_status(3), 0);
    std::string log = handler_lines(central_log());
    // The member is passed on as linked, not as the path behind the link.
    EXPECT_NE(log.find("* /bin/pkgtrans -s /var/spool/dist - setS  hello linked \n"),
              std::string::npos)
        << log;
}

// A user who may write below a root exchanges a directory of its with a
// link to one outside, over and over, while requests run: none of them
// ever gets what lies outside.
TEST_F(ServedEntries, SwapDuringRequestsServesNothingOutside)
{
    // At first user is a real directory and swap a link to the outside. One exchange makes the
    // source path lead out, the next turns it back.
    ASSERT_TRUE(link("/tmp/outside", "/tmp/served/swap"));
    const std::vector<std::vector<std::string>> requests = {
        {"parcelshow", "source beta:/tmp/served/user", "xopts -l:"},
        {"parceldup", "source beta:/tmp/served/user", "package hello:"},
        {"parceldup", "source beta:/tmp/served/user", "package hello.pkg:"},
    };
    // The swapping thread runs in the test's own process, so it needs the paths as seen from
    // outside the host.
    std::string user = beta->path("/tmp/served/user");
    std::string swap = beta->path("/tmp/served/swap");
    std::atomic<bool> swapping = true;
    // No ASSERT may return between here and the join: destroying a std::thread that is still
    // joinable ends the whole test program.
    std::thread swapper([&] {
        // RENAME_EXCHANGE swaps both names in one step, so a request meets either the directory or
        // the link, not a gap between them.
        while (swapping)
            renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    constexpr size_t batches = 10, per_batch = 15;  // below the listener's cap per address
    size_t served = 0, leaked = 0;
    for (size_t batch = 0; batch < batches; ++batch) {
        std::vector<sys::unique_fd> connections;
        for (size_t i = 0; i < per_batch; ++i) {
            // Takes the three kinds in turn. As 15 is a multiple of 3, a batch sends five of each,
            // and the 150 requests make 50 of each.
            const std::vector<std::string>& r = requests[(batch * per_batch + i) % requests.size()];
            std::string lines = "HELO alpha\nSERVICE " + r[0] + "\nOPTIONS\n";
            for (size_t option = 1; option < r.size(); ++option)
                lines += r[option] + "\n";
            connections.push_back(connect());
            send_all(connections.back().get(), lines + "DATA\n");
        }
        // Answers are read only after the whole batch has been sent, so its requests overlap with
        // one another and with the swaps.
        for (size_t i = 0; i < per_batch; ++i) {
            std::string answer = read_all(connections[i].get());
            served += answer.find("Hello greeter") != std::string::npos;
            leaked += answer.find(secret_name) != std::string::npos;
        }
    }
    // Has to come before the join, which would otherwise wait for a loop that does not end.
    swapping = false;
    swapper.join();
    EXPECT_EQ(leaked, 0u) << "of " << batches * per_batch << " requests";
    // The swap raced the requests rather than starving them.
    EXPECT_GT(served, 0u);
}

// Request logs mailed for real: the mail command is the system's mailx, which
// hands the log to the local mail transport (dma), and the whole log lands
// in the recipient's mailbox on the host whose defaults file names them.
// The server mails as the service user, the client as whoever runs it.

#include <gtest/gtest.h>

#include <string>

#include "deploy_fixture.hpp"
#include "host_programs.hpp"
#include "layout.hpp"
#include "log_text.hpp"
#include "wait_for.hpp"

namespace {

const std::string recipient = "root";
const std::string mailbox = "/var/mail/" + recipient;

// A host whose mail command is the real mailx, with a mailbox directory
// and a mail queue of its own.
testhost::host_config real_mail_host()
{
    testhost::host_config config;
    testhost::replace_program(config, layout::mailx, REAL_MAILX);
    config.private_dirs = {{"/var/mail", 02775}, {"/var/spool/dma", 02770}};
    return config;
}

// The message of an mbox that holds one: what follows the headers.
std::string message_body(const std::string& mbox)
{
    size_t end_of_headers = mbox.find("\n\n");
    return end_of_headers == std::string::npos ? "" : mbox.substr(end_of_headers + 2);
}

std::string message_headers(const std::string& mbox)
{
    return mbox.substr(0, mbox.find("\n\n") + 1);
}

class Mail : public Deploy {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        ASSERT_TRUE(installed(REAL_MAILX));
        ASSERT_TRUE(installed("/usr/sbin/dma"));
        ASSERT_NO_FATAL_FAILURE(make_hosts(real_mail_host(), real_mail_host()));
        for (testhost::test_host* host : {alpha, beta}) {
            for (const char* dir : {"/var/mail", "/var/spool/dma"}) {
                process_result owned = host->run({"/bin/chown", "root:mail", dir});
                ASSERT_EQ(owned.exit_code, 0) << owned.err;
            }
            // No alias sends the recipient's mail elsewhere.
            ASSERT_TRUE(host->write_file("/etc/aliases", ""));
        }
        ASSERT_TRUE(testhost::start_listener(*beta, {.address = beta->ipv4()}).listening);
    }

    // Serves a listing to alpha and returns the central log of the host,
    // once it holds the run's whole request log.
    std::string serve_listing(const testhost::test_host& host)
    {
        process_result listing = client("parcelshow", {"-s", "beta:", "all"});
        EXPECT_EQ(listing.exit_code, 0) << listing.err;
        auto central_log = [&] { return host.read_file(layout::central_log); };
        EXPECT_TRUE(testhost::wait_for_text(central_log, " END "));
        return central_log();
    }

    // Checks that the host's mailbox holds one message: the request log,
    // titled with the service and sent by the user given.
    void check_mailed(const testhost::test_host& host, const std::string& log,
                      const std::string& sender)
    {
        auto mail = [&] { return host.read_file(mailbox); };
        ASSERT_TRUE(testhost::wait_for_text(mail, " END "));
        std::string mbox = mail();
        EXPECT_EQ(count_of(mbox, "\nFrom "), 0u) << "more than one message:\n" << mbox;
        EXPECT_TRUE(mbox.starts_with("From " + sender + "@")) << mbox;
        EXPECT_EQ(count_of(message_headers(mbox), "\nSubject: parcelshow\n"), 1u) << mbox;
        std::string body = message_body(mbox);
        EXPECT_EQ(body.substr(0, log.size()), log);
        EXPECT_EQ(body.find_first_not_of('\n', log.size()), std::string::npos) << body;
        EXPECT_EQ(host.mail_calls().size(), 0u) << "the recording mailx was called";
    }

    void name_recipient(const testhost::test_host& host)
    {
        ASSERT_TRUE(host.write_file(layout::defaults_file, "mail " + recipient + "\n"));
    }
};

TEST_F(Mail, ServerMailsItsRequestLogAsTheServiceUser)
{
    ASSERT_NO_FATAL_FAILURE(name_recipient(*beta));
    std::string log = serve_listing(*beta);
    EXPECT_EQ(count_of(without_times(log), "=== TIME BEGIN parcelshow.\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "* mail: " + recipient + "\n"), 1u) << log;
    check_mailed(*beta, log, layout::service_user);
    EXPECT_EQ(alpha->read_file(mailbox), "");
}

TEST_F(Mail, ClientMailsItsRequestLog)
{
    ASSERT_NO_FATAL_FAILURE(name_recipient(*alpha));
    std::string log = serve_listing(*alpha);
    EXPECT_EQ(count_of(without_times(log), "=== TIME BEGIN parcelshow.\n"), 1u) << log;
    check_mailed(*alpha, log, "root");
    EXPECT_EQ(beta->read_file(mailbox), "");
}

}  // namespace

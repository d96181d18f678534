// Catalog lookups, labelled messages, statuses and termination.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "messages.hpp"

namespace fs = std::filesystem;

TEST(WaitToStatus, MapsChildEnds)
{
    EXPECT_EQ(wait_to_status(0), 0);
    // A raw wait status holds the exit code in its second byte, so 1 << 8 is a child that exited
    // with 1. It maps to 113, not to 1.
    EXPECT_EQ(wait_to_status(1 << 8), 113);
    EXPECT_EQ(wait_to_status(SIGKILL), 9);
    // 0x80 is the core dump flag. It is dropped, which leaves the bare signal number 11.
    EXPECT_EQ(wait_to_status(SIGSEGV | 0x80), 11);
    EXPECT_EQ(wait_to_status(-1), 113);
    // A low byte of 0x7f marks a stopped child, which has neither exited nor been killed; it gets
    // 113, like the -1 above.
    EXPECT_EQ(wait_to_status((SIGSTOP << 8) | 0x7f), 113);
}

TEST(Terminate, ExitsWithStatusWithoutLog)
{
    // The empty pattern matches any standard error text, so these lines check the exit status
    // alone.
    EXPECT_EXIT(terminate(106), ::testing::ExitedWithCode(106), "");
    EXPECT_EXIT(terminate(100), ::testing::ExitedWithCode(100), "");
    EXPECT_EXIT(terminate(0), ::testing::ExitedWithCode(0), "");
}

// Told, an end other than 0 says the noted failure, else the status's
// final message, as one labelled line; untold (the server), nothing.
TEST(Terminate, SaysTheFailureWhenTold)
{
    using ::testing::Eq;
    EXPECT_EXIT(terminate(106), ::testing::ExitedWithCode(106), Eq(""));
    // The whole comma expression runs in the death test's child process, so neither the telling
    // nor a noted failure carries over to the next check.
    EXPECT_EXIT((tell_failures(), terminate(106)), ::testing::ExitedWithCode(106),
                Eq("UX:softhaul: TO FIX: Bad network connection\n"));
    EXPECT_EXIT((tell_failures(), terminate(2)), ::testing::ExitedWithCode(2),
                Eq("UX:softhaul: TO FIX: Terminating due to signal 2.\n"));
    // The later note replaces the earlier one, and the newline it already ends with is not
    // doubled.
    EXPECT_EXIT((tell_failures(), note_failure("first"), note_failure("Cannot connect to beta\n"),
                 terminate(106)),
                ::testing::ExitedWithCode(106),
                Eq("UX:softhaul: TO FIX: Cannot connect to beta\n"));
    EXPECT_EXIT((tell_failures(), note_failure("unused"), terminate(0)),
                ::testing::ExitedWithCode(0), Eq(""));
}

TEST(LabelledError, UsesActionFormAndDefaultText)
{
    msg_init();
    ::testing::internal::CaptureStderr();
    labelled_error(nullptr, 3, MSG_USAGE.text, "/usr/bin/parcelshow");
    std::string shown = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        shown,
        std::string(
            "UX:softhaul: TO FIX: usage: /usr/bin/parcelshow [-v] [-b] [-q] [-t reply[,data]] "
            "[-n tcp|spx] "
            "[-c category1[,category2[,...]]] [-s source] pkg \n Where source is "
            "specified as:\n host:[location] or\n [host]:location\n"));
}

// A catalog of the test's own: one text that can be used, one whose
// conversions differ and one far longer than a line buffer.
class LocalCatalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory.
        dir = fs::path(::testing::TempDir()) / ("catalog." + std::to_string(getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "source") << "$quote \"\n$set 1\n"
                                         "13 \"Goodbye.\\n\"\n"
                                         "14 \"Stopped by %s %n\\n\"\n"
                                         "31 \"Welcome %s!\\n\"\n"
                                         "20 \"" +
                                             std::string(600, 'x') + "\"\n";
        std::string command = "gencat " + (dir / "softhaul.cat").string() + " " +
                              (dir / "source").string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The value is copied into a string because the setenv below may invalidate the pointer
        // getenv returned.
        saved = getenv("NLSPATH") ? getenv("NLSPATH") : "";
        // %N in NLSPATH stands for the catalog's name. The path must be set before msg_init, which
        // then picks up the new catalog.
        setenv("NLSPATH", (dir.string() + "/%N").c_str(), 1);
        msg_init();
    }
    void TearDown() override
    {
        setenv("NLSPATH", saved.c_str(), 1);
        // This runs after the old path is back and before the directory goes, so later tests in
        // the process do not get the texts above.
        msg_init();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::string saved;
};

TEST_F(LocalCatalog, TextWithSameConversionsReplacesDefault)
{
    EXPECT_STREQ(catmsg(MSG_NORMAL_END), "Goodbye.\n");
    EXPECT_EQ(msg_text(MSG_HELLO, "alpha"), "Welcome alpha!\n");
}

TEST_F(LocalCatalog, TextWithOtherConversionsIsNotUsed)
{
    // The catalog's text for this number holds %s and %n, which would take the int 15 for a
    // pointer; the default with its %d is used instead.
    EXPECT_STREQ(catmsg(MSG_SIGNAL_END), MSG_SIGNAL_END.text);
    EXPECT_EQ(msg_text(MSG_SIGNAL_END, 15), "Terminating due to signal 15.\n");
}

TEST_F(LocalCatalog, LongTextIsFormedWholeAndMissingNumberFallsBack)
{
    EXPECT_EQ(msg_text(MSG_RC_NETWORK), std::string(600, 'x'));
    EXPECT_STREQ(catmsg(MSG_READY), MSG_READY.text);
}

TEST(MissingCatalog, EveryMessageIsItsDefault)
{
    std::string saved = getenv("NLSPATH") ? getenv("NLSPATH") : "";
    setenv("NLSPATH", "/nonexistent/%N", 1);
    msg_init();
    EXPECT_STREQ(catmsg(MSG_NORMAL_END), "Terminating normally.\n");
    EXPECT_STREQ(catmsg(MSG_HELLO), "Hello %s, ready for software action.\n");
    setenv("NLSPATH", saved.c_str(), 1);
    msg_init();
}

// The option table: defaults, settings and their rejections, the defaults file.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// Declared by hand; the AddressSanitizer runtime supplies the definition.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <filesystem>
#include <fstream>

#include "options.hpp"
#include "sources.hpp"

namespace fs = std::filesystem;

namespace {

// The bytes the allocator has handed out and not had back.
size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer puts its own allocator in place of malloc, so glibc's mallinfo2 would not
    // count these allocations.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Sets through opt_set and returns what it printed on standard output; the status goes to result,
// as the return value is taken by the text.
std::string set_and_capture(const char* name, const char* value, int& result)
{
    ::testing::internal::CaptureStdout();
    result = opt_set(name, value);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Options, DefaultsForRequestingHost)
{
    opt_init("alpha");
    EXPECT_STREQ(opt_get(OPT_TARGET), "alpha:/var/spool/dist");
    EXPECT_EQ(std::string(opt_get(OPT_SOURCE)), std::string(local_node()) + ":/var/spool/dist");
    EXPECT_STREQ(opt_get(OPT_PACKAGE), " ");
    EXPECT_STREQ(opt_get(OPT_INTERACTIVE), "YES");
    EXPECT_STREQ(opt_get(OPT_VERBOSE), "1");
    EXPECT_STREQ(opt_get(OPT_REQUESTOR), "alpha");
    EXPECT_STREQ(opt_get(OPT_MAIL), "none");
    EXPECT_STREQ(opt_get(OPT_XOPTS), " ");
    // A null host counts as an empty one: the target keeps its colon and path, and the requestor
    // is an empty string.
    opt_init(nullptr);
    EXPECT_STREQ(opt_get(OPT_TARGET), ":/var/spool/dist");
    EXPECT_STREQ(opt_get(OPT_REQUESTOR), "");
}

TEST(Options, SettingsAndRejections)
{
    opt_init("alpha");
    struct row {
        const char* name;
        const char* value;
        int result;
        const char* reply;
    } rows[] = {
        {"verbose", "2", 0, ""},
        {"verbose", "3", 108, "Must be 0 1 or 2 - 3 not a valid value for verbose\n"},
        {"Verbose", "1", 108, "Verbose ... Not recognized. Expecting option\n"},
        {"interactive", "NO", 0, ""},
        {"interactive", "yes", 108, "Must be YES or NO  - yes not a valid value for interactive\n"},
        {"target", "anything:at-all", 0, ""},
        {"mail", "root", 0, ""},
    };
    // The rows build on each other, since the table is not reset between them. The refused "3" and
    // "yes" must leave the accepted "2" and "NO" in place, which the checks after the loop
    // confirm.
    for (const row& r : rows) {
        int result = -1;
        EXPECT_EQ(set_and_capture(r.name, r.value, result), r.reply) << r.name << " " << r.value;
        EXPECT_EQ(result, r.result) << r.name << " " << r.value;
    }
    EXPECT_STREQ(opt_get(OPT_VERBOSE), "2");
    EXPECT_STREQ(opt_get(OPT_INTERACTIVE), "NO");
    EXPECT_STREQ(opt_get(OPT_TARGET), "anything:at-all");
}

// A peer may send any number of option lines: the table keeps the current
// value only, so the heap in use does not grow with the lines.
TEST(Options, ReplacingAValueKeepsOnlyTheLast)
{
    opt_init("alpha");
    int result;
    // One setting is made before measuring, so that memory allocated once on first use is not
    // taken for growth.
    set_and_capture("package", "warm-up-value", result);
    size_t before = heap_in_use();
    std::string value(200, 'v');
    for (int line = 0; line < 100000; ++line) {
        // The last letter changes with each line, so no value equals the one before it and each
        // call has something to replace.
        value.back() = static_cast<char>('a' + line % 26);
        ASSERT_EQ(opt_set("package", value.c_str()), 0);
    }
    size_t after = heap_in_use();
    // Keeping every line would take about 20 MB (100000 values of 200 bytes), far beyond the 4096
    // bytes of slack allowed here.
    EXPECT_LT(after, before + 4096) << "heap grew by " << after - before << " bytes";
    EXPECT_EQ(std::string(opt_get(OPT_PACKAGE)), value);
}

TEST(Options, DefaultsFile)
{
    fs::path file = fs::path(::testing::TempDir()) / ("pkgdefaults." + std::to_string(getpid()));
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is read. Only a # in the first column starts a comment: the indented one is read as an
    // option name and refused. A name without a value is passed over silently, the later of two
    // mail lines wins, and words after the value are dropped.
    std::ofstream(file) << "# a comment\n"
                           " #indented is no comment\n"
                           "mail\n"
                           "\n"
                           "mail first\n"
                           "mail second extra words\n"
                           "verbose 7\n"
                           "xopts -c:system:\n";
    opt_init("alpha");
    ::testing::internal::CaptureStdout();
    opt_read_file(file.c_str());
    std::string replies = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(replies,
              "#indented ... Not recognized. Expecting option\n"
              "Must be 0 1 or 2 - 7 not a valid value for verbose\n");
    EXPECT_STREQ(opt_get(OPT_MAIL), "second");
    // The refused 7 leaves the default.
    EXPECT_STREQ(opt_get(OPT_VERBOSE), "1");
    EXPECT_STREQ(opt_get(OPT_XOPTS), "-c:system:");
    fs::remove(file);
}

// From the peer the mail option takes a local mailbox only; the defaults
// file (opt_set) may name any recipient.
TEST(Options, PeerMayMailOnlyALocalMailbox)
{
    struct row {
        const char* value;
        bool accepted;
    } rows[] = {
        {"root", true},
        {"none", true},
        {"pkg.admin-2", true},
        {"_dist", true},
        {"user@elsewhere.example", false},
        {"elsewhere!user", false},
        {"user%relay", false},
        {"-oQ/tmp", false},
        {"/etc/passwd", false},
        {"|cmd", false},
        {"+folder", false},
    };
    for (const row& r : rows) {
        // Each row starts from the default "none", so a refused value that was stored all the same
        // would show up below.
        opt_init("alpha");
        ::testing::internal::CaptureStdout();
        int result = opt_set_by_peer("mail", r.value);
        std::string reply = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, r.accepted ? 0 : 108) << r.value;
        EXPECT_EQ(reply, r.accepted ? "" : std::string(r.value) + " not a valid value for mail\n");
        EXPECT_STREQ(opt_get(OPT_MAIL), r.accepted ? r.value : "none");
        // The same value goes through opt_set next, which must take even those the peer was
        // refused, such as "|cmd".
        int from_file = -1;
        set_and_capture("mail", r.value, from_file);
        EXPECT_EQ(from_file, 0) << r.value;
    }
    int result = -1;
    EXPECT_EQ(set_and_capture("verbose", "5", result),
              "Must be 0 1 or 2 - 5 not a valid value for verbose\n");
    ::testing::internal::CaptureStdout();
    // The mailbox rule is tied to the mail option: an @ in a package value passes from the peer
    // without a reply.
    EXPECT_EQ(opt_set_by_peer("package", "x@y"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

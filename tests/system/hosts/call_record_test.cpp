// The record of a call reads back exactly, whatever bytes it holds, and a
// damaged one is refused rather than half read.
#include <gtest/gtest.h>

#include "call_record.hpp"

using testhost::recorded_call;

TEST(CallRecord, ReadsBackAnyBytes)
{
    recorded_call call{.uid = 65534,
                       .gid = 65534,
                       .argv0 = "/bin/mailx",
                       .args = {"-s", "", "arg 3\nwith newline", std::string("nul\0", 4)},
                       .input = std::string("input 3\n\0\n", 10),
                       .fds = "0 1 2"};
    std::optional<recorded_call> back = testhost::parse_call_record(format_call_record(call));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uid, call.uid);
    EXPECT_EQ(back->gid, call.gid);
    EXPECT_EQ(back->argv0, call.argv0);
    EXPECT_EQ(back->args, call.args);
    EXPECT_EQ(back->input, call.input);
    EXPECT_EQ(back->fds, call.fds);
}

TEST(CallRecord, RefusesDamagedRecords)
{
    const std::string head = "uid 0\ngid 0\nargv0 4\nmail\n";
    const char* damaged[] = {
        "",
        "uid 0\nargv0 4\nmail\ninput 0\n\n",  // no gid
        "uid x\ngid 0\nargv0 4\nmail\ninput 0\n\n",
        "uid 0\ngid 0\nargv0 4\nmail\n",  // no input
    };
    for (const char* text : damaged)
        EXPECT_FALSE(testhost::parse_call_record(text)) << text;
    const std::string damaged_tails[] = {
        "input 5\nabc\n",       // cut short
        "input 3\nabcd\n",      // longer than it says
        "input 3\nabc\nextra",  // bytes after the input
        "arg 2\nab\ninput -1\n\n", "arg two\nab\ninput 0\n\n",
    };
    for (const std::string& tail : damaged_tails)
        EXPECT_FALSE(testhost::parse_call_record(head + tail)) << tail;
    EXPECT_TRUE(testhost::parse_call_record(head + "input 0\n\n"));
}

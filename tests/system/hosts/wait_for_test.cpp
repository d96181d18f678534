// Waiting for text: it ends as soon as the text is there, and a text that
// never comes fails after the limit with what was read last.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "wait_for.hpp"

using namespace std::chrono_literals;

TEST(WaitForText, EndsOnceTheTextIsThereOrFailsWithWhatItReadLast)
{
    int reads = 0;
    testhost::text_source growing = [&reads] { return "read " + std::to_string(++reads) + "\n"; };
    EXPECT_TRUE(testhost::wait_for_text(growing, "read 3\n"));
    EXPECT_EQ(reads, 3);

    testing::AssertionResult missing =
        testhost::wait_for_text([] { return std::string("only this"); }, "never", 50ms);
    EXPECT_FALSE(missing);
    EXPECT_EQ(std::string(missing.message()),
              "\"never\" did not come within 50 ms; last read:\nonly this");

    testing::AssertionResult unmet = testhost::wait_until(
        growing, [](const std::string& text) { return text.empty(); }, 50ms);
    EXPECT_FALSE(unmet);
    EXPECT_NE(std::string(unmet.message()).find("not there within 50 ms; last read:\nread "),
              std::string::npos)
        << unmet.message();
}

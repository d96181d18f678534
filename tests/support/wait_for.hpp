// Waiting, within a limit, for text that something on a test host writes: a
// log file that grows, or the output of a background process so far.
//
//   ASSERT_TRUE(testhost::wait_for_text([&] { return host.read_file(log); },
//                                       "listening on"));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace testhost {

using text_source = std::function<std::string()>;

inline constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(10);

// Reads current() every 20 ms until done() holds for what it gave, or until
// limit has passed.  A failure shows the text last read.
testing::AssertionResult wait_until(const text_source& current,
                                    const std::function<bool(const std::string&)>& done,
                                    std::chrono::milliseconds limit = wait_limit);

// Waits until current() holds text.
testing::AssertionResult wait_for_text(const text_source& current, const std::string& text,
                                       std::chrono::milliseconds limit = wait_limit);

}  // namespace testhost

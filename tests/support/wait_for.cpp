/*
 * Both waits share one polling loop, which reads the source, tests what it gave and pauses 20 ms
 * before the next try. The text last read lives in the caller, so that a failure can show it.
 */
#include "wait_for.hpp"

#include <thread>

namespace testhost {

namespace {

constexpr std::chrono::milliseconds poll_pause{20};

// Polls until done() holds; seen is left with the text last read.
bool poll(const text_source& current, const std::function<bool(const std::string&)>& done,
          std::chrono::milliseconds limit, std::string& seen)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        seen = current();
        if (done(seen))
            return true;
        // The limit is checked after the test, so the source is read at least once even with a
        // limit of 0. A wait may run over its limit by a pause and a read.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_pause);
    }
}

}  // namespace

testing::AssertionResult wait_until(const text_source& current,
                                    const std::function<bool(const std::string&)>& done,
                                    std::chrono::milliseconds limit)
{
    std::string seen;
    if (poll(current, done, limit, seen))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "not there within " << limit.count() << " ms; last read:\n"
           << seen;
}

testing::AssertionResult wait_for_text(const text_source& current, const std::string& text,
                                       std::chrono::milliseconds limit)
{
    std::string seen;
    auto holds_text = [&text](const std::string& now) {
        return now.find(text) != std::string::npos;
    };
    if (poll(current, holds_text, limit, seen))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "\"" << text << "\" did not come within " << limit.count() << " ms; last read:\n"
           << seen;
}

}  // namespace testhost

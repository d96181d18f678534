// Whether a catalog text reads the arguments its default reads.

#include <gtest/gtest.h>

#include "format_check.hpp"

namespace {

struct conversions_case {
    const char* catalog;
    const char* default_text;
    bool same;
};

// Flags, widths and %% read no argument, so they may differ. A * width reads an int of its own and
// %ld reads a long, so neither matches %d. A lone % at the end counts as no conversion.
const conversions_case cases[] = {
    {"Hi %s!\n", "Hello %s, ready.\n", true},
    {"%-10s and %5d%%", "%s %d", true},
    {"100%% done", "done", true},
    {"%s %s", "%s", false},
    {"%d", "%s", false},
    {"%ld", "%d", false},
    {"%*d", "%d", false},
    {"%1$s", "%s", false},
    {"%s %n", "%s %d", false},
    {"%lllld", "%lld", false},
    {"ends in %", "ends in", true},
};

}  // namespace

TEST(SameConversions, ComparesEachConversionInOrder)
{
    for (const conversions_case& c : cases)
        EXPECT_EQ(format_check::same_conversions(c.catalog, c.default_text), c.same)
            << c.catalog << " / " << c.default_text;
}

// These are evaluated during compilation, so a wrong answer stops the build.
static_assert(format_check::same_conversions("%s:%s", "<%s:%s>"));
static_assert(!format_check::same_conversions("%s", ""));

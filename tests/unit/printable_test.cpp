// The escaping of controls in log entries: what would act on a reader's
// terminal becomes a backslash and three octal digits; ordinary text,
// UTF-8 included, passes unchanged.

#include <gtest/gtest.h>

#include <string>

#include "printable.hpp"

namespace {

struct escape_case {
    const char* name;
    std::string text;
    std::string logged;  // empty: the text passes unchanged
};

TEST(Printable, EscapesControlsOnly)
{
    const escape_case cases[] = {
        {"plain words", "Host alpha requested parceldup\n", ""},
        {"tab, newline and backslash", "a\tb\\c\nd\n", ""},
        {"UTF-8 text", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x93\xa6\n", ""},
        {"title sequence and clear screen", "x\x1b]0;owned\x07\x1b[2J\n",
         "x\\033]0;owned\\007\\033[2J\n"},
        {"carriage return and DEL", "ok\rno\x7f", "ok\\015no\\177"},
        {"UTF-8 form of CSI", "a\xc2\x9b" "2J", "a\\302\\2332J"},
        {"lone C1 byte", "a\x9b" "2J", "a\\2332J"},
        {"C1 value as a continuation", "\xc4\x81\xe2\x80\x9c", ""},
        {"Latin-1 byte above C1", "caf\xe9 \xa0", ""},
    };
    for (const escape_case& each : cases) {
        SCOPED_TRACE(each.name);
        std::string escaped = "untouched";
        bool changed = escape_controls(each.text, escaped);
        EXPECT_EQ(changed, !each.logged.empty());
        EXPECT_EQ(escaped, changed ? each.logged : "untouched");
    }
}

}  // namespace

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
    // A byte from 0x80 to 0x9f is harmless only as the continuation of a longer character. So c4
    // 81 passes, while a lone 9b becomes \233. After a c2 lead it still encodes a C1 control, so
    // both bytes are escaped: c2 9b gives \302\233.
    const escape_case cases[] = {
        {"plain words", "Host alpha requested parceldup\n", ""},
        {"tab, newline and backslash", "a\tb\\c\nd\n", ""},
        {"UTF-8 text",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x93\xa6\n",
         ""},
        {"title sequence and clear screen", "x\x1b]0;owned\x07\x1b[2J\n",
         "x\\033]0;owned\\007\\033[2J\n"},
        {"carriage return and DEL", "ok\rno\x7f", "ok\\015no\\177"},
        {"UTF-8 form of CSI",
         "a\xc2\x9b"
         "2J",
         "a\\302\\2332J"},
        {"lone C1 byte",
         "a\x9b"
         "2J",
         "a\\2332J"},
        {"C1 value as a continuation", "\xc4\x81\xe2\x80\x9c", ""},
        {"Latin-1 byte above C1", "caf\xe9 \xa0", ""},
        {"C2 then a C1 byte, twice", "\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
        {"C2 then a byte above C1", "\xc2\xa0\xc2", ""},
        {"lone continuation after a whole character", "\xc3\xa9\x85", "\xc3\xa9\\205"},
        {"lead cut short by a control", "\xe2\x80\x1b", "\xe2\x80\\033"},
        {"lead cut short by another lead", "\xe2\xc2\x90", "\xe2\\302\\220"},
        {"overlong leads C0 and C1", "\xc0\x80\xc1\x9b", "\xc0\\200\xc1\\233"},
        {"F5 to FF announce nothing", "\xf5\x80\xff\x9f\xf4\x80\x80\x80",
         "\xf5\\200\xff\\237\xf4\x80\x80\x80"},
        {"truncated sequences at the end", "ok\xf0\x9f\x93", ""},
        {"C2 at the very end", "ok\x7f\xc2", "ok\\177\xc2"},
    };
    for (const escape_case& each : cases) {
        SCOPED_TRACE(each.name);
        // The marker shows that escape_controls leaves its output alone when it returns false.
        std::string escaped = "untouched";
        bool changed = escape_controls(each.text, escaped);
        EXPECT_EQ(changed, !each.logged.empty());
        EXPECT_EQ(escaped, changed ? each.logged : "untouched");
        // The buffer gets the room escaped_room grants for this length and is then cut to the
        // count write_printable_into returns. A count that is too large would leave question marks
        // in the result. Unlike escape_controls, this function also writes out text that needs no
        // escaping.
        std::string formed(escaped_room(each.text.size()), '?');
        formed.resize(write_printable_into(each.text, formed.data()));
        EXPECT_EQ(formed, changed ? each.logged : each.text);
    }
}

}  // namespace

// Attacks escape_controls, through which every line of a request log
// passes: a peer's words, relayed bytes and a package's texts reach it, and
// what it lets through reaches the terminal of whoever reads the log.  The
// input is the text.  Beyond crashes it checks that the result is the text
// with some bytes, each a C0 control, DEL, 0xc2 or a byte 0x80 to 0x9f,
// replaced by a backslash and their three octal digits; that no C0 control
// but tab and newline, no DEL and no UTF-8 form of a C1 control is left;
// that escaping the result again changes nothing; and that the answer says
// whether anything was escaped, and that the entry formed in place
// (write_printable_into) is that same result.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "printable.hpp"

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "escape_controls: %s\n", what);
    std::abort();
}

bool may_be_escaped(unsigned char byte)
{
    return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f ||
           (byte >= 0x80 && byte <= 0x9f) || byte == 0xc2;
}

bool is_escape_of(std::string_view at, unsigned char byte)
{
    char code[5];
    std::snprintf(code, sizeof code, "\\%03o", byte);
    return at.substr(0, 4) == code;
}

// Walks text and escaped side by side; the number of escaped bytes.
std::size_t escapes_between(std::string_view text, std::string_view escaped)
{
    std::size_t out = 0;
    std::size_t count = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (out < escaped.size() && escaped[out] == c) {
            ++out;
            continue;
        }
        if (!may_be_escaped(byte) || !is_escape_of(escaped.substr(out), byte))
            broken("the result is not the text with some controls escaped");
        out += 4;
        ++count;
    }
    if (out != escaped.size())
        broken("the result holds more than the text");
    return count;
}

void check_clean(std::string_view escaped)
{
    for (std::size_t at = 0; at < escaped.size(); ++at) {
        auto byte = static_cast<unsigned char>(escaped[at]);
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f)
            broken("a C0 control or DEL is left");
        if (byte == 0xc2 && at + 1 < escaped.size() &&
            static_cast<unsigned char>(escaped[at + 1]) >= 0x80 &&
            static_cast<unsigned char>(escaped[at + 1]) <= 0x9f)
            broken("the UTF-8 form of a C1 control is left");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string untouched = "\x01untouched";
    std::string escaped = untouched;
    bool changed = escape_controls(text, escaped);
    if (!changed) {
        if (escaped != untouched)
            broken("no control found, yet the output changed");
        escaped.assign(text);
    }
    if ((escapes_between(text, escaped) > 0) != changed)
        broken("the answer does not tell whether anything was escaped");
    check_clean(escaped);
    std::string formed(escaped_room(text.size()), '\0');
    formed.resize(write_printable_into(text, formed.data()));
    if (formed != escaped)
        broken("the entry formed in place differs from the escaped text");
    std::string again;
    if (escape_controls(escaped, again))
        broken("the result still holds a control");
    return 0;
}

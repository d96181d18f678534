// What a log entry may carry to the terminal of whoever reads the log.  A
// peer's words, relayed bytes and a package's texts could hold controls
// that act on that terminal (ESC ] 0 ; ... BEL, ESC [ 2 J); each such byte
// is written as a backslash and three octal digits ("\033" for ESC).  The
// controls: every byte below 0x20 but tab and newline, DEL (0x7f), and the
// C1 controls, both as the UTF-8 forms of U+0080 to U+009F and as lone
// bytes 0x80 to 0x9f that continue no UTF-8 character.  Other bytes, a
// backslash and UTF-8 text among them, pass as they are.
#pragma once

#include <string>
#include <string_view>

// False, with escaped untouched, when text holds no control; otherwise
// true, and escaped is the text with every control escaped.
bool escape_controls(std::string_view text, std::string& escaped);

// The most bytes the escaped form of a text of length bytes can take.
constexpr size_t escaped_room(size_t length)
{
    return 4 * length;
}

// Writes text with every control escaped into out, which has room for
// escaped_room(text.size()) bytes; the bytes written.
size_t write_printable_into(std::string_view text, char* out);

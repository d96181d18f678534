/*
 * Builds messages for standard error behind a program name held in one shared variable, and
 * escapes text that is to appear in them. diag does no escaping itself, so callers pass doubtful
 * names through printable first.
 */
#include "diag.hpp"

#include <stdio.h>
#include <unistd.h>

#include "sys/whole_write.hpp"

namespace {
const char* program_name = "pkg";
}

void diag_set_program(const char* name)
{
    // Only the pointer is kept, so the string must outlive later calls of diag.
    program_name = name;
}

void diag(const std::string& text)
{
    std::string line = std::string(program_name) + ": " + text + "\n";
    // Nothing is left to tell when standard error fails.
    sys::write_whole(STDERR_FILENO, line.data(), line.size());
}

std::string printable(std::string_view text)
{
    std::string shown;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            shown += "\\\\";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\r')
            shown += "\\r";
        else if (byte >= 0x20 && byte < 0x7f)
            shown += c;
        else {
            char escape[8];
            // Byte 0x1b becomes "\033". Since a backslash is itself doubled, an escape cannot be
            // mistaken for the same characters in the text.
            snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(byte));
            shown += escape;
        }
    }
    return shown;
}

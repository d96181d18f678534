// One-line messages on standard error, each naming the command.
#pragma once

#include <string>
#include <string_view>

// Sets the name that starts every message; called once from main.
void diag_set_program(const char* name);

// Writes "<program>: <text>\n" to standard error in one write.
void diag(const std::string& text);

// A copy of text safe to show, so names from outside cannot carry control
// sequences or break a message into lines: a backslash becomes "\\",
// newline, tab and carriage return "\n", "\t" and "\r", and every other
// byte that is not printable ASCII "\ooo" (three octal digits).
std::string printable(std::string_view text);

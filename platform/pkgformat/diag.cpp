#include "diag.hpp"

#include <unistd.h>

#include "sys/whole_write.hpp"

namespace {
const char* program_name = "pkg";
}

void diag_set_program(const char* name)
{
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
    for (char c : text)
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return shown;
}

// --help and --version, which both programs answer.
#pragma once

#include <getopt.h>

#include <string>

// What getopt_long gives for --help; --version gives 'V', as -V does.
inline constexpr int OPTION_HELP = 1000;

// --help and --version, then the end of the table.
extern const struct option standard_long_options[];

// Writes text on standard output and exits: 0, or 102 when it could not
// be written.
[[noreturn]] void show_and_exit(const std::string& text);

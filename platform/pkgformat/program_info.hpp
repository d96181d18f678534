// --help and --version, which every package command answers, and the
// option word a usage error names.
#pragma once

#include <getopt.h>

#include <string>

// What getopt_long gives for --help; --version gives 'V', as -V does.
inline constexpr int option_help = 1000;

// --help and --version, then the end of the table: the long options of
// every package command.
extern const struct option standard_options[];

// "<program> <version>" on standard output; the status to exit with.
int show_version(const char* program);

// The usage line, then the options one line each (each line ending in a
// newline) and the lines of -V, --version and --help, on standard output;
// the status to exit with.
int show_help(const std::string& usage, const std::string& option_lines);

// The option getopt_long refused, as written: "-x", or an unknown long
// option whole; shown escaped.
std::string refused_option(char** argv);

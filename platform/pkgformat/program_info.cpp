/*
 * Prints the answers to the common options and names an option that getopt_long refused.
 */
#include "program_info.hpp"

#include <cstdio>

#include "diag.hpp"
#include "exit_status.hpp"
#include "layout.hpp"

const struct option standard_options[] = {
    {"help", no_argument, nullptr, option_help},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

namespace {

int shown(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    // Flushing here lets a failed write decide the exit status; left to the end of the process it
    // would go unnoticed.
    return std::fflush(stdout) == 0 ? exit_success : exit_failure;
}

}  // namespace

int show_version(const char* program)
{
    return shown(std::string(program) + " " + layout::version + "\n");
}

int show_help(const std::string& usage, const std::string& option_lines)
{
    return shown(usage + "\n" + option_lines +
                 "  -V, --version  show the name and version\n"
                 "  --help         show this help\n");
}

std::string refused_option(char** argv)
{
    // For an unknown long option getopt_long leaves optopt 0 and has already moved optind past the
    // word.
    if (optopt == 0)
        return printable(argv[optind - 1]);
    return "-" + printable(std::string(1, static_cast<char>(optopt)));
}

/*
 * Gives getopt_long its long options, and ends a run with an exit status that depends on flushing
 * standard output.
 */
#include "program_info.hpp"

#include <cstdio>
#include <cstdlib>

#include "messages.hpp"

const struct option standard_long_options[] = {
    {"help", no_argument, nullptr, OPTION_HELP},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

void show_and_exit(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::exit(std::fflush(stdout) == 0 ? RC_OK : RC_SYSCALL);
}

/*
 * Turns the command line into the global settings, one option at a time in the order given. Each
 * value passes through a checking helper before it is stored, and a helper that rejects it does
 * not return: usage() prints the problem and exits with RC_USAGE. A repeated -r adds a root, while
 * a repeat of -i, -d, -m or -a replaces the earlier value.
 */
#include "settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "layout.hpp"
#include "messages.hpp"
#include "peer_address.hpp"
#include "program_info.hpp"
#include "sources.hpp"

server_settings settings;

namespace {

const char usage_text[] =
    "usage: softhaul [-i dialogue-idle-seconds] [-d data-idle-seconds] [-m mail-seconds]"
    " [-r served-root]... [-a client-address]\n";

const char help_text[] =
    "  -i seconds     end a dialogue in which the client sends nothing for this long (120; 0: never)\n"
    "  -d seconds     end a data phase in which nothing moves for this long (600; 0: never)\n"
    "  -m seconds     end the mail program after this long (60; at least 1)\n"
    "  -r directory   serve only sources below this directory; may be repeated\n"
    "  -a address     the client's address, as a proxy told the listener\n"
    "  -V, --version  show the name and version\n"
    "  --help         show this help\n"
    "Started as root by a listener, inetd or systemd, with the connection on\n"
    "standard input and output.\n";

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr, "softhaul: %s\n%s", problem.c_str(), usage_text);
    std::exit(RC_USAGE);
}

// A number of seconds, at least least; 0 stands for no limit where least is 0.
int seconds(const char* text, char option, int least = 0)
{
    char* end = nullptr;
    // strtol reports overflow through errno and leaves it alone on success, so an older error must
    // be cleared first.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // "5s" fails because end stops at the s, "" because end never moves, and "+5" or "-0" by the
    // first character, which strtol itself would take.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || text[0] == '+' ||
        value > INT_MAX || value < least)
        usage(std::string("-") + option + " takes a number of seconds, " +
              (least == 0 ? "0 for no limit" : "1 or more"));
    return static_cast<int>(value);
}

std::string served_root(const char* text)
{
    // Request paths are resolved before they are compared with the roots, so the roots are kept in
    // the same form.
    std::string root = resolved_path(text);
    if (root.empty())
        usage(std::string("served root ") + text + " cannot be resolved");
    return root;
}

std::string client_address(const char* text)
{
    if (!is_numeric_address(text))
        usage(std::string("-a takes a numeric IPv4 or IPv6 address, not ") + text);
    return text;
}

}  // namespace

void read_settings(int argc, char** argv)
{
    opterr = 0;
    int option;
    // The leading + stops the scan at the first word that is no option, and the : after it makes a
    // missing value come back as ':' instead of '?'.
    while ((option = getopt_long(argc, argv, "+:i:d:m:r:a:V", standard_long_options, nullptr)) !=
           -1) {
        switch (option) {
        case 'V':
            show_and_exit(std::string("softhaul ") + layout::version + "\n");
        case OPTION_HELP:
            show_and_exit(usage_text + std::string(help_text));
        case 'i':
            settings.dialogue_idle_seconds = seconds(optarg, 'i');
            break;
        case 'd':
            settings.data_idle_seconds = seconds(optarg, 'd');
            break;
        case 'm':
            // The mail program always has a limit: one that hangs would hold the run.
            settings.mail_seconds = seconds(optarg, 'm', 1);
            break;
        case 'r':
            settings.served_roots.push_back(served_root(optarg));
            break;
        case 'a':
            settings.client_address = client_address(optarg);
            break;
        case ':':
            usage(std::string("-") + static_cast<char>(optopt) + " needs a value");
        default:
            // An unknown long option leaves optopt 0 and optind already past it, so the word
            // before optind names it; an unknown short one is named by its letter.
            usage("unknown option " + (optopt == 0 ? std::string(argv[optind - 1])
                                                   : std::string("-") + static_cast<char>(optopt)));
        }
    }
    if (optind < argc)
        usage(std::string("unexpected argument ") + argv[optind]);
}

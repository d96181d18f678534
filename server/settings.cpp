#include "settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "messages.hpp"
#include "peer_address.hpp"
#include "sources.hpp"

server_settings settings;

namespace {

const char usage_text[] =
    "usage: softhaul [-i dialogue-idle-seconds] [-d data-idle-seconds] [-r served-root]..."
    " [-a client-address]\n";

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr, "softhaul: %s\n%s", problem.c_str(), usage_text);
    std::exit(RC_USAGE);
}

int seconds(const char* text, char option)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || text[0] == '+' ||
        value > INT_MAX)
        usage(std::string("-") + option + " takes a number of seconds, 0 for no limit");
    return static_cast<int>(value);
}

std::string served_root(const char* text)
{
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
    while ((option = getopt(argc, argv, "+:i:d:r:a:")) != -1) {
        switch (option) {
        case 'i':
            settings.dialogue_idle_seconds = seconds(optarg, 'i');
            break;
        case 'd':
            settings.data_idle_seconds = seconds(optarg, 'd');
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
            usage(std::string("unknown option -") + static_cast<char>(optopt));
        }
    }
    if (optind < argc)
        usage(std::string("unexpected argument ") + argv[optind]);
}

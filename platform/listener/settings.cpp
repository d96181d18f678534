/*
 * Turns the command line into a listener_settings. parse_command_line sets the defaults, lets
 * getopt_long hand each option to parse_option, and then fills in the port and the server if none
 * were given. The first bad option ends the parse with a reason in error, and settings may then be
 * partly filled. The help and version options print and exit from within the parse.
 */
#include "settings.hpp"

#include <getopt.h>
#include <netdb.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layout.hpp"
#include "sys/service_port.hpp"

// A const array would be local to its source file, but the extern declaration in the header gives
// it external linkage.
const char usage_text[] =
    "usage: softhaul-listener [-a address] [-p port] [-m max-children] [-c per-address-max]"
    " [-l logfile] [-P proxy]... [-t header-seconds] [server [arg ...]]\n";

namespace {

// Above any character value, so it cannot clash with an option letter.
enum long_only { OPTION_HELP = 1000 };

constexpr struct option long_options[] = {
    {"help", no_argument, nullptr, OPTION_HELP},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The flush comes before the exit status is chosen, so that output which could not be written
// gives status 1.
[[noreturn]] void show_and_exit(const std::string& text)
{
    fputs(text.c_str(), stdout);
    exit(fflush(stdout) == 0 ? 0 : 1);
}

std::string help_text()
{
    return std::string(usage_text) +
           "  -a address          listen on this address only (default: every IPv4 and IPv6 one)\n"
           "  -p port             listen on this port or service (default: softhaul, else " +
           std::to_string(layout::service_port) + ")\n" +
           "  -m max-children     servers running at once (" +
           std::to_string(layout::max_children) + ")\n" +
           "  -c per-address-max  of those, servers for one peer address (" +
           std::to_string(layout::max_per_address) + ")\n" +
           "  -l logfile          log here instead of standard error; reopened on SIGHUP\n"
           "  -P proxy            take a PROXY protocol header from this proxy; may be repeated\n"
           "  -t header-seconds   the most a proxy may take for its header (" +
           std::to_string(default_header_seconds) + ")\n" +
           "  server [arg ...]    the server to start per connection (" + layout::server +
           ")\n"
           "  -V, --version       show the name and version\n"
           "  --help              show this help\n";
}

// A decimal number in [low, high], nothing else.
bool parse_number(const char* text, long low, long high, long& number)
{
    // from_chars takes no leading space or plus sign and reports overflow, and stop must reach the
    // end: "12x" stops at the x and is refused.
    const char* end = text + strlen(text);
    auto [stop, status] = std::from_chars(text, end, number);
    return status == std::errc() && stop == end && stop != text && number >= low && number <= high;
}

bool is_number(const char* text)
{
    return text[0] != '\0' && strspn(text, "0123456789") == strlen(text);
}

// A port number, or a name in the services database.
bool parse_port(const char* text, uint16_t& port, std::string& error)
{
    // Digits alone are judged as a number and never looked up: "70000" is out of range, not an
    // unknown service. "-1" is not all digits, so it goes to the lookup.
    if (is_number(text)) {
        long number = 0;
        if (!parse_number(text, 1, 65535, number)) {
            error = std::string("port out of range (1 to 65535): ") + text;
            return false;
        }
        port = static_cast<uint16_t>(number);
        return true;
    }
    if (!sys::lookup_service_port(text, port)) {
        error = std::string("no such tcp service: ") + text;
        return false;
    }
    return true;
}

// True means the value is refused and error is set, so callers return the negation.
bool is_empty(const char* value, const char* what, std::string& error)
{
    if (value[0] != '\0')
        return false;
    error = std::string("empty ") + what;
    return true;
}

// The upper limit also keeps the cast to int from losing anything. Zero is refused.
bool parse_cap(const char* text, const char* name, int& cap, std::string& error)
{
    long number = 0;
    if (!parse_number(text, 1, 1000000, number)) {
        error = std::string(name) + " must be a number from 1 to 1000000: " + text;
        return false;
    }
    cap = static_cast<int>(number);
    return true;
}

// Every address of a proxy's name or number, as numbers.
bool parse_proxy(const char* text, std::vector<std::string>& proxies, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = getaddrinfo(text, nullptr, &hints, &found);
    if (status != 0) {
        error = std::string("cannot resolve proxy ") + text + ": " + gai_strerror(status);
        return false;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char host[NI_MAXHOST];
        // NI_NUMERICHOST gives the address as text without a reverse lookup. An address that
        // cannot be converted is left out and is no error.
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST) == 0)
            proxies.emplace_back(host);
    }
    freeaddrinfo(found);
    return true;
}

bool parse_option(int option, const char* value, listener_settings& settings, std::string& error)
{
    switch (option) {
    case 'a':
        // Empty is refused because in settings it already has a meaning: both wildcards here,
        // standard error for log_path.
        settings.address = value;
        return !is_empty(value, "address", error);
    case 'p':
        return parse_port(value, settings.port, error);
    case 'm':
        return parse_cap(value, "max-children", settings.max_children, error);
    case 'c':
        return parse_cap(value, "per-address-max", settings.per_address_max, error);
    case 'l':
        settings.log_path = value;
        return !is_empty(value, "log file name", error);
    case 'P':
        return !is_empty(value, "proxy", error) && parse_proxy(value, settings.proxies, error);
    case 't':
        return parse_cap(value, "header-seconds", settings.header_seconds, error);
    case 'V':
        show_and_exit(std::string("softhaul-listener ") + layout::version + "\n");
    case OPTION_HELP:
        show_and_exit(help_text());
    // getopt_long returns ':' for a missing value, rather than '?', because a colon follows the
    // "+" in the option string.
    case ':':
        error = std::string("option -") + static_cast<char>(optopt) + " needs a value";
        return false;
    default:
        error = std::string("unknown option -") + static_cast<char>(optopt);
        return false;
    }
}

}  // namespace

// proxies and server are appended to, not replaced, so settings should come in with both lists
// empty.
bool parse_command_line(int argc, char** argv, listener_settings& settings, std::string& error)
{
    settings.max_children = layout::max_children;
    settings.per_address_max = default_per_address_max;
    settings.header_seconds = default_header_seconds;
    bool port_given = false;
    // Keeps getopt_long from printing its own messages; the reason goes to the caller in error.
    opterr = 0;
    int option = 0;
    // "+": options end at the first operand, the server's arguments are its own.
    while ((option = getopt_long(argc, argv, "+:a:p:m:c:l:P:t:V", long_options, nullptr)) != -1) {
        // An unknown long option leaves optopt at 0, having no letter to report, so its text is
        // taken from the argument just passed.
        if (option == '?' && optopt == 0) {
            error = std::string("unknown option ") + argv[optind - 1];
            return false;
        }
        if (!parse_option(option, optarg, settings, error))
            return false;
        port_given = port_given || option == 'p';
    }
    // Done after the loop, so that the default service is looked up only when no -p was given.
    if (!port_given)
        settings.port = sys::service_port(layout::service_name, layout::service_port);
    for (int i = optind; i < argc; ++i)
        settings.server.emplace_back(argv[i]);
    if (settings.server.empty())
        settings.server.emplace_back(layout::server);
    return true;
}

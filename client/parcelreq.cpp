// parcelreq: asks the softhaul server on a host for the service named by the
// name this program was invoked under (parcelshow, parceldup, parcelpipe,
// parcelsetup), plays the client's side of the line dialogue and copies all
// that the server sends afterwards to standard output.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_settings.hpp"
#include "layout.hpp"
#include "log.hpp"
#include "messages.hpp"
#include "netio.hpp"
#include "options.hpp"
#include "program_info.hpp"
#include "progress.hpp"
#include "relay.hpp"
#include "reply_lines.hpp"
#include "sources.hpp"
#include "stream_tally.hpp"
#include "sys/above_stderr.hpp"

namespace {

struct request {
    std::string service;  // last component of the invocation name
    std::string network = "any";
    bool has_source = false;
    std::string source_spec;  // the -s value
    std::string xopts;        // "-c:" list ":", or empty
    std::string packages;     // each operand followed by ":"
    std::string source_host;
    std::string source_path;
    bool bulk = false;      // -b: the relay in large blocks
    bool progress = true;   // -q turns the progress line off
    int reply_limit = 120;  // -t: seconds a reply may take, 0 for none
    int data_limit = 600;   // -t: seconds the relay may go without data
};

// HELO, SERVICE, OPTIONS, package, source, xopts, DATA.
using protocol_lines = std::array<std::string, 7>;
constexpr size_t service_step = 1;

const char* invoked_as = "";

// The last component of a path name, as basename gives it.
std::string last_component(const std::string& name)
{
    if (name.empty())
        return ".";
    size_t end = name.find_last_not_of('/');
    if (end == std::string::npos)
        return "/";
    size_t slash = name.find_last_of('/', end);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return name.substr(start, end + 1 - start);
}

// The offending word of a usage error, then the usage text.
[[noreturn]] void usage(const std::string& problem)
{
    note_failure(problem);
    say_failure(RC_USAGE);
    labelled_error(nullptr, MSG_USAGE.number, MSG_USAGE.text, invoked_as);
    log_keep("the run ended with a usage error");
    std::exit(RC_USAGE);
}

// An option as the user wrote it: a letter of a cluster, or the whole word
// of an unknown long option.
std::string option_word(char** argv)
{
    if (optopt == 0)
        return argv[optind - 1];
    if (std::isprint(optopt))
        return std::string("-") + static_cast<char>(optopt);
    char shown[8];
    std::snprintf(shown, sizeof shown, "-\\x%02x", static_cast<unsigned>(optopt) & 0xffU);
    return shown;
}

// A number of seconds, 0 to a day.
bool read_seconds(const char* text, int& seconds)
{
    constexpr long most = 86400;
    if (*text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > most)
        return false;
    seconds = static_cast<int>(value);
    return true;
}

// -t reply[,data]: one number sets both limits.
bool read_limits(const char* text, request& req)
{
    std::string both = text;
    size_t comma = both.find(',');
    if (comma == std::string::npos)
        return read_seconds(text, req.reply_limit) && read_seconds(text, req.data_limit);
    return read_seconds(both.substr(0, comma).c_str(), req.reply_limit) &&
           read_seconds(both.substr(comma + 1).c_str(), req.data_limit);
}

// Options that must not be given twice.
struct option_counts {
    int network = 0;
    int source = 0;
};

void take_option(int option, char** argv, request& req, option_counts& counts)
{
    switch (option) {
    case 'v':
        log_echo = 1;
        break;
    case 'b':
        req.bulk = true;
        break;
    case 'q':
        req.progress = false;
        break;
    case 't':
        if (!read_limits(optarg, req))
            usage(msg_text(MSG_BAD_LIMITS, optarg));
        break;
    case 'n':
        if (++counts.network > 1)
            usage(msg_text(MSG_OPTION_TWICE, "-n"));
        if (std::strcmp(optarg, "tcp") != 0 && std::strcmp(optarg, "spx") != 0)
            usage(msg_text(MSG_BAD_NETWORK, optarg));
        req.network = optarg;
        break;
    case 's':
        if (++counts.source > 1)
            usage(msg_text(MSG_OPTION_TWICE, "-s"));
        req.has_source = true;
        req.source_spec = optarg;
        break;
    case 'c':
        req.xopts = std::string("-c:") + optarg + ":";
        break;
    case 'V':
        show_and_exit(msg_text(MSG_VERSION, last_component(invoked_as).c_str(), layout::version));
    case OPTION_HELP:
        show_and_exit(msg_text(MSG_HELP, invoked_as));
    case ':':
        usage(msg_text(MSG_OPTION_NEEDS_VALUE, option_word(argv).c_str()));
    default:
        usage(msg_text(MSG_UNKNOWN_OPTION, option_word(argv).c_str()));
    }
}

void read_options(int argc, char** argv, request& req)
{
    option_counts counts;
    opterr = 0;
    int option;
    // "+": options end at the first operand, whatever the environment says;
    // ":": a missing value is told from an unknown option.
    while ((option = getopt_long(argc, argv, "+:vbqt:n:s:c:V", standard_long_options, nullptr)) !=
           -1)
        take_option(option, argv, req, counts);
}

std::string package_list(int argc, char** argv)
{
    std::string list;
    for (int index = optind; index < argc; ++index)
        list += std::string(argv[index]) + ":";
    return list;
}

void choose_source(request& req)
{
    if (!req.has_source) {
        req.source_host = local_node();
        req.source_path = layout::spool_dir;
        return;
    }
    if (parse_location(req.source_spec.c_str(), req.source_host, req.source_path) != RC_OK) {
        log_line(msg_text(MSG_BAD_SOURCE_SPEC).c_str());
        usage(msg_text(MSG_SOURCE_FORM, req.source_spec.c_str()));
    }
}

// A host as a location names it: an IPv6 literal in brackets, so that the
// server splits the source line where the client did.
std::string location_host(const std::string& host)
{
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// What keeps a protocol line from being sent as one line: a newline
// before its end, or more than the line buffer holds; empty when nothing.
std::string line_fault(const std::string& line)
{
    std::string keyword = line.substr(0, line.find_first_of(" \n"));
    if (line.find('\n') != line.size() - 1)
        return msg_text(MSG_LINE_HOLDS_NEWLINE, keyword.c_str());
    if (line.size() >= static_cast<size_t>(LINE_SIZE))
        return msg_text(MSG_LINE_TOO_LONG, keyword.c_str());
    return "";
}

// The seven lines, formed before connecting so that a command line they
// cannot carry is refused while nothing has been sent.
protocol_lines form_lines(const request& req)
{
    protocol_lines lines = {
        std::string("HELO ") + local_node() + "\n",
        "SERVICE " + req.service + "\n",
        "OPTIONS\n",
        "package " + req.packages + "\n",
        "source " + location_host(req.source_host) + ":" + req.source_path + "\n",
        "xopts " + req.xopts + "\n",
        "DATA\n",
    };
    for (const std::string& line : lines) {
        std::string fault = line_fault(line);
        if (!fault.empty())
            usage(fault);
    }
    return lines;
}

// Standard output as the program was started with it, kept out of reach of
// child programs.
int save_output()
{
    int saved = sys::copy_above_stderr(STDOUT_FILENO);
    if (saved == -1) {
        note_failure(msg_text(MSG_NO_OUTPUT, std::strerror(errno)));
        terminate(RC_SYSCALL);
    }
    return saved;
}

// The server sends message 29 when it does not offer the service, and then
// waits for another SERVICE line; the client has no other to send, so it
// ends here rather than wait for data that never comes.
bool refuses_service(const char* reply, const std::string& service)
{
    return msg_text(MSG_BAD_SERVICE, service.c_str()) == reply;
}

[[noreturn]] void service_refused(const char* reply, const std::string& service)
{
    log_line(reply);
    note_failure(msg_text(MSG_BAD_SERVICE, service.c_str()));
    terminate(RC_PROTOCOL);
}

bool handler_line(const std::string& reply)
{
    return reply == reply_line::data_follows || reply == reply_line::no_data ||
           reply == reply_line::refusal;
}

// Replies that may still come after the reply to DATA when lines fell
// behind; a server that has sent this many without the handler's first
// line does not speak the protocol.
constexpr int most_lines_behind = 1000;

[[noreturn]] void unknown_first_reply(const char* host)
{
    std::string text = msg_text(MSG_UNKNOWN_FIRST_REPLY, host);
    log_line(text.c_str());
    note_failure(text);
    terminate(RC_PROTOCOL);
}

// A reply that did not come within the read limit, as exchange_line ends on it.
[[noreturn]] void no_reply_within(int seconds)
{
    std::string text = msg_text(MSG_NO_REPLY_WITHIN, seconds);
    log_line(text.c_str());
    log_line(msg_text(MSG_RC_NETWORK).c_str());
    note_failure(text);
    terminate(RC_NETWORK);
}

// When the server sent lines before its reply to SERVICE, the reply to DATA
// is an earlier reply; the ones behind it, up to the handler's first line,
// are read here as the dialogue's and logged, never relayed.  A connection
// that ends first never brought the handler's line.
std::string catch_up(const char* reply_to_data, const request& req)
{
    char line[LINE_SIZE];
    std::snprintf(line, sizeof line, "%s", reply_to_data);
    for (int behind = 0; !handler_line(line); ++behind) {
        if (behind == most_lines_behind)
            unknown_first_reply(req.source_host.c_str());
        if (read_piece(line, stdin) <= 0) {
            if (read_timed_out())
                no_reply_within(req.reply_limit);
            unknown_first_reply(req.source_host.c_str());
        }
        if (log_echo)
            log_line(msg_text(MSG_RCVD, line).c_str());
        else
            log_line(line);
        if (refuses_service(line, req.service))
            service_refused(line, req.service);
    }
    return line;
}

// One reply per line.  From the SERVICE line on, a reply may be the refusal
// of the service, also when unasked lines from the server have made the
// replies fall behind.  Returns the handler's first line.
std::string dialogue(const protocol_lines& lines, const request& req)
{
    char line[LINE_SIZE];
    for (size_t step = 0; step < lines.size(); ++step) {
        std::snprintf(line, sizeof line, "%s", lines[step].c_str());
        exchange_line(line, log_echo);
        if (step >= service_step && refuses_service(line, req.service))
            service_refused(line, req.service);
    }
    return catch_up(line, req);
}

void give_output_back(int saved_output)
{
    if (dup2(saved_output, STDOUT_FILENO) == -1) {
        note_failure(msg_text(MSG_NO_OUTPUT, std::strerror(errno)));
        terminate(RC_SYSCALL);
    }
}

// Bounds the waits on the connection; standard input that is no socket
// cannot have them and needs none.
void limit_reads(int seconds)
{
    if (set_read_limit(STDIN_FILENO, seconds) == -1 && errno != ENOTSOCK)
        terminate(RC_NETWORK);
}

// The log and the user get the same text.
[[noreturn]] void fetch_failed(int status, const std::string& text)
{
    log_line(text.c_str());
    note_failure(text);
    terminate(status);
}

[[noreturn]] void no_data_from(int status, const char* host)
{
    fetch_failed(status, msg_text(MSG_NO_DATA_FROM, host));
}

bool fetches_a_package(const std::string& service)
{
    return service == "parceldup" || service == "parcelpipe" || service == "parcelsetup";
}

// A fetch that brought no package, or less than its header announced, is
// told as a failure once all that came has been relayed unchanged.
void judge_fetch(const request& req, const std::string& first_reply, const stream_tally& tally)
{
    if (!fetches_a_package(req.service))
        return;
    const char* host = req.source_host.c_str();
    if (first_reply == reply_line::no_data)
        no_data_from(RC_NOENT, host);
    if (first_reply == reply_line::refusal)
        no_data_from(RC_BADHOST, host);
    if (!tally.measurable)
        fetch_failed(RC_PROTOCOL, msg_text(MSG_NO_DATASTREAM, host));
    if (!tally_cut_short(tally))
        return;
    fetch_failed(RC_CLOSED, msg_text(MSG_STREAM_CUT_SHORT, host, tally.received));
}

// How the relay ended, when that ends the run at once: the output failed,
// the connection went silent, or a datastream ran past its end.
void judge_relay(const request& req, const relay_outcome& outcome, int data_limit)
{
    const char* host = req.source_host.c_str();
    if (outcome.output_error != 0)
        fetch_failed(RC_SYSCALL, msg_text(MSG_OUTPUT_FAILED, outcome.output_error));
    if (outcome.idle) {
        std::string idle = msg_text(MSG_NO_DATA_WITHIN, host, data_limit);
        log_line(idle.c_str());
        log_line(msg_text(MSG_RC_NETWORK).c_str());
        note_failure(idle);
        terminate(RC_NETWORK);
    }
    if (outcome.ran_past)
        fetch_failed(RC_PROTOCOL, msg_text(MSG_STREAM_RUNS_PAST, host, outcome.tally.announced));
}

// The host's defaults file is read with standard output made standard
// error, so that the lines it rejects never mix with the data.
void read_defaults()
{
    int output = dup(STDOUT_FILENO);
    if (output != -1 && dup2(STDERR_FILENO, STDOUT_FILENO) == -1) {
        close(output);
        output = -1;
    }
    opt_init(nullptr);
    std::fflush(stdout);
    if (output == -1)
        return;
    dup2(output, STDOUT_FILENO);
    close(output);
}

}  // namespace

int main(int argc, char** argv)
{
    // A write to a connection or an output that has gone fails with EPIPE
    // and is dealt with where it happens.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        return RC_SYSCALL;
    msg_init();
    tell_failures();
    catch_interrupts();
    read_defaults();
    client_settings settings = read_client_settings(layout::client_settings);
    set_mail_limit(settings.mail_seconds);
    invoked_as = argc > 0 ? argv[0] : "";
    request req;
    read_options(argc, argv, req);
    req.service = last_component(invoked_as);
    log_open(req.service.c_str());
    if (optind >= argc)
        usage(msg_text(MSG_NO_PACKAGE));
    req.packages = package_list(argc, argv);
    choose_source(req);
    protocol_lines lines = form_lines(req);

    int saved_output = save_output();
    int status = net_connect(req.source_host.c_str(), req.network.c_str());
    if (status != RC_OK)
        terminate(status);
    limit_reads(req.reply_limit);
    std::string first_reply = dialogue(lines, req);
    if (log_echo)
        log_line(msg_text(MSG_TRANSMISSION_FOLLOWS, req.source_host.c_str()).c_str());

    give_output_back(saved_output);
    limit_reads(req.data_limit);
    bool fetch = fetches_a_package(req.service) && first_reply == reply_line::data_follows;
    progress_line progress;
    progress_start(progress, fetch && req.progress && !log_echo && isatty(STDERR_FILENO) == 1);
    relay_plan plan{.output = saved_output,
                    .bulk = req.bulk,
                    .log_limit = settings.relay_log_limit,
                    .measured = fetch,
                    .progress = &progress};
    relay_outcome outcome = relay(plan);
    if (log_echo)
        log_line(msg_text(MSG_TRANSMISSION_END, req.source_host.c_str()).c_str());
    judge_relay(req, outcome, req.data_limit);
    judge_fetch(req, first_reply, outcome.tally);
    log_close();
    end_if_signalled();
    return RC_OK;
}

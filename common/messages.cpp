#include "messages.hpp"

#include <nl_types.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.hpp"
#include "sys/whole_write.hpp"

namespace {

// The process-wide catalog descriptor: set by msg_init, read by catmsg.
nl_catd msg_catd = reinterpret_cast<nl_catd>(-1);

constexpr const char message_catalog[] = "softhaul.cat";
constexpr const char labelled_catalog[] = "softhaul.cat.m";
constexpr const char label[] = "UX:softhaul";
constexpr const char action_heading[] = "TO FIX";

// The signals that end a server run through terminate, with Linux's numbers.
constexpr int fatal_signals[] = {
    SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGFPE, SIGBUS,
    SIGSEGV, SIGALRM, SIGTERM, SIGPWR, SIGXCPU, SIGXFSZ, SIGPIPE,
};

volatile sig_atomic_t pending_signal = 0;
volatile sig_atomic_t at_wait_point = 0;
volatile sig_atomic_t terminating = 0;

bool catalog_open(nl_catd catd)
{
    return catd != reinterpret_cast<nl_catd>(-1);
}

// A catalog text may only be used as a format when it reads exactly the
// arguments that the default text reads.
const char* checked_text(const char* catalog_text, const char* default_text)
{
    if (catalog_text == nullptr || catalog_text == default_text)
        return default_text;
    if (!format_check::same_conversions(catalog_text, default_text))
        return default_text;
    return catalog_text;
}

std::string vformat(const char* format, va_list args)
{
    va_list again;
    va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, again);
#pragma GCC diagnostic pop
    va_end(again);
    return text;
}

const message_def& final_message(int status)
{
    static const message_def by_status[] = {
        MSG_RC_USAGE,   MSG_RC_SYSCALL, MSG_RC_NOENT,   MSG_RC_NOENT_SERVER, MSG_RC_PERM,
        MSG_RC_NETWORK, MSG_RC_PROTOCOL, MSG_RC_BADOPT, MSG_RC_BADHOST,      MSG_RC_INTERRUPTED,
        MSG_RC_BADSOURCE, MSG_RC_BADTARGET, MSG_RC_CLOSED,
    };
    if (status == RC_OK)
        return MSG_NORMAL_END;
    if (status >= 1 && status <= 99)
        return MSG_SIGNAL_END;
    if (status >= RC_USAGE && status <= RC_CLOSED)
        return by_status[status - RC_USAGE];
    return MSG_RC_UNSPECIFIED;
}

void block_fatal_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fatal_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Final line, request log closed; uses no allocation and no stdio stream,
// so that it can also run from a signal handler at a wait point.
void finish(int status)
{
    const message_def& message = final_message(status);
    char line[LINE_SIZE];
    if (message.number == MSG_SIGNAL_END.number)
        msg_format(line, sizeof line, MSG_SIGNAL_END, status);
    else
        std::snprintf(line, sizeof line, "%s", catmsg(message));
    log_line(line);
    log_close();
}

// Faults leave the flow of the program broken: they end the run at once.
bool is_fault(int sig)
{
    return sig == SIGILL || sig == SIGTRAP || sig == SIGABRT || sig == SIGFPE ||
           sig == SIGBUS || sig == SIGSEGV;
}

void on_fatal_signal(int sig)
{
    if (terminating)
        return;
    if (at_wait_point || is_fault(sig)) {
        terminating = 1;
        finish(sig);
        _exit(sig);
    }
    pending_signal = sig;
}

}  // namespace

void msg_init()
{
    std::setlocale(LC_ALL, "");
    if (catalog_open(msg_catd))
        catclose(msg_catd);
    msg_catd = catopen(message_catalog, 0);
}

const char* catmsg(int number, const char* default_text)
{
    if (!catalog_open(msg_catd))
        return default_text;
    return checked_text(catgets(msg_catd, 1, number, default_text), default_text);
}

std::string message_detail::format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

int message_detail::format_into(char* buffer, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int length = std::vsnprintf(buffer, size, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    return length;
}

void message_detail::labelled(const char* catalog, int number, const char* text, ...)
{
    nl_catd catd = catopen(catalog != nullptr ? catalog : labelled_catalog, 0);
    const char* format = text;
    if (catalog_open(catd))
        format = checked_text(catgets(catd, 1, number, text), text);
    va_list args;
    va_start(args, text);
    std::string line = std::string(label) + ": " + action_heading + ": " + vformat(format, args);
    va_end(args);
    if (line.back() != '\n')
        line += '\n';
    // Nothing else can be told: standard error is the last resort.
    sys::write_whole(STDERR_FILENO, line.data(), line.size());
    if (catalog_open(catd))
        catclose(catd);
}

void terminate(int status)
{
    block_fatal_signals();
    if (terminating)
        _exit(status);
    terminating = 1;
    if (pending_signal != 0)
        status = pending_signal;
    finish(status);
    std::exit(status);
}

int wait_to_status(int wait_status)
{
    if (wait_status == -1)
        return RC_CLOSED;
    int signal_part = wait_status & 0xff;
    int exit_part = (wait_status >> 8) & 0xff;
    if (signal_part == 0 && exit_part == 0)
        return RC_OK;
    if (signal_part != 0 && exit_part == 0)
        return wait_status & 0x7f;
    return RC_CLOSED;
}

void catch_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fatal_signals)
        sigaddset(&set, sig);
    for (int sig : fatal_signals) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        action.sa_mask = set;
        action.sa_flags = 0;
        sigaction(sig, &action, nullptr);
    }
}

void end_if_signalled()
{
    if (pending_signal != 0)
        terminate(pending_signal);
}

wait_point::wait_point()
{
    at_wait_point = 1;
    end_if_signalled();
}

wait_point::~wait_point()
{
    at_wait_point = 0;
}

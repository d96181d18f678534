#include "messages.hpp"

#include <nl_types.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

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
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGFPE,  SIGBUS,
    SIGSEGV, SIGALRM, SIGTERM, SIGPWR, SIGXCPU, SIGXFSZ, SIGPIPE,
};

volatile sig_atomic_t pending_signal = 0;
pid_t command_group = 0;
volatile sig_atomic_t terminating = 0;
bool end_by_default_action = false;  // a signal's run ends as that signal would

// The signals that end a client run once its request log has landed;
// SIGALRM carries the reminder below.
constexpr int interrupt_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGALRM};
bool failures_told = false;
std::string noted_failure;

// While a noted signal waits for the main flow, it is interrupted again
// every second, so that a blocking call it entered just after the check is
// cut short too.
constexpr unsigned int reminder_seconds = 1;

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
        MSG_RC_USAGE,     MSG_RC_SYSCALL,   MSG_RC_NOENT,  MSG_RC_NOENT_SERVER, MSG_RC_PERM,
        MSG_RC_NETWORK,   MSG_RC_PROTOCOL,  MSG_RC_BADOPT, MSG_RC_BADHOST,      MSG_RC_INTERRUPTED,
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

// A command must not go on writing into the connection, nor outlive the
// server: its whole group is killed and its leader collected.
void end_command()
{
    if (command_group == 0)
        return;
    kill(-command_group, SIGKILL);
    kill(command_group, SIGKILL);  // in case it has left its group
    while (waitpid(command_group, nullptr, 0) == -1 && errno == EINTR) {
    }
    command_group = 0;
}

// The label and action heading before the text, a newline after it when it
// has none, on standard error in one write.
void write_labelled(const std::string& text)
{
    std::string line = std::string(label) + ": " + action_heading + ": " + text;
    if (line.back() != '\n')
        line += '\n';
    // Nothing else can be told: standard error is the last resort.
    sys::write_whole(STDERR_FILENO, line.data(), line.size(), resume_after_signal);
}

// The final message of status, formatted into line.
void format_final(int status, char (&line)[LINE_SIZE])
{
    const message_def& message = final_message(status);
    if (message.number == MSG_SIGNAL_END.number)
        msg_format(line, sizeof line, MSG_SIGNAL_END, status);
    else
        // A format of no conversions, as catmsg made sure: "%%" gives "%".
        message_detail::format_into(line, sizeof line, catmsg(message));
}

// Final line, request log closed.
void finish(int status)
{
    char line[LINE_SIZE];
    format_final(status, line);
    log_line(line);
    log_close();
}

// A fault raised by the processor at an instruction, not a signal sent.
bool is_fault(int sig, const siginfo_t* info)
{
    bool fault_signal = sig == SIGILL || sig == SIGTRAP || sig == SIGFPE || sig == SIGBUS ||
                        sig == SIGSEGV;
    return fault_signal && info != nullptr && info->si_code > 0;
}

// Notes the signal and nothing else: the blocking call it interrupts returns
// with EINTR and the main flow ends the run.  After a fault the flow cannot
// go on: the default action ends the process when the instruction runs again.
void on_fatal_signal(int sig, siginfo_t* info, void* /*context*/)
{
    if (is_fault(sig, info)) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(sig, &fallback, nullptr);
        return;
    }
    if (terminating)
        return;
    if (pending_signal == 0)
        pending_signal = sig;
    alarm(reminder_seconds);
}

void install_handlers(const int* signals, size_t count)
{
    sigset_t set;
    sigemptyset(&set);
    for (size_t i = 0; i < count; ++i)
        sigaddset(&set, signals[i]);
    for (size_t i = 0; i < count; ++i) {
        // No SA_RESTART: a blocking call returns on the signal.
        struct sigaction action {};
        action.sa_sigaction = on_fatal_signal;
        action.sa_mask = set;
        action.sa_flags = SA_SIGINFO;
        sigaction(signals[i], &action, nullptr);
    }
}

// The default action of the signal, now that the run has ended.
[[noreturn]] void die_by(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(sig);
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
    write_labelled(vformat(format, args));
    va_end(args);
    if (catalog_open(catd))
        catclose(catd);
}

// The listed signals stay open while the run ends: one that comes now is
// not noted, but it cuts short the wait it interrupts (the central log's
// lock), so no user can hold the end of a run and its signals off.
void terminate(int status)
{
    if (terminating)
        _exit(status);
    terminating = 1;
    alarm(0);
    if (pending_signal != 0)
        status = pending_signal;
    end_command();
    finish(status);
    // A stopped terminal holds the failure's line a second at most.
    if (pending_signal != 0)
        alarm(reminder_seconds);
    say_failure(status);
    alarm(0);
    if (end_by_default_action && pending_signal != 0)
        die_by(pending_signal);
    std::exit(status);
}

void note_failure(const std::string& text)
{
    noted_failure = text;
}

void tell_failures()
{
    failures_told = true;
}

void say_failure(int status)
{
    if (!failures_told || status == RC_OK)
        return;
    if (!noted_failure.empty()) {
        write_labelled(noted_failure);
        return;
    }
    char line[LINE_SIZE];
    format_final(status, line);
    write_labelled(line);
}

void note_command(pid_t group)
{
    command_group = group;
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
    install_handlers(fatal_signals, std::size(fatal_signals));
}

void catch_interrupts()
{
    end_by_default_action = true;
    install_handlers(interrupt_signals, std::size(interrupt_signals));
}

void end_if_signalled()
{
    if (pending_signal != 0)
        terminate(pending_signal);
}

void at_wait_point()
{
    end_if_signalled();
}

bool resume_after_signal()
{
    if (terminating)
        return false;
    end_if_signalled();
    return true;
}

bool write_until_signalled(int fd, const void* data, std::size_t size)
{
    if (!terminating)
        at_wait_point();
    return sys::write_whole(fd, data, size, resume_after_signal);
}

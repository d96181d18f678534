// Messages, exit statuses and termination: the catalog, the one way a run
// ends, the conversion of child wait statuses and the fatal-signal handlers.
#pragma once

#include <nl_types.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "format_check.hpp"
#include "messages_table.hpp"

inline constexpr int RC_OK = 0;
inline constexpr int RC_USAGE = 101;
inline constexpr int RC_SYSCALL = 102;
inline constexpr int RC_NOENT = 103;
inline constexpr int RC_NOENT_SERVER = 104;
inline constexpr int RC_PERM = 105;
inline constexpr int RC_NETWORK = 106;
inline constexpr int RC_PROTOCOL = 107;
inline constexpr int RC_BADOPT = 108;
inline constexpr int RC_BADHOST = 109;
inline constexpr int RC_INTERRUPTED = 110;
inline constexpr int RC_BADSOURCE = 111;
inline constexpr int RC_BADTARGET = 112;
inline constexpr int RC_CLOSED = 113;

// Size of every line and format buffer of the protocol: 255 characters and NUL.
inline constexpr int LINE_SIZE = 256;

void msg_init();

// The catalog text of a message of set 1, or its default text when the
// catalog lacks it or its conversions differ from the default's.  A format
// even without conversions ("%%" stands for "%"): whatever is shown or
// logged goes through msg_text or msg_format, never this text as it is.
const char* catmsg(int number, const char* default_text);
inline const char* catmsg(const message_def& message)
{
    return catmsg(message.number, message.text);
}

// The formatting behind the checked forms below; their checks make every
// format reaching these read exactly the arguments given.
namespace message_detail {
std::string format(const char* format, ...);
int format_into(char* buffer, std::size_t size, const char* format, ...);
void labelled(const char* catalog, int number, const char* text, ...);
}  // namespace message_detail

// The message formatted with its arguments, whole, however long.
template <typename... Args>
std::string msg_text(format_check::checked_message<format_check::argument_t<Args>...> message,
                     Args... args)
{
    return message_detail::format(catmsg(message.number, message.text), args...);
}

// The message formatted into buffer, cut to fit; snprintf's result.
template <typename... Args>
int msg_format(char* buffer, std::size_t size,
               format_check::checked_message<format_check::argument_t<Args>...> message,
               Args... args)
{
    return message_detail::format_into(buffer, size, catmsg(message.number, message.text), args...);
}

// The labelled action form on standard error: "UX:softhaul: TO FIX: " and the
// message text from the named catalog (or "softhaul.cat.m" when null),
// formatted with the arguments.
template <typename... Args>
void labelled_error(const char* catalog, int number,
                    format_check::checked_format<format_check::argument_t<Args>...> text,
                    Args... args)
{
    message_detail::labelled(catalog, number, text.text, args...);
}

// Ends the run: the running command ended, final line, request log closed,
// the failure told (see tell_failures), exit with the status.
[[noreturn]] void terminate(int status);

// What failed, in words a user can act on, for the end of the run that
// follows; a later note replaces an earlier one.  The request log is not
// touched: callers log what they log.
void note_failure(const std::string& text);

// From now on every end of the run with a status other than 0 writes one
// line on standard error in the labelled form: the noted failure, else the
// final message of the status.  The client's choice; the server's standard
// error is not its user's.
void tell_failures();

// The line of tell_failures for an end with status, written now; nothing
// for 0 or when failures are not told.  For the ends that exit directly.
void say_failure(int status);

// The process group of the command that runs now, which terminate ends
// before anything else; 0 when none runs.
void note_command(pid_t group);

int wait_to_status(int wait_status);

void catch_signals();

// The client's: SIGINT, SIGTERM and SIGHUP end the run through terminate as
// in the server, which then ends the process by that signal's default
// action, so that its caller sees the signal.
void catch_interrupts();

// Ends the run through terminate when a listed signal has been noted.
void end_if_signalled();

// Called just before a blocking call (read, write, wait, sleep), a wait
// point: a listed signal noted before it ends the run here; one that comes
// during the call interrupts it (EINTR), and the caller ends the run with
// end_if_signalled.
void at_wait_point();

// Whether a write that a signal interrupted goes on: a listed signal noted
// ends the run here; once the run is ending, any signal gives the write up.
bool resume_after_signal();

// A whole write to fd at a wait point, which a listed signal ends as it
// ends every other wait: a reader that never reads, or a terminal that is
// stopped, cannot hold the run.  False with errno set when it fails.
bool write_until_signalled(int fd, const void* data, std::size_t size);

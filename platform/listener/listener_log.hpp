// The listener's log: its own messages and, as their standard error, the
// servers' messages.  Standard error unless a file is named.
#pragma once

#include <string>

inline constexpr int LISTENER_FAILED = 1;  // a start-up step, or the main loop, failed
inline constexpr int LISTENER_USAGE = 2;   // a bad option or operand

// Opens the log file for appending (empty path: standard error);
// false with the reason in error.
bool log_setup(const std::string& path, std::string& error);

// Opens the log file anew, as after a rotation, in place of the old one;
// a failure is logged to the old one.  Nothing with standard error.
void log_reopen();

// The descriptor that the servers get as standard error.
int log_descriptor();

// One line in the log, written whole with one write.
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same with ": " and the text of errno at the end.
void log_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line in the log and on standard error, with ": " and the text of
// errno at the end, then exit with LISTENER_FAILED.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same without errno's text.
[[noreturn]] void fatalx(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The request log: one small file per run, appended whole to the host's
// central log when the run ends, and mailed when the mail option says so.
#pragma once

#include <string>

extern int log_echo;  // non-zero: entry lines also go to standard error

// Creates the request log and writes its BEGIN line; exits with 105 when no
// log can be made.
void log_open(const char* title);

// How long the mail program may take before it is killed with its group.
inline constexpr int default_mail_seconds = 60;
void set_mail_limit(int seconds);

// One "* " line; nothing while no log is open.
void log_line(const char* text);

// One line in the fallback message file, the record of last resort.
void log_fallback(const std::string& line);

// For a run that ends without log_close: END line, close, and the log is
// kept and named in the fallback file with why.
void log_keep(const char* why);

// END line, close, mail, append to the central log, remove.  A log that
// cannot be appended whole is kept, and the fallback file names it.  A
// mail program that runs past the mail limit, or whose wait a signal cuts
// short, is killed, and one entry before the END line says so; the run's
// status stays what it was.
void log_close();

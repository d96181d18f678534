// The request log: one small file per run, appended whole to the host's
// central log when the run ends, and mailed when the mail option says so.
#pragma once

extern int log_fd;    // 0 while no request log is open
extern int log_echo;  // non-zero: entry lines also go to standard error

// Creates the request log and writes its BEGIN line; exits with 105 when no
// log can be made.
void log_open(const char* title);

// One "* " line; nothing while no log is open.
void log_line(const char* text);

// END line, close, mail, append to the central log, remove.  A log that
// cannot be appended whole is kept, and the fallback file names it.
void log_close();

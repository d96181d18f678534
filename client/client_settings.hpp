// The client's own settings file under the configuration directory:
//
//   # comment
//   relay-log-limit bytes
//   mail-wait seconds
//
// relay-log-limit is how many bytes of relayed pieces one run's request log
// takes (default 16 MiB, 0 for none); mail-wait how long the mail program
// may run before it is ended (default 60, 1 to 86400).  A line that is not understood is
// ignored, with a line on standard error.
#pragma once

inline constexpr unsigned long long default_relay_log_limit = 16ULL << 20;

struct client_settings {
    unsigned long long relay_log_limit = default_relay_log_limit;
    int mail_seconds = 60;
};

// The settings in path; the defaults when there is no such file.
client_settings read_client_settings(const char* path);

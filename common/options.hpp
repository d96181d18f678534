// The table of the eight request options, its defaults and the defaults file.
#pragma once

enum option_index {
    OPT_TARGET = 0,
    OPT_SOURCE = 1,
    OPT_PACKAGE = 2,
    OPT_INTERACTIVE = 3,
    OPT_VERBOSE = 4,
    OPT_REQUESTOR = 5,
    OPT_MAIL = 6,
    OPT_XOPTS = 7,
};
inline constexpr int OPT_COUNT = 8;

// host is null for the client.
void opt_init(const char* host);
void opt_read_file(const char* path);
// 0 when stored, 108 when rejected (the rejection text is sent on stdout).
int opt_set(const char* name, const char* value);
// opt_set for a line from the peer: the mail option takes only a local
// mailbox name, so the peer cannot have the request log sent elsewhere.
int opt_set_by_peer(const char* name, const char* value);
// Valid until the option is next set or the table is filled again.
const char* opt_get(int index);
void opt_list();

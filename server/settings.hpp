// The server's own settings, from its command line: the idle limits and the
// directories it serves.  They lie outside the option table, which a peer
// and the defaults file fill.
#pragma once

#include <string>
#include <vector>

struct server_settings {
    int dialogue_idle_seconds = 120;        // 0: no limit
    int data_idle_seconds = 600;            // 0: no limit
    int mail_seconds = 60;                  // how long mailx may run, 1 or more
    std::vector<std::string> served_roots;  // resolved; empty: any path is served
    std::string client_address;             // the client a proxy spoke for; empty: the peer itself
};

extern server_settings settings;

// softhaul [-i dialogue-idle-seconds] [-d data-idle-seconds] [-m mail-seconds]
//          [-r served-root]... [-a client-address]
// A command line that cannot be used ends the run with 101 and the usage on
// standard error.
void read_settings(int argc, char** argv);

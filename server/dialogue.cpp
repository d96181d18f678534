#include "dialogue.hpp"

#include <stdio_ext.h>

#include <cstdio>

#include "log.hpp"
#include "messages.hpp"
#include "netio.hpp"
#include "options.hpp"
#include "words.hpp"

std::string line_key;
std::string line_value;

int read_words()
{
    char line[LINE_SIZE];
    if (read_piece(line, stdin) <= 0)
        return LINE_ENDED;
    return scan_words(line, line_key, line_value);
}

namespace {

[[noreturn]] void connection_lost()
{
    log_line(msg_text(MSG_RC_NETWORK).c_str());
    terminate(RC_NETWORK);
}

}  // namespace

// A reply the peer did not take within the limit is dropped with the rest
// of the stream, so that the exit does not wait for it once more.
void reply(const std::string& text)
{
    if (send_line(text.c_str(), stdout) == 0)
        return;
    __fpurge(stdout);
    connection_lost();
}

namespace {

// OPTIONS opens the option stage; DATA returns at once (false).
bool opening_stage()
{
    for (;;) {
        int count = read_words();
        if (count == LINE_ENDED)
            connection_lost();
        if (count == 1 && line_key == "DATA")
            return false;
        if (count == 1 && line_key == "OPTIONS")
            return true;
        reply(msg_text(MSG_EXPECTING_EITHER, line_key.c_str(), "OPTIONS", "DATA"));
    }
}

void option_stage()
{
    for (;;) {
        int count = read_words();
        if (count == LINE_ENDED)
            connection_lost();
        if (count == 2) {
            if (opt_set_by_peer(line_key.c_str(), line_value.c_str()) == RC_OK)
                reply("OK\n");
            continue;
        }
        if (line_key == "DATA")
            return;
        reply(msg_text(MSG_EXPECTING_OPTION, line_key.c_str()));
    }
}

}  // namespace

void options_dialogue()
{
    if (!opening_stage())
        return;
    reply(msg_text(MSG_START_OPTIONS, "DATA"));
    option_stage();
}

// Attacks the server's side of the line dialogue: the greeting, the service
// request and the options dialogue read whatever a client sends before
// anything about the client is known, and cut it into lines of 255
// characters and words.  The input is the client's bytes on standard input;
// replies go to /dev/null, and the end of a run through terminate unwinds
// back here.  After the dialogue, the options are parsed as the service
// handlers parse them (locations, package and xopts lists); the handlers
// themselves start commands and are left out.

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dialogue.hpp"
#include "log.hpp"
#include "messages.hpp"
#include "options.hpp"
#include "privileges.hpp"
#include "services.hpp"
#include "sources.hpp"
#include "words.hpp"

// The main routine's unit is compiled here, since its phases are static,
// with its main renamed.
#define main softhaul_main
#include "softhaul.cpp"
#undef main

#include "peer.hpp"
#include "run_end.hpp"

namespace {

void reset_server()
{
    line_key.clear();
    line_value.clear();
    requesting_host.clear();
    service_name.clear();
}

void parse_as_handlers_do()
{
    for (int index : {OPT_SOURCE, OPT_TARGET}) {
        std::string host;
        std::string path;
        parse_location(opt_get(index), host, path);
    }
    split_words(colons_to_spaces(opt_get(OPT_PACKAGE)));
    split_words(colons_to_spaces(opt_get(OPT_XOPTS)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    reset_server();
    connect_peer(data, size);
    try {
        greeting();
        opt_init(requesting_host.c_str());
        service_request();
        options_dialogue();
        opt_list();
        parse_as_handlers_do();
    } catch (const run_ended&) {
    }
    disconnect_peer();
    return 0;
}

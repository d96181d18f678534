// Attacks the client's reading of what a server sends: the seven replies of
// the dialogue (each a piece of at most 255 characters, traced into the
// request log's formats), the check for a refused service, the replies that
// fell behind up to the handler's first line, and the relay of everything
// after them to standard output, in pieces and in blocks.  A broken or hostile server
// controls every byte.  The input is the server's bytes on standard input;
// the lines sent and the relayed data go to /dev/null, and the end of a run
// through terminate unwinds back here.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "layout.hpp"
#include "log.hpp"
#include "messages.hpp"
#include "netio.hpp"
#include "options.hpp"
#include "sources.hpp"

// The dialogue and the relay are static in the client's unit: the unit is
// compiled here, its main renamed.
#define main parcelreq_main
#include "parcelreq.cpp"
#undef main

#include "peer.hpp"
#include "run_end.hpp"

namespace {

// The request of "parceldup -s beta: pkgA".
request fixed_request()
{
    request req;
    req.service = "parceldup";
    req.has_source = true;
    req.source_spec = "beta:";
    req.packages = "pkgA:";
    req.source_host = "beta";
    req.source_path = layout::spool_dir;
    return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const request req = fixed_request();
    static const protocol_lines lines = form_lines(req);
    log_echo = 1;
    connect_peer(data, size);
    try {
        std::string first_reply = dialogue(lines, req);
        progress_line progress;
        progress_start(progress, false);
        // The last input byte chooses the relay, so both see every input.
        relay_plan plan{.output = null_output(),
                        .bulk = size > 0 && (data[size - 1] & 1) != 0,
                        .log_limit = default_relay_log_limit,
                        .measured = first_reply == reply_line::data_follows,
                        .progress = &progress};
        relay_outcome outcome = relay(plan);
        judge_relay(req, outcome, req.data_limit);
        judge_fetch(req, first_reply, outcome.tally);
    } catch (const run_ended&) {
    }
    disconnect_peer();
    return 0;
}

// The relay of what the server sends after the dialogue, from the
// connection on standard input to the saved standard output: in pieces of
// at most 255 bytes, each logged (the protocol's way), or in large blocks
// with one log entry for the whole relay (bulk).  A datastream ends where
// its header says; the request log holds relayed pieces only up to a bound.
#pragma once

#include "progress.hpp"
#include "stream_tally.hpp"

struct relay_plan {
    int output = -1;  // the saved standard output
    bool bulk = false;
    // Bytes of relayed pieces the request log takes; past them the relay
    // goes on and the log gets one line with the bytes left out.
    unsigned long long log_limit = 0;
    bool measured = false;  // a datastream is expected: it ends at its announced end
    progress_line* progress = nullptr;
};

struct relay_outcome {
    int output_error = 0;   // errno of a write to the output that failed
    bool idle = false;      // the read limit ran out
    bool ran_past = false;  // more came than the datastream announced
    stream_tally tally;
};

relay_outcome relay(const relay_plan& plan);

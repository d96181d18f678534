#include "relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log.hpp"
#include "messages.hpp"
#include "netio.hpp"

namespace {

constexpr size_t bulk_block = 1 << 20;

struct relay_state {
    const relay_plan& plan;
    relay_outcome outcome{};
    unsigned long long relayed = 0;   // bytes written to the output
    unsigned long long logged = 0;    // bytes of pieces the log took
    unsigned long long unlogged = 0;  // bytes of pieces past the log's bound
};

bool at_stream_end(const relay_state& state)
{
    const stream_tally& tally = state.outcome.tally;
    return state.plan.measured && tally.header_read && tally.received >= tally.announced;
}

// How much of the bytes just tallied belongs to the datastream: all, unless
// its announced end lies among them.
size_t within_stream(relay_state& state, unsigned long long before, size_t length)
{
    const stream_tally& tally = state.outcome.tally;
    if (!at_stream_end(state) || tally.received == tally.announced)
        return length;
    state.outcome.ran_past = true;
    return tally.announced > before ? static_cast<size_t>(tally.announced - before) : 0;
}

// At the announced end: whether anything beyond it has arrived already.
// What comes later is never read, as the run ends here.
bool more_waiting()
{
    char byte;
    if (take_held(&byte, 1, stdin) > 0)
        return true;
    return recv(fileno(stdin), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// One request-log line per piece until the bound; past it only counted.
void log_piece(relay_state& state, const char* piece, size_t length)
{
    if (state.unlogged > 0 || state.logged + length > state.plan.log_limit) {
        state.unlogged += length;
        return;
    }
    state.logged += length;
    log_line(piece);
}

// Counts, writes and (in pieces) logs what was read; false when the relay
// ends with it.  data has room for a NUL byte after length.
bool pass_on(relay_state& state, char* data, size_t length)
{
    stream_tally& tally = state.outcome.tally;
    unsigned long long before = tally.received;
    tally_bytes(tally, data, length);
    size_t kept = within_stream(state, before, length);
    // A caught signal ends the run in this write too: an output nobody reads
    // must not hold a ^C off.
    if (kept > 0 && !write_until_signalled(state.plan.output, data, kept)) {
        state.outcome.output_error = errno != 0 ? errno : EIO;
        return false;
    }
    state.relayed += kept;
    if (!state.plan.bulk && kept > 0) {
        data[kept] = '\0';
        log_piece(state, data, kept);
    }
    progress_update(*state.plan.progress, state.relayed, tally.announced);
    if (state.outcome.ran_past)
        return false;
    if (at_stream_end(state)) {
        state.outcome.ran_past = more_waiting();
        return false;
    }
    return true;
}

void relay_pieces(relay_state& state)
{
    char piece[LINE_SIZE];
    for (;;) {
        long length = read_piece(piece, stdin);
        if (length <= 0) {
            state.outcome.idle = read_timed_out();
            return;
        }
        if (!pass_on(state, piece, static_cast<size_t>(length)))
            return;
    }
}

// A block to read: a whole one, or what is left of an announced stream.
size_t room(const relay_state& state)
{
    const stream_tally& tally = state.outcome.tally;
    if (!state.plan.measured || !tally.header_read)
        return bulk_block;
    unsigned long long left = tally.announced - tally.received;
    return left < bulk_block ? static_cast<size_t>(left) : bulk_block;
}

// One read from the connection (standard input's descriptor, below its
// buffer); what read gives, with a limit that ran out
// noted and interrupted reads taken up.
ssize_t read_block(char* block, size_t size)
{
    at_wait_point();
    for (;;) {
        ssize_t got = read(fileno(stdin), block, size);
        if (got == -1 && errno == EINTR) {
            end_if_signalled();
            continue;
        }
        if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
            note_read_timeout();
        return got;
    }
}

void relay_blocks(relay_state& state)
{
    static char block[bulk_block + 1];
    long held = take_held(block, static_cast<long>(room(state)), stdin);
    size_t length = held > 0 ? static_cast<size_t>(held) : 0;
    for (;;) {
        if (length == 0) {
            ssize_t got = read_block(block, room(state));
            if (got <= 0) {
                state.outcome.idle = read_timed_out();
                return;
            }
            length = static_cast<size_t>(got);
        }
        if (!pass_on(state, block, length))
            return;
        length = 0;
    }
}

void log_totals(const relay_state& state)
{
    const stream_tally& tally = state.outcome.tally;
    if (state.plan.bulk && tally.header_read)
        log_line(msg_text(MSG_BULK_RELAYED_OF, state.relayed, tally.announced).c_str());
    else if (state.plan.bulk)
        log_line(msg_text(MSG_BULK_RELAYED, state.relayed).c_str());
    if (state.unlogged > 0)
        log_line(msg_text(MSG_NOT_LOGGED, state.unlogged).c_str());
}

}  // namespace

relay_outcome relay(const relay_plan& plan)
{
    relay_state state{plan};
    if (plan.bulk)
        relay_blocks(state);
    else
        relay_pieces(state);
    progress_finish(*plan.progress, state.relayed, state.outcome.tally.announced);
    log_totals(state);
    return state.outcome;
}

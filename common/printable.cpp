#include "printable.hpp"

#include <array>

// The relayed pieces of a datastream, each logged, are largely random bytes,
// a quarter of which may be controls; a walk that branches on every byte's
// kind mispredicts most of them.  So the walk looks each byte up in a table
// of steps and writes its output without branching on what it found.

namespace {

constexpr bool is_c0_control(unsigned char byte)
{
    return (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f;
}

constexpr bool is_c1_byte(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0x9f;
}

constexpr bool is_continuation(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0xbf;
}

// A byte that is a control in some context: any control is one of these.
constexpr bool may_be_control(unsigned char byte)
{
    return is_c0_control(byte) || is_c1_byte(byte);
}

// The continuation bytes that a UTF-8 lead byte announces.
constexpr unsigned char continuations_of(unsigned char lead)
{
    if (lead >= 0xc2 && lead <= 0xdf)
        return 1;
    if (lead >= 0xe0 && lead <= 0xef)
        return 2;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 3;
    return 0;
}

// The state of the walk: how many continuation bytes the last lead byte
// still announces (0 to 3), or the second byte of a C2 pair (the UTF-8
// form of a C1 control), which is a control as its lead is.
constexpr unsigned char pair_second = 4;
constexpr size_t states = 5;

// What a byte is in a state, and the state after it.  A C2 pair is not in
// here: it needs a look at the byte after the C2.
struct step {
    unsigned char next = 0;
    bool control = false;
};

constexpr step step_for(unsigned char state, unsigned char byte)
{
    if (state == pair_second)
        return {0, true};
    if (is_continuation(byte) && state > 0)
        return {static_cast<unsigned char>(state - 1), false};
    if (is_continuation(byte))
        return {0, is_c1_byte(byte)};
    return {continuations_of(byte), is_c0_control(byte)};
}

using step_table = std::array<std::array<step, 256>, states>;

constexpr step_table make_steps()
{
    step_table table{};
    for (size_t state = 0; state < table.size(); ++state)
        for (size_t byte = 0; byte < 256; ++byte)
            table[state][byte] = step_for(static_cast<unsigned char>(state),
                                          static_cast<unsigned char>(byte));
    return table;
}

constexpr step_table steps = make_steps();

constexpr std::array<bool, 256> make_suspects()
{
    std::array<bool, 256> table{};
    for (size_t byte = 0; byte < table.size(); ++byte)
        table[byte] = may_be_control(static_cast<unsigned char>(byte));
    return table;
}

constexpr std::array<bool, 256> suspects = make_suspects();

// Most log lines hold no byte that could be a control; they are told
// apart without building anything.
bool may_hold_control(std::string_view text)
{
    for (char c : text)
        if (suspects[static_cast<unsigned char>(c)])
            return true;
    return false;
}

// A C2 whose next byte is 80 to 9F: the lead of a C1 control's UTF-8 form.
// Bitwise, for on random bytes a chain of tests would be mispredicted.
bool starts_c1_pair(std::string_view text, size_t at)
{
    unsigned after = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
    return (static_cast<unsigned char>(text[at]) == 0xc2) & (after - 0x80 < 0x20);
}

// Writes text into out (room for four bytes per byte of text) with every
// control as a backslash and three octal digits; the bytes written.  Each
// byte's four code bytes are written whatever it is; a byte that is no
// control then takes the first place itself and keeps only that one.
size_t write_escaped(std::string_view text, char* out)
{
    char* start = out;
    unsigned char state = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        step taken = steps[state][byte];
        unsigned pair = starts_c1_pair(text, at);
        // Or and a multiple, not || and ?:, which the compiler may turn
        // into a branch on whether the byte is a control.
        unsigned control = taken.control | pair;
        state = pair != 0 ? pair_second : taken.next;
        out[0] = control != 0 ? '\\' : text[at];
        out[1] = static_cast<char>('0' + (byte >> 6));
        out[2] = static_cast<char>('0' + ((byte >> 3) & 7));
        out[3] = static_cast<char>('0' + (byte & 7));
        out += 1 + 3 * control;
    }
    return static_cast<size_t>(out - start);
}

}  // namespace

size_t write_printable_into(std::string_view text, char* out)
{
    if (!may_hold_control(text)) {
        text.copy(out, text.size());
        return text.size();
    }
    return write_escaped(text, out);
}

bool escape_controls(std::string_view text, std::string& escaped)
{
    if (!may_hold_control(text))
        return false;
    std::string result(escaped_room(text.size()), '\0');
    size_t length = write_escaped(text, result.data());
    // Every escape makes the text longer: the same length means none.
    if (length == text.size())
        return false;
    result.resize(length);
    escaped = std::move(result);
    return true;
}

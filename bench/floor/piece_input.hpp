// What both floor programs do per piece: a descriptor read through one
// 64 KiB buffer as a buffered stream would, cut into pieces of at most 255
// bytes ending after a newline, and each piece logged, its controls
// escaped, with its own write and fsync.  The floors link none of the
// project's code, so these are their own.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace floor_kit {

constexpr size_t piece_limit = 255;
constexpr size_t buffer_size = 65536;

inline void write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written <= 0)
            return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

struct input {
    int fd = -1;
    char data[buffer_size] = {};
    size_t start = 0;
    size_t end = 0;

    bool fill()
    {
        if (start > 0) {
            std::memmove(data, data + start, end - start);
            end -= start;
            start = 0;
        }
        ssize_t got;
        do
            got = read(fd, data + end, buffer_size - end);
        while (got == -1 && errno == EINTR);
        if (got <= 0)
            return false;
        end += static_cast<size_t>(got);
        return true;
    }

    // The next piece: at most 255 bytes, ending after a newline.
    size_t next(const char*& piece)
    {
        for (;;) {
            size_t held = end - start;
            size_t limit = held < piece_limit ? held : piece_limit;
            const void* newline = std::memchr(data + start, '\n', limit);
            if (newline != nullptr || held >= piece_limit || (held > 0 && !fill())) {
                size_t length = newline != nullptr
                                    ? static_cast<size_t>(static_cast<const char*>(newline) -
                                                          (data + start)) +
                                          1
                                    : limit;
                piece = data + start;
                start += length;
                return length;
            }
            if (held == 0 && !fill())
                return 0;
        }
    }
};

// The escaping walks a small automaton: its state is the UTF-8
// continuation bytes the last lead still announces (0 to 3), or 4 for the
// second byte of a C2 80..9F pair.  A cell holds the next state in bits 0
// to 2 and in bit 3 whether the byte is a control there.
constexpr unsigned pair_second = 4;
constexpr unsigned control_bit = 8;

constexpr unsigned char cell(unsigned state, unsigned byte)
{
    bool c0 = (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f;
    bool c1 = byte >= 0x80 && byte <= 0x9f;
    bool continuing = byte >= 0x80 && byte <= 0xbf;
    unsigned announced = byte >= 0xf0 && byte <= 0xf4   ? 3
                         : byte >= 0xe0 && byte <= 0xef ? 2
                         : byte >= 0xc2 && byte <= 0xdf ? 1
                                                        : 0;
    if (state == pair_second)
        return control_bit;
    if (continuing)
        return static_cast<unsigned char>(state > 0 ? state - 1 : (c1 ? control_bit : 0));
    return static_cast<unsigned char>(announced | (c0 ? control_bit : 0));
}

struct automaton {
    unsigned char cells[5][256];
    constexpr automaton() : cells{}
    {
        for (unsigned state = 0; state < 5; ++state)
            for (unsigned byte = 0; byte < 256; ++byte)
                cells[state][byte] = cell(state, byte);
    }
};

constexpr automaton escaping;

// Writes text into out with every control as a backslash and three octal
// digits, as a log entry must carry it; the bytes written.  The controls:
// bytes below 0x20 but tab and newline, 0x7f, both bytes of C2 80..9F, and
// 80..9F continuing no UTF-8 lead.  Random bytes would mispredict a branch
// on each byte's kind, so each byte's four code bytes are stored and the
// output moves on by 4 or by 1.
inline size_t escape(const char* text, size_t length, char* out)
{
    char* start = out;
    unsigned state = 0;
    for (size_t at = 0; at < length; ++at) {
        unsigned byte = static_cast<unsigned char>(text[at]);
        unsigned after = at + 1 < length ? static_cast<unsigned char>(text[at + 1]) : 0;
        unsigned next = escaping.cells[state][byte];
        unsigned pair_first = (byte == 0xc2) & (after - 0x80 < 0x20);
        unsigned control = (next >> 3) | pair_first;
        state = pair_first != 0 ? pair_second : next & 7;
        out[0] = control != 0 ? '\\' : static_cast<char>(byte);
        out[1] = static_cast<char>('0' + (byte >> 6));
        out[2] = static_cast<char>('0' + ((byte >> 3) & 7));
        out[3] = static_cast<char>('0' + (byte & 7));
        out += 1 + 3 * control;
    }
    return static_cast<size_t>(out - start);
}

// One "* " entry: the piece up to a NUL byte, escaped, with a newline if
// it lacks one; one write and one fsync.
inline void log_piece(int log, const char* piece, size_t length)
{
    char line[2 + 4 * piece_limit + 4] = {'*', ' '};
    size_t text = strnlen(piece, length);
    size_t total = 2 + escape(piece, text, line + 2);
    if (text == 0 || piece[text - 1] != '\n')
        line[total++] = '\n';
    write_all(log, line, total);
    fsync(log);
}

}  // namespace floor_kit

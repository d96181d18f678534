// What both floor programs do per piece: a descriptor read through one
// 64 KiB buffer as a buffered stream would, cut into pieces of at most 255
// bytes ending after a newline, and each piece logged with its own write
// and fsync.  The floors link none of the project's code, so these are
// their own.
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

inline void log_piece(int log, const char* piece, size_t length)
{
    char line[piece_limit + 4] = {'*', ' '};
    size_t text = strnlen(piece, length);
    std::memcpy(line + 2, piece, text);
    size_t total = text + 2;
    if (text == 0 || piece[text - 1] != '\n')
        line[total++] = '\n';
    write_all(log, line, total);
    fsync(log);
}

}  // namespace floor_kit

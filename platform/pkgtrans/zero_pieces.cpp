#include "zero_pieces.hpp"

#include <cstring>

namespace {

bool all_zero(const char* data, std::size_t size)
{
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

// The first piece boundary at or after index from.
std::size_t piece_start(std::uint64_t offset, std::size_t from)
{
    std::uint64_t at = offset + from;
    std::uint64_t past = (zero_piece_size - at % zero_piece_size) % zero_piece_size;
    return from + static_cast<std::size_t>(past);
}

bool zero_piece_at(const char* data, std::size_t size, std::size_t start)
{
    return start <= size && size - start >= zero_piece_size &&
           all_zero(data + start, zero_piece_size);
}

}  // namespace

std::size_t skip_zero_pieces(const char* data, std::size_t size, std::uint64_t offset,
                             std::size_t from)
{
    while (piece_start(offset, from) == from && zero_piece_at(data, size, from))
        from += zero_piece_size;
    return from;
}

std::size_t find_zero_piece(const char* data, std::size_t size, std::uint64_t offset,
                            std::size_t from)
{
    std::size_t start = piece_start(offset, from);
    for (; start <= size && size - start >= zero_piece_size; start += zero_piece_size) {
        if (all_zero(data + start, zero_piece_size))
            return start;
    }
    return size;
}

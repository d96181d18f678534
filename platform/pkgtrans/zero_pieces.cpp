/*
 * Splits a buffer at boundaries aligned in the file: offset 65000 gives index 536 first.
 */
#include "zero_pieces.hpp"

#include <algorithm>

std::size_t piece_end(std::size_t size, std::uint64_t offset, std::size_t from)
{
    std::uint64_t at = offset + from;
    std::uint64_t left = zero_piece_size - at % zero_piece_size;
    return static_cast<std::size_t>(std::min<std::uint64_t>(from + left, size));
}

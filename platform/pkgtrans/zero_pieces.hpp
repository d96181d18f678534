// Where an unpacked file may keep a hole: a piece of zero_piece_size
// bytes, aligned in the file, that is all zero.  Smaller or unaligned
// runs of zero bytes are written like any other data.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t zero_piece_size = 64 * 1024;

// For size bytes at data that lie at offset in the file: where the piece
// that holds index from ends, at the next piece boundary or at size.
std::size_t piece_end(std::size_t size, std::uint64_t offset, std::size_t from);

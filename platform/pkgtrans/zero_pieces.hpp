// Finding where an unpacked file may keep a hole: a piece of
// zero_piece_size bytes, aligned in the file, that is all zero.  Smaller
// or unaligned runs of zero bytes are written like any other data.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t zero_piece_size = 64 * 1024;

// For size bytes at data that lie at offset in the file: the first index
// at or after from that does not begin a whole zero piece inside data.
std::size_t skip_zero_pieces(const char* data, std::size_t size, std::uint64_t offset,
                             std::size_t from);

// The first index at or after from where a whole zero piece inside data
// begins; size when there is none.
std::size_t find_zero_piece(const char* data, std::size_t size, std::uint64_t offset,
                            std::size_t from);

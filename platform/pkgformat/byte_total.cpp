#include "byte_total.hpp"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::uint64_t even_bytes = 0x00ff00ff00ff00ffULL;

// Words added into four 16-bit lanes before they are folded: each word
// adds at most 2 * 255 to a lane, and 128 * 510 stays below 65536.
constexpr std::size_t words_per_round = 128;

std::uint64_t fold_lanes(std::uint64_t lanes)
{
    return (lanes & 0xffff) + ((lanes >> 16) & 0xffff) + ((lanes >> 32) & 0xffff) + (lanes >> 48);
}

// The sum of count eight-byte words, count at most words_per_round.
std::uint64_t word_round(const unsigned char* bytes, std::size_t count)
{
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i * 8, sizeof word);
        lanes += (word & even_bytes) + ((word >> 8) & even_bytes);
    }
    return fold_lanes(lanes);
}

}  // namespace

std::uint64_t byte_total(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t total = 0;
    while (size >= 8) {
        std::size_t count = std::min(size / 8, words_per_round);
        total += word_round(bytes, count);
        bytes += count * 8;
        size -= count * 8;
    }
    for (std::size_t i = 0; i < size; ++i)
        total += bytes[i];
    return total;
}

#include "byte_total.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)

constexpr std::size_t step = 16;

// Sixteen bytes at a time: psadbw adds each half of a vector into a
// 64-bit lane, which cannot overflow.
std::uint64_t add_steps(const unsigned char* bytes, std::size_t steps)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    for (std::size_t i = 0; i < steps; ++i) {
        __m128i vector = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i * step));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(vector, zero));
    }
    auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(lanes));
    auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
    return low + high;
}

#else

constexpr std::size_t step = 8;
constexpr std::uint64_t even_bytes = 0x00ff00ff00ff00ffULL;

// Words added into four 16-bit lanes before they are folded: each word
// adds at most 2 * 255 to a lane, and 128 * 510 stays below 65536.
constexpr std::size_t words_per_round = 128;

std::uint64_t word_round(const unsigned char* bytes, std::size_t count)
{
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i * step, sizeof word);
        lanes += (word & even_bytes) + ((word >> 8) & even_bytes);
    }
    return (lanes & 0xffff) + ((lanes >> 16) & 0xffff) + ((lanes >> 32) & 0xffff) + (lanes >> 48);
}

// Eight bytes at a time, in rounds that keep the lanes from overflowing.
std::uint64_t add_steps(const unsigned char* bytes, std::size_t steps)
{
    std::uint64_t total = 0;
    for (std::size_t done = 0; done < steps; done += words_per_round)
        total += word_round(bytes + done * step, std::min(steps - done, words_per_round));
    return total;
}

#endif

}  // namespace

std::uint64_t byte_total(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t steps = size / step;
    std::uint64_t total = add_steps(bytes, steps);
    for (std::size_t i = steps * step; i < size; ++i)
        total += bytes[i];
    return total;
}

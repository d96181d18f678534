#include "byte_total.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

// Sixteen bytes at a time: psadbw adds each half of a vector into a
// 64-bit lane, which cannot overflow.  Unpacking sums every byte it
// writes, so this loop is on its path (a byte loop took a fifth of it).
std::uint64_t sixteen_at_a_time(const unsigned char* bytes, std::size_t vectors)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes = zero;
    for (std::size_t i = 0; i < vectors; ++i) {
        __m128i vector = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i * 16));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(vector, zero));
    }
    auto low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(lanes));
    auto high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
    return low + high;
}

}  // namespace
#endif

std::uint64_t byte_total(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t total = 0;
    std::size_t done = 0;
#if defined(__SSE2__)
    done = size - size % 16;
    total = sixteen_at_a_time(bytes, done / 16);
#endif
    for (std::size_t i = done; i < size; ++i)
        total += bytes[i];
    return total;
}

#include "byte_total.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// psadbw adds each eight bytes of a vector into a 64-bit lane, which
// cannot overflow.  Unpacking sums every byte it writes, so these loops
// are on its path: a byte loop took a fifth of it.

// Sixteen bytes at a time, on every x86-64.
std::uint64_t sse2_total(const unsigned char* bytes, std::size_t vectors)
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

__attribute__((target("avx2"))) __m256i avx2_lane_sum(const unsigned char* at)
{
    __m256i vector = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_sad_epu8(vector, _mm256_setzero_si256());
}

// Sixty-four bytes at a time where the processor has AVX2, in two
// chains of additions so that neither waits for the other: two and a
// half times the speed of sse2_total on data in the cache.
__attribute__((target("avx2"))) std::uint64_t avx2_total(const unsigned char* bytes,
                                                         std::size_t blocks)
{
    __m256i even = _mm256_setzero_si256();
    __m256i odd = even;
    for (std::size_t i = 0; i < blocks; ++i) {
        even = _mm256_add_epi64(even, avx2_lane_sum(bytes + i * 64));
        odd = _mm256_add_epi64(odd, avx2_lane_sum(bytes + i * 64 + 32));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(even, odd));
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

// Asked once, when the program starts; the init call makes the answer
// sound even before the compiler's own start-up code has run.
bool cpu_has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const bool has_avx2 = cpu_has_avx2();

}  // namespace
#endif

std::uint64_t byte_total(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t total = 0;
    std::size_t done = 0;
#if defined(__x86_64__)
    if (has_avx2) {
        done = size - size % 64;
        total = avx2_total(bytes, done / 64);
    } else {
        done = size - size % 16;
        total = sse2_total(bytes, done / 16);
    }
#endif
    for (std::size_t i = done; i < size; ++i)
        total += bytes[i];
    return total;
}

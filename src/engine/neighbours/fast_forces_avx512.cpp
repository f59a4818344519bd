// The AVX-512 path: eight distances per instruction. Built with the AVX-512
// F/DQ/BW/VL flags and chosen at run time only where they are usable.
#include <immintrin.h>

#include <cstdint>

#include "neighbours/fast_forces.hpp"
#include "neighbours/sorted_insert.hpp"

namespace murmurex::kernels {
namespace avx512 {

constexpr std::int32_t kWidth = 8;

// The first `count` (1 ... 8) lanes only: the masked loads never touch
// memory past them.
inline unsigned below(const double* xs, const double* ys, std::int32_t count, double qx,
                      double qy, double bound, double* out) {
    const __mmask8 lanes = static_cast<__mmask8>((1u << count) - 1u);
    const __m512d dx = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, xs), _mm512_set1_pd(qx));
    const __m512d dy = _mm512_sub_pd(_mm512_maskz_loadu_pd(lanes, ys), _mm512_set1_pd(qy));
    const __m512d d = _mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy));
    _mm512_storeu_pd(out, d);
    return static_cast<unsigned>(
        _mm512_mask_cmp_pd_mask(lanes, d, _mm512_set1_pd(bound), _CMP_LT_OQ));
}

// Up to eight kept entries live in one vector: the place of a new entry is
// the count of entries not above it, and the entries above move up one lane,
// all without a branch on the data. The scratch rows hold at least eight.
inline void place(double* dist2, std::int32_t* slot, std::int32_t length, std::int32_t keep,
                  double d, std::int32_t s) {
    if (keep > 8) {
        insert_sorted(dist2, slot, length, d, s);
        return;
    }
    const __m512d held = _mm512_loadu_pd(dist2);
    const __m256i held_slots = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slot));
    const __mmask8 valid = static_cast<__mmask8>((1u << length) - 1u);
    const __mmask8 not_above = _mm512_mask_cmp_pd_mask(valid, held, _mm512_set1_pd(d), _CMP_LE_OQ);
    const int at = __builtin_popcount(static_cast<unsigned>(not_above));
    // Lanes past `at` take their lower neighbour; lane `at` takes the new entry.
    const __m512i up = _mm512_setr_epi64(0, 0, 1, 2, 3, 4, 5, 6);
    const __m256i up_slots = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
    const __mmask8 moved = static_cast<__mmask8>(0xFFu << (at + 1));
    const __mmask8 here = static_cast<__mmask8>(1u << at);
    __m512d out = _mm512_mask_permutexvar_pd(held, moved, up, held);
    out = _mm512_mask_mov_pd(out, here, _mm512_set1_pd(d));
    __m256i out_slots = _mm256_mask_permutexvar_epi32(held_slots, moved, up_slots, held_slots);
    out_slots = _mm256_mask_mov_epi32(out_slots, here, _mm256_set1_epi32(s));
    _mm512_storeu_pd(dist2, out);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot), out_slots);
}

#include "fast_forces_kernel.inc"

}  // namespace avx512

std::int32_t fast_forces_avx512(const FastForceJob& job, FastScratch scratch,
                                std::int32_t begin, std::int32_t end) {
    return avx512::fast_forces(job, scratch, begin, end);
}

}  // namespace murmurex::kernels

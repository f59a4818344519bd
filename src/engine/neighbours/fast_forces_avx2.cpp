// The AVX2 path: four distances per instruction. Built with -mavx2 and chosen
// at run time only where the CPU and the OS make AVX2 usable.
#include <immintrin.h>

#include <cstdint>

#include "neighbours/fast_forces.hpp"
#include "neighbours/sorted_insert.hpp"

namespace murmurex::kernels {
namespace avx2 {

constexpr std::int32_t kWidth = 4;

// The first `count` (1 ... 4) lanes only: the masked loads never touch
// memory past them.
inline unsigned below(const double* xs, const double* ys, std::int32_t count, double qx,
                      double qy, double bound, double* out) {
    const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(count),
                                             _mm256_setr_epi64x(0, 1, 2, 3));
    const __m256d dx = _mm256_sub_pd(_mm256_maskload_pd(xs, lanes), _mm256_set1_pd(qx));
    const __m256d dy = _mm256_sub_pd(_mm256_maskload_pd(ys, lanes), _mm256_set1_pd(qy));
    const __m256d d = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
    _mm256_storeu_pd(out, d);
    const unsigned valid = (1u << count) - 1u;
    return valid & static_cast<unsigned>(
                       _mm256_movemask_pd(_mm256_cmp_pd(d, _mm256_set1_pd(bound), _CMP_LT_OQ)));
}

// Up to eight kept entries live in two vectors (their slots in one): the
// place of a new entry is the count of entries not above it, and the entries
// above move up one lane, all without a branch on the data, which would
// mispredict on most candidates. Equal distances stay in the order found. The
// scratch rows hold at least eight.
inline void place(double* dist2, std::int32_t* slot, std::int32_t length, std::int32_t keep,
                  double d, std::int32_t s) {
    if (keep > 8) {
        insert_sorted(dist2, slot, length, d, s);
        return;
    }
    const __m256d lo = _mm256_loadu_pd(dist2);
    const __m256d hi = _mm256_loadu_pd(dist2 + 4);
    const __m256d dv = _mm256_set1_pd(d);
    const unsigned not_above =
        (static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(lo, dv, _CMP_LE_OQ))) |
         static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(hi, dv, _CMP_LE_OQ))) << 4) &
        ((1u << length) - 1u);
    const int at = __builtin_popcount(not_above);
    // Each lane's lower neighbour: h0 h0 h1 h2 | h3 h4 h5 h6.
    const __m256d lo_up = _mm256_permute4x64_pd(lo, 0x90);
    const __m256d hi_up = _mm256_shuffle_pd(_mm256_permute2f128_pd(lo, hi, 0x21), hi, 0x5);
    // Lanes below `at` stay, lane `at` takes the new entry, the rest move up.
    const __m256i at4 = _mm256_set1_epi64x(at);
    const __m256i lanes_lo = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i lanes_hi = _mm256_setr_epi64x(4, 5, 6, 7);
    const __m256d stay_lo = _mm256_castsi256_pd(_mm256_cmpgt_epi64(at4, lanes_lo));
    const __m256d stay_hi = _mm256_castsi256_pd(_mm256_cmpgt_epi64(at4, lanes_hi));
    const __m256d here_lo = _mm256_castsi256_pd(_mm256_cmpeq_epi64(at4, lanes_lo));
    const __m256d here_hi = _mm256_castsi256_pd(_mm256_cmpeq_epi64(at4, lanes_hi));
    _mm256_storeu_pd(dist2, _mm256_blendv_pd(_mm256_blendv_pd(lo_up, dv, here_lo), lo, stay_lo));
    _mm256_storeu_pd(dist2 + 4,
                     _mm256_blendv_pd(_mm256_blendv_pd(hi_up, dv, here_hi), hi, stay_hi));
    const __m256i held_slots = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slot));
    const __m256i slots_up =
        _mm256_permutevar8x32_epi32(held_slots, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    const __m256i at8 = _mm256_set1_epi32(at);
    const __m256i lanes8 = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i stay8 = _mm256_cmpgt_epi32(at8, lanes8);
    const __m256i here8 = _mm256_cmpeq_epi32(at8, lanes8);
    const __m256i out_slots = _mm256_blendv_epi8(
        _mm256_blendv_epi8(slots_up, _mm256_set1_epi32(s), here8), held_slots, stay8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot), out_slots);
}

#include "fast_forces_kernel.inc"

}  // namespace avx2

std::int32_t fast_forces_avx2(const FastForceJob& job, FastScratch scratch, std::int32_t begin,
                              std::int32_t end) {
    return avx2::fast_forces(job, scratch, begin, end);
}

}  // namespace murmurex::kernels

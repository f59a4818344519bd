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

// The plain sorted insertion (any order of equal distances would do: equal
// distances inside the kept range send the agent to the tree search).
inline void place(double* dist2, std::int32_t* slot, std::int32_t length, std::int32_t,
                  double d, std::int32_t s) {
    insert_sorted(dist2, slot, length, d, s);
}

#include "fast_forces_kernel.inc"

}  // namespace avx2

std::int32_t fast_forces_avx2(const FastForceJob& job, FastScratch scratch, std::int32_t begin,
                              std::int32_t end) {
    return avx2::fast_forces(job, scratch, begin, end);
}

}  // namespace murmurex::kernels

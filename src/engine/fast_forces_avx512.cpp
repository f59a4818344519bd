// The AVX-512 path: eight distances per instruction. Built with the AVX-512
// F/DQ/BW/VL flags and chosen at run time only where they are usable.
#include <immintrin.h>

#include <cstdint>

#include "fast_forces.hpp"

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

#include "fast_forces_kernel.inc"

}  // namespace avx512

std::int32_t fast_forces_avx512(const FastForceJob& job, FastScratch scratch,
                                std::int32_t begin, std::int32_t end) {
    return avx512::fast_forces(job, scratch, begin, end);
}

}  // namespace murmurex::kernels

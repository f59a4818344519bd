// The pair codes eight pairs per instruction. Built with -mavx512f and used only where the
// CPU and the OS make AVX-512 usable.
#include <immintrin.h>

#include "pair_codes.hpp"

namespace murmurex::measures {

// Writes a fixed-point dot product and a code for each of the m pairs between bird i and the birds
// at xj, yj. A code of zero or more is a settled bin, -1 drops the pair and -2 sends it to the
// caller's exact path, so dots must be valid even where the code is negative.
void uniform_codes_avx512(const UniformCodes& u, double xi, double yi, double ui, double vi, std::int64_t li,
                          const double* xj, const double* yj, const double* uj, const double* vj,
                          const std::int64_t* lj, std::uint32_t m, std::int64_t* dots, std::int32_t* code) {
    const __m512d x8 = _mm512_set1_pd(xi), y8 = _mm512_set1_pd(yi);
    const __m512d u8 = _mm512_set1_pd(ui), v8 = _mm512_set1_pd(vi);
    const __m512d inverse2 = _mm512_set1_pd(u.inverse_width2), bins = _mm512_set1_pd(u.bins);
    const __m512d reach2 = _mm512_set1_pd(u.reach2), tolerance = _mm512_set1_pd(kCodeTolerance);
    const __m512d smallest2 = _mm512_set1_pd(u.smallest2), one = _mm512_set1_pd(1.0);
    const __m512d far = _mm512_set1_pd(__builtin_inf());
    const __m512d skip = _mm512_set1_pd(-1.0), slow = _mm512_set1_pd(-2.0);
    const __m512i label = _mm512_set1_epi64(li);
    const __m512d scale = _mm512_set1_pd(u.scale), rounder = _mm512_set1_pd(kRounder);
    const __m512i rounder_bits = _mm512_set1_epi64(kRounderBits);
    std::uint32_t k = 0;
    for (; k + 8 <= m; k += 8) {
        const __m512d dx = _mm512_sub_pd(x8, _mm512_loadu_pd(xj + k));
        const __m512d dy = _mm512_sub_pd(y8, _mm512_loadu_pd(yj + k));
        __m512d d2 = _mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy));
        // Another label gives an infinite distance, which fails the bin test and exceeds reach2,
        // so the pair gets -1 without a branch.
        if (lj != nullptr) {
            const __mmask8 same = _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(lj + k), label);
            d2 = _mm512_mask_blend_pd(same, far, d2);
        }
        const __m512d dot = _mm512_add_pd(_mm512_mul_pd(u8, _mm512_loadu_pd(uj + k)),
                                          _mm512_mul_pd(v8, _mm512_loadu_pd(vj + k)));
        // Adding rounder leaves the rounded integer in the low mantissa bits, and subtracting its
        // bit pattern yields an int64; AVX-512F alone has no direct conversion.
        const __m512i fixed = _mm512_sub_epi64(
            _mm512_castpd_si512(_mm512_add_pd(_mm512_mul_pd(dot, scale), rounder)), rounder_bits);
        _mm512_storeu_si512(dots + k, fixed);
        const __m512d g2 = _mm512_mul_pd(d2, inverse2);
        // Single precision is enough for an estimate: a g too near an edge for its error is left
        // to the slow path.
        const __m512d g = _mm512_cvtps_pd(_mm256_sqrt_ps(_mm512_cvtpd_ps(g2)));
        // min(g, bins) is g < bins ? g : bins, as in the scalar code.
        const __m512d low = _mm512_cvtepi32_pd(_mm512_cvttpd_epi32(_mm512_min_pd(g, bins)));
        const __m512d margin = _mm512_mul_pd(g, tolerance);
        // With g = 3.4, low is 3 and the gaps 0.4 and 0.6 both exceed the margin, so the code is
        // 3; g = 3.0 has no gap below and goes slow. Coincident birds fail the smallest2 test.
        const __mmask8 clear = _mm512_cmp_pd_mask(_mm512_sub_pd(g, low), margin, _CMP_GT_OQ) &
                               _mm512_cmp_pd_mask(_mm512_sub_pd(_mm512_add_pd(low, one), g), margin, _CMP_GT_OQ) &
                               _mm512_cmp_pd_mask(g, bins, _CMP_LT_OQ) &
                               _mm512_cmp_pd_mask(d2, smallest2, _CMP_GE_OQ);
        // Reach is tested on the double g2, not on the rounded root.
        const __m512d other = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(g2, reach2, _CMP_GT_OQ), slow, skip);
        // The codes are small integers, exact as doubles.
        const __m256i c = _mm512_cvttpd_epi32(_mm512_mask_blend_pd(clear, other, low));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(code + k), c);
    }
    // The last m % 8 pairs: m = 13 leaves five.
    for (; k < m; ++k) {
        const double dx = xi - xj[k], dy = yi - yj[k];
        double d2 = dx * dx + dy * dy;
        if (lj != nullptr) d2 = lj[k] == li ? d2 : __builtin_inf();
        dots[k] = fixed_point(ui * uj[k] + vi * vj[k], u.scale);
        code[k] = uniform_code(u, d2);
    }
}

}  // namespace murmurex::measures

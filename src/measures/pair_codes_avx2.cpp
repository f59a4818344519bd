// The pair codes four pairs per instruction. Built with -mavx2 and used only where the CPU
// and the OS make AVX2 usable.
#include <immintrin.h>

#include "pair_codes.hpp"

namespace murmurex::measures {

// Works through the m pairs four at a time, then finishes the remainder with the scalar helpers,
// filling dots[k] and code[k] for every k below m. A null lj means labels are ignored. Each step
// mirrors fixed_point and uniform_code, multiplying and adding separately, so a pair gets the same
// result in either loop.
void uniform_codes_avx2(const UniformCodes& u, double xi, double yi, double ui, double vi, std::int64_t li,
                        const double* xj, const double* yj, const double* uj, const double* vj,
                        const std::int64_t* lj, std::uint32_t m, std::int64_t* dots, std::int32_t* code) {
    const __m256d x4 = _mm256_set1_pd(xi), y4 = _mm256_set1_pd(yi);
    const __m256d u4 = _mm256_set1_pd(ui), v4 = _mm256_set1_pd(vi);
    const __m256d inverse2 = _mm256_set1_pd(u.inverse_width2), bins = _mm256_set1_pd(u.bins);
    const __m256d reach2 = _mm256_set1_pd(u.reach2), tolerance = _mm256_set1_pd(kCodeTolerance);
    const __m256d smallest2 = _mm256_set1_pd(u.smallest2), one = _mm256_set1_pd(1.0);
    const __m256d far = _mm256_set1_pd(__builtin_inf());
    const __m256d skip = _mm256_set1_pd(-1.0), slow = _mm256_set1_pd(-2.0);
    const __m256i label = _mm256_set1_epi64x(li);
    const __m256d scale = _mm256_set1_pd(u.scale), rounder = _mm256_set1_pd(kRounder);
    const __m256i rounder_bits = _mm256_set1_epi64x(kRounderBits);
    std::uint32_t k = 0;
    for (; k + 4 <= m; k += 4) {
        const __m256d dx = _mm256_sub_pd(x4, _mm256_loadu_pd(xj + k));
        const __m256d dy = _mm256_sub_pd(y4, _mm256_loadu_pd(yj + k));
        __m256d d2 = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
        if (lj != nullptr) {
            const __m256i same = _mm256_cmpeq_epi64(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lj + k)), label);
            // A pair with another label gets an infinite squared distance, so it fails the g <
            // bins test below and takes -1 without a branch.
            d2 = _mm256_blendv_pd(far, d2, _mm256_castsi256_pd(same));
        }
        const __m256d dot = _mm256_add_pd(_mm256_mul_pd(u4, _mm256_loadu_pd(uj + k)),
                                          _mm256_mul_pd(v4, _mm256_loadu_pd(vj + k)));
        // Adding the rounder leaves the rounded integer in the low bits: a scaled dot of 5.3 gives
        // rounder_bits + 5, and the subtraction leaves 5.
        const __m256i fixed = _mm256_sub_epi64(
            _mm256_castpd_si256(_mm256_add_pd(_mm256_mul_pd(dot, scale), rounder)), rounder_bits);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dots + k), fixed);
        const __m256d g2 = _mm256_mul_pd(d2, inverse2);
        const __m256d g = _mm256_cvtps_pd(_mm_sqrt_ps(_mm256_cvtpd_ps(g2)));
        // min(g, bins) is g < bins ? g : bins, as in the scalar code.
        const __m256d low = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(_mm256_min_pd(g, bins)));
        const __m256d margin = _mm256_mul_pd(g, tolerance);
        // With 10 bins, g = 3.4 gives low = 3 and gaps of 0.4 and 0.6, well over the margin of
        // 3.4e-6, so the code is 3. At g = 3.000001 the lower gap is below the margin, and the
        // pair is left to the exact check. The ordered comparisons are false for NaN, which
        // therefore ends as -2.
        const __m256d clear = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(g, low), margin, _CMP_GT_OQ),
                          _mm256_cmp_pd(_mm256_sub_pd(_mm256_add_pd(low, one), g), margin, _CMP_GT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(g, bins, _CMP_LT_OQ), _mm256_cmp_pd(d2, smallest2, _CMP_GE_OQ)));
        const __m256d other = _mm256_blendv_pd(slow, skip, _mm256_cmp_pd(g2, reach2, _CMP_GT_OQ));
        // The codes are small integers, exact as doubles.
        const __m128i c = _mm256_cvttpd_epi32(_mm256_blendv_pd(other, low, clear));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(code + k), c);
    }
    // For m = 10 the vector loop covers 0 to 7 and this one 8 and 9, so nothing is read or written
    // past m.
    for (; k < m; ++k) {
        const double dx = xi - xj[k], dy = yi - yj[k];
        double d2 = dx * dx + dy * dy;
        if (lj != nullptr) d2 = lj[k] == li ? d2 : __builtin_inf();
        dots[k] = fixed_point(ui * uj[k] + vi * vj[k], u.scale);
        code[k] = uniform_code(u, d2);
    }
}

}  // namespace murmurex::measures

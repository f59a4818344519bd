// The baseline path: SSE2, which every x86-64 has.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "neighbours/fast_forces.hpp"
#include "neighbours/sorted_insert.hpp"

namespace murmurex::kernels {
namespace baseline {

// One candidate's squared distance, written to out[0]; 1 when it lies below bound.
inline unsigned below_one(const double* xs, const double* ys, double qx, double qy, double bound,
                          double* out) {
    const double dx = xs[0] - qx;
    const double dy = ys[0] - qy;
    const double dx2 = dx * dx;
    const double dy2 = dy * dy;
    out[0] = dx2 + dy2;
    return out[0] < bound ? 1u : 0u;
}

#if defined(__SSE2__)
constexpr std::int32_t kWidth = 2;

inline unsigned below(const double* xs, const double* ys, std::int32_t count, double qx,
                      double qy, double bound, double* out) {
    if (count == 1) return below_one(xs, ys, qx, qy, bound, out);
    const __m128d dx = _mm_sub_pd(_mm_loadu_pd(xs), _mm_set1_pd(qx));
    const __m128d dy = _mm_sub_pd(_mm_loadu_pd(ys), _mm_set1_pd(qy));
    const __m128d d = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
    _mm_storeu_pd(out, d);
    return static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(d, _mm_set1_pd(bound))));
}
#else
constexpr std::int32_t kWidth = 1;

inline unsigned below(const double* xs, const double* ys, std::int32_t, double qx, double qy,
                      double bound, double* out) {
    return below_one(xs, ys, qx, qy, bound, out);
}
#endif

// The plain sorted insertion (any order of equal distances would do: equal
// distances inside the kept range send the agent to the tree search).
inline void place(double* dist2, std::int32_t* slot, std::int32_t length, std::int32_t,
                  double d, std::int32_t s) {
    insert_sorted(dist2, slot, length, d, s);
}

#include "fast_forces_kernel.inc"

}  // namespace baseline

std::int32_t fast_forces_baseline(const FastForceJob& job, FastScratch scratch,
                                  std::int32_t begin, std::int32_t end) {
    return baseline::fast_forces(job, scratch, begin, end);
}

}  // namespace murmurex::kernels

#include <algorithm>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "neighbours/sorted_insert.hpp"
#include "simulation.hpp"

namespace murmurex {

namespace {

// Squared distances from (qx, qy) to the `count` points of a leaf, into `out`,
// and a bit mask of the entries strictly below `bound`. Each lane does the
// scalar operations in the scalar order, so the values are the same.
inline std::uint32_t leaf_distances(const double* xs, const double* ys, std::int32_t count,
                                    double qx, double qy, double bound, double* out) {
    std::uint32_t below = 0;
    std::int32_t j = 0;
#if defined(__SSE2__)
    const __m128d vqx = _mm_set1_pd(qx);
    const __m128d vqy = _mm_set1_pd(qy);
    const __m128d vbound = _mm_set1_pd(bound);
    for (; j + 1 < count; j += 2) {
        const __m128d dx = _mm_sub_pd(_mm_loadu_pd(xs + j), vqx);
        const __m128d dy = _mm_sub_pd(_mm_loadu_pd(ys + j), vqy);
        const __m128d d = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(dy, dy));
        _mm_storeu_pd(out + j, d);
        below |= static_cast<std::uint32_t>(_mm_movemask_pd(_mm_cmplt_pd(d, vbound))) << j;
    }
#endif
    for (; j < count; ++j) {
        const double dx = xs[j] - qx;
        const double dy = ys[j] - qy;
        const double dx2 = dx * dx;
        const double dy2 = dy * dy;
        out[j] = dx2 + dy2;
        below |= static_cast<std::uint32_t>(out[j] < bound) << j;
    }
    return below;
}

}  // namespace

void Simulation2d::query_knn(std::int32_t agent) {
    const std::int32_t n = params.kN_BIRDS;
    // Construction sized the results to kM clamped to 0 ... N: their size keeps
    // a query with kM >= N inside them, and equals kM whenever a step can run.
    const auto k_wanted = static_cast<std::int32_t>(knn_slot.size());
    const double* xs = sorted_points.data();
    const double* ys = xs + n;
    const std::int32_t* left = node_left.data();
    const std::int32_t* right = node_right.data();
    const double* splits = split_value.data();
    const std::uint8_t* dims = split_dim.data();
    std::int32_t* slots = knn_slot.data();
    double* dist2 = knn_dist2.data();
    std::int32_t* stack = visit_stack.data();
    double* leaf = leaf_dist2.data();

    const std::int32_t self_slot = point_slot[agent];
    const double qx = xs[self_slot];
    const double qy = ys[self_slot];

    constexpr double kFar = std::numeric_limits<double>::max();
    std::fill(slots, slots + k_wanted, -1);
    std::fill(dist2, dist2 + k_wanted, kFar);
    double worst = kFar;
    std::int32_t held = 0;
    std::int32_t depth = 0;
    std::int32_t node = 0;

    for (;;) {
        // Descend; a coordinate equal to the split value goes right.
        while (left[node] >= 0) {
            stack[depth++] = node;
            const double q = dims[node] ? qy : qx;
            node = splits[node] > q ? left[node] : right[node];
        }

        const std::int32_t first = -left[node] - 1;
        const std::int32_t count = -right[node];
        const std::uint32_t below =
            leaf_distances(xs + first, ys + first, count, qx, qy, worst, leaf);
        // With K held, an entry not below the K-th distance at the start of the
        // leaf is refused at its turn too (that distance only shrinks), so only
        // the entries of the mask need a look.
        std::uint32_t todo = held < k_wanted ? (std::uint32_t{1} << count) - 1 : below;
        // Filling: the first K candidates are taken whatever their distance.
        while (todo != 0 && held < k_wanted) {
            const auto j = static_cast<std::int32_t>(__builtin_ctz(todo));
            todo &= todo - 1;
            if (first + j == self_slot) continue;
            insert_sorted(dist2, slots, held, leaf[j], first + j);
            ++held;
            worst = dist2[held - 1];
        }
        // Full: a candidate must beat the K-th distance, whose entry it drops.
        while (todo != 0) {
            const auto j = static_cast<std::int32_t>(__builtin_ctz(todo));
            todo &= todo - 1;
            const double d = leaf[j];
            if (!(d < worst) || first + j == self_slot) continue;
            insert_sorted(dist2, slots, k_wanted - 1, d, first + j);
            worst = dist2[k_wanted - 1];
        }
        const double reach = worst / kPruneFactor;

        // Backtrack to the nearest pending node whose far side may still matter.
        for (;;) {
            if (depth == 0) {
                worst_dist2 = worst;
                return;
            }
            const std::int32_t v = stack[--depth];
            const double q = dims[v] ? qy : qx;
            const double diff = q - splits[v];
            if (held < k_wanted || reach > diff * diff) {
                node = splits[v] > q ? right[v] : left[v];
                break;
            }
        }
    }
}

}  // namespace murmurex

/*
 * Finds the distance at which the birds' velocity fluctuations stop being positively correlated.
 * correlation_length_of() chooses distance bins from the median nearest-neighbour spacing,
 * subtracts the mean velocity, sums products of fluctuations over pairs in each bin and turns the
 * sums into C(r), whose crossing first_zero() then locates. Intermediate arrays live in the
 * workspace and some are overwritten in place, so one workspace serves one call at a time.
 */
#include "correlation_length.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "constants.hpp"
#include "nearest.hpp"
#include "observables.hpp"
#include "pair_sums.hpp"

namespace murmurex::measures {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

const char* xi_status_text(XiStatus status) {
    switch (status) {
        case XiStatus::kOk:
            return "ok";
        case XiStatus::kNoFluctuations:
            return "no velocity fluctuations";
        case XiStatus::kBelowResolution:
            return "below the first bin's resolution";
        case XiStatus::kNoCrossing:
            return "no zero crossing within the flock";
        case XiStatus::kNoPairs:
            return "no pairs within the bins";
        case XiStatus::kUndefined:
            break;
    }
    return "undefined";
}

// Keeps the last finite bin with c above 0 and interpolates from it to the first one at or below
// 0. With c = 0.5 at r = 1 and c = -0.5 at r = 2 the result is 1 + 1 * 0.5 / 1 = 1.5.
Xi first_zero(const double* r, const double* c, std::size_t n) {
    bool first = true;
    double r0 = 0.0, c0 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // An empty bin holds NaN; skipping it lets the line run between the bins on either side.
        if (!std::isfinite(c[k])) continue;
        if (c[k] <= 0.0) {
            if (first) return {kNaN, XiStatus::kBelowResolution};
            return {r0 + (r[k] - r0) * c0 / (c0 - c[k]), XiStatus::kOk};
        }
        first = false;
        r0 = r[k];
        c0 = c[k];
    }
    // `first` still being true means that no finite bin was met.
    return {kNaN, first ? XiStatus::kNoPairs : XiStatus::kNoCrossing};
}

double correlation_length(const Frame& f, Workspace& work, int threads, bool nearest_known) {
    return correlation_length_of(f, work, threads, nearest_known).value;
}

Xi correlation_length_of(const Frame& f, Workspace& work, int threads, bool nearest_known) {
    constexpr Xi kUndefined{kNaN, XiStatus::kUndefined};
    const std::size_t n = f.n;
    if (n < 2) return kUndefined;
    // observe() leaves the median of exactly n nearest distances, and only for finite positions;
    // anything else is checked and searched anew.
    if (!nearest_known || work.nearest_median_of != n) {
        if (!finite_positions(f)) return kUndefined;
        nearest_distances(f, work);
        work.nearest_median = median(work.nearest.data(), n, work.sorted);
        work.nearest_median_of = n;
    }
    double width = kBinWidthFactor * work.nearest_median;
    const Box& box = work.bounds;
    const double reach = std::hypot(box.xmax - box.xmin, box.ymax - box.ymin);
    // Negated so that NaN is caught too. The median is 0 when enough birds share a position, and
    // bins of no width cannot be built.
    if (!(width > 0.0)) return kUndefined;
    width = std::max(width, reach / static_cast<double>(kMaxDefaultBins));
    // Rounding up puts the last edge at or beyond the diagonal: a reach of 10 with width 3 gives 4
    // bins, with edges 0, 3, 6, 9 and 12.
    const auto bins = static_cast<std::size_t>(std::max(1.0, std::ceil(reach / width)));
    work.edges.resize(bins + 1);
    for (std::size_t k = 0; k <= bins; ++k) work.edges[k] = width * static_cast<double>(k);

    // Birds of one velocity leave only the rounding of their mean in the fluctuations: none.
    bool one_velocity = true;
    for (std::size_t i = 1; i < n && one_velocity; ++i) one_velocity = f.vx[i] == f.vx[0] && f.vy[i] == f.vy[0];
    // Equal but infinite velocities pass on to the variance test, which reports them as undefined
    // instead.
    if (one_velocity && std::isfinite(f.vx[0]) && std::isfinite(f.vy[0])) return {kNaN, XiStatus::kNoFluctuations};

    const auto count = static_cast<double>(n);
    double mx = 0.0, my = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += f.vx[i];
        my += f.vy[i];
    }
    mx /= count;
    my /= count;
    work.dvx.resize(n);
    work.dvy.resize(n);
    double variance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        work.dvx[i] = f.vx[i] - mx;
        work.dvy[i] = f.vy[i] - my;
        variance += work.dvx[i] * work.dvx[i] + work.dvy[i] * work.dvy[i];
    }
    variance /= count;
    // Catches non-finite velocities as well as finite ones whose sums or squares overflow.
    if (!std::isfinite(variance)) return kUndefined;
    if (!(variance > 0.0)) return {kNaN, XiStatus::kNoFluctuations};

    work.counts.resize(bins);
    work.sums.resize(bins);
    const Column dvx{work.dvx.data(), 1}, dvy{work.dvy.data(), 1};
    // Both ways give the same bits: the choice is only the cheaper one.
    if (all_pairs_pay(n, box, work.edges.data(), bins)) {
        all_pair_sums(f.x, f.y, n, dvx, dvy, nullptr, work.edges.data(), bins, threads, work.pairs,
                      work.counts.data(), work.sums.data());
    } else {
        ensure_tree(f, work);
        pair_sums(work.tree, dvx, dvy, nullptr, work.edges.data(), bins, threads, work.pairs, work.counts.data(),
                  work.sums.data());
    }
    // C and r in place of the sums and the edges: both are walked once, bin by bin.
    double* c = work.sums.data();
    // The mean product of a bin is divided by the variance, so C is 1 for a bird paired with
    // itself. Empty bins become NaN for first_zero() to skip.
    for (std::size_t k = 0; k < bins; ++k) {
        c[k] = work.counts[k] > 0 ? c[k] / static_cast<double>(work.counts[k]) / variance : kNaN;
    }
    double* r = work.edges.data();
    // Replaces each bin's lower edge by the mean radius of its ring, weighted by area: edges 0 and
    // 3 give 2/3 * 27 / 9 = 2. The loop must ascend, because r[k + 1] has to be an edge still when
    // bin k is computed. Afterwards work.edges no longer holds the edges.
    for (std::size_t k = 0; k < bins; ++k) {
        const double lower = r[k], upper = r[k + 1];
        r[k] = 2.0 / 3.0 * (std::pow(upper, 3.0) - std::pow(lower, 3.0)) / (upper * upper - lower * lower);
    }
    return first_zero(r, c, bins);
}

}  // namespace murmurex::measures

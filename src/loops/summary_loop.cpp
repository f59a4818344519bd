/*
 * Drives one simulation through its burn-in and measured steps, counting role changes and filling
 * the caller's arrays with flock measures. On each sampled step, observe_into() runs first and
 * leaves the frame's groups and nearest distances in the shared workspace. Then, where a
 * correlation length is due, largest_group_measures() copies the biggest group into a frame of its
 * own and measures that with a second workspace, so the first is still valid for the whole flock's
 * correlation length. Keep that order: another observe() on the same workspace in between would
 * replace the groups being read.
 */
#include "summary_loop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "frame_of.hpp"
#include "../measures/correlation_length.hpp"
#include "../measures/observables.hpp"

namespace murmurex::loops {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes value k at `column[k * stride]`. A stride of samples_count therefore fills one column of
// a table with seven rows, while a stride of 1 fills seven consecutive numbers.
measures::Observables observe_into(const Simulation2d& sim, measures::Workspace& work,
                                   double* column, std::size_t stride) {
    const measures::Observables o = measures::observe(frame_of(sim), work);
    const double values[7] = {o.polarization,    o.milling,         o.leader_fraction,
                              o.nn_distance,     o.gyration_radius, o.group_count,
                              o.largest_group_fraction};
    for (std::size_t k = 0; k < 7; ++k) column[k * stride] = values[k];
    return o;
}

// Twice the signed area of (a, b, c): above 0 for an anticlockwise turn.
double turn(const double* x, const double* y, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return (x[b] - x[a]) * (y[c] - y[a]) - (y[b] - y[a]) * (x[c] - x[a]);
}

}  // namespace

void GroupScratch::reserve(std::size_t n) {
    root_of_bird.reserve(n);
    order.reserve(n);
    // While diameter() builds the second chain, the hull holds up to n - 1 points of the first and
    // n of the second, hence room for about twice the birds.
    hull.reserve(2 * n + 2);
    for (auto* v : {&x, &y, &vx, &vy, &status}) v->reserve(n);
    work.reserve(n);
}

// Sorts the points by x then y, builds the convex hull anticlockwise and walks its edges with the
// opposite corner following along. The sort dominates the cost, since the walk is linear in the
// number of corners.
double diameter(const double* x, const double* y, std::size_t n, std::vector<std::uint32_t>& order,
                std::vector<std::uint32_t>& hull) {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return x[a] < x[b] || (x[a] == x[b] && y[a] < y[b]);
    });
    // Coincident points count once, as np.unique leaves them.
    order.erase(std::unique(order.begin(), order.end(),
                            [&](std::uint32_t a, std::uint32_t b) { return x[a] == x[b] && y[a] == y[b]; }),
                order.end());
    const std::size_t m0 = order.size();
    if (m0 < 2) return 0.0;
    if (m0 == 2) return std::hypot(x[order[1]] - x[order[0]], y[order[1]] - y[order[0]]);
    // Monotone chain: the lower chain left to right, then the upper one back.
    hull.clear();
    for (int pass = 0; pass < 2; ++pass) {
        const std::size_t start = hull.size();
        for (std::size_t k = 0; k < m0; ++k) {
            const std::uint32_t q = order[pass == 0 ? k : m0 - 1 - k];
            // Popping on a zero turn as well drops points along a straight side, so just true
            // corners stay. The `start + 2` bound keeps the second chain from eating into the
            // first. For the unit square, (0,1) is popped from the lower chain when (1,0) arrives,
            // as the turn there is -1.
            while (hull.size() >= start + 2 &&
                   turn(x, y, hull[hull.size() - 2], hull.back(), q) <= 0) {
                hull.pop_back();
            }
            hull.push_back(q);
        }
        hull.pop_back();  // each chain's last point starts the other
    }
    const std::size_t m = hull.size();
    const auto distance = [&](std::size_t a, std::size_t b) {
        return std::hypot(x[hull[a]] - x[hull[b]], y[hull[a]] - y[hull[b]]);
    };
    // Points on one line leave their two ends here. Each area would be 0 for them, so the walk
    // below has nothing to go by.
    if (m == 2) return distance(0, 1);
    const auto area = [&](std::size_t a, std::size_t b, std::size_t c) {
        return std::fabs(turn(x, y, hull[a], hull[b], hull[c]));
    };
    // For each edge, the corner farthest from it, and its neighbours: a tie rounded the wrong
    // way cannot hide the farthest pair.
    double best = 0.0;
    // j is kept from one edge to the next: as the edges turn anticlockwise, the farthest corner
    // moves the same way. The strict comparison in the loop stops it on equal areas, as on a
    // rectangle, rather than circling forever.
    std::size_t j = 1;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t b = (i + 1) % m;
        while (area(i, b, (j + 1) % m) > area(i, b, j)) j = (j + 1) % m;
        // `j + m - 1` is the corner before j, written so that the unsigned index cannot wrap below
        // 0 when j is 0; `k % m` brings it back in range.
        for (const std::size_t k : {j + m - 1, j, j + 1}) {
            best = std::max({best, distance(i, k % m), distance(b, k % m)});
        }
    }
    return best;
}

GroupMeasures largest_group_measures(const measures::Frame& frame, measures::Workspace& work,
                                     GroupScratch& scratch) {
    const std::size_t n = frame.n;
    // `birds` stays 0 in this result, which tells run_summary() that the group is not the whole
    // flock.
    if (n < 2 || work.group_order == nullptr || work.sizes.size() < n) return {kNaN, kNaN, kNaN};
    scratch.root_of_bird.resize(n);
    std::uint32_t* root = scratch.root_of_bird.data();
    std::uint32_t largest = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // The sets are numbered by position in the sorted order of the group search, and
        // group_order gives the bird at each position. Sizes are stored under each set's root and
        // are 0 elsewhere, so the maximum can be taken over the whole array.
        root[work.group_order[k]] = work.sets.find(static_cast<std::uint32_t>(k));
        largest = std::max(largest, work.sizes[k]);
    }
    // The group of the lowest bird among the largest ones.
    std::uint32_t chosen = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (work.sizes[root[i]] == largest) {
            chosen = root[i];
            break;
        }
    }
    for (auto* v : {&scratch.x, &scratch.y, &scratch.vx, &scratch.vy, &scratch.status}) v->clear();
    // Copying by increasing bird index keeps the frame's order, so a flock that is one group
    // yields the same numbers in the same sequence as the frame itself.
    for (std::size_t i = 0; i < n; ++i) {
        if (root[i] != chosen) continue;
        scratch.x.push_back(frame.x[i]);
        scratch.y.push_back(frame.y[i]);
        scratch.vx.push_back(frame.vx[i]);
        scratch.vy.push_back(frame.vy[i]);
        scratch.status.push_back(frame.status[i]);
    }
    const auto column = [](const std::vector<double>& v) { return measures::Column{v.data(), 1}; };
    // The columns point into the scratch vectors, which must not grow while `group` is in use.
    const measures::Frame group{scratch.x.size(), column(scratch.x), column(scratch.y),
                                column(scratch.vx), column(scratch.vy), column(scratch.status)};
    // Uses the scratch workspace: `work` still holds the flock's own distances and groups, which
    // the caller needs afterwards.
    const measures::Observables o = measures::observe(group, scratch.work);
    GroupMeasures g{};
    g.correlation_length = measures::correlation_length(group, scratch.work, 1, true);
    g.gyration_radius = o.gyration_radius;
    g.diameter = diameter(scratch.x.data(), scratch.y.data(), group.n, scratch.order, scratch.hull);
    g.birds = group.n;
    return g;
}

bool run_summary(Simulation2d& sim, const SummarySchedule& schedule, const SummaryBuffers& out,
                 std::int64_t& turns, measures::Workspace& work,
                 const std::function<bool()>& keep_going) {
    turns = 0;
    // advance() returning fewer steps than asked means that keep_going() stopped it. Nothing has
    // been written to the output arrays at this point.
    if (sim.advance(schedule.burn_in, keep_going) < schedule.burn_in) return false;
    const std::int32_t n = sim.current_state.rows;
    std::vector<std::uint8_t> was_leader(static_cast<std::size_t>(n));
    GroupScratch scratch;
    scratch.reserve(static_cast<std::size_t>(n));
    // The largest group's measures, then the whole flock's correlation length: the same
    // frame in the same order when the flock is one group, so its C(r) is not summed twice.
    const auto measure_group = [&](const measures::Observables& o, double* column, std::size_t stride) {
        // The groups observe() left are only there for a measurable frame.
        const bool grouped = std::isfinite(o.group_count) && n >= 2;
        const GroupMeasures g = grouped ? largest_group_measures(frame_of(sim), work, scratch)
                                        : GroupMeasures{kNaN, kNaN, kNaN};
        // The three values go one row apart, in the layout observe_into() uses for its seven.
        column[0] = g.correlation_length;
        column[stride] = g.gyration_radius;
        column[2 * stride] = g.diameter;
        return g.birds == static_cast<std::size_t>(n)
                   ? g.correlation_length
                   : measures::correlation_length(frame_of(sim), work, 1, true);
    };
    std::size_t sample = 0;
    std::size_t xi_sample = 0;
    for (std::int64_t step = schedule.burn_in + 1; step <= schedule.steps; ++step) {
        const double* before = sim.current_state.col(kStatus);
        // The roles are copied because the step replaces the state they are read from.
        for (std::int32_t i = 0; i < n; ++i) was_leader[i] = before[i] > 0.5;
        if (sim.advance(1, keep_going) < 1) return false;
        const double* after = sim.current_state.col(kStatus);
        std::int64_t turned = 0;
        // Adds 1 for a bird at or below 0.5 before the step and above it after; a bird leading at
        // both ends adds 0.
        for (std::int32_t i = 0; i < n; ++i) turned += (after[i] > 0.5) & (was_leader[i] == 0);
        turns += turned;
        // With burn_in 100 and record_every 10, samples fall after steps 110, 120 and so on. Turns
        // are counted above this test, so they cover the steps between samples too. record_every
        // must not be 0.
        if ((step - schedule.burn_in) % schedule.record_every != 0) continue;
        // A full sample buffer does not end the run: the remaining steps are still taken and their
        // turns counted.
        if (sample >= out.samples_count) continue;
        const measures::Observables o = observe_into(sim, work, out.samples + sample, out.samples_count);
        ++sample;
        // `sample` has already been incremented, so xi_every = 3 picks the third and sixth
        // samples, at indices 2 and 5. xi_every must not be 0.
        if (sample % static_cast<std::size_t>(schedule.xi_every) == 0 && xi_sample < out.xi_count) {
            // Before the flock's C(r): the groups it measures are those observe() left. The
            // nearest distances of the sample just taken serve the flock's median spacing.
            out.xi[xi_sample] = measure_group(o, out.largest_group + xi_sample, out.xi_count);
            ++xi_sample;
        }
    }
    // `final` needs room for 11 doubles: the observables at 0 to 6, the flock's correlation length
    // at 7 and the group's measures at 8 to 10. An interrupted run returns before this and leaves
    // it untouched.
    const measures::Observables o = observe_into(sim, work, out.final, 1);
    out.final[7] = measure_group(o, out.final + 8, 1);
    return true;
}

}  // namespace murmurex::loops

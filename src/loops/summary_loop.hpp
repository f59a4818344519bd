#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "simulation.hpp"
#include "../measures/frame.hpp"
#include "../measures/workspace.hpp"

namespace murmurex::loops {

// What a sweep's run measures, in arrays the caller owns.
struct SummaryBuffers {
    // The seven observables (rows, in their recorded order) after steps
    // burn_in + record_every, burn_in + 2 record_every, ...: `samples` columns.
    double* samples = nullptr;
    std::size_t samples_count = 0;
    // The correlation length at every xi_every-th sample: `xi_count`.
    double* xi = nullptr;
    // At the same samples, the largest group's own correlation length, radius
    // of gyration and diameter (rows, `xi_count` columns): the flock's size
    // measures once it has split.
    double* largest_group = nullptr;
    std::size_t xi_count = 0;
    // The seven observables after the last step, then its correlation length,
    // then the largest group's three measures.
    double* final = nullptr;
};

// The largest group's measures (see SummaryBuffers::largest_group).
struct GroupMeasures {
    double correlation_length, gyration_radius, diameter;
    // Birds in the group: all of them when the flock is one group.
    std::size_t birds = 0;
};

// Scratch of largest_group_measures, reserved once for a flock of n birds so
// that a run loop allocates nothing per sample after the first.
struct GroupScratch {
    void reserve(std::size_t n);
    std::vector<std::uint32_t> root_of_bird, order, hull;
    std::vector<double> x, y, vx, vy, status;
    measures::Workspace work;
};

// The largest group of the frame whose observe() just left its groups in
// `work` (ties: the group of the lowest bird, the group numbered 0 by
// group_labels), measured on its own birds. NaN for a frame without groups.
GroupMeasures largest_group_measures(const measures::Frame& frame, measures::Workspace& work,
                                     GroupScratch& scratch);

// The largest distance between two of the n points (0 for fewer than two),
// over the corners of their convex hull by rotating calipers: the value of
// murmurex_lab.core.observables.diameter. `order` and `hull` are scratch.
double diameter(const double* x, const double* y, std::size_t n, std::vector<std::uint32_t>& order,
                std::vector<std::uint32_t>& hull);

struct SummarySchedule {
    std::int64_t steps = 0;
    std::int64_t burn_in = 0;
    std::int64_t record_every = 1;
    std::int64_t xi_every = 1;
};

// Runs `sim` from step 0 to `schedule.steps`, measuring as SummaryBuffers
// says, and counts every follower that turned leader in a step after the
// burn-in (roles compared before and after each step, so a leadership of one
// frame counts too). False when keep_going() stopped it; `turns` is then
// partial.
bool run_summary(Simulation2d& sim, const SummarySchedule& schedule, const SummaryBuffers& out,
                 std::int64_t& turns, measures::Workspace& work,
                 const std::function<bool()>& keep_going);

}  // namespace murmurex::loops

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "simulation.hpp"
#include "../measures/workspace.hpp"

namespace murmurex::loops {

// What a sweep's run measures, in arrays the caller owns.
struct SummaryBuffers {
    // The seven observables (rows, in their recorded order) after steps
    // burn_in + record_every, burn_in + 2 record_every, ...: `samples` columns.
    double* samples = nullptr;
    std::size_t samples_count = 0;
    // The correlation length at every xi_every-th sample, and divided by the
    // radius of gyration of the same frame: `xi_count` each.
    double* xi = nullptr;
    double* xi_over_gyration_radius = nullptr;
    std::size_t xi_count = 0;
    // The seven observables after the last step, then its correlation length.
    double* final = nullptr;
};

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

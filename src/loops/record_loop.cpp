/*
 * Runs the simulation from one target step to the next and copies its state into one row of
 * caller-owned columns at each. The state is checked before a row is written, so the observables
 * are computed only from finite values within the measurable limit. Position in the run and rows
 * filled live in the progress object, which the loop updates as it goes and which also names the
 * offending bird and variable when the check fails.
 */
#include "record_loop.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "frame_of.hpp"
#include "../measures/correlation_length.hpp"
#include "../measures/observables.hpp"

namespace murmurex::loops {

namespace {

// The first bird and variable, in the order a record stores them, whose
// value the observables cannot measure: the state columns first, then the
// timers, then any motion past the measurable limit.
BlockEnd check_state(const Simulation2d& sim, RecordProgress& progress) {
    const std::int32_t n = sim.current_state.rows;
    // Scans bird by bird, so the lowest bird wins over the lowest column: a bad column 3 of bird 2
    // is reported before a bad column 0 of bird 5. Returns the column, or -1 with bad_bird
    // untouched.
    const auto first_bad = [&](int columns, auto column_of, auto bad) {
        for (std::int32_t i = 0; i < n; ++i) {
            for (int j = 0; j < columns; ++j) {
                if (bad(column_of(j)[i])) {
                    progress.bad_bird = i;
                    return j;
                }
            }
        }
        return -1;
    };
    const auto state = [&](int j) { return sim.current_state.col(j); };
    const auto timer = [&](int j) { return sim.current_timers.col(j); };
    const auto not_finite = [](double v) { return !std::isfinite(v); };
    if (const int j = first_bad(5, state, not_finite); j >= 0) {
        progress.bad_variable = j;
        return BlockEnd::kNonFinite;
    }
    if (const int j = first_bad(2, timer, not_finite); j >= 0) {
        // Timers are numbered after the five state columns: timer column 1 is reported as variable
        // 6.
        progress.bad_variable = 5 + j;
        return BlockEnd::kNonFinite;
    }
    // Must follow the finite checks, since an infinity would pass this test too and be reported as
    // an overflow.
    const auto huge = [](double v) { return std::abs(v) > kMeasurableLimit; };
    if (const int j = first_bad(4, state, huge); j >= 0) {
        progress.bad_variable = j;
        return BlockEnd::kOverflowed;
    }
    return BlockEnd::kDone;
}

void take_record(const Simulation2d& sim, std::int64_t step, bool with_xi, const RecordBlock& block,
                 std::size_t row, measures::Workspace& work, int threads) {
    const std::size_t n = block.n_birds;
    // Per-bird columns hold whole rows end to end: with 100 birds, row 3 starts at element 300.
    const std::size_t at = row * n;
    const StateFrame& state = sim.current_state;
    const TimerFrame& timers = sim.current_timers;
    block.time[row] = step;
    std::memcpy(block.x + at, state.col(kX), n * sizeof(double));
    std::memcpy(block.y + at, state.col(kY), n * sizeof(double));
    std::memcpy(block.vx + at, state.col(kVX), n * sizeof(double));
    std::memcpy(block.vy + at, state.col(kVY), n * sizeof(double));
    // The engine writes only 0 and 1 as a role, so a byte holds it exactly.
    const double* roles = state.col(kStatus);
    for (std::size_t i = 0; i < n; ++i) block.status[at + i] = static_cast<std::int8_t>(roles[i]);
    std::memcpy(block.leadership + at, timers.col(kLeadership), n * sizeof(double));
    std::memcpy(block.refractory + at, timers.col(kRefractory), n * sizeof(double));
    // The first pointer decides for all eight: null skips the observables, otherwise the other
    // seven are written without a test.
    if (block.observables[0] == nullptr) return;
    const measures::Frame frame = frame_of(sim);
    const measures::Observables o = measures::observe(frame, work);
    const double values[7] = {o.polarization,    o.milling,         o.leader_fraction,
                              o.nn_distance,     o.gyration_radius, o.group_count,
                              o.largest_group_fraction};
    for (int k = 0; k < 7; ++k) block.observables[k][row] = values[k];
    // The nearest distances observe() just found serve its median spacing too.
    block.observables[7][row] = with_xi ? measures::correlation_length(frame, work, threads, true)
                                        : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// A target at or behind the current step is recorded without advancing: from step 10, targets 10
// and 25 give a row at once, then 15 steps and another row.
BlockEnd record_block(Simulation2d& sim, const std::int64_t* targets, const std::uint8_t* xi_due,
                      std::size_t n_targets, const RecordBlock& block, RecordProgress& progress,
                      measures::Workspace& work, const std::function<bool()>& keep_going,
                      int threads) {
    for (std::size_t k = 0; k < n_targets; ++k) {
        // A full block also ends as kDone; progress.rows tells how many targets were served.
        if (static_cast<std::size_t>(progress.rows) >= block.capacity) return BlockEnd::kDone;
        const std::int64_t target = targets[k];
        if (target > progress.step) {
            const std::int64_t wanted = target - progress.step;
            const std::int64_t done = sim.advance(wanted, keep_going);
            // Counted before the interruption test, so that the step stays in line with a
            // simulation stopped partway.
            progress.step += done;
            if (done < wanted) return BlockEnd::kInterrupted;
        }
        if (const BlockEnd bad = check_state(sim, progress); bad != BlockEnd::kDone) return bad;
        // The row counts only once it is complete, so an interruption never
        // keeps half a record.
        take_record(sim, progress.step, xi_due[k] != 0, block,
                    static_cast<std::size_t>(progress.rows), work, threads);
        ++progress.rows;
    }
    return BlockEnd::kDone;
}

}  // namespace murmurex::loops

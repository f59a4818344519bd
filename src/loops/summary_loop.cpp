#include "summary_loop.hpp"

#include <vector>

#include "frame_of.hpp"
#include "../measures/correlation_length.hpp"
#include "../measures/observables.hpp"

namespace murmurex::loops {

namespace {

void observe_into(const Simulation2d& sim, measures::Workspace& work, double* column,
                  std::size_t stride) {
    const measures::Observables o = measures::observe(frame_of(sim), work);
    const double values[7] = {o.polarization,    o.milling,         o.leader_fraction,
                              o.nn_distance,     o.gyration_radius, o.group_count,
                              o.largest_group_fraction};
    for (std::size_t k = 0; k < 7; ++k) column[k * stride] = values[k];
}

constexpr std::size_t kGyrationRadius = 4;

}  // namespace

bool run_summary(Simulation2d& sim, const SummarySchedule& schedule, const SummaryBuffers& out,
                 std::int64_t& turns, measures::Workspace& work,
                 const std::function<bool()>& keep_going) {
    turns = 0;
    if (sim.advance(schedule.burn_in, keep_going) < schedule.burn_in) return false;
    const std::int32_t n = sim.current_state.rows;
    std::vector<std::uint8_t> was_leader(static_cast<std::size_t>(n));
    std::size_t sample = 0;
    std::size_t xi_sample = 0;
    for (std::int64_t step = schedule.burn_in + 1; step <= schedule.steps; ++step) {
        const double* before = sim.current_state.col(kStatus);
        for (std::int32_t i = 0; i < n; ++i) was_leader[i] = before[i] > 0.5;
        if (sim.advance(1, keep_going) < 1) return false;
        const double* after = sim.current_state.col(kStatus);
        std::int64_t turned = 0;
        for (std::int32_t i = 0; i < n; ++i) turned += (after[i] > 0.5) & (was_leader[i] == 0);
        turns += turned;
        if ((step - schedule.burn_in) % schedule.record_every != 0) continue;
        if (sample >= out.samples_count) continue;
        observe_into(sim, work, out.samples + sample, out.samples_count);
        ++sample;
        if (sample % static_cast<std::size_t>(schedule.xi_every) == 0 && xi_sample < out.xi_count) {
            // The nearest distances of the sample just taken serve its median spacing.
            const double xi = measures::correlation_length(frame_of(sim), work, 1, true);
            out.xi[xi_sample] = xi;
            out.xi_over_gyration_radius[xi_sample] =
                xi / out.samples[kGyrationRadius * out.samples_count + sample - 1];
            ++xi_sample;
        }
    }
    observe_into(sim, work, out.final, 1);
    out.final[7] = measures::correlation_length(frame_of(sim), work, 1, true);
    return true;
}

}  // namespace murmurex::loops

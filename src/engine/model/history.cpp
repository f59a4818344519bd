#include "simulation.hpp"

namespace murmurex {

// Constant time: four pointer stores. The slot just written becomes current
// and the oldest slot becomes the delayed frame of the next step.
void Simulation2d::advance_history() {
    const std::int32_t frames = params.kBUFFER_CYCLES + 1;
    const std::int32_t n = params.kN_BIRDS;
    current_slot = (current_slot + 1) % frames;
    const std::int32_t next_slot = (current_slot + 1) % frames;
    current_state.data = state_buffer.data() + 5 * static_cast<std::ptrdiff_t>(n) * current_slot;
    current_timers.data = timer_buffer.data() + 2 * static_cast<std::ptrdiff_t>(n) * current_slot;
    next_state.data = state_buffer.data() + 5 * static_cast<std::ptrdiff_t>(n) * next_slot;
    next_timers.data = timer_buffer.data() + 2 * static_cast<std::ptrdiff_t>(n) * next_slot;
}

}  // namespace murmurex

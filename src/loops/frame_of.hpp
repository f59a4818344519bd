#pragma once

#include "simulation.hpp"
#include "../measures/frame.hpp"

namespace murmurex::loops {

// The measures' view of the simulation's current frame: its columns, in place.
inline measures::Frame frame_of(const Simulation2d& sim) {
    const StateFrame& state = sim.current_state;
    const auto column = [&](int j) { return measures::Column{state.col(j), 1}; };
    return measures::Frame{static_cast<std::size_t>(state.rows), column(kX), column(kY),
                           column(kVX), column(kVY), column(kStatus)};
}

}  // namespace murmurex::loops

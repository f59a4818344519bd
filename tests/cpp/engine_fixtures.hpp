#pragma once

// Small builders shared by the engine tests: parameter sets, start
// conditions and position views over test-owned matrices.

#include <Eigen/Core>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "simulation.hpp"

namespace murmurex::testing_support {

using Points = Eigen::Matrix<double, Eigen::Dynamic, 2>;

// A parameter set for n agents and k neighbours, all else default.
inline Parameters params_for(std::int32_t n, std::int32_t k) {
    Parameters p;
    p.kN_BIRDS = n;
    p.kM = k;
    return p;
}

// Start conditions from positions, with zero velocities.
inline StartConditions at_rest(const Points& positions) {
    StartConditions start = StartConditions::Zero(positions.rows(), 4);
    start.leftCols<2>() = positions;
    return start;
}

inline Points points(std::initializer_list<std::pair<double, double>> xy) {
    Points out(static_cast<Eigen::Index>(xy.size()), 2);
    Eigen::Index row = 0;
    for (const auto& [x, y] : xy) {
        out(row, 0) = x;
        out(row, 1) = y;
        ++row;
    }
    return out;
}

inline PositionsView view_of(const Points& positions) {
    return PositionsView(positions.data(), positions.rows(), 2,
                         Eigen::OuterStride<>(positions.rows()));
}

// Uniform points in [-half, half)^2 from a seeded engine: reproducible and
// almost surely free of distance ties.
inline Points random_points(std::int32_t n, std::uint32_t seed, double half = 100.0) {
    MT19937 engine(seed);
    Points out(n, 2);
    for (std::int32_t i = 0; i < n; ++i) {
        out(i, 0) = engine.draw_uniform(-half, half);
        out(i, 1) = engine.draw_uniform(-half, half);
    }
    return out;
}

// The positions the delayed frame holds, as the step hands them to the build.
inline PositionsView delayed_positions(const Simulation2d& sim) {
    return PositionsView(sim.next_state.data, sim.next_state.rows, 2,
                         Eigen::OuterStride<>(sim.next_state.rows));
}

// Advances a copy of an engine by `outputs` 32-bit draws.
inline MT19937 advanced(MT19937 engine, std::int64_t outputs) {
    for (std::int64_t i = 0; i < outputs; ++i) engine.next_u32();
    return engine;
}

// Two engines are in the same state when they continue identically; 700
// outputs cross at least one regeneration of the 624-word state.
inline bool same_continuation(MT19937 a, MT19937 b) {
    for (int i = 0; i < 700; ++i) {
        if (a.next_u32() != b.next_u32()) return false;
    }
    return true;
}

}  // namespace murmurex::testing_support

#pragma once

// Small builders shared by the engine tests: parameter sets, start
// conditions and position views over test-owned matrices.

#include <Eigen/Core>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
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

// Agents on the x axis at the given coordinates.
inline Points on_x_axis(const std::vector<double>& xs) {
    Points out = Points::Zero(static_cast<Eigen::Index>(xs.size()), 2);
    for (std::size_t i = 0; i < xs.size(); ++i) out(static_cast<Eigen::Index>(i), 0) = xs[i];
    return out;
}

// 0, 1, ..., n - 1.
inline std::vector<double> zero_to(int n) {
    std::vector<double> xs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) xs[static_cast<std::size_t>(i)] = i;
    return xs;
}

// A simulation for positions.rows() agents and k neighbours whose tree is
// built over `positions`.
struct TreeOver {
    explicit TreeOver(const Points& positions, std::int32_t k = 1)
        : sim(params_for(static_cast<std::int32_t>(positions.rows()), k), MT19937(1u)) {
        sim.build_tree(view_of(positions));
    }
    Simulation2d sim;
};

// What print_tree writes to std::cout.
inline std::string captured_dump(const Simulation2d& sim, std::int32_t node = 0,
                                 std::int32_t indent = 0) {
    std::ostringstream captured;
    std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
    sim.print_tree(node, indent);
    std::cout.rdbuf(saved);
    return captured.str();
}

// The reference force pass, on the tree alone: the tree
// over the delayed frame, then one query per agent.
inline void tree_forces(Simulation2d& sim) {
    sim.build_tree(delayed_positions(sim));
    sim.compute_forces(sim.next_state, sim.current_state.col(kStatus));
}

// One whole update on the tree alone: tree forces, roles, integration, ring.
// The reference the grid search must match bit for bit.
inline void tree_update(Simulation2d& sim) {
    tree_forces(sim);
    sim.update_roles();
    sim.integrate();
    sim.advance_history();
}

// Whether the current states and timers of two simulations are the same bits.
inline bool same_frames(const Simulation2d& a, const Simulation2d& b) {
    const auto n = static_cast<std::size_t>(a.params.kN_BIRDS);
    return std::memcmp(a.current_state.data, b.current_state.data, 5 * n * sizeof(double)) == 0 &&
           std::memcmp(a.current_timers.data, b.current_timers.data, 2 * n * sizeof(double)) == 0;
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

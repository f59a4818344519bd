#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

using testing_support::Points;

// One step exactly as the design describes it: the tree over the delayed
// positions, one tree query per agent, then roles, integration and the ring.
void design_update(Simulation2d& sim) {
    const PositionsView delayed(sim.next_state.data, sim.next_state.rows, 2,
                                Eigen::OuterStride<>(sim.next_state.rows));
    sim.build_tree(delayed);
    sim.compute_forces(sim.next_state, sim.current_state.col(kStatus));
    sim.update_roles();
    sim.integrate();
    sim.advance_history();
}

bool same_bits(const Simulation2d& a, const Simulation2d& b) {
    const std::int32_t n = a.params.kN_BIRDS;
    return std::memcmp(a.current_state.data, b.current_state.data, sizeof(double) * 5 * n) == 0 &&
           std::memcmp(a.current_timers.data, b.current_timers.data, sizeof(double) * 2 * n) == 0;
}

struct StartCase {
    const char* name;
    std::int32_t n;
    std::int32_t k;
    // Fills the start conditions (x, y, vx, vy per row).
    void (*fill)(StartConditions&);
};

void uniform(StartConditions& s) {
    MT19937 engine(7u);
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        for (int c = 0; c < 4; ++c) s(i, c) = engine.draw_uniform(-50.0, 50.0);
    }
}

// Agents stacked on an integer lattice: distances tie everywhere.
void lattice(StartConditions& s) {
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        s(i, 0) = static_cast<double>((i / 2) % 17);
        s(i, 1) = static_cast<double>((i / 2) / 17);
        s(i, 2) = static_cast<double>(i % 3) * 0.25;
        s(i, 3) = -static_cast<double>(i % 5) * 0.125;
    }
}

// Two tight clumps far apart, and a few stragglers.
void clumps(StartConditions& s) {
    MT19937 engine(11u);
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        const double cx = (i % 2 == 0) ? -1.0e4 : 3.0e4;
        s(i, 0) = cx + engine.draw_uniform(-1.0, 1.0);
        s(i, 1) = engine.draw_uniform(-1.0, 1.0);
        s(i, 2) = engine.draw_uniform(-1.0, 1.0);
        s(i, 3) = engine.draw_uniform(-1.0, 1.0);
    }
    s(0, 0) = 0.0;
    s(1, 1) = 5.0e3;
}

// Coordinates near the square root of the largest double: squared
// distances overflow to infinity.
void huge(StartConditions& s) {
    MT19937 engine(3u);
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        s(i, 0) = engine.draw_uniform(-1.0e154, 1.0e154);
        s(i, 1) = engine.draw_uniform(-1.0e154, 1.0e154);
        s(i, 2) = 0.0;
        s(i, 3) = 0.0;
    }
}

// A few agents on one point, the rest on a line with equal x.
void degenerate(StartConditions& s) {
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        s(i, 0) = i < 5 ? 2.0 : 3.0;
        s(i, 1) = i < 5 ? 2.0 : static_cast<double>(i) * 0.5;
        s(i, 2) = 0.5;
        s(i, 3) = static_cast<double>(i % 2);
    }
}

// A non-finite coordinate: the grid cannot hold it; the tree search decides.
void with_nan(StartConditions& s) {
    uniform(s);
    s(3, 0) = std::numeric_limits<double>::quiet_NaN();
    s(8, 1) = std::numeric_limits<double>::infinity();
}

class GridMatchesTree : public ::testing::TestWithParam<StartCase> {};

TEST_P(GridMatchesTree, StatesTimersAndTreesAreBitIdentical) {
    const StartCase& c = GetParam();
    Parameters p;
    p.kN_BIRDS = c.n;
    p.kM = c.k;
    p.kPROBABILITY = 0.05;
    p.kPT = 1.0;
    p.kRT = 0.5;
    StartConditions start(c.n, 4);
    c.fill(start);
    Simulation2d fast(p, MT19937(5u), start);
    Simulation2d design(p, MT19937(5u), start);
    for (int step = 0; step < 25; ++step) {
        fast.update();
        design_update(design);
        ASSERT_TRUE(same_bits(fast, design)) << c.name << " differs after step " << step + 1;
    }
    // The tree the dump prints is the design's tree of the last step.
    fast.ensure_tree();
    EXPECT_EQ(fast.ticker, design.ticker);
    for (std::int32_t i = 0; i < c.n; ++i) ASSERT_EQ(fast.point_order[i], design.point_order[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, GridMatchesTree,
    ::testing::Values(StartCase{"Uniform", 3000, 7, uniform}, StartCase{"UniformK1", 500, 1, uniform},
                      StartCase{"UniformK20", 700, 20, uniform},
                      StartCase{"AllOthersAreNeighbours", 9, 8, uniform},
                      StartCase{"Lattice", 600, 7, lattice}, StartCase{"Clumps", 2000, 7, clumps},
                      StartCase{"Huge", 300, 5, huge}, StartCase{"Degenerate", 120, 6, degenerate},
                      StartCase{"NonFinite", 200, 7, with_nan}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST(GridSearch, TiesGoToTheTreeAndOthersDoNot) {
    // Agents 1 and 2 are equally far from agent 0; with k = 1 only the order
    // the tree finds them in decides which is agent 0's neighbour.
    const Points points = testing_support::points(
        {{0.0, 0.0}, {1.0, 0.0}, {-1.0, 0.0}, {10.0, 10.0}, {11.5, 10.25}});
    Simulation2d sim(testing_support::params_for(5, 1), MT19937(1u),
                     testing_support::at_rest(points));
    sim.update();
    EXPECT_GT(sim.tree_searched(), 0);
    EXPECT_LT(sim.tree_searched(), 5);
}

}  // namespace
}  // namespace murmurex

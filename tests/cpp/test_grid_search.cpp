#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

using testing_support::Points;
using testing_support::same_frames;
using testing_support::tree_update;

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

// Agents a few subnormal steps apart: the grid's cell side would be one or
// two steps, which neither grows by a factor nor inverts.
constexpr double kSubnormalStep = 4.9406564584124654e-324;

void square_lattice(StartConditions& s, double spacing) {
    const auto side = static_cast<Eigen::Index>(std::lround(std::sqrt(s.rows())));
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        s(i, 0) = static_cast<double>(i / side) * spacing;
        s(i, 1) = static_cast<double>(i % side) * spacing;
        s(i, 2) = 0.0;
        s(i, 3) = 0.0;
    }
}

void subnormal_lattice_4(StartConditions& s) { square_lattice(s, 4 * kSubnormalStep); }
void subnormal_lattice_15(StartConditions& s) { square_lattice(s, 15 * kSubnormalStep); }
void subnormal_lattice_60(StartConditions& s) { square_lattice(s, 60 * kSubnormalStep); }

// About as many subnormal steps wide as there are agents, moving by a few steps.
void subnormal_cloud(StartConditions& s) {
    MT19937 engine(13u);
    const double width = 1.5 * static_cast<double>(s.rows());
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        for (int c = 0; c < 4; ++c) {
            const double steps = std::floor(engine.draw_uniform(0.0, c < 2 ? width : 4.0));
            s(i, c) = steps * kSubnormalStep;
        }
    }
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
    Simulation2d reference(p, MT19937(5u), start);
    for (int step = 0; step < 25; ++step) {
        fast.update();
        tree_update(reference);
        ASSERT_TRUE(same_frames(fast, reference)) << c.name << " differs after step " << step + 1;
    }
    // The tree the dump prints is the reference's tree of the last step.
    fast.ensure_tree();
    EXPECT_EQ(fast.ticker, reference.ticker);
    for (std::int32_t i = 0; i < c.n; ++i) ASSERT_EQ(fast.point_order[i], reference.point_order[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, GridMatchesTree,
    ::testing::Values(StartCase{"Uniform", 3000, 7, uniform}, StartCase{"UniformK1", 500, 1, uniform},
                      StartCase{"UniformK20", 700, 20, uniform},
                      StartCase{"AllOthersAreNeighbours", 9, 8, uniform},
                      StartCase{"Lattice", 600, 7, lattice}, StartCase{"Clumps", 2000, 7, clumps},
                      StartCase{"Huge", 300, 5, huge}, StartCase{"Degenerate", 120, 6, degenerate},
                      StartCase{"NonFinite", 200, 7, with_nan},
                      StartCase{"Subnormal2x2", 4, 1, subnormal_lattice_4},
                      StartCase{"Subnormal10x10", 100, 7, subnormal_lattice_15},
                      StartCase{"Subnormal30x30", 900, 7, subnormal_lattice_60},
                      StartCase{"SubnormalCloud800", 800, 7, subnormal_cloud},
                      StartCase{"SubnormalCloud2600", 2600, 7, subnormal_cloud}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// Random flocks over spreads from one subnormal step to near overflow: packed
// clouds, lattices, and mixes of two magnitudes. The grid's steps, with one
// and with two threads, must give the reference's tree search's bits.
struct RandomFlock {
    std::int32_t n;
    std::int32_t k;
    StartConditions start;
    std::string description;
};

RandomFlock random_flock(MT19937& engine, std::int32_t n) {
    const auto pick = [&engine](double lo, double hi) { return engine.draw_uniform(lo, hi); };
    RandomFlock f{n, 1 + static_cast<std::int32_t>(pick(0.0, std::min(n - 1, 12))), {}, {}};
    f.start.resize(n, 4);
    // Spreads 2^-1074 ... 2^1020, or (one flock in four) a few subnormal steps
    // per agent, where cells would be a step or two wide; the lattice layout and
    // the mix of two magnitudes take a second exponent.
    const double spread =
        pick(0.0, 1.0) < 0.25 ? std::floor(pick(0.5, 4.0) * n) * kSubnormalStep
                              : std::ldexp(1.0, static_cast<int>(pick(-1074.0, 1021.0)));
    const double other = std::ldexp(1.0, static_cast<int>(pick(-1074.0, 1021.0)));
    const double speed = pick(0.0, 1.0) < 0.3 ? 0.0 : spread * pick(0.0, 0.1);
    const double offset = pick(0.0, 1.0) < 0.5 ? 0.0 : other;
    const int layout = static_cast<int>(pick(0.0, 3.0));
    const auto side = static_cast<std::int32_t>(std::ceil(std::sqrt(n)));
    for (std::int32_t i = 0; i < n; ++i) {
        double x = 0.0;
        double y = 0.0;
        if (layout == 0) {  // a cloud, on whole subnormal steps when that small
            x = pick(0.0, 1.0) * spread;
            y = pick(0.0, 1.0) * spread;
        } else if (layout == 1) {  // a lattice of `other`-sized cells
            x = offset + static_cast<double>(i % side) * std::min(spread, other);
            y = offset + static_cast<double>(i / side) * std::min(spread, other);
        } else {  // most agents in a small cloud, a few at the other magnitude
            const bool far = i % 17 == 3;
            x = pick(-1.0, 1.0) * (far ? other : spread);
            y = pick(-1.0, 1.0) * (far ? other : spread);
        }
        f.start(i, 0) = x;
        f.start(i, 1) = y;
        f.start(i, 2) = pick(-1.0, 1.0) * speed;
        f.start(i, 3) = pick(-1.0, 1.0) * speed;
    }
    f.description = "n " + std::to_string(n) + ", k " + std::to_string(f.k) + ", layout " +
                    std::to_string(layout) + ", spread " + std::to_string(std::ilogb(spread)) +
                    ", other " + std::to_string(std::ilogb(other)) + ", speed " +
                    std::to_string(speed) + ", offset " + std::to_string(offset);
    return f;
}

TEST(GridSearch, RandomSpreadsFromSubnormalToNearOverflowMatchTheTree) {
    MT19937 engine(2024u);
    constexpr int kSteps = 3;
    const auto always = [] { return true; };
    // Trials whose last step the grid served for some agents, and for none.
    int grid_trials = 0;
    int tree_trials = 0;
    for (int trial = 0; trial < 160; ++trial) {
        // Mostly small flocks; every tenth is large enough for the team's grid build.
        const std::int32_t n = trial % 10 == 9
                                   ? 4200
                                   : 2 + static_cast<std::int32_t>(engine.draw_uniform(0.0, 400.0));
        const RandomFlock f = random_flock(engine, n);
        Parameters p;
        p.kN_BIRDS = f.n;
        p.kM = f.k;
        p.kPROBABILITY = 0.05;
        p.kPT = 0.2;
        p.kRT = 0.1;
        Simulation2d reference(p, MT19937(9u), f.start);
        Simulation2d stepped(p, MT19937(9u), f.start);
        Simulation2d alone(p, MT19937(9u), f.start);
        Simulation2d team(p, MT19937(9u), f.start);
        team.set_worker_threads(2);
        for (int step = 0; step < kSteps; ++step) {
            tree_update(reference);
            stepped.update();
        }
        (stepped.tree_searched() < f.n ? grid_trials : tree_trials) += 1;
        ASSERT_EQ(alone.advance(kSteps, always), kSteps);
        ASSERT_EQ(team.advance(kSteps, always), kSteps);
        ASSERT_TRUE(same_frames(stepped, reference)) << "update, " << f.description;
        ASSERT_TRUE(same_frames(alone, reference)) << "advance on one thread, " << f.description;
        ASSERT_TRUE(same_frames(team, reference)) << "advance on two threads, " << f.description;
        stepped.ensure_tree();
        ASSERT_EQ(stepped.ticker, reference.ticker) << f.description;
        for (std::int32_t i = 0; i < f.n; ++i) {
            ASSERT_EQ(stepped.point_order[i], reference.point_order[i]) << f.description;
        }
    }
    // The search reached both paths, not only the fallback.
    EXPECT_GT(grid_trials, 30);
    EXPECT_GT(tree_trials, 20);
    std::cout << grid_trials << " trials on the grid, " << tree_trials << " on the tree\n";
}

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

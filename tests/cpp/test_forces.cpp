/*
 * Checks the forces that tree_forces leaves in a simulation against formulas worked out here from
 * the start conditions. Each test builds a flock, sets agent status where it matters, calls
 * tree_forces and reads sim.forces, whose columns 0 and 1 hold the force along x and y and whose
 * column 2 holds the nearest neighbour's index. Repulsion acts at any status, while alignment and
 * attraction are scaled by one minus the status. Status has to be written before tree_forces runs,
 * because the forces are computed in that call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

using testing_support::tree_forces;

// Sets the flock size, the neighbour count and the force coefficients; all other parameters keep
// their defaults.
Parameters force_params(std::int32_t n, std::int32_t k, double rep, double ali, double att,
                        double eps) {
    Parameters p;
    p.kN_BIRDS = n;
    p.kM = k;
    p.kREP = rep;
    p.kALI = ali;
    p.kATT = att;
    p.kEPSILON = eps;
    return p;
}

struct PairCase {
    double r;       // neighbour's x relative to the agent
    double u;       // neighbour's x velocity relative to the agent
    double status;  // agent's current status
};

class OneNeighbour : public ::testing::TestWithParam<PairCase> {};

// For r = 2, u = 0.5 and status 0 the force is -5 / 4.001 + (1.5 + 0.02), about 0.2703. With
// status 1 the bracket drops out and about -1.2497 remains.
TEST_P(OneNeighbour, MatchesTheClosedForm) {
    const PairCase& c = GetParam();
    const double rep = 2.5, ali = 3.0, att = 0.01, eps = 0.001;
    StartConditions start(2, 4);
    start << 10.0, -4.0, 0.5, 0.25,  //
        10.0 + c.r, -4.0, 0.5 + c.u, 0.25;
    Simulation2d sim(force_params(2, 1, rep, ali, att, eps), MT19937(1u), start);
    sim.current_state.col(kStatus)[0] = c.status;
    tree_forces(sim);

    // The offsets are taken back out of the start conditions because 10.0 + 0.01 rounds, so
    // subtracting 10.0 does not return exactly c.r. The engine sees the rounded positions, and the
    // expected value must too.
    const double r = start(1, 0) - start(0, 0);
    const double u = start(1, 2) - start(0, 2);
    const double expected = -rep * r / (r * r + eps) + (1.0 - c.status) * (ali * u + att * r);
    EXPECT_DOUBLE_EQ(sim.forces(0, 0), expected);
    // Both agents share y and vy, so each term along y is a product with zero and the comparison
    // can be exact.
    EXPECT_EQ(sim.forces(0, 1), 0.0);
    EXPECT_EQ(sim.forces(0, 2), 1.0);
    EXPECT_EQ(sim.forces(1, 2), 0.0);
    EXPECT_EQ(sim.force_rows(0, 0), sim.forces(0, 0));
    EXPECT_EQ(sim.nearest_index[0], 1.0);
}

INSTANTIATE_TEST_SUITE_P(Pairs, OneNeighbour,
                         ::testing::Values(PairCase{2.0, 0.5, 0.0}, PairCase{2.0, 0.5, 1.0},
                                           PairCase{-3.0, 1.25, 0.0}, PairCase{-3.0, 1.25, 1.0},
                                           PairCase{0.01, -7.0, 0.0}, PairCase{50.0, 0.0, 0.0}));

TEST(Forces, DyadicPairIsExact) {
    // r = 1, eps = 1: q = 2, and every product below is exact.
    StartConditions start(2, 4);
    start << 0.0, 0.0, 0.0, 0.0,  //
        1.0, 0.0, 2.0, 0.0;
    Simulation2d sim(force_params(2, 1, 2.0, 0.5, 0.25, 1.0), MT19937(1u), start);
    tree_forces(sim);
    // Repulsion gives -1 and the social terms give 1 + 0.25, so agent 0 feels 0.25. Agent 1 sees r
    // = -1 and u = -2, which flips every sign.
    EXPECT_EQ(sim.forces(0, 0), -2.0 * 0.5 + (0.5 * 2.0 + 0.25 * 1.0));
    EXPECT_EQ(sim.forces(1, 0), 2.0 * 0.5 - (0.5 * 2.0 + 0.25 * 1.0));
    sim.current_state.col(kStatus)[0] = 1.0;
    tree_forces(sim);
    EXPECT_EQ(sim.forces(0, 0), -1.0);
}

TEST(Forces, UseTheDelayedFrameAndTheCurrentStatus) {
    StartConditions start(2, 4);
    start << 0.0, 0.0, 0.0, 0.0,  //
        1.0, 0.0, 2.0, 0.0;
    Simulation2d sim(force_params(2, 1, 2.0, 0.5, 0.25, 1.0), MT19937(1u), start);
    // Only the delayed frame's kinematics and the current frame's status count.
    sim.current_state.map().col(kX) << -50.0, 75.0;
    sim.current_state.map().col(kVX) << 9.0, -9.0;
    // The frame behind next_state still holds the delayed state until a step overwrites it. Its
    // status must not count, so the force stays at 0.25 here and drops to -1 once the current
    // status is set.
    sim.next_state.col(kStatus)[0] = 1.0;
    tree_forces(sim);
    EXPECT_EQ(sim.forces(0, 0), 0.25);
    sim.current_state.col(kStatus)[0] = 1.0;
    tree_forces(sim);
    EXPECT_EQ(sim.forces(0, 0), -1.0);
}

TEST(Forces, ZeroCoefficientsGiveZeroForcesAndStillRecordNearest) {
    const int n = 60;
    const auto positions = testing_support::random_points(n, 21u);
    StartConditions start = testing_support::at_rest(positions);
    // Unequal velocities make the alignment differences nonzero, so zero forces come from the
    // coefficients and not from agents at rest.
    start.col(2).setLinSpaced(n, -1.0, 1.0);
    Simulation2d sim(force_params(n, 7, 0.0, 0.0, 0.0, 0.001), MT19937(1u), start);
    tree_forces(sim);
    EXPECT_TRUE(sim.forces.leftCols<2>().isZero());
    for (int i = 0; i < n; ++i) {
        const double nearest = sim.forces(i, 2);
        // The index is stored as a double, so it is first checked to be a whole number and not the
        // agent itself.
        ASSERT_EQ(nearest, std::trunc(nearest));
        ASSERT_NE(nearest, i);
        int best = -1;
        double best_d2 = 0.0;
        for (int j = 0; j < n; ++j) {
            if (j == i) continue;
            const double dx = positions(j, 0) - positions(i, 0);
            const double dy = positions(j, 1) - positions(i, 1);
            const double d2 = dx * dx + dy * dy;
            // The strict comparison keeps the lowest index on a tie; the reference search relies
            // on the random points having a single nearest agent.
            if (best < 0 || d2 < best_d2) {
                best = j;
                best_d2 = d2;
            }
        }
        EXPECT_EQ(nearest, best) << "agent " << i;
    }
}

TEST(Forces, CoLocatedNeighbourAddsNoRepulsionOrAttraction) {
    // Agents 0 and 1 share a position and velocity; agent 2 is at (2, 0).
    StartConditions start(3, 4);
    start << 1.0, 1.0, 0.0, 0.5,  //
        1.0, 1.0, 0.0, 0.5,       //
        3.0, 1.0, 0.0, 0.5;
    const double rep = 2.5, ali = 3.0, att = 0.01, eps = 0.001;
    Simulation2d sim(force_params(3, 2, rep, ali, att, eps), MT19937(1u), start);
    tree_forces(sim);
    const double r = 2.0;
    // Agent 1 contributes 0 / eps for repulsion and zero for the other terms, so agent 2 alone
    // sets the force: -5 / 4.001 + 0.02, about -1.2297. Without eps the coincident pair would
    // divide zero by zero.
    const double alone = -rep * r / (r * r + eps) + att * r;
    EXPECT_DOUBLE_EQ(sim.forces(0, 0), alone);
    EXPECT_EQ(sim.forces(0, 1), 0.0);
    EXPECT_EQ(sim.forces(0, 2), 1.0);
    EXPECT_EQ(sim.forces(1, 2), 0.0);
    EXPECT_TRUE(std::isfinite(sim.forces(1, 0)));
}

// With k = n - 1 the neighbour set is known without a search, so a plain double loop can serve as
// the reference.
TEST(Forces, WithOneMoreAgentThanNeighboursEveryOtherAgentCounts) {
    const int n = 6;
    const auto positions = testing_support::random_points(n, 31u, 5.0);
    StartConditions start = testing_support::at_rest(positions);
    MT19937 engine(32u);
    for (int i = 0; i < n; ++i) {
        start(i, 2) = engine.draw_uniform(-1.0, 1.0);
        start(i, 3) = engine.draw_uniform(-1.0, 1.0);
    }
    const double rep = 2.5, ali = 3.0, att = 0.01, eps = 0.001;
    Simulation2d sim(force_params(n, n - 1, rep, ali, att, eps), MT19937(1u), start);
    sim.current_state.col(kStatus)[2] = 1.0;
    tree_forces(sim);
    for (int i = 0; i < n; ++i) {
        const double s = i == 2 ? 1.0 : 0.0;
        double fx = 0.0, fy = 0.0, sx = 0.0, sy = 0.0;
        for (int j = 0; j < n; ++j) {
            if (j == i) continue;
            const double dx = start(j, 0) - start(i, 0);
            const double dy = start(j, 1) - start(i, 1);
            const double q = dx * dx + dy * dy + eps;
            fx += -rep * dx / q;
            fy += -rep * dy / q;
            // Alignment is averaged over the n - 1 neighbours, whereas attraction and repulsion
            // are plain sums.
            sx += ali / (n - 1) * (start(j, 2) - start(i, 2)) + att * dx;
            sy += ali / (n - 1) * (start(j, 3) - start(i, 3)) + att * dy;
        }
        // The loop adds neighbours in index order, which need not be the engine's order, so the
        // sums may differ by rounding. The tolerance grows with the repulsion sum.
        EXPECT_NEAR(sim.forces(i, 0), fx + (1.0 - s) * sx, 1e-12 * (1.0 + std::abs(fx))) << i;
        EXPECT_NEAR(sim.forces(i, 1), fy + (1.0 - s) * sy, 1e-12 * (1.0 + std::abs(fy))) << i;
    }
}

TEST(Forces, LeaderFeelsWhatAFollowerFeelsWithoutAlignmentAndAttraction) {
    const int n = 80;
    StartConditions start = testing_support::at_rest(testing_support::random_points(n, 41u));
    start.col(2).setLinSpaced(n, -3.0, 3.0);
    start.col(3).setLinSpaced(n, 2.0, -1.0);
    Simulation2d leaders(force_params(n, 7, 2.5, 3.0, 0.01, 0.001), MT19937(1u), start);
    leaders.current_state.map().col(kStatus).setOnes();
    Simulation2d repulsion_only(force_params(n, 7, 2.5, 0.0, 0.0, 0.001), MT19937(1u), start);
    tree_forces(leaders);
    tree_forces(repulsion_only);
    // Both flocks start alike and so have the same neighbours. A status of 1 and zero coefficients
    // each cancel the social terms, which allows an exact comparison of the whole matrix, nearest
    // indices included.
    EXPECT_EQ(leaders.forces, repulsion_only.forces);
}

}  // namespace
}  // namespace murmurex

/*
 * Checks a single integration step in isolation: forces are written by hand, integrate is called
 * without a force search, and the result is read from the next frame. Exact comparisons pin both
 * the update formula and its rounding.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "simulation.hpp"

namespace murmurex {
namespace {

TEST(Integration, ExplicitEulerUsesStartOfStepVelocities) {
    Parameters params;
    params.kN_BIRDS = 2;
    params.kM = 1;
    params.kTIMESTEP = 0.5;
    params.kDELAY = 0.5;
    StartConditions start(2, 4);
    start << 1.0, -3.0, 2.0, -0.5,  //
        8.0, 6.0, -1.0, 0.25;
    Simulation2d sim(params, MT19937(1u), start);
    sim.forces.col(0) << 4.0, -2.0;
    sim.forces.col(1) << 1.0, 0.5;
    sim.integrate();
    const auto next = sim.next_state.map();
    EXPECT_EQ(next(0, kVX), 0.5 * 4.0 + 2.0);
    EXPECT_EQ(next(0, kVY), 0.5 * 1.0 - 0.5);
    // The old velocity 2.0 moves the agent to 2.0; the velocity just computed, 4.0, would move it
    // to 3.0.
    EXPECT_EQ(next(0, kX), 0.5 * 2.0 + 1.0);  // not 0.5 * 4.0 + 1.0
    EXPECT_EQ(next(0, kY), 0.5 * -0.5 - 3.0);
    EXPECT_EQ(next(1, kVX), 0.5 * -2.0 - 1.0);
    EXPECT_EQ(next(1, kX), 0.5 * -1.0 + 8.0);
    EXPECT_EQ(next(1, kY), 0.5 * 0.25 + 6.0);
    // Integration touches only the kinematic columns of the next frame.
    EXPECT_EQ(sim.current_state.map().leftCols<4>(), start);
    EXPECT_TRUE(next.col(kStatus).isZero());
}

// A fused multiply-add rounds once where a separate product and sum round twice, so the last bit
// can depend on how integrate is compiled. This test requires the two roundings.
TEST(Integration, RoundsProductThenSum) {
    Parameters params;
    params.kN_BIRDS = 2;
    params.kM = 1;
    StartConditions start(2, 4);
    start << -0.6, 0.0, 1.1, 0.0,  //
        5.0, 0.0, 0.0, 0.0;
    Simulation2d sim(params, MT19937(1u), start);
    sim.forces.col(0) << 1.3, 0.0;
    sim.forces.col(1) << 0.0, 0.0;
    sim.integrate();
    // The parameters above leave kTIMESTEP unset, so this value has to equal its default.
    const double dt = 0.1;
    const double dv = dt * 1.3;
    const double dx = dt * 1.1;
    // Guards: a fused multiply-add gives other doubles for these values.
    ASSERT_NE(dv + 1.1, std::fma(dt, 1.3, 1.1));
    ASSERT_NE(dx + -0.6, std::fma(dt, 1.1, -0.6));
    EXPECT_EQ(sim.next_state.col(kVX)[0], dv + 1.1);
    EXPECT_EQ(sim.next_state.col(kX)[0], dx + -0.6);
}

}  // namespace
}  // namespace murmurex

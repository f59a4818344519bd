/*
 * Exercises one whole simulation step: forces read from the delayed frame, integration of the
 * current one, the turn of the ring, repeatability, and refusal of an unusable kM. step() leaves
 * its result in next_state, while update() also makes that frame the current one. Expected numbers
 * are compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

using testing_support::same_continuation;

TEST(Step, ForcesComeFromTheDelayedFrameAndMoveTheCurrentOne) {
    // Delayed: agent 1 at distance 1 moving at 2 relative, which with these
    // dyadic coefficients pulls agent 0 by exactly 0.25. The current frame
    // has moved on; only its velocities and positions are integrated.
    Parameters params;
    params.kN_BIRDS = 2;
    params.kM = 1;
    params.kTIMESTEP = 0.5;
    params.kDELAY = 0.5;
    params.kREP = 2.0;
    params.kALI = 0.5;
    params.kATT = 0.25;
    params.kEPSILON = 1.0;
    params.kPROBABILITY = 0.0;
    StartConditions start(2, 4);
    start << 0.0, 0.0, 0.0, 0.0,  //
        1.0, 0.0, 2.0, 0.0;
    Simulation2d sim(params, MT19937(1u), start);
    // Overwriting the current frame after construction makes it differ from the delayed one, so
    // forces computed from the wrong frame would show.
    sim.current_state.map().row(0).head<4>() << 10.0, 0.0, 1.0, 0.0;
    sim.current_state.map().row(1).head<4>() << 13.0, 0.0, 2.0, 0.0;
    sim.step();
    EXPECT_EQ(sim.forces(0, 0), 0.25);
    EXPECT_EQ(sim.forces(1, 0), -0.25);
    const auto next = sim.next_state.map();
    EXPECT_EQ(next(0, kVX), 0.5 * 0.25 + 1.0);
    EXPECT_EQ(next(1, kVX), 0.5 * -0.25 + 2.0);
    // Positions move with the velocity from before this step: 0.5 * 1.0 + 10.0 = 10.5, whereas the
    // new velocity of 1.125 would give 10.5625.
    EXPECT_EQ(next(0, kX), 0.5 * 1.0 + 10.0);
    EXPECT_EQ(next(1, kX), 0.5 * 2.0 + 13.0);
}

TEST(Step, UpdateAdvancesTheRingAndShowsTheWrittenFrame) {
    Parameters params;
    params.kN_BIRDS = 40;
    Simulation2d sim(params, MT19937(3u));
    // The address is taken before updating because next_state refers to another frame afterwards.
    // The ring has two slots here, so the second update returns to slot 0 at the start of the
    // buffer.
    double* written = sim.next_state.data;
    sim.update();
    EXPECT_EQ(sim.current_slot, 1);
    EXPECT_EQ(sim.current_state.data, written);
    sim.update();
    EXPECT_EQ(sim.current_slot, 0);
    EXPECT_EQ(sim.current_state.data, sim.state_buffer.data());
}

TEST(Step, SameSeedAndParametersRunBitIdentically) {
    Parameters params;
    params.kN_BIRDS = 150;
    params.kPROBABILITY = 0.05;
    params.kPT = 1.0;
    params.kRT = 2.0;
    Simulation2d a(params, MT19937(99u));
    Simulation2d b(params, MT19937(99u));
    for (int k = 0; k < 60; ++k) {
        a.update();
        b.update();
    }
    EXPECT_EQ(a.state_buffer, b.state_buffer);
    EXPECT_EQ(a.timer_buffer, b.timer_buffer);
    EXPECT_TRUE(same_continuation(a.rng, b.rng));
}

class BadNeighbourCount : public ::testing::TestWithParam<int> {};

TEST_P(BadNeighbourCount, UpdateThrowsAndChangesNothing) {
    Parameters params;
    params.kN_BIRDS = 5;
    params.kM = GetParam();
    // Construction accepts the bad kM; only update() rejects it. The copies taken below show that
    // the rejection comes before any draw, write or ring advance.
    Simulation2d sim(params, MT19937(42u));
    const Eigen::MatrixXd states = sim.state_buffer;
    const Eigen::MatrixXd timers = sim.timer_buffer;
    const MT19937 engine = sim.rng;
    const double* current = sim.current_state.data;
    try {
        sim.update();
        FAIL() << "update ran with kM = " << GetParam();
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()),
                  "kM must be between 1 and 4 (kN_BIRDS - 1), got " + std::to_string(GetParam()));
    }
    EXPECT_EQ(sim.state_buffer, states);
    EXPECT_EQ(sim.timer_buffer, timers);
    EXPECT_EQ(sim.current_slot, 0);
    EXPECT_EQ(sim.current_state.data, current);
    EXPECT_TRUE(same_continuation(sim.rng, engine));
}

// With 5 agents the limit is 4, so 0 and 5 are the nearest values outside the range on either
// side.
INSTANTIATE_TEST_SUITE_P(OutsideOneToNMinusOne, BadNeighbourCount,
                         ::testing::Values(-1, 0, 5, 6, 100));

// With one agent the range 1 to kN_BIRDS - 1 is empty, so no kM would be accepted.
TEST(Step, SingleAgentCannotStep) {
    Parameters params;
    params.kN_BIRDS = 1;
    params.kM = 1;
    Simulation2d sim(params, MT19937(42u));
    EXPECT_THROW(sim.update(), std::invalid_argument);
}

}  // namespace
}  // namespace murmurex

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

using testing_support::advanced;
using testing_support::same_continuation;

// Agent 0 is the subject, agent 1 the neighbour its forces row names, and
// agent 2 a closer bystander that must not be consulted. Agents 1 and 2 are
// refractory followers, so only agent 0 can draw.
struct RoleCase {
    const char* name;
    double status;
    double leadership;
    double refractory;
    double neighbour_x;  // agent 1's current x; agent 0 sits at the origin
    bool turns;          // for free followers: turn_probability just above the draw
    double status_after;
    double leadership_after;
    double refractory_after;
    int draws;
};

constexpr double kDt = 0.1;
constexpr double kPT = 7.0;
constexpr double kPD = 4.0;
constexpr double kRT = 8.0;

class RoleTable : public ::testing::TestWithParam<RoleCase> {};

TEST_P(RoleTable, WritesStatusAndCountdownsOfTheMatchingRow) {
    const RoleCase& c = GetParam();
    Parameters params;
    params.kN_BIRDS = 3;
    params.kM = 1;
    params.kPT = kPT;
    params.kPD = kPD;
    params.kRT = kRT;
    StartConditions start = StartConditions::Zero(3, 4);
    start(1, 0) = c.neighbour_x;
    start(2, 0) = 0.5;
    Simulation2d sim(params, MT19937(42u), start);

    sim.current_state.col(kStatus)[0] = c.status;
    sim.current_timers.col(kLeadership)[0] = c.leadership;
    sim.current_timers.col(kRefractory)[0] = c.refractory;
    for (int i = 1; i < 3; ++i) {
        sim.current_timers.col(kRefractory)[i] = 5.0;
        sim.current_timers.col(kLeadership)[i] = 1.5;
    }
    sim.forces.col(2) << 1.0, 0.0, 0.0;

    const MT19937 before = sim.rng;
    const double u = MT19937(before).draw_canonical();
    // The turn needs turn_probability strictly above u: equality stays follower.
    sim.turn_probability = c.turns ? std::nextafter(u, 2.0) : u;
    sim.update_roles();

    EXPECT_EQ(sim.next_state.col(kStatus)[0], c.status_after);
    EXPECT_EQ(sim.next_timers.col(kLeadership)[0], c.leadership_after);
    EXPECT_EQ(sim.next_timers.col(kRefractory)[0], c.refractory_after);
    EXPECT_TRUE(same_continuation(sim.rng, advanced(before, 2 * c.draws)));
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(sim.next_state.col(kStatus)[i], 0.0);
        EXPECT_EQ(sim.next_timers.col(kLeadership)[i], 1.5);
        EXPECT_EQ(sim.next_timers.col(kRefractory)[i], 5.0 - kDt);
    }
}

// Expected countdowns are written as the one subtraction each row makes.
INSTANTIATE_TEST_SUITE_P(
    Rows, RoleTable,
    ::testing::Values(
        RoleCase{"LeaderStays", 1.0, 3.0, 0.5, 1.0, false, 1.0, 3.0 - kDt, 0.5, 0},
        RoleCase{"LeaderAtDistanceLimitStays", 1.0, 3.0, 0.0, 2.0, false, 1.0, 3.0 - kDt, 0.0, 0},
        RoleCase{"LeadershipCountdownGoesNegative", 1.0, 0.05, 0.0, 1.0, false, 1.0, 0.05 - kDt,
                 0.0, 0},
        RoleCase{"StatusAboveHalfCountsAsLeader", 0.75, 3.0, 0.0, 1.0, false, 1.0, 3.0 - kDt, 0.0,
                 0},
        RoleCase{"LeaderWithZeroCountdownStepsDown", 1.0, 0.0, 0.0, 1.0, false, 0.0, 0.0, kRT, 0},
        RoleCase{"LeaderWithNegativeCountdownStepsDown", 1.0, -9.07e-11, 0.0, 1.0, false, 0.0, 0.0,
                 kRT, 0},
        RoleCase{"LeaderBeyondRangeStepsDown", 1.0, 3.0, 0.0, 2.0000001, false, 0.0, 0.0, kRT, 0},
        RoleCase{"RefractoryCountsDown", 0.0, 2.5, 0.5, 1.0, true, 0.0, 2.5, 0.5 - kDt, 0},
        RoleCase{"RefractoryClampsAtZero", 0.0, 0.0, 0.05, 1.0, true, 0.0, 0.0, 0.0, 0},
        RoleCase{"StatusOfHalfIsAFollower", 0.5, 0.0, 0.2, 1.0, true, 0.0, 0.0, 0.2 - kDt, 0},
        RoleCase{"FreeFollowerTurns", 0.0, 0.25, 0.0, 1.0, true, 1.0, kPT, 0.0, 1},
        RoleCase{"FreeFollowerWithNegativeRefractoryTurns", 0.0, 0.25, -1.0, 1.0, true, 1.0, kPT,
                 -1.0, 1},
        RoleCase{"FreeFollowerAtEqualProbabilityStays", 0.0, 0.25, -1.0, 1.0, false, 0.0, 0.25,
                 -1.0, 1}),
    [](const ::testing::TestParamInfo<RoleCase>& info) { return std::string(info.param.name); });

TEST(Step, OnlyFreeFollowersDraw) {
    // Everybody starts free; with p = 0.5 about half turn in step 1, and in
    // step 2 only the followers left draw again.
    Parameters params;
    params.kN_BIRDS = 100;
    params.kPROBABILITY = 0.5;
    Simulation2d sim(params, MT19937(42u));
    const MT19937 after_construction = advanced(MT19937(42u), 4 * 100);
    sim.update();
    EXPECT_TRUE(same_continuation(sim.rng, advanced(after_construction, 2 * 100)));
    int leaders = 0;
    for (int i = 0; i < 100; ++i) leaders += sim.current_state.col(kStatus)[i] > 0.5;
    ASSERT_GT(leaders, 0);
    ASSERT_LT(leaders, 100);
    sim.update();
    EXPECT_TRUE(
        same_continuation(sim.rng, advanced(after_construction, 2 * 100 + 2 * (100 - leaders))));
}

TEST(Step, NoDrawsWhenEveryoneLeads) {
    Parameters params;
    params.kN_BIRDS = 30;
    params.kPROBABILITY = 2.0;  // every free follower turns at its first draw
    params.kPD = 1e300;
    Simulation2d sim(params, MT19937(5u));
    sim.update();
    EXPECT_TRUE(sim.current_state.map().col(kStatus).isOnes());
    const MT19937 before = sim.rng;
    sim.update();
    EXPECT_TRUE(same_continuation(sim.rng, before));
}

TEST(Step, ExplicitEulerUsesStartOfStepVelocities) {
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
    EXPECT_EQ(next(0, kX), 0.5 * 2.0 + 1.0);  // not 0.5 * 4.0 + 1.0
    EXPECT_EQ(next(0, kY), 0.5 * -0.5 - 3.0);
    EXPECT_EQ(next(1, kVX), 0.5 * -2.0 - 1.0);
    EXPECT_EQ(next(1, kX), 0.5 * -1.0 + 8.0);
    EXPECT_EQ(next(1, kY), 0.5 * 0.25 + 6.0);
    // Integration touches only the kinematic columns of the next frame.
    EXPECT_EQ(sim.current_state.map().leftCols<4>(), start);
    EXPECT_TRUE(next.col(kStatus).isZero());
}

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
    sim.current_state.map().row(0).head<4>() << 10.0, 0.0, 1.0, 0.0;
    sim.current_state.map().row(1).head<4>() << 13.0, 0.0, 2.0, 0.0;
    sim.step();
    EXPECT_EQ(sim.forces(0, 0), 0.25);
    EXPECT_EQ(sim.forces(1, 0), -0.25);
    const auto next = sim.next_state.map();
    EXPECT_EQ(next(0, kVX), 0.5 * 0.25 + 1.0);
    EXPECT_EQ(next(1, kVX), 0.5 * -0.25 + 2.0);
    EXPECT_EQ(next(0, kX), 0.5 * 1.0 + 10.0);
    EXPECT_EQ(next(1, kX), 0.5 * 2.0 + 13.0);
}

TEST(Step, IntegrationRoundsProductThenSum) {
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
    const double dt = 0.1;
    const double dv = dt * 1.3;
    const double dx = dt * 1.1;
    // Guards: a fused multiply-add gives other doubles for these values.
    ASSERT_NE(dv + 1.1, std::fma(dt, 1.3, 1.1));
    ASSERT_NE(dx + -0.6, std::fma(dt, 1.1, -0.6));
    EXPECT_EQ(sim.next_state.col(kVX)[0], dv + 1.1);
    EXPECT_EQ(sim.next_state.col(kX)[0], dx + -0.6);
}

TEST(Step, UpdateAdvancesTheRingAndShowsTheWrittenFrame) {
    Parameters params;
    params.kN_BIRDS = 40;
    Simulation2d sim(params, MT19937(3u));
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

INSTANTIATE_TEST_SUITE_P(OutsideOneToNMinusOne, BadNeighbourCount,
                         ::testing::Values(-1, 0, 5, 6, 100));

TEST(Step, SingleAgentCannotStep) {
    Parameters params;
    params.kN_BIRDS = 1;
    params.kM = 1;
    Simulation2d sim(params, MT19937(42u));
    EXPECT_THROW(sim.update(), std::invalid_argument);
}

}  // namespace
}  // namespace murmurex

#include <gtest/gtest.h>

#include <cmath>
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

TEST(Roles, OnlyFreeFollowersDraw) {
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

TEST(Roles, NoDrawsWhenEveryoneLeads) {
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

}  // namespace
}  // namespace murmurex

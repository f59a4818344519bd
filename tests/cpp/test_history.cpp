/*
 * Checks how the simulation keeps past states in a ring of kBUFFER_CYCLES + 1 frames. Advancing
 * moves the current slot by one modulo the ring length, and the current and next views are
 * pointers into the shared state and timer buffers. The next slot holds the oldest frame, which
 * serves as the delayed state until the following step overwrites it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

Parameters ring_params(std::int32_t buffer_cycles, double delay) {
    Parameters params;
    params.kN_BIRDS = 20;
    params.kM = 3;
    params.kDELAY = delay;
    params.kBUFFER_CYCLES = buffer_cycles;
    return params;
}

struct RingCase {
    std::int32_t buffer_cycles;
    double delay;
};

class RingArithmetic : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingArithmetic, ViewsFollowTheCurrentSlotModuloTheRingLength) {
    const RingCase& c = GetParam();
    Simulation2d sim(ring_params(c.buffer_cycles, c.delay), MT19937(9u));
    const std::int32_t ring = c.buffer_cycles + 1;
    const std::int32_t n = 20;
    const double* states = sim.state_buffer.data();
    const double* timers = sim.timer_buffer.data();
    // Three full turns and one more advance cover the wrap repeatedly. With two buffer cycles the
    // ring has 3 frames, and the tenth advance ends in slot 10 % 3 = 1.
    for (std::int32_t k = 1; k <= 3 * ring + 1; ++k) {
        sim.advance_history();
        const std::int32_t slot = k % ring;
        const std::int32_t next = (slot + 1) % ring;
        ASSERT_EQ(sim.current_slot, slot) << "after " << k << " advances";
        // A state frame takes 5 columns of n doubles and a timer frame takes 2, so with 20 agents
        // slot 2 starts 200 doubles into the states and 80 into the timers.
        EXPECT_EQ(sim.current_state.data, states + 5 * n * slot);
        EXPECT_EQ(sim.next_state.data, states + 5 * n * next);
        EXPECT_EQ(sim.current_timers.data, timers + 2 * n * slot);
        EXPECT_EQ(sim.next_timers.data, timers + 2 * n * next);
        EXPECT_EQ(sim.current_state.rows, n);
        EXPECT_EQ(sim.next_timers.rows, n);
    }
}

INSTANTIATE_TEST_SUITE_P(RingLengths, RingArithmetic,
                         ::testing::Values(RingCase{1, 0.1}, RingCase{2, 0.5}, RingCase{4, 0.5}));

TEST(History, DelayedFrameIsTheStateBufferCyclesStepsBack) {
    // Frames 0 ... 2 form the ring, frames 3 ... 5 are spare storage.
    Simulation2d sim(ring_params(2, 0.5), MT19937(9u));
    ASSERT_EQ(sim.frame_capacity(), 6);
    std::vector<Eigen::MatrixXd> after;  // after[k] is S_k
    // Each entry is a copy, since the ring reuses the frame three steps later.
    after.emplace_back(sim.current_state.map());
    for (int k = 1; k <= 8; ++k) {
        sim.update();
        after.emplace_back(sim.current_state.map());
        EXPECT_EQ(sim.current_slot, k % 3);
        // After step 5 the next slot holds S_3. After step 1 that slot has not been written by a
        // step yet, so it must still hold the start state.
        const int delayed = k - 2 < 0 ? 0 : k - 2;
        EXPECT_EQ(Eigen::MatrixXd(sim.next_state.map()), after[delayed]) << "after step " << k;
        // The three spare frames take the last 3 * 5 state columns and 3 * 2 timer columns, and
        // stepping must leave them untouched.
        EXPECT_TRUE(sim.state_buffer.rightCols(15).isZero()) << "after step " << k;
        EXPECT_TRUE(sim.timer_buffer.rightCols(6).isZero()) << "after step " << k;
    }
    // Consecutive states differ, so the comparisons above pin the frames.
    EXPECT_NE(after[1], after[2]);
}

}  // namespace
}  // namespace murmurex

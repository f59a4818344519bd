/*
 * Checks what a Simulation2d holds straight after its constructor, before any step runs. Starting
 * positions come either from the engine passed in or from a given matrix of start conditions, and
 * the tests pin down both the values and how far the random stream has moved. Others cover the
 * size and layout of the frame buffers, the derived turn probability, and the exceptions for bad
 * input: std::runtime_error for a wrong row count, std::invalid_argument for a parameter out of
 * range. Floating-point results are compared exactly, so a change in draw order or rounding counts
 * as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

using testing_support::advanced;
using testing_support::same_continuation;

// The literals fix the whole path from seed to coordinate: x is drawn before y, agent by agent,
// and any other order or scaling changes the digits. The last three state columns, velocities and
// status, start at zero, as do all timers.
TEST(Construction, Seed42PlacesTheFirstAgentsAtTheReferencePositions) {
    const Simulation2d sim(Parameters{}, MT19937(42u));
    const auto state = sim.current_state.map();
    EXPECT_EQ(state(0, kX), 59.30859685756917);
    EXPECT_EQ(state(0, kY), -63.313042421326315);
    EXPECT_EQ(state(1, kX), 55.938199522532216);
    EXPECT_EQ(state(1, kY), 19.37003231601129);
    EXPECT_EQ(state(2, kX), -10.83344849031333);
    EXPECT_EQ(state(2, kY), -80.00501589123186);
    EXPECT_TRUE(state.rightCols<3>().isZero());
    EXPECT_TRUE(sim.timer_buffer.isZero());
}

TEST(Construction, RandomPlacementConsumesTwoDrawsPerAgentFromTheCopyOnly) {
    const MT19937 engine(42u);
    const Simulation2d sim(Parameters{}, engine);
    // Each coordinate takes two 32-bit outputs, so 200 agents with two coordinates use 4 * 200 =
    // 800. The helper takes its engines by value, so comparing them does not advance sim.rng.
    EXPECT_TRUE(same_continuation(sim.rng, advanced(MT19937(42u), 4 * 200)));
    // The caller's engine is untouched.
    EXPECT_TRUE(same_continuation(engine, MT19937(42u)));
}

TEST(Construction, SameEngineAndParametersGiveIdenticalStarts) {
    const MT19937 engine(7u);
    const Simulation2d a(Parameters{}, engine);
    const Simulation2d b(Parameters{}, engine);
    EXPECT_EQ(a.state_buffer, b.state_buffer);
}

// The stream position after construction must depend on the number of agents, not on the box: 10
// agents use 40 outputs even though every coordinate comes out as zero. Skipping the draws for an
// empty box would shift all later random numbers.
TEST(Construction, ZeroBoxPutsEveryoneAtTheOriginButStillDraws) {
    Parameters params;
    params.kN_BIRDS = 10;
    params.kBOX_SIZE = 0.0f;
    const Simulation2d sim(params, MT19937(42u));
    const auto state = sim.current_state.map();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(state(i, kX), 0.0);
        EXPECT_EQ(state(i, kY), 0.0);
    }
    EXPECT_TRUE(same_continuation(sim.rng, advanced(MT19937(42u), 4 * 10)));
}

// The start matrix mixes huge, tiny and signed-zero values so that any arithmetic on the way into
// the frames would show. Both the current and the next frame must hold it, with the status column
// cleared.
TEST(Construction, StartConditionsAreCopiedExactlyAndDrawNothing) {
    Parameters params;
    params.kN_BIRDS = 3;
    params.kM = 2;
    StartConditions start(3, 4);
    start << 1.5, -2.25, 0.1, -0.3,  //
        1e300, -0.0, 7.0, 8.0,       //
        -400.0, 400.0, -1e-300, 0.0;
    const Simulation2d sim(params, MT19937(42u), start);
    for (const StateFrame& frame : {sim.current_state, sim.next_state}) {
        EXPECT_EQ(frame.map().leftCols<4>(), start);
        EXPECT_TRUE(frame.map().col(kStatus).isZero());
    }
    // -0.0 == 0.0 is true, so the matrix comparison above cannot see a lost sign; the sign bit has
    // to be read separately.
    EXPECT_TRUE(std::signbit(sim.current_state.map()(1, kY)));
    // This is the first output of a Mersenne Twister seeded with 42, so nothing was drawn. The
    // engine is copied because next_u32 advances it and sim is const.
    EXPECT_EQ(MT19937(sim.rng).next_u32(), 1608637542u);
}

class WrongRowCount : public ::testing::TestWithParam<int> {};

TEST_P(WrongRowCount, IsARuntimeErrorWithTheFixedMessage) {
    Parameters params;
    params.kN_BIRDS = 5;
    params.kM = 2;
    const StartConditions start = StartConditions::Zero(GetParam(), 4);
    try {
        Simulation2d sim(params, MT19937(1u), start);
        // Reached only if the constructor accepts the matrix. An exception that is not a
        // std::runtime_error, std::invalid_argument included, passes the handler below and fails
        // the test too.
        FAIL() << "constructed with " << GetParam() << " rows";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Initial conditions row count must match kN_BIRDS");
    }
}

// For 5 agents: no rows at all, one too few and one too many.
INSTANTIATE_TEST_SUITE_P(RowCounts, WrongRowCount, ::testing::Values(0, 4, 6));

struct CapacityCase {
    double delay;
    double timestep;
    std::int32_t buffer_cycles;
    std::int32_t capacity;
};

class FrameCapacity : public ::testing::TestWithParam<CapacityCase> {};

// Capacity is trunc(kDELAY / kTIMESTEP) + 1 frames. Each frame takes 5 columns in the state buffer
// and 2 in the timer buffer, with one row per agent.
TEST_P(FrameCapacity, IsTheTruncatedQuotientPlusOne) {
    const CapacityCase& c = GetParam();
    Parameters params;
    params.kN_BIRDS = 4;
    params.kM = 2;
    params.kDELAY = c.delay;
    params.kTIMESTEP = c.timestep;
    params.kBUFFER_CYCLES = c.buffer_cycles;
    const Simulation2d sim(params, MT19937(3u));
    EXPECT_EQ(sim.frame_capacity(), c.capacity);
    EXPECT_EQ(checked_frame_capacity(params), c.capacity);
    EXPECT_EQ(sim.state_buffer.rows(), 4);
    EXPECT_EQ(sim.state_buffer.cols(), 5 * c.capacity);
    EXPECT_EQ(sim.timer_buffer.cols(), 2 * c.capacity);
}

// The quotient is truncated, not rounded: 0.3 / 0.1 falls just below 3, giving 2 + 1 = 3 frames,
// the same as 0.2 / 0.1. Rounding would give 4 and lengthen the ring.
INSTANTIATE_TEST_SUITE_P(
    Delays, FrameCapacity,
    ::testing::Values(CapacityCase{0.1, 0.1, 1, 2},
                      // 0.3 / 0.1 evaluates to 2.9999999999999996.
                      CapacityCase{0.3, 0.1, 2, 3}, CapacityCase{0.2, 0.1, 2, 3},
                      CapacityCase{0.5, 0.1, 2, 6}, CapacityCase{1.0, 0.25, 1, 5}));

// A delay of 0.5 gives 6 frames. With kBUFFER_CYCLES = 2 the start fills frames 0 to 2, and frames
// 3 to 5, the last 15 columns, stay zero.
TEST(Construction, RingFramesHoldTheStartAndSpareFramesStayZero) {
    Parameters params;
    params.kN_BIRDS = 6;
    params.kM = 3;
    params.kDELAY = 0.5;
    params.kBUFFER_CYCLES = 2;
    const Simulation2d sim(params, MT19937(11u));
    ASSERT_EQ(sim.frame_capacity(), 6);
    const auto start = sim.state_buffer.middleCols<5>(0);
    // Without nonzero positions here, the frame comparisons below would also pass on buffers that
    // were never filled.
    EXPECT_FALSE(start.leftCols<2>().isZero());
    EXPECT_TRUE(start.rightCols<3>().isZero());
    for (int frame = 1; frame <= 2; ++frame) {
        EXPECT_EQ(sim.state_buffer.middleCols<5>(5 * frame), start) << "frame " << frame;
    }
    EXPECT_TRUE(sim.state_buffer.rightCols(15).isZero());
    EXPECT_TRUE(sim.timer_buffer.isZero());

    const double* base = sim.state_buffer.data();
    EXPECT_EQ(sim.current_state.data, base);
    // Storage is column-major, so one state frame is 5 columns of 6 rows, or 30 doubles, and the
    // next frame is slot 1. A timer frame is 2 * 6 = 12 doubles.
    EXPECT_EQ(sim.next_state.data, base + 5 * 6);
    EXPECT_EQ(sim.current_timers.data, sim.timer_buffer.data());
    EXPECT_EQ(sim.next_timers.data, sim.timer_buffer.data() + 2 * 6);
    EXPECT_EQ(sim.current_state.rows, 6);
    EXPECT_EQ(sim.next_timers.rows, 6);
    EXPECT_EQ(sim.current_slot, 0);
    EXPECT_EQ(sim.ticker, 0);
    EXPECT_TRUE(sim.build_stack.empty());
    EXPECT_GE(sim.build_stack.capacity(), 120u);
}

// The order of operations is part of the result: dividing and then multiplying by the timestep
// rounds twice and need not return the original value, so simplifying it away could change the
// last bit.
TEST(Construction, TurnProbabilityIsDividedThenMultipliedByTheTimestep) {
    Parameters params;
    params.kPROBABILITY = 0.3;
    params.kTIMESTEP = 0.7;
    // The delay must be at least one timestep, so it is raised together with the timestep;
    // otherwise the constructor would refuse these parameters.
    params.kDELAY = 0.7;
    const Simulation2d sim(params, MT19937(1u));
    const double quotient = 0.3 / 0.7;
    EXPECT_EQ(sim.turn_probability, quotient * 0.7);
    EXPECT_EQ(Simulation2d(Parameters{}, MT19937(1u)).turn_probability, 0.0002);
}

TEST(Construction, KeepsItsOwnCopyOfTheParameters) {
    Parameters params;
    params.kN_BIRDS = 4;
    params.kM = 2;
    const Simulation2d sim(params, MT19937(1u));
    params.kM = 3;
    EXPECT_EQ(sim.params.kM, 2);
}

// One row of the refusal table. `edit` is a plain function pointer, so its lambdas cannot capture,
// and `name` becomes part of the test name, so it must be unique and alphanumeric.
struct RejectedCase {
    const char* name;
    void (*edit)(Parameters&);
    const char* message;
};

class UnsafeParameters : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(UnsafeParameters, AreRefusedWithTheFieldTheRangeAndTheValue) {
    Parameters params;
    GetParam().edit(params);
    try {
        Simulation2d sim(params, MT19937(1u));
        FAIL() << "constructed";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row starts from the default parameters and changes only what it needs, and the full message
// is compared. NaN has its own rows because every ordered comparison with it is false, so a simple
// `value <= 0` test would let it through.
INSTANTIATE_TEST_SUITE_P(
    Table, UnsafeParameters,
    ::testing::Values(
        RejectedCase{"NoAgents", [](Parameters& p) { p.kN_BIRDS = 0; },
                     "kN_BIRDS must be between 1 and 2147483647, got 0"},
        RejectedCase{"NegativeAgents", [](Parameters& p) { p.kN_BIRDS = -5; },
                     "kN_BIRDS must be between 1 and 2147483647, got -5"},
        RejectedCase{"ZeroTimestep", [](Parameters& p) { p.kTIMESTEP = 0.0; },
                     "kTIMESTEP must be a finite number greater than 0, got 0"},
        RejectedCase{"NegativeTimestep", [](Parameters& p) { p.kTIMESTEP = -0.1; },
                     "kTIMESTEP must be a finite number greater than 0, got -0.1"},
        RejectedCase{"InfiniteTimestep",
                     [](Parameters& p) { p.kTIMESTEP = std::numeric_limits<double>::infinity(); },
                     "kTIMESTEP must be a finite number greater than 0, got inf"},
        RejectedCase{"NaNTimestep", [](Parameters& p) { p.kTIMESTEP = kNaN; },
                     "kTIMESTEP must be a finite number greater than 0, got nan"},
        RejectedCase{"NegativeDelay", [](Parameters& p) { p.kDELAY = -0.1; },
                     "kDELAY must be at least kTIMESTEP (0.1) so that the delay spans a whole step, "
                     "got -0.1"},
        RejectedCase{"NaNDelay", [](Parameters& p) { p.kDELAY = kNaN; },
                     "kDELAY must be a finite number, got nan"},
        RejectedCase{"InfiniteDelay",
                     [](Parameters& p) { p.kDELAY = std::numeric_limits<double>::infinity(); },
                     "kDELAY must be a finite number, got inf"},
        RejectedCase{"QuotientAtInt32Max",
                     [](Parameters& p) {
                         // The quotient is exactly the largest int32, so the extra frame in
                         // quotient + 1 would no longer fit the type.
                         p.kDELAY = 2147483647.0;
                         p.kTIMESTEP = 1.0;
                     },
                     "kDELAY / kTIMESTEP must be below 2147483647, got 2147483647 "
                     "(kDELAY = 2147483647, kTIMESTEP = 1)"},
        RejectedCase{"NoBufferCycles", [](Parameters& p) { p.kBUFFER_CYCLES = 0; },
                     "kBUFFER_CYCLES must be between 1 and 1 (trunc(kDELAY / kTIMESTEP)), got 0"},
        RejectedCase{"ZeroDelay", [](Parameters& p) { p.kDELAY = 0.0; },
                     "kDELAY must be at least kTIMESTEP (0.1) so that the delay spans a whole step, "
                     "got 0"},
        RejectedCase{"BufferBeyondTruncatedDelay",
                     [](Parameters& p) {
                         p.kDELAY = 0.3;  // 0.3 / 0.1 truncates to 2
                         // The start fills frames 0 to kBUFFER_CYCLES, and this delay gives 3
                         // frames, 0 to 2. Two cycles just fit; a third would need a frame 3.
                         p.kBUFFER_CYCLES = 3;
                     },
                     "kBUFFER_CYCLES must be between 1 and 2 (trunc(kDELAY / kTIMESTEP)), got 3"}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return std::string(info.param.name); });

// Code that reads kM cannot take a constructed simulation as proof that enough neighbours exist.
TEST(Construction, UnusualButSafeParametersConstruct) {
    // More neighbours than agents is refused only when a step runs.
    Parameters params;
    params.kN_BIRDS = 3;
    params.kM = 7;
    const Simulation2d sim(params, MT19937(5u));
    EXPECT_EQ(sim.current_state.rows, 3);
    EXPECT_EQ(sim.frame_capacity(), 2);
}

}  // namespace
}  // namespace murmurex

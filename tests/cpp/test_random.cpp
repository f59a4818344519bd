/*
 * Pins the MT19937 stream, and what is derived from it, to known values: raw 32-bit outputs,
 * doubles built from pairs of them, scaled doubles, copies and saved states. Several tests use
 * seed 42 and share its first outputs, 1608637542, 3421126067, 4083286876 and 787846414, so
 * doubles and copies can be checked against the raw sequence. Doubles are compared exactly, so a
 * change in rounding order fails too.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine_fixtures.hpp"
#include "model/random.hpp"

namespace murmurex {
namespace {

using testing_support::same_continuation;

struct ReferencePrefix {
    std::uint32_t seed;
    std::vector<std::uint32_t> outputs;
};

class ReferenceSequence : public ::testing::TestWithParam<ReferencePrefix> {};

TEST_P(ReferenceSequence, FirstOutputsMatchTheStandardEngine) {
    MT19937 engine(GetParam().seed);
    for (std::uint32_t expected : GetParam().outputs) EXPECT_EQ(engine.next_u32(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, ReferenceSequence,
    ::testing::Values(ReferencePrefix{5489u, {3499211612u, 581869302u, 3890346734u}},
                      ReferencePrefix{42u, {1608637542u, 3421126067u, 4083286876u, 787846414u}}));

// A block holds 624 words, so 10000 draws need 17 blocks; a twist error that leaves the first few
// outputs intact still shows up here.
TEST(MT19937, TenThousandthOutputOfDefaultSeedCrossesManyRegenerations) {
    MT19937 engine(5489u);
    std::uint32_t last = 0;
    for (int i = 0; i < 10000; ++i) last = engine.next_u32();
    EXPECT_EQ(last, 4123659995u);
}

TEST(MT19937, DrawCanonicalTakesLowBitsFromTheFirstOutput) {
    MT19937 engine(42u);
    const double first = engine.draw_canonical();
    EXPECT_EQ(first, 0.7965429842878459);
    // The integer has 53 bits, as many as a double's significand, so scaling it by 2^-53 is exact
    // and equality needs no tolerance.
    EXPECT_EQ(first, static_cast<double>(7174621374446651ull) * 0x1.0p-53);
    // The same two outputs: high 32 bits from the second, top 21 of the first.
    EXPECT_EQ(7174621374446651ull, (std::uint64_t{3421126067u} << 21) | (1608637542u >> 11));
    EXPECT_EQ(engine.draw_canonical(), 0.18343478789336842);
}

TEST(MT19937, DrawCanonicalConsumesExactlyTwoOutputs) {
    MT19937 engine(42u);
    engine.draw_canonical();
    EXPECT_EQ(engine.next_u32(), 4083286876u);
}

TEST(MT19937, DrawCanonicalStaysBelowOne) {
    MT19937 engine(0u);
    for (int i = 0; i < 100000; ++i) {
        const double u = engine.draw_canonical();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
    }
}

TEST(MT19937, DrawUniformRoundsDifferenceThenProductThenSum) {
    const double u = 0.7965429842878459;  // first draw_canonical of seed 42
    const double lo = -0.3;
    const double hi = 0.1;
    const double width = hi - lo;
    const double scaled = u * width;
    const double expected = scaled + lo;
    // Guard: the other usual orders give different doubles for this case.
    ASSERT_NE(expected, std::fma(u, width, lo));
    ASSERT_NE(expected, (lo + u * hi) - u * lo);
    ASSERT_NE(expected, u * hi + (1.0 - u) * lo);

    MT19937 engine(42u);
    EXPECT_EQ(engine.draw_uniform(lo, hi), expected);
}

TEST(MT19937, CopyContinuesTheSameSequenceIndependently) {
    MT19937 original(42u);
    original.next_u32();
    MT19937 copy = original;
    // Advancing the copy must not move the original, and vice versa.
    std::vector<std::uint32_t> from_copy;
    for (int i = 0; i < 1000; ++i) from_copy.push_back(copy.next_u32());
    // Output two is still due here although the copy has drawn 1000 values, and output three is
    // due after the replay.
    EXPECT_EQ(original.next_u32(), 3421126067u);
    MT19937 replay(42u);
    replay.next_u32();
    for (std::uint32_t value : from_copy) ASSERT_EQ(replay.next_u32(), value);
    EXPECT_EQ(original.next_u32(), 4083286876u);
}

TEST(MT19937State, SeededEngineReadsBackItsSeedingWords) {
    MT19937 engine(42u);
    std::array<std::uint32_t, 624> words{};
    std::uint32_t index = 0;
    engine.save_state(words.data(), index);
    // An index of 624 means the block is used up: the first draw has to twist, after which one
    // word is spent and the index is 1.
    EXPECT_EQ(index, 624u);
    EXPECT_EQ(words[0], 42u);
    // The recurrence wraps modulo 2^32: 42 >> 30 is 0, so the word is 1812433253 * 42 + 1, reduced
    // to 3107752595.
    EXPECT_EQ(words[1], 1812433253u * (42u ^ (42u >> 30)) + 1u);
    engine.next_u32();
    engine.save_state(words.data(), index);
    EXPECT_EQ(index, 1u);
}

TEST(MT19937State, LoadedStateContinuesTheSequenceAcrossTwists) {
    // These counts sit on both sides of the 624-word block edge; 1500 lies 252 outputs into the
    // third block.
    for (int drawn : {0, 1, 311, 623, 624, 625, 1500}) {
        MT19937 source(5489u);
        for (int i = 0; i < drawn; ++i) source.next_u32();
        std::array<std::uint32_t, 624> words{};
        std::uint32_t index = 0;
        source.save_state(words.data(), index);
        MT19937 copy(0u);
        copy.load_state(words.data(), index);
        EXPECT_TRUE(same_continuation(source, copy)) << "after " << drawn << " outputs";
    }
    MT19937 reference(5489u);
    std::array<std::uint32_t, 624> words{};
    std::uint32_t index = 0;
    for (int i = 0; i < 9999; ++i) reference.next_u32();
    reference.save_state(words.data(), index);
    MT19937 copy(1u);
    copy.load_state(words.data(), index);
    EXPECT_EQ(copy.next_u32(), 4123659995u);
}

}  // namespace
}  // namespace murmurex

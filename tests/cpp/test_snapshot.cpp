/*
 * Checks that a simulation saved to bytes and loaded again continues exactly like the one it was
 * saved from, and that damaged bytes are refused with a message naming the fault. The round trips
 * step both simulations side by side and compare frames, trees and finally the random engine. The
 * refusal tests damage a small valid snapshot, either leaving the checksum stale or recomputing it
 * after the damage so that the later checks are reached. The byte offsets below must match the
 * layout that save_snapshot writes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "io/snapshot.hpp"

namespace murmurex {
namespace {

using testing_support::params_for;
using testing_support::same_continuation;

// Offsets of header fields, from the documented layout.
constexpr std::size_t kFormatAt = 8;
constexpr std::size_t kVersionAt = 12;
constexpr std::size_t kNAt = 28;
constexpr std::size_t kFAt = 32;
constexpr std::size_t kCAt = 36;
constexpr std::size_t kParamsAt = 40;
constexpr std::size_t kIndexAt = 192;
// The slot follows 2500 bytes after the index, the room taken by the 4-byte index and the engine's
// 624 four-byte words.
constexpr std::size_t kSlotAt = 2692;

// The width written is that of T, so callers name the type when a literal would deduce another
// one. The caller must keep at + sizeof(T) within the string; memcpy makes unaligned offsets
// acceptable.
template <typename T>
void poke(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// Recomputes the checksum, so a test reaches the checks behind it.
void reseal(std::string& bytes) {
    // The checksum is the last four bytes and covers everything before them, so this must run
    // after the damage is done.
    const std::uint32_t crc = crc32(bytes.data(), bytes.size() - 4);
    poke(bytes, bytes.size() - 4, crc);
}

// Before its first step a restored simulation has no tree, so the dump is taken only once node 0
// exists. Two simulations without a tree compare equal.
std::string tree_dump(const Simulation2d& sim) {
    return sim.has_node(0) ? testing_support::captured_dump(sim) : "<no tree>";
}

// A small flock whose roles churn: frequent turns, short leadership and
// refractory times, so a random moment finds leaders mid-persistence and
// refractory followers.
Parameters churning(std::int32_t n, double delay, std::int32_t buffer_cycles) {
    // The second argument stays at or below n - 1 for tiny flocks: n = 2 passes 1, n = 3 passes 2
    // and n = 9 passes 4.
    Parameters p = params_for(n, n > 4 ? 4 : n - 1);
    p.kDELAY = delay;
    p.kBUFFER_CYCLES = buffer_cycles;
    p.kPROBABILITY = 0.05;
    p.kPT = 1.5;
    p.kRT = 0.8;
    p.kPD = 4000.0;
    p.kBOX_SIZE = 20.0f;
    return p;
}

void expect_same_frames(const Simulation2d& a, const Simulation2d& b, int step) {
    ASSERT_TRUE(testing_support::same_frames(a, b)) << "states or timers differ after step " << step;
    ASSERT_EQ(tree_dump(a), tree_dump(b)) << "trees differ after step " << step;
}

struct RingCase {
    std::int32_t n;
    double delay;
    std::int32_t buffer_cycles;  // F = buffer_cycles + 1
};

class SnapshotRoundTrip : public ::testing::TestWithParam<RingCase> {};

TEST_P(SnapshotRoundTrip, RestoredSimulationContinuesBitForBit) {
    const RingCase c = GetParam();
    const Parameters p = churning(c.n, c.delay, c.buffer_cycles);
    const std::int32_t frames = c.buffer_cycles + 1;
    bool saw_leader = false;
    bool saw_refractory = false;
    // Saving at consecutive steps visits every ring slot and many engine indices.
    for (int saved_at = 0; saved_at < 3 * frames + 5; ++saved_at) {
        // Each save point gets a fresh run with its own seed and at least 20 steps behind it, so
        // roles have had time to change. With a ring of 6 frames there are 23 save points.
        Simulation2d original(p, MT19937(7u + static_cast<std::uint32_t>(saved_at)));
        for (int s = 0; s < saved_at + 20; ++s) original.update();
        // Records whether any save caught a running leadership or refractory countdown. Without
        // the two checks at the end, the test could pass without ever having restored such a
        // timer.
        for (std::int32_t i = 0; i < c.n; ++i) {
            saw_leader |= original.current_state.col(kStatus)[i] > 0.5 &&
                          original.current_timers.col(kLeadership)[i] > 0.0;
            saw_refractory |= original.current_timers.col(kRefractory)[i] > 0.0;
        }
        const std::string bytes = save_snapshot(original);
        // One agent takes 56 bytes per frame: five state and two timer columns of 8-byte doubles.
        // For n = 2 and 2 frames that is 224 bytes between the header and the 4-byte checksum.
        ASSERT_EQ(bytes.size(), kSnapshotHeaderBytes + 56u * static_cast<std::size_t>(c.n) *
                                                           static_cast<std::size_t>(frames) + 4u);
        const auto restored = load_snapshot(bytes);
        EXPECT_EQ(restored->current_slot, original.current_slot);
        EXPECT_EQ(restored->frame_capacity(), original.frame_capacity());
        // Saving again must give the same bytes, which covers every stored field without naming
        // each one.
        EXPECT_EQ(save_snapshot(*restored), bytes);
        EXPECT_FALSE(restored->has_node(0)) << "a restored simulation has built no tree yet";
        // Running more than two full turns of the ring makes every restored frame serve as delayed
        // input and then be overwritten.
        for (int s = 1; s <= 2 * frames + 10; ++s) {
            original.update();
            restored->update();
            expect_same_frames(original, *restored, s);
            // A failed ASSERT inside the helper returns only from the helper, so the test has to
            // stop itself here.
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_TRUE(same_continuation(original.rng, restored->rng));
    }
    EXPECT_TRUE(saw_leader);
    EXPECT_TRUE(saw_refractory);
}

INSTANTIATE_TEST_SUITE_P(RingLengths, SnapshotRoundTrip,
                         ::testing::Values(RingCase{2, 0.1, 1}, RingCase{9, 0.1, 1},
                                           RingCase{16, 0.5, 2}, RingCase{16, 0.5, 5},
                                           RingCase{40, 0.7, 5}));

TEST(Snapshot, FreshSimulationRoundTripsBeforeAnyStep) {
    Simulation2d original(churning(12, 0.5, 2), MT19937(3u));
    const auto restored = load_snapshot(save_snapshot(original));
    EXPECT_EQ(save_snapshot(*restored), save_snapshot(original));
    EXPECT_FALSE(restored->has_node(0));
    // The frames past the ring stay zero, as construction leaves them.
    const auto n = static_cast<Eigen::Index>(12);
    // This setup has a capacity of 6 frames and a ring of 3. The 3 spare frames, 5 state columns
    // each, are not in the snapshot, so loading has to supply their zeros.
    EXPECT_TRUE(restored->state_buffer.rightCols(5 * 3).isZero());
    EXPECT_EQ(restored->state_buffer.rows(), n);
}

TEST(Snapshot, Crc32IsZlibs) {
    const char text[] = "123456789";
    EXPECT_EQ(crc32(text, 9), 0xCBF43926u);
    // Passing the checksum of the first 4 characters as the third argument continues it over the
    // other 5, giving the same value as one call over all 9.
    EXPECT_EQ(crc32(text + 4, 5, crc32(text, 4)), 0xCBF43926u);
    EXPECT_EQ(crc32(text, 0), 0u);
}

TEST(Snapshot, HeaderRecordsVersionAndSizes) {
    Simulation2d sim(churning(5, 0.5, 2), MT19937(1u));
    const std::string bytes = save_snapshot(sim);
    EXPECT_EQ(bytes.substr(0, 8), "MRMXSNAP");
    std::uint32_t format;
    std::memcpy(&format, bytes.data() + kFormatAt, 4);
    EXPECT_EQ(format, kSnapshotFormat);
    EXPECT_EQ(std::string(bytes.data() + kVersionAt), std::string(snapshot_writer_version()));
    // N, F and C are adjacent 4-byte integers, read in one copy. F is 2 buffer cycles + 1 = 3. N
    // is stored again as the first parameter, which lets loading cross-check the two.
    std::int32_t sizes[3];
    std::memcpy(sizes, bytes.data() + kNAt, sizeof(sizes));
    EXPECT_EQ(sizes[0], 5);
    EXPECT_EQ(sizes[1], 3);
    EXPECT_EQ(sizes[2], 6);
    std::int32_t n_field;
    std::memcpy(&n_field, bytes.data() + kParamsAt, 4);
    EXPECT_EQ(n_field, 5);
}

// A small valid snapshot to damage.
std::string small_snapshot() {
    Simulation2d sim(churning(3, 0.3, 2), MT19937(11u));
    for (int s = 0; s < 4; ++s) sim.update();
    return save_snapshot(sim);
}

// Passes only if loading throws std::invalid_argument with the needle in a single-line message. An
// exception of another type escapes the handler and fails the test.
void expect_refused(const std::string& bytes, const std::string& needle) {
    try {
        load_snapshot(bytes);
        ADD_FAILURE() << "accepted bytes that should be refused (" << needle << ")";
    } catch (const std::invalid_argument& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(needle), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
    }
}

TEST(SnapshotRefusal, EveryTruncationIsRefused) {
    const std::string bytes = small_snapshot();
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_THROW(load_snapshot(bytes.substr(0, length)), std::invalid_argument) << length;
    }
    expect_refused(bytes.substr(0, 100), "truncated");
    expect_refused(bytes.substr(0, bytes.size() - 1), "truncated");
    // The size must match exactly, so one extra byte after the checksum is refused as well.
    expect_refused(bytes + '\0', "declares");
}

// The checksum is left stale, and flips inside the stored checksum itself count too. Each of the 8
// bits of every byte costs one load, which is why the snapshot is kept small.
TEST(SnapshotRefusal, EverySingleBitFlipIsRefused) {
    const std::string bytes = small_snapshot();
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = bytes;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            EXPECT_THROW(load_snapshot(damaged), std::invalid_argument) << at << ":" << bit;
        }
    }
}

// None of these faults is resealed, yet the first two must be reported by name, so magic and
// format have to be checked before the checksum. The format case relies on kSnapshotFormat not
// being 2.
TEST(SnapshotRefusal, HeaderFaultsAreNamed) {
    const std::string good = small_snapshot();
    std::string bytes = good;
    bytes[0] = 'X';
    expect_refused(bytes, "magic");

    bytes = good;
    poke<std::uint32_t>(bytes, kFormatAt, 2u);
    expect_refused(bytes, "format version 2 is not supported");

    bytes = good;
    bytes[bytes.size() / 2] ^= 0x10;
    expect_refused(bytes, "checksum mismatch");
}

struct ResealedFault {
    const char* name;
    void (*damage)(std::string&);
    const char* needle;
};

class SnapshotResealed : public ::testing::TestWithParam<ResealedFault> {};

// Faults with a valid checksum: only the consistency checks can catch them.
TEST_P(SnapshotResealed, IsRefusedWithoutAllocating) {
    std::string bytes = small_snapshot();
    GetParam().damage(bytes);
    reseal(bytes);
    expect_refused(bytes, GetParam().needle);
}

// The boundary cases lie just outside the valid range: an index of 624 is legal and 625 is not,
// and a ring of 3 frames has slots 0 to 2. The timestep is the double at byte 104, after 8 leading
// bytes and seven other doubles of the parameters.
INSTANTIATE_TEST_SUITE_P(
    Faults, SnapshotResealed,
    ::testing::Values(
        ResealedFault{"huge_n",
                      [](std::string& b) {
                          // Both copies of N change together, so the disagreement check cannot
                          // fire first. The declared size then has to be compared with the real
                          // length before anything of that size is allocated.
                          poke<std::int32_t>(b, kNAt, 2147483647);
                          poke<std::int32_t>(b, kParamsAt, 2147483647);
                      },
                      "declares"},
        ResealedFault{"huge_ring",
                      [](std::string& b) {
                          poke<std::int32_t>(b, kFAt, 2147483647);
                          poke<std::int32_t>(b, kCAt, 2147483647);
                      },
                      "declares"},
        ResealedFault{"zero_n", [](std::string& b) { poke<std::int32_t>(b, kNAt, 0); },
                      "impossible sizes"},
        ResealedFault{"n_disagrees_with_params",
                      [](std::string& b) { poke<std::int32_t>(b, kParamsAt, 4); },
                      "disagree with the parameters"},
        ResealedFault{"capacity_disagrees", [](std::string& b) { poke<std::int32_t>(b, kCAt, 7); },
                      "frame capacity"},
        ResealedFault{"timestep_zero",
                      [](std::string& b) { poke<double>(b, kParamsAt + 8 + 7 * 8, 0.0); },
                      "kTIMESTEP"},
        ResealedFault{"engine_index_past_end",
                      [](std::string& b) { poke<std::uint32_t>(b, kIndexAt, 625u); },
                      "index 625"},
        ResealedFault{"slot_outside_ring",
                      [](std::string& b) { poke<std::int32_t>(b, kSlotAt, 3); }, "ring slot 3"},
        ResealedFault{"negative_slot",
                      [](std::string& b) { poke<std::int32_t>(b, kSlotAt, -1); }, "ring slot -1"},
        ResealedFault{"version_not_text", [](std::string& b) { b[kVersionAt + 1] = '\n'; },
                      "version field"},
        ResealedFault{"version_empty", [](std::string& b) { b[kVersionAt] = '\0'; },
                      "version field"}),
    [](const ::testing::TestParamInfo<ResealedFault>& info) { return info.param.name; });

}  // namespace
}  // namespace murmurex

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "neighbours/fast_forces.hpp"

namespace murmurex {

// The grid's share of a step's force pass: the kernel over the agents in cell
// order. A team takes it in blocks on demand; each member writes its own
// scratch row and the results go by agent id, so any team, and any order of
// the blocks, gives the same bits.
class GridForcePass {
public:
    GridForcePass(const FastForceJob& job, FastForcesKernel kernel, std::int32_t agents,
                  double* dist2_rows, std::int32_t* slot_rows, std::size_t row_stride);
    GridForcePass(const GridForcePass&) = delete;
    GridForcePass& operator=(const GridForcePass&) = delete;

    // Every agent, on the calling thread, as one block.
    void run_all();
    // Blocks of kForceBlock agents until none is left: called once by every
    // member of a team of `members`, with its member number. Each member first
    // works through its own contiguous share, in order, so the rows of cells
    // its blocks search stay in its own caches; then it helps with the shares
    // of the others.
    void take_blocks(int member, int members);
    // Agents the kernel left to the tree search, once every call has returned.
    std::int32_t deferred() const { return deferred_.load(std::memory_order_relaxed); }

private:
    FastScratch scratch(int member) const;

    const FastForceJob job_;
    const FastForcesKernel kernel_;
    const std::int32_t agents_;
    double* const dist2_rows_;
    std::int32_t* const slot_rows_;
    const std::size_t row_stride_;
    // The next agent of each member's share, each on a cache line of its own;
    // a team larger than this shares cursor 0 alone. 64 bits: the members
    // overshoot the end by up to a block each, which must not wrap around for
    // a count near the int32 limit.
    static constexpr int kMaxShares = 16;
    struct alignas(64) Cursor {
        std::atomic<std::int64_t> next{0};
    };
    Cursor cursors_[kMaxShares];
    std::atomic<std::int32_t> deferred_{0};
};

}  // namespace murmurex

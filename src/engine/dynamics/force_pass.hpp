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
    // member of a team, with its member number.
    void take_blocks(int member);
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
    // 64 bits: the members overshoot the agent count by up to a block each,
    // which must not wrap around for a count near the int32 limit.
    std::atomic<std::int64_t> next_{0};
    std::atomic<std::int32_t> deferred_{0};
};

}  // namespace murmurex

/*
 * Computes the forces of a step with a grid kernel, falling back on a tree search for agents the
 * kernel defers, or with the tree alone. grid_force_pass binds the simulation's arrays and
 * coefficients into a job, and the pass it returns runs the kernel in one call or in blocks shared
 * by a team, counting deferred agents. forces_for_deferred takes that count once all blocks are
 * done, because it looks for markers in the third column of forces.
 */
#include "dynamics/force_pass.hpp"

#include <algorithm>

#include "parallel/partition.hpp"
#include "parallel/thresholds.hpp"
#include "simulation.hpp"

namespace murmurex {

GridForcePass::GridForcePass(const FastForceJob& job, FastForcesKernel kernel,
                             std::int32_t agents, double* dist2_rows, std::int32_t* slot_rows,
                             std::size_t row_stride)
    : job_(job),
      kernel_(kernel),
      agents_(agents),
      dist2_rows_(dist2_rows),
      slot_rows_(slot_rows),
      row_stride_(row_stride) {}

FastScratch GridForcePass::scratch(int member) const {
    const std::size_t offset = static_cast<std::size_t>(member) * row_stride_;
    return FastScratch{dist2_rows_ + offset, slot_rows_ + offset};
}

void GridForcePass::run_all() {
    deferred_.store(kernel_(job_, scratch(0), 0, agents_), std::memory_order_relaxed);
}

// The cursors only advance and are not reset here, so one object serves one pass.
void GridForcePass::take_blocks(int member, int members) {
    const FastScratch rows = scratch(member);
    // The results go by agent id: whoever computes a block, the bits are the same.
    const int shares = members <= kMaxShares ? members : 1;
    std::int32_t mine = 0;
    for (int k = 0; k < shares; ++k) {
        // With 4 shares, member 2 visits 2, 3, 0, 1. The scratch row still follows the member, not
        // the share, so helpers never collide.
        const int share = (member + k) % shares;
        const Share range = share_of(agents_, share, shares);
        std::atomic<std::int64_t>& next = cursors_[share].next;
        for (;;) {
            // The cursor counts from 0 within the share; the atomic add gives each block to
            // exactly one member.
            const std::int64_t begin =
                range.begin + next.fetch_add(kForceBlock, std::memory_order_relaxed);
            if (begin >= range.end) break;
            const auto first = static_cast<std::int32_t>(begin);
            mine += kernel_(job_, rows, first, first + std::min(kForceBlock, range.end - first));
        }
    }
    deferred_.fetch_add(mine, std::memory_order_relaxed);
}

GridForcePass Simulation2d::grid_force_pass() {
    const std::int32_t n = params.kN_BIRDS;
    const GridBuffers grid = grid_buffers();
    FastForceJob job{};
    job.xs = grid.xs;
    job.ys = grid.ys;
    job.vxs = grid.vxs;
    job.vys = grid.vys;
    job.ids = grid.ids;
    job.cell_start = grid.cell_start;
    job.gx = grid_.gx;
    job.gy = grid_.gy;
    job.min_x = grid_.min_x;
    job.min_y = grid_.min_y;
    job.cell = grid_.cell;
    job.inv_cell = grid_.inv_cell;
    job.margin = grid_.margin;
    job.k = params.kM;
    // Capped at the n - 1 other agents: with n = 8, kM = 7 keeps 7, while kM = 3 keeps 4.
    job.keep = std::min(params.kM + 1, n - 1);
    job.alpha = params.kALI / static_cast<double>(params.kM);
    job.attraction = params.kATT;
    job.repulsion = -params.kREP;
    job.epsilon = params.kEPSILON;
    job.sorted_status = grid.sorted_status;
    job.sorted_radius2 = grid.sorted_radius2;
    job.radius2 = neighbour_radius2_.data();
    job.fx = forces.col(0).data();
    job.fy = forces.col(1).data();
    job.nearest = forces.col(2).data();
    // The pass holds raw pointers into this simulation's arrays, which must stay allocated and
    // unmoved while it runs.
    return GridForcePass(job, fast_forces_kernel(), n, fast_dist2_.data(), fast_slot_.data(),
                         fast_stride_);
}

void Simulation2d::forces_for_deferred(std::int32_t deferred) {
    tree_searched_ = deferred;
    if (deferred == 0) return;
    // Ties (or overflow) somewhere: the tree over the same delayed positions
    // decides those agents, in the order of equal distances its search defines.
    build_delayed_tree();
    const std::int32_t n = params.kN_BIRDS;
    const double* status = current_state.col(kStatus);
    const double* nearest = forces.col(2).data();
    for (std::int32_t i = 0; i < n; ++i) {
        // This overwrites row i alone, marker included, so the markers of later agents survive
        // until the loop reaches them.
        if (nearest[i] == kDeferred) force_from_tree(i, next_state, status);
    }
}

void Simulation2d::tree_force_pass() {
    compute_forces(next_state, current_state.col(kStatus));
    tree_searched_ = params.kN_BIRDS;
}

}  // namespace murmurex

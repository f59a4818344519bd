#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "dispatch.hpp"
#include "simulation.hpp"

namespace murmurex {

namespace {

// About this many agents per cell: the square searched around an agent then
// spans a few short rows of cells.
constexpr double kAgentsPerCell = 1.0;
// Beyond this mean number of agents sharing an agent's cell (the flock is
// packed into a few cells of a wide bounding box) the tree search is cheaper.
constexpr double kMaxMeanOccupancy = 48.0;
// Agents per block handed to a worker at a time.
constexpr std::int32_t kChunk = 256;
// Below this many agents the workers cost more than they save.
constexpr std::int32_t kParallelMin = 4096;

}  // namespace

FastForcesKernel fast_forces_kernel() {
    switch (selected_isa()) {
        case Isa::kAvx512:
            return kernels::fast_forces_avx512;
        case Isa::kAvx2:
            return kernels::fast_forces_avx2;
        case Isa::kBaseline:
            break;
    }
    return kernels::fast_forces_baseline;
}

bool Simulation2d::build_grid() {
    const std::int32_t n = params.kN_BIRDS;
    const double* x = next_state.col(kX);
    const double* y = next_state.col(kY);

    double min_x = x[0], max_x = x[0], min_y = y[0], max_y = y[0];
    bool finite = true;
    for (std::int32_t i = 0; i < n; ++i) {
        finite = finite && std::isfinite(x[i]) && std::isfinite(y[i]);
        min_x = x[i] < min_x ? x[i] : min_x;
        max_x = x[i] > max_x ? x[i] : max_x;
        min_y = y[i] < min_y ? y[i] : min_y;
        max_y = y[i] > max_y ? y[i] : max_y;
    }
    if (!finite) return false;
    const double wx = max_x - min_x;
    const double wy = max_y - min_y;
    if (!std::isfinite(wx) || !std::isfinite(wy) || (wx == 0.0 && wy == 0.0)) return false;

    // The cell side only decides how much is scanned, never the result.
    const double cells_wanted = std::max(1.0, static_cast<double>(n) / kAgentsPerCell);
    double cell = std::max(std::sqrt(wx * wy / cells_wanted), std::max(wx, wy) / cells_wanted);
    if (!(cell > 0.0) || !std::isfinite(cell)) return false;
    const double max_cells = 2.0 * static_cast<double>(n) - 1.0;  // node_left holds 2N offsets
    double cols = std::floor(wx / cell) + 1.0;
    double rows = std::floor(wy / cell) + 1.0;
    while (cols * rows > max_cells) {
        cell *= 1.25;
        cols = std::floor(wx / cell) + 1.0;
        rows = std::floor(wy / cell) + 1.0;
    }
    const auto gx = static_cast<std::int32_t>(cols);
    const auto gy = static_cast<std::int32_t>(rows);
    const std::int32_t cells = gx * gy;
    const double inv_cell = 1.0 / cell;

    // The arrays of the tree now hold the grid.
    tree_built_ = false;
    std::int32_t* starts = node_left.data();
    std::int32_t* agent_cell = node_right.data();
    std::fill(starts, starts + cells + 1, 0);
    for (std::int32_t i = 0; i < n; ++i) {
        const double at_x = (x[i] - min_x) * inv_cell;
        const double at_y = (y[i] - min_y) * inv_cell;
        const std::int32_t cx = at_x < cols ? static_cast<std::int32_t>(at_x) : gx - 1;
        const std::int32_t cy = at_y < rows ? static_cast<std::int32_t>(at_y) : gy - 1;
        const std::int32_t c = cy * gx + cx;
        agent_cell[i] = c;
        ++starts[c + 1];
    }
    double occupancy = 0.0;
    for (std::int32_t c = 1; c <= cells; ++c) {
        occupancy += static_cast<double>(starts[c]) * static_cast<double>(starts[c]);
    }
    if (occupancy > kMaxMeanOccupancy * static_cast<double>(n)) return false;
    for (std::int32_t c = 1; c <= cells; ++c) starts[c] += starts[c - 1];

    const double* vx = next_state.col(kVX);
    const double* vy = next_state.col(kVY);
    double* sx = sorted_points.col(0).data();
    double* sy = sorted_points.col(1).data();
    std::int32_t* ids = point_order.data();
    double* svx = scratch_x.data();
    double* svy = scratch_y.data();
    // The force pass reads these per agent in cell order: sorted here, where
    // the ids are read in order anyway, they stay out of its memory stalls.
    const double* status = current_state.col(kStatus);
    const double* radius2 = neighbour_radius2_.data();
    double* sorted_status = force_rows.col(0).data();
    double* sorted_radius2 = force_rows.col(1).data();
    // Each cell's start serves as its cursor, then the offsets shift back.
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t p = starts[agent_cell[i]]++;
        sx[p] = x[i];
        sy[p] = y[i];
        ids[p] = i;
        svx[p] = vx[i];
        svy[p] = vy[i];
        sorted_status[p] = status[i];
        sorted_radius2[p] = radius2[i];
    }
    for (std::int32_t c = cells; c > 0; --c) starts[c] = starts[c - 1];
    starts[0] = 0;

    grid_x_ = gx;
    grid_y_ = gy;
    grid_min_x_ = min_x;
    grid_min_y_ = min_y;
    grid_cell_ = cell;
    grid_inv_cell_ = inv_cell;
    // Cell boundaries are computed with a relative rounding error far below
    // 1e-12 of the coordinates' magnitude; the search keeps that much slack.
    grid_margin_ = 1e-12 * (std::fabs(min_x) + std::fabs(max_x) + std::fabs(min_y) +
                            std::fabs(max_y) + cell);
    return true;
}

void Simulation2d::compute_step_forces(WorkerPool* pool) {
    const std::int32_t n = params.kN_BIRDS;
    const double* status = current_state.col(kStatus);
    if (!build_grid()) {
        const PositionsView delayed_positions(next_state.data, n, 2,
                                              Eigen::OuterStride<>(n));
        build_tree(delayed_positions);
        compute_forces(next_state, status);
        tree_source_ = TreeSource::kBuilt;
        tree_searched_ = n;
        return;
    }

    FastForceJob job{};
    job.xs = sorted_points.col(0).data();
    job.ys = sorted_points.col(1).data();
    job.vxs = scratch_x.data();
    job.vys = scratch_y.data();
    job.ids = point_order.data();
    job.cell_start = node_left.data();
    job.gx = grid_x_;
    job.gy = grid_y_;
    job.min_x = grid_min_x_;
    job.min_y = grid_min_y_;
    job.cell = grid_cell_;
    job.inv_cell = grid_inv_cell_;
    job.margin = grid_margin_;
    job.k = params.kM;
    job.keep = std::min(params.kM + 1, n - 1);
    job.alpha = params.kALI / static_cast<double>(params.kM);
    job.attraction = params.kATT;
    job.repulsion = -params.kREP;
    job.epsilon = params.kEPSILON;
    job.sorted_status = force_rows.col(0).data();
    job.sorted_radius2 = force_rows.col(1).data();
    job.radius2 = neighbour_radius2_.data();
    job.fx = forces.col(0).data();
    job.fy = forces.col(1).data();
    job.nearest = forces.col(2).data();

    const FastForcesKernel kernel = fast_forces_kernel();
    std::int32_t deferred = 0;
    if (pool == nullptr || pool->size() == 1 || n < kParallelMin) {
        deferred = kernel(job, FastScratch{fast_dist2_.data(), fast_slot_.data()}, 0, n);
    } else {
        std::atomic<std::int32_t> next{0};
        std::atomic<std::int32_t> total{0};
        auto task = [&](int member) {
            const std::size_t offset = static_cast<std::size_t>(member) * fast_keep_;
            const FastScratch scratch{fast_dist2_.data() + offset, fast_slot_.data() + offset};
            std::int32_t mine = 0;
            for (;;) {
                const std::int32_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
                if (begin >= n) break;
                mine += kernel(job, scratch, begin, std::min(begin + kChunk, n));
            }
            total.fetch_add(mine, std::memory_order_relaxed);
        };
        pool->run(task);
        deferred = total.load();
    }
    tree_source_ = TreeSource::kGrid;
    tree_searched_ = deferred;
    if (deferred == 0) return;

    // Ties (or overflow) somewhere: the tree over the same delayed positions
    // decides those agents, exactly as the design's search orders them.
    const PositionsView delayed_positions(next_state.data, n, 2, Eigen::OuterStride<>(n));
    build_tree(delayed_positions);
    tree_source_ = TreeSource::kBuilt;
    const double* nearest = forces.col(2).data();
    for (std::int32_t i = 0; i < n; ++i) {
        if (nearest[i] == kDeferred) force_from_tree(i, next_state, status);
    }
}

void Simulation2d::ensure_tree() {
    if (tree_source_ != TreeSource::kGrid) return;
    const std::int32_t n = params.kN_BIRDS;
    // The grid holds the step's delayed positions in cell order; put them back
    // in agent order (split_value has room for both columns, and the build
    // reads its input only before it writes any node).
    double* by_id = split_value.data();
    const double* sx = sorted_points.col(0).data();
    const double* sy = sorted_points.col(1).data();
    for (std::int32_t p = 0; p < n; ++p) {
        by_id[point_order[p]] = sx[p];
        by_id[n + point_order[p]] = sy[p];
    }
    const PositionsView positions(by_id, n, 2, Eigen::OuterStride<>(n));
    build_tree(positions);
    tree_source_ = TreeSource::kBuilt;
}

void Simulation2d::size_fast_scratch(int members) {
    const std::int32_t n = params.kN_BIRDS;
    const std::int32_t wanted = params.kM + 1 < n ? params.kM + 1 : n;
    fast_keep_ = wanted < 1 ? 1 : wanted;
    fast_dist2_.assign(static_cast<std::size_t>(members) * fast_keep_, 0.0);
    fast_slot_.assign(static_cast<std::size_t>(members) * fast_keep_, 0);
}

void Simulation2d::set_worker_threads(int count) {
    if (count < 1) count = 1;
    const int have = workers_ ? workers_->size() : 1;
    if (count == have) return;
    workers_.reset();
    if (count > 1) workers_ = std::make_unique<WorkerPool>(count);
    size_fast_scratch(count);
}

}  // namespace murmurex

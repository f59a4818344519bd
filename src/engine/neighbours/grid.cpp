#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "neighbours/dispatch.hpp"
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
// Largest team whose partial results the grid build keeps on the stack.
constexpr int kMaxTeam = 1024;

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

namespace {

// Runs task(member, members) on every member of the pool, or inline as the
// only member when there is no pool.
template <typename Task>
void on_team(WorkerPool* pool, Task&& task) {
    if (pool == nullptr || pool->size() == 1) {
        task(0, 1);
        return;
    }
    const int members = pool->size();
    auto call = [&](int member) { task(member, members); };
    pool->run(call);
}

inline std::int32_t share(std::int32_t total, int member, int members) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(total) * member / members);
}

struct Bounds {
    double min_x, max_x, min_y, max_y;
    bool finite;
};

}  // namespace

bool Simulation2d::build_grid(WorkerPool* pool) {
    const std::int32_t n = params.kN_BIRDS;
    const double* x = next_state.col(kX);
    const double* y = next_state.col(kY);
    if (pool != nullptr && n < kParallelMin) pool = nullptr;
    const int members = pool == nullptr ? 1 : pool->size();

    // Bounds and finiteness, each member over its share of the agents.
    Bounds parts[kMaxTeam];
    on_team(pool, [&](int member, int team) {
        const std::int32_t begin = share(n, member, team);
        const std::int32_t end = share(n, member + 1, team);
        // An empty share reports agent 0, which the whole range holds anyway.
        const std::int32_t seed = begin < end ? begin : 0;
        Bounds b{x[seed], x[seed], y[seed], y[seed], true};
        for (std::int32_t i = begin; i < end; ++i) {
            b.finite = b.finite && std::isfinite(x[i]) && std::isfinite(y[i]);
            b.min_x = x[i] < b.min_x ? x[i] : b.min_x;
            b.max_x = x[i] > b.max_x ? x[i] : b.max_x;
            b.min_y = y[i] < b.min_y ? y[i] : b.min_y;
            b.max_y = y[i] > b.max_y ? y[i] : b.max_y;
        }
        if (member < kMaxTeam) parts[member] = b;
    });
    Bounds all = parts[0];
    for (int m = 1; m < members && m < kMaxTeam; ++m) {
        all.finite = all.finite && parts[m].finite;
        all.min_x = parts[m].min_x < all.min_x ? parts[m].min_x : all.min_x;
        all.max_x = parts[m].max_x > all.max_x ? parts[m].max_x : all.max_x;
        all.min_y = parts[m].min_y < all.min_y ? parts[m].min_y : all.min_y;
        all.max_y = parts[m].max_y > all.max_y ? parts[m].max_y : all.max_y;
    }
    if (!all.finite) return false;
    const double min_x = all.min_x, max_x = all.max_x, min_y = all.min_y, max_y = all.max_y;
    const double wx = max_x - min_x;
    const double wy = max_y - min_y;
    if (!std::isfinite(wx) || !std::isfinite(wy) || (wx == 0.0 && wy == 0.0)) return false;

    // The cell side only decides how much is scanned, never the result.
    const double cells_wanted = std::max(1.0, static_cast<double>(n) / kAgentsPerCell);
    double cell = std::max(std::sqrt(wx * wy / cells_wanted), std::max(wx, wy) / cells_wanted);
    // A side below the smallest normal double has lost its relative precision:
    // x1.25 rounds a side of one or two subnormal steps back to itself, 1 / side
    // overflows, and the rounding margin of the search rounds to nothing. The
    // tree serves such tightly packed frames.
    if (!(cell >= std::numeric_limits<double>::min()) || !std::isfinite(cell)) return false;
    // node_left holds 2N offsets, and the cell count must fit an int32.
    const double max_cells = std::min(2.0 * static_cast<double>(n) - 1.0,
                                      static_cast<double>(std::numeric_limits<std::int32_t>::max() - 1));
    double cols = std::floor(wx / cell) + 1.0;
    double rows = std::floor(wy / cell) + 1.0;
    // A normal side grows by a quarter (less a rounding) on every pass, and a
    // side over 1.25 max(wx, wy) makes a single cell: from its start at
    // max(wx, wy) / cells_wanted or more, this ends within
    // log(cells_wanted) / log(1.25) + 2 passes (under 100 for any int32 N).
    while (cols * rows > max_cells) {
        const double wider = cell * 1.25;
        if (!std::isfinite(wider)) return false;  // only near overflow: the tree copes
        cell = wider;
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
    on_team(pool, [&](int member, int team) {
        for (std::int32_t i = share(n, member, team); i < share(n, member + 1, team); ++i) {
            const double at_x = (x[i] - min_x) * inv_cell;
            const double at_y = (y[i] - min_y) * inv_cell;
            const std::int32_t cx = at_x < cols ? static_cast<std::int32_t>(at_x) : gx - 1;
            const std::int32_t cy = at_y < rows ? static_cast<std::int32_t>(at_y) : gy - 1;
            agent_cell[i] = cy * gx + cx;
        }
    });

    // A counting sort by cell. Each member owns a band of grid rows, whose
    // cells are one contiguous range: it counts and places only the agents
    // of its band, in agent order, so the result is the same on any team.
    std::int32_t band_count[kMaxTeam + 1] = {};
    double band_occupancy[kMaxTeam] = {};
    on_team(pool, [&](int member, int team) {
        const std::int32_t first = share(gy, member, team) * gx;
        const std::int32_t last = share(gy, member + 1, team) * gx;  // one past
        std::fill(starts + first, starts + last, 0);
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t c = agent_cell[i];
            if (c >= first && c < last) ++starts[c];
        }
        std::int32_t total = 0;
        double occupancy = 0.0;
        for (std::int32_t c = first; c < last; ++c) {
            const std::int32_t count = starts[c];
            occupancy += static_cast<double>(count) * static_cast<double>(count);
            starts[c] = total;  // offset within the band, for now
            total += count;
        }
        band_count[member] = total;
        band_occupancy[member] = occupancy;
    });
    double occupancy = 0.0;
    std::int32_t band_base[kMaxTeam + 1] = {};
    for (int m = 0; m < members; ++m) {
        occupancy += band_occupancy[m];
        band_base[m + 1] = band_base[m] + band_count[m];
    }
    if (occupancy > kMaxMeanOccupancy * static_cast<double>(n)) return false;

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
    on_team(pool, [&](int member, int team) {
        const std::int32_t first = share(gy, member, team) * gx;
        const std::int32_t last = share(gy, member + 1, team) * gx;
        const std::int32_t base = band_base[member];
        for (std::int32_t c = first; c < last; ++c) starts[c] += base;
        // Each cell's start serves as its cursor, then the offsets shift back.
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t c = agent_cell[i];
            if (c < first || c >= last) continue;
            const std::int32_t p = starts[c]++;
            sx[p] = x[i];
            sy[p] = y[i];
            ids[p] = i;
            svx[p] = vx[i];
            svy[p] = vy[i];
            sorted_status[p] = status[i];
            sorted_radius2[p] = radius2[i];
        }
        for (std::int32_t c = last - 1; c > first; --c) starts[c] = starts[c - 1];
        if (first < last) starts[first] = base;
    });
    starts[cells] = n;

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

bool Simulation2d::compute_step_forces(WorkerPool* pool, void (Simulation2d::*alongside)()) {
    const std::int32_t n = params.kN_BIRDS;
    const double* status = current_state.col(kStatus);
    if (!build_grid(pool)) {
        const PositionsView delayed_positions(next_state.data, n, 2,
                                              Eigen::OuterStride<>(n));
        build_tree(delayed_positions);
        compute_forces(next_state, status);
        tree_source_ = TreeSource::kBuilt;
        tree_searched_ = n;
        return false;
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
    bool ran_alongside = false;
    if (pool == nullptr || pool->size() == 1 || n < kParallelMin) {
        deferred = kernel(job, FastScratch{fast_dist2_.data(), fast_slot_.data()}, 0, n);
    } else {
        // 64 bits: the members overshoot n by up to a block each, which must
        // not wrap around for an n near the int32 limit.
        std::atomic<std::int64_t> next{0};
        std::atomic<std::int32_t> total{0};
        auto task = [&](int member) {
            // The blocks are taken on demand, so the others absorb this.
            if (member == 0 && alongside != nullptr) (this->*alongside)();
            const std::size_t offset = static_cast<std::size_t>(member) * fast_stride_;
            const FastScratch scratch{fast_dist2_.data() + offset, fast_slot_.data() + offset};
            std::int32_t mine = 0;
            for (;;) {
                const std::int64_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
                if (begin >= n) break;
                const auto first = static_cast<std::int32_t>(begin);
                mine += kernel(job, scratch, first, first + std::min(kChunk, n - first));
            }
            total.fetch_add(mine, std::memory_order_relaxed);
        };
        pool->run(task);
        deferred = total.load();
        ran_alongside = alongside != nullptr;
    }
    tree_source_ = TreeSource::kGrid;
    tree_searched_ = deferred;
    if (deferred == 0) return ran_alongside;

    // Ties (or overflow) somewhere: the tree over the same delayed positions
    // decides those agents, exactly as the design's search orders them.
    const PositionsView delayed_positions(next_state.data, n, 2, Eigen::OuterStride<>(n));
    build_tree(delayed_positions);
    tree_source_ = TreeSource::kBuilt;
    const double* nearest = forces.col(2).data();
    for (std::int32_t i = 0; i < n; ++i) {
        if (nearest[i] == kDeferred) force_from_tree(i, next_state, status);
    }
    return ran_alongside;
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
    // Rows of at least eight: the widest path keeps up to eight in one vector.
    fast_keep_ = wanted < 8 ? 8 : wanted;
    // Whole 64-byte lines per row (16 elements cover a line of either type),
    // plus one line of gap, so that rows never share a line whatever the base.
    constexpr std::size_t kLine = 16;
    fast_stride_ = (static_cast<std::size_t>(fast_keep_) + kLine - 1) / kLine * kLine + kLine;
    fast_dist2_.assign(static_cast<std::size_t>(members) * fast_stride_, 0.0);
    fast_slot_.assign(static_cast<std::size_t>(members) * fast_stride_, 0);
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

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "parallel/partition.hpp"
#include "simulation.hpp"

namespace murmurex {

namespace {

// About this many agents per cell: the square searched around an agent then
// spans a few short rows of cells.
constexpr double kAgentsPerCell = 1.0;
// Beyond this mean number of agents sharing an agent's cell (the flock is
// packed into a few cells of a wide bounding box) the tree search is cheaper.
constexpr double kMaxMeanOccupancy = 48.0;
// Largest team whose partial results the build keeps on the stack.
constexpr int kMaxTeam = 1024;

struct Bounds {
    double min_x, max_x, min_y, max_y;
    bool finite;
};

}  // namespace

bool Simulation2d::build_grid(WorkerPool* team) {
    const std::int32_t n = params.kN_BIRDS;
    const double* x = next_state.col(kX);
    const double* y = next_state.col(kY);
    const int team_size = team == nullptr ? 1 : team->size();

    // Bounds and finiteness, each member over its share of the agents.
    Bounds parts[kMaxTeam];
    on_team(team, [&](int member, int members) {
        const auto [begin, end] = share_of(n, member, members);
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
    for (int m = 1; m < team_size && m < kMaxTeam; ++m) {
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
    // cell_start has room for 2N offsets, and the cell count must fit an int32.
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
    const GridBuffers grid = grid_buffers();
    std::int32_t* starts = grid.cell_start;
    std::int32_t* agent_cell = grid.agent_cell;
    // A team sorts by bands of grid rows, one band per member. So that no
    // member scans every agent to find those of its band, each member lists
    // the agents of its share by band, in agent order: band b's agents are
    // then the b-th part of every member's list, taken in member order.
    // (Alone, the one band holds every agent and no list is needed.)
    std::int32_t band_row[kMaxTeam + 1];
    for (int b = 0; b <= team_size && b <= kMaxTeam; ++b) {
        band_row[b] = b == team_size ? gy : share_of(gy, b, team_size).begin;
    }
    std::int32_t* by_band = grid.by_band;
    std::int32_t* band_counts = band_counts_.data();  // [member][band]
    on_team(team, [&](int member, int members) {
        const auto [begin, end] = share_of(n, member, members);
        for (std::int32_t i = begin; i < end; ++i) {
            const double at_x = (x[i] - min_x) * inv_cell;
            const double at_y = (y[i] - min_y) * inv_cell;
            const std::int32_t cx = at_x < cols ? static_cast<std::int32_t>(at_x) : gx - 1;
            const std::int32_t cy = at_y < rows ? static_cast<std::int32_t>(at_y) : gy - 1;
            agent_cell[i] = cy * gx + cx;
        }
        if (members == 1) return;
        std::int32_t* counts = band_counts + static_cast<std::size_t>(member) * members;
        std::fill(counts, counts + members, 0);
        const auto band_of = [&](std::int32_t i) {
            const std::int32_t cy = agent_cell[i] / gx;
            // The bands split the rows evenly: the guess is off by one at most.
            auto b = static_cast<std::int32_t>(static_cast<std::int64_t>(cy) * members / gy);
            while (cy >= band_row[b + 1]) ++b;
            while (cy < band_row[b]) --b;
            return b;
        };
        for (std::int32_t i = begin; i < end; ++i) ++counts[band_of(i)];
        // The offsets of each band's part within this member's list, then the list.
        std::int32_t cursor[kMaxTeam];
        std::int32_t at = begin;
        for (int b = 0; b < members; ++b) {
            cursor[b] = at;
            at += counts[b];
        }
        for (std::int32_t i = begin; i < end; ++i) by_band[cursor[band_of(i)]++] = i;
    });
    // Calls f(i, ahead) for the agents of band `member`, in agent order, where
    // `ahead` is the agent kLookahead places later in the same list (or -1):
    // the scatter uses it to prefetch.
    constexpr std::int32_t kLookahead = 16;
    const auto for_band = [&](int member, int members, auto&& f) {
        if (members == 1) {
            for (std::int32_t i = 0; i < n; ++i) f(i, i + kLookahead < n ? i + kLookahead : -1);
            return;
        }
        for (int m = 0; m < members; ++m) {
            const std::int32_t* counts = band_counts + static_cast<std::size_t>(m) * members;
            std::int32_t at = share_of(n, m, members).begin;
            for (int b = 0; b < member; ++b) at += counts[b];
            const std::int32_t stop = at + counts[member];
            for (; at < stop; ++at) {
                f(by_band[at], at + kLookahead < stop ? by_band[at + kLookahead] : -1);
            }
        }
    };

    // A counting sort by cell. Each member owns a band of grid rows, whose
    // cells are one contiguous range: it counts and places only the agents
    // of its band, in agent order, so the result is the same on any team.
    std::int32_t band_count[kMaxTeam + 1] = {};
    double band_occupancy[kMaxTeam] = {};
    on_team(team, [&](int member, int members) {
        const Share band = share_of(gy, member, members);
        const std::int32_t first = band.begin * gx;
        const std::int32_t last = band.end * gx;  // one past
        std::fill(starts + first, starts + last, 0);
        for_band(member, members, [&](std::int32_t i, std::int32_t) { ++starts[agent_cell[i]]; });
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
    for (int m = 0; m < team_size; ++m) {
        occupancy += band_occupancy[m];
        band_base[m + 1] = band_base[m] + band_count[m];
    }
    if (occupancy > kMaxMeanOccupancy * static_cast<double>(n)) return false;

    const double* vx = next_state.col(kVX);
    const double* vy = next_state.col(kVY);
    double* sx = grid.xs;
    double* sy = grid.ys;
    std::int32_t* ids = grid.ids;
    double* svx = grid.vxs;
    double* svy = grid.vys;
    // The force pass reads these per agent in cell order: sorted here, where
    // the ids are read in order anyway, they stay out of its memory stalls.
    const double* status = current_state.col(kStatus);
    const double* radius2 = neighbour_radius2_.data();
    double* sorted_status = grid.sorted_status;
    double* sorted_radius2 = grid.sorted_radius2;
    on_team(team, [&](int member, int members) {
        const Share band = share_of(gy, member, members);
        const std::int32_t first = band.begin * gx;
        const std::int32_t last = band.end * gx;
        const std::int32_t base = band_base[member];
        for (std::int32_t c = first; c < last; ++c) starts[c] += base;
        // Each cell's start serves as its cursor, then the offsets shift back.
        for_band(member, members, [&](std::int32_t i, std::int32_t ahead) {
            // Beyond the caches each write below lands on a line of its own: ask
            // for the lines of a later agent's place now. A hint only: the place
            // may still move on before that agent's turn.
            if (ahead >= 0) {
                const std::int32_t q = starts[agent_cell[ahead]];
                __builtin_prefetch(sx + q, 1);
                __builtin_prefetch(sy + q, 1);
                __builtin_prefetch(ids + q, 1);
                __builtin_prefetch(svx + q, 1);
                __builtin_prefetch(svy + q, 1);
                __builtin_prefetch(sorted_status + q, 1);
                __builtin_prefetch(sorted_radius2 + q, 1);
            }
            const std::int32_t p = starts[agent_cell[i]]++;
            sx[p] = x[i];
            sy[p] = y[i];
            ids[p] = i;
            svx[p] = vx[i];
            svy[p] = vy[i];
            sorted_status[p] = status[i];
            sorted_radius2[p] = radius2[i];
        });
        for (std::int32_t c = last - 1; c > first; --c) starts[c] = starts[c - 1];
        if (first < last) starts[first] = base;
    });
    starts[cells] = n;

    grid_.gx = gx;
    grid_.gy = gy;
    grid_.min_x = min_x;
    grid_.min_y = min_y;
    grid_.cell = cell;
    grid_.inv_cell = inv_cell;
    // Cell boundaries are computed with a relative rounding error far below
    // 1e-12 of the coordinates' magnitude; the search keeps that much slack.
    grid_.margin = 1e-12 * (std::fabs(min_x) + std::fabs(max_x) + std::fabs(min_y) +
                            std::fabs(max_y) + cell);
    tree_source_ = TreeSource::kGrid;
    return true;
}

}  // namespace murmurex

#pragma once

#include <cstdint>

namespace murmurex {

// Everything one pass of the grid neighbour search and force computation
// reads and writes. The grid holds the delayed positions and velocities
// sorted by cell (row-major), so the cells of one grid row are one
// contiguous run.
struct FastForceJob {
    // Grid over the delayed frame.
    const double* xs;               // positions and velocities in cell order
    const double* ys;
    const double* vxs;
    const double* vys;
    const std::int32_t* ids;        // agent id at each cell-order position
    const std::int32_t* cell_start;  // gx * gy + 1 offsets into the cell order
    std::int32_t gx;
    std::int32_t gy;
    double min_x;
    double min_y;
    double cell;        // cell side h
    double inv_cell;    // 1 / h, as the build used it
    double margin;      // bound on the rounding of cell boundaries, in length units
    // Model.
    std::int32_t k;     // neighbours per agent
    std::int32_t keep;  // min(k + 1, n - 1): the k + 1-th decides whether the k-th is unique
    double alpha;       // kALI / kM
    double attraction;  // kATT
    double repulsion;   // -kREP
    double epsilon;     // kEPSILON
    // In cell order, like the positions: the current Status, and last step's
    // keep-th squared distance (0 when unknown), which only decides how much
    // is searched, never the result.
    const double* sorted_status;
    const double* sorted_radius2;
    double* radius2;  // by agent id: this step's keep-th squared distance
    // Results, by agent id: the two force columns and the nearest neighbour's
    // id, or -1 where the order of equal distances would decide the answer.
    double* fx;
    double* fy;
    double* nearest;
};

// Scratch of one thread: `keep` distances and cell-order positions.
struct FastScratch {
    double* dist2;
    std::int32_t* slot;
};

// Marker in `nearest` of an agent left to the tree search.
inline constexpr double kDeferred = -1.0;

// Neighbours and forces of the agents at cell-order positions [begin, end).
// An agent whose k nearest are not unique by distance (a tie at or inside the
// k-th distance) or whose distances overflow gets kDeferred and no force: the
// order of equal distances is the tree search's, which resolves it. Returns
// the number of agents deferred.
using FastForcesKernel = std::int32_t (*)(const FastForceJob& job, FastScratch scratch,
                                          std::int32_t begin, std::int32_t end);

namespace kernels {
std::int32_t fast_forces_baseline(const FastForceJob&, FastScratch, std::int32_t, std::int32_t);
std::int32_t fast_forces_avx2(const FastForceJob&, FastScratch, std::int32_t, std::int32_t);
std::int32_t fast_forces_avx512(const FastForceJob&, FastScratch, std::int32_t, std::int32_t);
}  // namespace kernels

// The kernel of the instruction-set path chosen for this process.
FastForcesKernel fast_forces_kernel();

}  // namespace murmurex

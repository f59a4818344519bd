#pragma once

#include <cstdint>

namespace murmurex {

// Where the grid of the last build_grid lies and how fine it is.
struct GridShape {
    std::int32_t gx = 0;    // cells per row
    std::int32_t gy = 0;    // rows of cells
    double min_x = 0.0;     // the lower left corner of the delayed frame's bounds
    double min_y = 0.0;
    double cell = 0.0;      // cell side h
    double inv_cell = 0.0;  // 1 / h, as the build used it
    double margin = 0.0;    // bound on the rounding of cell boundaries, in length units
};

// The grid's buffers under the names of what they hold. The grid lives in the
// tree's arrays: a step fills one search's buffers at a time (where the tree
// serves some agents after all, it is built once the grid is done with them),
// so the memory is shared and only the names differ.
// Simulation2d::grid_buffers() is the one place that maps them.
struct GridBuffers {
    std::int32_t* cell_start;  // node_left: gx * gy + 1 offsets into the cell order
    std::int32_t* agent_cell;  // node_right: by agent id, the agent's cell
    double* xs;                // sorted_points: the delayed positions in cell order
    double* ys;
    std::int32_t* ids;         // point_order: the agent id at each cell-order position
    double* vxs;               // scratch_x, scratch_y: the delayed velocities in cell order
    double* vys;
    double* sorted_status;     // force_rows, column 0: the current Status in cell order
    double* sorted_radius2;    // force_rows, column 1: last step's keep-th squared distance
    double* positions_by_id;   // split_value: room for X then Y of N agents in agent order
    std::int32_t* by_band;     // visit_stack: a team's agent ids grouped by band of rows
};

}  // namespace murmurex

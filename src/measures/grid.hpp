#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame.hpp"
#include "tree.hpp"

namespace murmurex::measures {

// The bounds of n positions, or false if one is not finite (n >= 1).
bool finite_bounds(const Column& x, const Column& y, std::size_t n, Box& box);

// A uniform grid over the positions of a frame, cells in row-major order, the birds
// sorted by cell (a counting sort: O(N) time and memory, no comparisons). For an
// ordinary flock, cells of one or two birds make a neighbour search touch a few
// cells; build() declines the shapes it would serve badly (a few cells holding most
// birds, extents whose squares lose their precision), which go to the Tree.
class Grid {
public:
    void reserve(std::size_t n);

    // Cells of side at least `side` (wider where the grid would exceed about 2n cells).
    // False, with the grid unusable, for a badly scaled grid or one more crowded than
    // `crowding`: the mean number of birds sharing a bird's cell.
    bool build(const Column& x, const Column& y, std::size_t n, const Box& bounds, double side,
               double crowding);

    std::size_t size() const { return x.size(); }
    std::size_t cell(std::size_t cx, std::size_t cy) const { return cy * nx + cx; }

    std::size_t nx = 0, ny = 0;
    double side = 0.0;
    std::vector<std::uint32_t> cell_start;  // birds of cell c: [cell_start[c], cell_start[c + 1])
    std::vector<Box> cell_box;              // bounds of a non-empty cell's birds
    std::vector<double> x, y;               // coordinates in cell order
    std::vector<std::uint32_t> id;          // bird at each cell-order position
    std::vector<std::uint32_t> bird_cell;   // cell of each bird (build scratch)
};

// Cells of a grid over n birds: at most this many.
std::size_t grid_cell_capacity(std::size_t n);

}  // namespace murmurex::measures

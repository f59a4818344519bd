#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid.hpp"
#include "tree.hpp"

namespace murmurex::measures {

// Distance from every bird to its nearest other bird, exact: the square root of
// the least dx*dx + dy*dy, written to out[bird]. Birds at one position are 0
// apart. Needs at least two birds; `stack` is scratch of tree depth.
void nearest_distances(const Tree& tree, double* out, std::vector<std::int32_t>& stack);

// The same distances through a grid, searching rings of cells outward from each cell
// until the ring is farther than the worst of its birds' best; `best` is scratch.
void nearest_distances(const Grid& grid, double* out, std::vector<double>& best);

// The median of values[0, n) as NumPy takes it (the mean of the middle two for
// even n), reordering `scratch`, which receives a copy. NaN for n = 0.
double median(const double* values, std::size_t n, std::vector<double>& scratch);

}  // namespace murmurex::measures

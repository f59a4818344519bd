#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame.hpp"
#include "tree.hpp"

namespace murmurex::measures {

// Scratch of the pair sums: the velocity fluctuations and labels in tree order,
// the rows of work and one partial histogram per row.
struct PairScratch {
    static constexpr std::size_t kRows = 64;
    std::vector<double> dvx, dvy;
    std::vector<std::int64_t> label;
    std::vector<std::int32_t> rows, next_rows;
    std::vector<std::int64_t> row_counts;
    std::vector<double> row_sums;

    void reserve(std::size_t n_birds, std::size_t bins);
};

// The pairs of distinct birds i < j binned by d = hypot(dx, dy) as np.hypot
// computes it: bin k counts the pairs with edges[k] < d <= edges[k + 1] and d > 0,
// and sums dvx_i*dvx_j + dvy_i*dvy_j over them. With `label`, only pairs of one
// label count. Pairs beyond the last edge are skipped by the tree, node pair by
// node pair. The work is cut into rows fixed by the tree alone, each summed in a
// fixed order and the rows added in order, so the result has the same bits for
// any thread count. dvx, dvy and label are by bird; edges holds bins + 1
// increasing finite values >= 0; counts and sums receive `bins` values each.
void pair_sums(const Tree& tree, const Column& dvx, const Column& dvy, const std::int64_t* label,
               const double* edges, std::size_t bins, int threads, PairScratch& scratch,
               std::int64_t* counts, double* sums);

}  // namespace murmurex::measures

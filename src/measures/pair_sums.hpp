#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame.hpp"
#include "tree.hpp"

namespace murmurex::measures {

// A bin's sum of fixed-point dot products: exact, so that any order of the pairs gives it.
__extension__ using Wide = __int128;

// Scratch of the pair sums: the coordinates, velocity fluctuations and labels in the
// order summed, the rows of work, one partial histogram per row and the interleaved
// histograms a row is summed into.
struct PairScratch {
    static constexpr std::size_t kRows = 64;
    // Consecutive pairs go to different copies of the histogram, so that pairs in one bin
    // do not wait on each other's additions; the copies are added in a fixed order.
    static constexpr std::size_t kLanes = 4;
    std::vector<double> x, y, dvx, dvy;
    std::vector<std::int64_t> label;
    std::vector<std::int32_t> rows, next_rows;
    std::vector<std::int64_t> row_counts, lane_counts, lane_sums;
    std::vector<Wide> row_sums, lane_wide;

    void reserve(std::size_t n_birds, std::size_t bins);
};

// The pairs of distinct birds i < j binned by d = hypot(dx, dy) as np.hypot
// computes it: bin k counts the pairs with edges[k] < d <= edges[k + 1] and d > 0,
// and sums dvx_i*dvx_j + dvy_i*dvy_j over them. With `label`, only pairs of one
// label count. Pairs beyond the last edge are skipped by the tree, node pair by
// node pair. Each pair's dot product is rounded to a multiple of 2**-e, e fixed by
// the largest |dv|**2 alone (fixed_point_exponent), and those are summed exactly:
// the sums have the same bits whatever the order of the pairs, so for any thread
// count, instruction set and for the tree and all_pair_sums alike; each is within
// 2**-48 * max|dv|**2 per pair of the sum of the dot products, and rounded once.
// dvx, dvy and label are by bird and finite; edges holds bins + 1 increasing finite
// values >= 0; counts and sums receive `bins` values each.
void pair_sums(const Tree& tree, const Column& dvx, const Column& dvy, const std::int64_t* label,
               const double* edges, std::size_t bins, int threads, PairScratch& scratch,
               std::int64_t* counts, double* sums);

// The same sums over every pair of the columns, in rows of birds fixed by n alone: for
// small flocks, or edges reaching across most of the flock, cheaper than the tree's pruning.
void all_pair_sums(const Column& x, const Column& y, std::size_t n, const Column& dvx, const Column& dvy,
                   const std::int64_t* label, const double* edges, std::size_t bins, int threads,
                   PairScratch& scratch, std::int64_t* counts, double* sums);

// Whether all_pair_sums is the cheaper way for n birds within `bounds` and these edges.
bool all_pairs_pay(std::size_t n, const Box& bounds, const double* edges, std::size_t bins);

// e of the fixed point above for fluctuations whose largest |dv|**2 is `largest`: the
// largest dot product is at most 2**48 units, so 2**14 of them fit an int64.
int fixed_point_exponent(double largest);

}  // namespace murmurex::measures

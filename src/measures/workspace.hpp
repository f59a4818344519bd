#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid.hpp"
#include "groups.hpp"
#include "pair_sums.hpp"
#include "tree.hpp"

namespace murmurex::measures {

// All scratch memory of the measures. After reserve(n), observe() and
// correlation_length() (with one thread) on at most n birds allocate nothing:
// a run loop calls them once per record for hours. The members are the
// measures' own business; a caller only reserves.
class Workspace {
public:
    void reserve(std::size_t n_birds);

    Box bounds{};
    Grid near_grid, group_grid;
    Tree tree;
    bool tree_built = false;              // tree holds this frame's positions
    const std::uint32_t* group_order = nullptr;  // bird of each position of `sets`
    std::vector<std::int32_t> stack;
    std::vector<double> best;
    std::vector<double> nearest, sorted;
    double nearest_median = 0.0;            // median of `nearest`, over this many birds:
    std::size_t nearest_median_of = 0;      // 0 while it is not known
    UnionFind sets;
    std::vector<std::uint8_t> whole;
    std::vector<std::uint32_t> sizes;
    std::vector<double> dvx, dvy;
    PairScratch pairs;
    std::vector<double> edges, sums;
    std::vector<std::int64_t> counts;
};

}  // namespace murmurex::measures

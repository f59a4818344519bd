#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid.hpp"
#include "tree.hpp"

namespace murmurex::measures {

// Disjoint sets over tree positions, merged towards the lower position.
class UnionFind {
public:
    void reset(std::size_t n);
    std::uint32_t find(std::uint32_t a) {
        while (parent_[a] != a) {
            parent_[a] = parent_[parent_[a]];  // path halving
            a = parent_[a];
        }
        return a;
    }
    void join(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a < b) parent_[b] = a;
        else if (b < a) parent_[a] = b;
    }
    std::vector<std::uint32_t>& parent() { return parent_; }

private:
    std::vector<std::uint32_t> parent_;
};

// Joins every two birds with dx*dx + dy*dy <= threshold * threshold, the rule of
// scipy's cKDTree.query_pairs: threshold 0 joins birds at one position only.
// Whole nodes within reach of each other are joined without visiting their
// pairs, and nodes already in one set are not visited again, so the work and
// memory stay O(N) for a flock whose birds all sit together. `whole` is scratch
// (one flag per node: all its points are in one set).
void join_groups(const Tree& tree, double threshold, UnionFind& sets, std::vector<std::uint8_t>& whole);

// The same rule over the positions of a grid, whose cells should be no wider than
// threshold / sqrt(2), so that most cells are joined whole and only the cells two
// apart need looking at; `whole` is scratch (one flag per cell).
void join_groups(const Grid& grid, double threshold, UnionFind& sets, std::vector<std::uint8_t>& whole);

// The side of the grid join_groups(Grid) wants for `threshold`.
double group_cell_side(double threshold);

struct GroupCount {
    std::size_t count;    // number of groups
    std::size_t largest;  // birds in the largest
};

// Counts the sets of `sets` over n points; `sizes` is scratch of n entries.
GroupCount count_groups(UnionFind& sets, std::size_t n, std::vector<std::uint32_t>& sizes);

// The group of every bird, numbered 0, 1, ... from the largest group down (ties:
// the group of the lowest bird first), by bird. Allocates its own scratch.
// `id` maps the positions of the sets to birds.
void label_groups(const std::uint32_t* id, std::size_t n, UnionFind& sets, std::int64_t* labels);

}  // namespace murmurex::measures

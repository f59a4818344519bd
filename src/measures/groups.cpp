/*
 * Splits a flock into groups by joining birds that lie within a threshold of each other, directly
 * or through a chain of others. The joining runs over either a tree or a grid, and both use
 * bounding boxes and "whole" flags to avoid testing pairs that cannot change the result. Sets are
 * numbered by position in the tree's or grid's order, not by bird, so label_groups() needs the id
 * array to translate back. Joining must come before counting or labelling, which read the finished
 * sets.
 */
#include "groups.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmurex::measures {

// Each element starts as its own root, which discards the joins of an earlier frame.
void UnionFind::reset(std::size_t n) {
    parent_.resize(n);
    for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
}

namespace {

// Recursive joining over a tree. A `whole_` flag of 1 promises that the node's points are in one
// set; 0 merely means that this is not known, which costs time but leaves the result right.
class Joiner {
public:
    Joiner(const Tree& tree, double threshold, UnionFind& sets, std::vector<std::uint8_t>& whole)
        : tree_(tree), reach2_(threshold * threshold), sets_(sets), whole_(whole) {}

    // On return, each pair inside the node that is within reach has been joined. The children are
    // handled first so that their flags can already cut work short in across().
    void within(std::int32_t a) {
        const Node& node = at(a);
        // A box compared with itself gives its squared diagonal: if that is within reach, no pair
        // inside needs testing.
        if (max_distance2(node.box, node.box) <= reach2_) {
            join_all(node, node.begin);
            whole_[idx(a)] = 1;
            return;
        }
        if (node.leaf()) {
            pairs(node, node, true);
        } else {
            within(node.left);
            within(node.right);
            across(node.left, node.right);
        }
        settle(a);
    }

private:
    const Node& at(std::int32_t a) const { return tree_.nodes[idx(a)]; }
    static std::size_t idx(std::int32_t a) { return static_cast<std::size_t>(a); }

    void join_all(const Node& node, std::uint32_t to) {
        for (std::uint32_t k = node.begin; k < node.end; ++k) sets_.join(to, k);
    }

    // Marks a node whole once all its points are known to be in one set.
    void settle(std::int32_t a) {
        const Node& node = at(a);
        if (whole_[idx(a)]) return;
        if (node.leaf()) {
            // A leaf is checked point by point. An inner node needs just one point from each
            // child, because a whole child's first point stands for the rest.
            const std::uint32_t root = sets_.find(node.begin);
            for (std::uint32_t k = node.begin + 1; k < node.end; ++k) {
                if (sets_.find(k) != root) return;
            }
            whole_[idx(a)] = 1;
        } else if (whole_[idx(node.left)] && whole_[idx(node.right)] &&
                   sets_.find(at(node.left).begin) == sets_.find(at(node.right).begin)) {
            whole_[idx(a)] = 1;
        }
    }

    // With `same` set, b starts after a, so a point is not compared with itself and each pair is
    // tested once.
    void pairs(const Node& p, const Node& q, bool same) {
        const double* x = tree_.x.data();
        const double* y = tree_.y.data();
        for (std::uint32_t a = p.begin; a < p.end; ++a) {
            for (std::uint32_t b = same ? a + 1 : q.begin; b < q.end; ++b) {
                const double dx = x[a] - x[b], dy = y[a] - y[b];
                if (dx * dx + dy * dy <= reach2_) sets_.join(a, b);
            }
        }
    }

    // Joins the pairs with one point in each of two nodes, trying the cheap box and set tests
    // before opening either node.
    void across(std::int32_t a, std::int32_t b) {
        const Node& p = at(a);
        const Node& q = at(b);
        if (min_distance2(p.box, q.box) > reach2_) return;
        const bool both_whole = whole_[idx(a)] && whole_[idx(b)];
        // Both nodes already lie in one common set, so no pair between them could add anything.
        if (both_whole && sets_.find(p.begin) == sets_.find(q.begin)) return;
        if (max_distance2(p.box, q.box) <= reach2_) {
            // Every point of one is within reach of every point of the other.
            join_all(p, q.begin);
            // The first call ties p's points to q's first point, and this one ties q's points to
            // p's first, so the two nodes end as one set even if neither was whole before.
            join_all(q, p.begin);
            whole_[idx(a)] = whole_[idx(b)] = 1;
            return;
        }
        if (p.leaf() && q.leaf()) {
            pairs(p, q, false);
            settle(a);
            settle(b);
            return;
        }
        // Open the wider node, keeping the recursion no deeper than the two trees.
        const bool open_p = !p.leaf() && (q.leaf() || p.size() >= q.size());
        if (open_p) {
            across(p.left, b);
            across(p.right, b);
            // Joins made through b may have linked a's two children, so a is checked again.
            settle(a);
        } else {
            across(a, q.left);
            across(a, q.right);
            settle(b);
        }
    }

    const Tree& tree_;
    const double reach2_;
    UnionFind& sets_;
    std::vector<std::uint8_t>& whole_;
};

}  // namespace

// The flags are indexed by node and the recursion starts at node 0, the root. Fewer than two
// points return early, with `whole` left as it was.
void join_groups(const Tree& tree, double threshold, UnionFind& sets, std::vector<std::uint8_t>& whole) {
    sets.reset(tree.size());
    if (tree.size() < 2) return;
    whole.assign(tree.nodes.size(), 0);
    Joiner(tree, threshold, sets, whole).within(0);
}

// For a threshold of 4 the side is about 2.828424 and the diagonal about 3.999996, just under 4
// despite rounding.
double group_cell_side(double threshold) {
    // The diagonal of a cell a little short of the threshold: its birds are all within reach.
    return threshold / std::sqrt(2.0) * (1.0 - 1e-6);
}

// Works in two passes: first within each cell, setting its `whole` flag, then between neighbouring
// cells. The flags are not updated in the second pass, so a cell left at 0 keeps having its pairs
// tested in full.
void join_groups(const Grid& g, double threshold, UnionFind& sets, std::vector<std::uint8_t>& whole) {
    const std::size_t n = g.size();
    sets.reset(n);
    if (n < 2) return;
    const double reach2 = threshold * threshold;
    const double* x = g.x.data();
    const double* y = g.y.data();
    const std::uint32_t* start = g.cell_start.data();
    const Box* box = g.cell_box.data();
    const std::size_t cells = g.nx * g.ny;
    whole.assign(cells, 0);
    for (std::size_t c = 0; c < cells; ++c) {
        const std::uint32_t s = start[c], e = start[c + 1];
        // An empty cell or a single bird is trivially one set.
        if (e - s < 2) {
            whole[c] = 1;
            continue;
        }
        if (max_distance2(box[c], box[c]) <= reach2) {
            for (std::uint32_t k = s + 1; k < e; ++k) sets.join(s, k);
            whole[c] = 1;
            continue;
        }
        // The grid may have made its cells wider than asked to limit their number, so a cell can
        // hold birds out of each other's reach.
        for (std::uint32_t a = s; a < e; ++a)
            for (std::uint32_t b = a + 1; b < e; ++b) {
                const double dx = x[a] - x[b], dy = y[a] - y[b];
                if (dx * dx + dy * dy <= reach2) sets.join(a, b);
            }
        const std::uint32_t root = sets.find(s);
        bool one = true;
        for (std::uint32_t k = s + 1; k < e && one; ++k) one = sets.find(k) == root;
        whole[c] = one ? 1 : 0;
    }
    // Cells more than this many apart along x or y are out of reach (with a margin for the
    // rounding of the cells; the boxes decide exactly).
    const auto span = static_cast<std::ptrdiff_t>(std::min(
        static_cast<double>(std::max(g.nx, g.ny)), std::floor(threshold / g.side * (1.0 + 1e-9)) + 1.0));
    // Signed, because the offsets below can take a cell index under 0.
    const auto nx = static_cast<std::ptrdiff_t>(g.nx), ny = static_cast<std::ptrdiff_t>(g.ny);
    for (std::ptrdiff_t cy = 0; cy < ny; ++cy) {
        for (std::ptrdiff_t cx = 0; cx < nx; ++cx) {
            const auto c = static_cast<std::size_t>(cy * nx + cx);
            const std::uint32_t s = start[c], e = start[c + 1];
            if (s == e) continue;
            // Once the flock is joined most neighbours share this cell's set: ask that first.
            std::uint32_t root = sets.find(s);
            // The later half of the neighbourhood: each pair of cells once.
            for (std::ptrdiff_t dy = 0; dy <= span && cy + dy < ny; ++dy) {
                // In the cell's own row dx starts at 1, leaving out the cell itself and those to
                // its left, which reach this one from their side. For a threshold of 4 and a side
                // of 2.828 the span is floor(1.414) + 1 = 2, so up to 2 + 2 * 5 = 12 cells are
                // visited.
                for (std::ptrdiff_t dx = dy == 0 ? 1 : -span; dx <= span; ++dx) {
                    if (cx + dx < 0 || cx + dx >= nx) continue;
                    const auto d = static_cast<std::size_t>((cy + dy) * nx + cx + dx);
                    const std::uint32_t s2 = start[d], e2 = start[d + 1];
                    if (s2 == e2) continue;
                    const bool both_whole = whole[c] && whole[d];
                    if (both_whole && sets.find(s2) == root) continue;
                    if (min_distance2(box[c], box[d]) > reach2) continue;
                    if (both_whole && max_distance2(box[c], box[d]) <= reach2) {
                        // Each cell is one set already, so a single link merges them.
                        sets.join(s, s2);
                        root = sets.find(s);
                        continue;
                    }
                    for (std::uint32_t a = s; a < e; ++a) {
                        bool joined = false;
                        for (std::uint32_t b = s2; b < e2; ++b) {
                            const double ddx = x[a] - x[b], ddy = y[a] - y[b];
                            if (ddx * ddx + ddy * ddy <= reach2) {
                                sets.join(a, b);
                                joined = true;
                                if (both_whole) break;  // one pair joins the two cells
                            }
                        }
                        if (joined && both_whole) break;
                    }
                    // A join can change which element is the root, so the cached one is looked up
                    // again before the next neighbour is compared with it.
                    root = sets.find(s);
                }
            }
        }
    }
}

// Sizes are counted under each set's root: roots 0, 0, 2, 2, 2 give sizes 2, 0, 3, 0, 0, so the
// count is 2 and the largest 3. `sizes` stays filled for the caller to look up by root.
GroupCount count_groups(UnionFind& sets, std::size_t n, std::vector<std::uint32_t>& sizes) {
    sizes.assign(n, 0);
    GroupCount result{0, 0};
    for (std::size_t i = 0; i < n; ++i) ++sizes[sets.find(static_cast<std::uint32_t>(i))];
    for (std::size_t i = 0; i < n; ++i) {
        if (sizes[i] == 0) continue;
        ++result.count;
        result.largest = std::max<std::size_t>(result.largest, sizes[i]);
    }
    return result;
}

// Labels run from 0 for the largest group. With birds 0 and 3 in one group and 1, 2 and 4 in
// another, the groups are first numbered 0 and 1, then ranked 1 and 0, giving labels 1, 0, 0, 1,
// 0.
void label_groups(const std::uint32_t* id, std::size_t n, UnionFind& sets, std::int64_t* labels) {
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> root_of_bird(n);
    for (std::size_t k = 0; k < n; ++k) root_of_bird[id[k]] = sets.find(static_cast<std::uint32_t>(k));
    // Groups numbered first by their lowest bird, then ranked by size.
    std::vector<std::uint32_t> group_of_root(n, kNone), size(n, 0);
    std::uint32_t groups = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t& g = group_of_root[root_of_bird[i]];
        if (g == kNone) g = groups++;
        ++size[g];
    }
    std::vector<std::uint32_t> by_size(groups), rank(groups);
    for (std::uint32_t g = 0; g < groups; ++g) by_size[g] = g;
    std::sort(by_size.begin(), by_size.end(), [&size](std::uint32_t a, std::uint32_t b) {
        // Equal sizes fall back on the group number, which follows the lowest bird, so the order
        // is fully determined although std::sort is not stable.
        return size[a] > size[b] || (size[a] == size[b] && a < b);
    });
    // Inverts the sorted list: by_size maps a rank to its group, while the labels need the rank of
    // a group.
    for (std::uint32_t r = 0; r < groups; ++r) rank[by_size[r]] = r;
    for (std::size_t i = 0; i < n; ++i) labels[i] = rank[group_of_root[root_of_bird[i]]];
}

}  // namespace murmurex::measures

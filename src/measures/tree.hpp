#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame.hpp"

namespace murmurex::measures {

// The bounds of a set of points, as the smallest and largest coordinates.
// Differences and squares are monotone in IEEE arithmetic, so a distance
// computed from these bounds bounds the same formula on any two points inside.
struct Box {
    double xmin, xmax, ymin, ymax;
};

// Squared gap between two boxes: at most dx*dx + dy*dy of any point pair across them.
inline double min_distance2(const Box& a, const Box& b) {
    double gx = a.xmin - b.xmax;
    const double gx2 = b.xmin - a.xmax;
    if (gx2 > gx) gx = gx2;
    double gy = a.ymin - b.ymax;
    const double gy2 = b.ymin - a.ymax;
    if (gy2 > gy) gy = gy2;
    gx = gx > 0.0 ? gx : 0.0;
    gy = gy > 0.0 ? gy : 0.0;
    return gx * gx + gy * gy;
}

// Squared span of two boxes together: at least dx*dx + dy*dy of any point pair in them.
inline double max_distance2(const Box& a, const Box& b) {
    const double dx = (a.xmax > b.xmax ? a.xmax : b.xmax) - (a.xmin < b.xmin ? a.xmin : b.xmin);
    const double dy = (a.ymax > b.ymax ? a.ymax : b.ymax) - (a.ymin < b.ymin ? a.ymin : b.ymin);
    return dx * dx + dy * dy;
}

// A node holds the points [begin, end) of the tree's order; a leaf has no children.
struct Node {
    Box box;
    std::uint32_t begin, end;
    std::int32_t left, right;
    bool leaf() const { return left < 0; }
    std::uint32_t size() const { return end - begin; }
};

// A balanced k-d tree over the positions of a frame. Nodes split at the median
// by count along their wider side, so any distribution (all birds at one point,
// duplicates, collinear birds, far outliers) gives depth log2(N / leaf size).
// The tree keeps its own copy of the coordinates in tree order, so that a node's
// points are contiguous; `id` maps a tree position to the bird.
class Tree {
public:
    static constexpr std::uint32_t kLeafSize = 8;

    void reserve(std::size_t n);
    // Precondition: finite coordinates.
    void build(const Column& x, const Column& y, std::size_t n);

    std::size_t size() const { return x.size(); }
    const Node& root() const { return nodes.front(); }

    std::vector<double> x, y;        // coordinates in tree order
    std::vector<std::uint32_t> id;   // bird at each tree position
    std::vector<Node> nodes;         // nodes[0] is the root; children follow their parents

private:
    std::int32_t build_node(std::uint32_t begin, std::uint32_t end, const Column& px, const Column& py);
};

// Nodes of an n-point tree: at most two per leaf, leaves of at least kLeafSize / 2 points.
std::size_t tree_node_capacity(std::size_t n);

}  // namespace murmurex::measures

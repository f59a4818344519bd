/*
 * Builds a binary tree over points by recursive median splits across the longer side of each
 * bounding box. Nodes refer to ranges of a permutation of bird indices, which the splits reorder
 * in place; the coordinates are then copied in that final order, so a node's points lie contiguous
 * in x and y.
 */
#include "tree.hpp"

#include <algorithm>

namespace murmurex::measures {

// A split node has more than kLeafSize points, so each half keeps at least kLeafSize / 2; that
// bounds the leaves, and a binary tree has fewer than twice as many nodes.
std::size_t tree_node_capacity(std::size_t n) {
    return 2 * (n / (Tree::kLeafSize / 2) + 1);
}

void Tree::reserve(std::size_t n) {
    x.reserve(n);
    y.reserve(n);
    id.reserve(n);
    nodes.reserve(tree_node_capacity(n));
}

void Tree::build(const Column& px, const Column& py, std::size_t n) {
    id.resize(n);
    for (std::size_t i = 0; i < n; ++i) id[i] = static_cast<std::uint32_t>(i);
    nodes.clear();
    x.resize(n);
    y.resize(n);
    // build_node reads id[begin], so it needs a nonempty range.
    if (n == 0) return;
    build_node(0, static_cast<std::uint32_t>(n), px, py);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = px[id[i]];
        y[i] = py[id[i]];
    }
}

std::int32_t Tree::build_node(std::uint32_t begin, std::uint32_t end, const Column& px,
                              const Column& py) {
    const auto index = static_cast<std::int32_t>(nodes.size());
    Box box{px[id[begin]], px[id[begin]], py[id[begin]], py[id[begin]]};
    for (std::uint32_t k = begin + 1; k < end; ++k) {
        const double cx = px[id[k]], cy = py[id[k]];
        box.xmin = std::min(box.xmin, cx);
        box.xmax = std::max(box.xmax, cx);
        box.ymin = std::min(box.ymin, cy);
        box.ymax = std::max(box.ymax, cy);
    }
    nodes.push_back(Node{box, begin, end, -1, -1});
    if (end - begin <= kLeafSize) return index;
    const std::uint32_t middle = begin + (end - begin) / 2;
    // Ties broken by bird index: a strict total order, so the split is the same whatever the
    // standard library's selection does with equal keys.
    const bool along_x = box.xmax - box.xmin >= box.ymax - box.ymin;
    const Column& key = along_x ? px : py;
    std::nth_element(id.begin() + begin, id.begin() + middle, id.begin() + end,
                     [&key](std::uint32_t a, std::uint32_t b) {
                         const double ka = key[a], kb = key[b];
                         return ka < kb || (ka == kb && a < b);
                     });
    const std::int32_t left = build_node(begin, middle, px, py);
    const std::int32_t right = build_node(middle, end, px, py);
    // Written through the index because the recursive calls may reallocate nodes, which would
    // invalidate a reference.
    nodes[static_cast<std::size_t>(index)].left = left;
    nodes[static_cast<std::size_t>(index)].right = right;
    return index;
}

}  // namespace murmurex::measures

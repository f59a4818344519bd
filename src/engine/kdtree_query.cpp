/*
 * Finds the kM nearest other agents of one agent by an iterative search of the tree from
 * build_tree, which must have run first. It descends to the leaf on the agent's side of each
 * split, merges that leaf into a sorted candidate list, then pops pending nodes and enters a far
 * side only if it may still hold a closer point. Results are left in knn_slot and knn_dist2, as
 * tree slots rather than agent ids, and in worst_dist2; the next query overwrites them.
 */
#include <algorithm>
#include <limits>

#include "simulation.hpp"

namespace murmurex {

void Simulation2d::query_knn(std::int32_t agent) {
    const std::int32_t n = params.kN_BIRDS;
    const std::int32_t k_wanted = params.kM;
    const double* xs = sorted_points.data();
    const double* ys = xs + n;
    const std::int32_t* order = point_order.data();
    const std::int32_t* left = node_left.data();
    const std::int32_t* right = node_right.data();
    const double* splits = split_value.data();
    const std::uint8_t* dims = split_dim.data();
    std::int32_t* slots = knn_slot.data();
    double* dist2 = knn_dist2.data();
    std::int32_t* stack = visit_stack.data();
    double* leaf = leaf_dist2.data();

    const std::int32_t self_slot = point_slot[agent];
    const double qx = xs[self_slot];
    const double qy = ys[self_slot];

    constexpr double kFar = std::numeric_limits<double>::max();
    // With fewer than kM other agents, the unfilled tail keeps -1 and the largest double.
    std::fill(slots, slots + k_wanted, -1);
    std::fill(dist2, dist2 + k_wanted, kFar);
    double worst = kFar;
    std::int32_t held = 0;
    std::int32_t depth = 0;
    std::int32_t node = 0;

    for (;;) {
        // Descend; a coordinate equal to the split value goes right.
        while (left[node] >= 0) {
            stack[depth++] = node;
            const double q = dims[node] ? qy : qx;
            node = splits[node] > q ? left[node] : right[node];
        }

        // Undoes the leaf encoding: -13 and -3 give first = 12 and count = 3.
        const std::int32_t first = -left[node] - 1;
        const std::int32_t count = -right[node];
        for (std::int32_t j = 0; j < count; ++j) {
            const double dx = xs[first + j] - qx;
            const double dy = ys[first + j] - qy;
            const double dx2 = dx * dx;
            const double dy2 = dy * dy;
            leaf[j] = dx2 + dy2;
        }
        for (std::int32_t j = 0; j < count; ++j) {
            // The agent is skipped by id, not by distance, so another agent at the same position
            // still counts as a neighbour at distance 0.
            if (order[first + j] == agent) continue;
            const double d = leaf[j];
            std::int32_t index;
            if (held < k_wanted) {
                index = held;
            } else if (d < worst) {
                // A full list drops its last entry: for 1, 4, 9 and d = 2, the 4 moves over the 9,
                // d takes its place, and 1, 2, 4 remain with worst = 4.
                index = k_wanted - 1;
            } else {
                continue;
            }
            // Strict comparison: equal distances keep discovery order.
            while (index > 0 && dist2[index - 1] > d) {
                dist2[index] = dist2[index - 1];
                slots[index] = slots[index - 1];
                --index;
            }
            dist2[index] = d;
            slots[index] = first + j;
            if (held < k_wanted) ++held;
            worst = dist2[held - 1];
        }

        // Backtrack to the nearest pending node whose far side may still matter.
        for (;;) {
            if (depth == 0) {
                worst_dist2 = worst;
                return;
            }
            const std::int32_t v = stack[--depth];
            const double q = dims[v] ? qy : qx;
            const double diff = q - splits[v];
            // The squared distance to the split line bounds from below that of points beyond it.
            // While the list is not full, no side may be skipped.
            if (held < k_wanted || worst / kPruneFactor > diff * diff) {
                // Same comparison as in the descent with the children exchanged, so this is the
                // side not yet visited.
                node = splits[v] > q ? right[v] : left[v];
                break;
            }
        }
    }
}

}  // namespace murmurex

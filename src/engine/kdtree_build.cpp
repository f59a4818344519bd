/*
 * Builds the 2-d tree that query_knn searches, without recursion. point_order starts as the
 * identity and is permuted in place, so that each node owns a contiguous run of it; build_stack
 * holds the runs still to be split. Large runs are split along their wider axis at the median of a
 * small sample, and small ones become leaves. At the end the coordinates are copied in tree order
 * and point_slot is filled as the inverse of point_order.
 */
#include <iostream>

#include "simulation.hpp"

namespace murmurex {

namespace {

// Stable insertion sort of order[0, count) by coordinate. Strict comparison:
// equal coordinates keep their relative order.
void sort_sample(std::int32_t* order, std::int32_t count, const double* coord) {
    for (std::int32_t i = 1; i < count; ++i) {
        const std::int32_t id = order[i];
        const double key = coord[id];
        std::int32_t j = i;
        while (j > 0 && coord[order[j - 1]] > key) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = id;
    }
}

// Two-ended exchange on "coordinate below split". The order it leaves feeds
// the next samples, so this exact sequence of swaps is part of the tree.
std::int32_t partition_below(std::int32_t* order, std::int32_t begin, std::int32_t end,
                             const double* coord, double split) {
    // Returns how many points are below the split. Coordinates 5, 1, 4, 2 with split 4: 5 and 2
    // are exchanged, giving 2, 1, 4, 5, and the scans meet at index 2.
    std::int32_t front = begin;
    std::int32_t back = end;
    for (;;) {
        while (front != back && coord[order[front]] < split) ++front;
        if (front == back) break;
        do {
            --back;
            if (back == front) return front - begin;
        } while (!(coord[order[back]] < split));
        const std::int32_t held = order[front];
        order[front] = order[back];
        order[back] = held;
        ++front;
    }
    return front - begin;
}

}  // namespace

void Simulation2d::build_tree(const PositionsView& positions) {
    const std::int32_t n = params.kN_BIRDS;
    const double* xs = positions.col(0).data();
    const double* ys = positions.col(1).data();
    std::int32_t* order = point_order.data();

    // Restarting from the identity makes the tree depend on the positions alone, not on the
    // previous build.
    for (std::int32_t p = 0; p < n; ++p) order[p] = p;
    ticker = 0;
    build_stack.clear();
    build_stack.push_back({0, 0, n});

    while (!build_stack.empty()) {
        const BuildEntry entry = build_stack.back();
        build_stack.pop_back();
        const std::int32_t node = entry.node;
        const std::int32_t begin = entry.begin;
        const std::int32_t end = entry.end;
        const std::int32_t count = end - begin;

        if (count <= kLeafSize) {
            // Leaves are marked by a negative node_left; the extra -1 keeps a run starting at 0
            // negative. A run of 3 points from 12 on is stored as -13 and -3.
            node_left[node] = -begin - 1;
            node_right[node] = -count;
            continue;
        }

        // Spreads over contiguous copies of the run's coordinates.
        double* sx = scratch_x.data();
        double* sy = scratch_y.data();
        for (std::int32_t k = 0; k < count; ++k) {
            const std::int32_t id = order[begin + k];
            sx[k] = xs[id];
            sy[k] = ys[id];
        }
        double min_x = sx[0], max_x = sx[0], min_y = sy[0], max_y = sy[0];
        for (std::int32_t k = 1; k < count; ++k) {
            if (sx[k] < min_x) min_x = sx[k];
            if (sx[k] > max_x) max_x = sx[k];
            if (sy[k] < min_y) min_y = sy[k];
            if (sy[k] > max_y) max_y = sy[k];
        }
        // Equal spreads choose y.
        const std::uint8_t axis = (max_x - min_x) <= (max_y - min_y) ? 1 : 0;
        const double* coord = axis ? ys : xs;

        const std::int32_t sample = count < kSampleSize ? count : kSampleSize;
        // Sorts the first points of the run inside order itself, so the sample's new order carries
        // over into the partition.
        sort_sample(order + begin, sample, coord);
        const double split = coord[order[begin + sample / 2]];

        std::int32_t left_count = partition_below(order, begin, end, coord, split);
        // Nothing is below the split when it is the run's minimum, as when all points coincide.
        // Moving one point left keeps both children non-empty, so the loop ends; that point equals
        // the split although it lies on the left.
        if (left_count == 0) left_count = 1;
        const std::int32_t mid = begin + left_count;

        split_value[node] = split;
        split_dim[node] = axis;

        // Child ids start at 1, so a non-negative node_left identifies an inner node. The right
        // child is pushed last and therefore split first, which fixes the numbering.
        node_left[node] = ++ticker;
        build_stack.push_back({ticker, begin, mid});
        node_right[node] = ++ticker;
        build_stack.push_back({ticker, mid, end});

        // Both children are never empty, so n points give at most 2n - 1 nodes and ticker stays at
        // 2n - 2 or less.
        if (ticker >= 2 * static_cast<std::int64_t>(n)) {
            std::cout << "ticker too big: " << ticker << std::endl;
        }
    }

    double* sorted_x = sorted_points.col(0).data();
    double* sorted_y = sorted_points.col(1).data();
    for (std::int32_t p = 0; p < n; ++p) {
        // Lets a query scan a leaf's coordinates contiguously instead of through order.
        sorted_x[p] = xs[order[p]];
        sorted_y[p] = ys[order[p]];
    }
    for (std::int32_t p = 0; p < n; ++p) point_slot[order[p]] = p;
    tree_built_ = true;
}

}  // namespace murmurex

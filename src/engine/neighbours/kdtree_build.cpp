#include <iostream>
#include <utility>

#include "simulation.hpp"

namespace murmurex {

namespace {

// Stable insertion sort of the run's first `count` (at most kSampleSize)
// entries by `key`; the other coordinate and the id follow their key. Strict
// comparison: equal coordinates keep their relative order. The sort runs on a
// local copy of the keys and their places, then moves each entry once.
void sort_sample(std::int32_t* order, double* key, double* other, std::int32_t count) {
    double keys[kSampleSize];
    std::uint8_t places[kSampleSize];
    for (std::int32_t i = 0; i < count; ++i) {
        keys[i] = key[i];
        places[i] = static_cast<std::uint8_t>(i);
    }
    for (std::int32_t i = 1; i < count; ++i) {
        const double k = keys[i];
        std::int32_t j = i;
        while (j > 0 && keys[j - 1] > k) {
            keys[j] = keys[j - 1];
            places[j] = places[j - 1];
            --j;
        }
        keys[j] = k;
        places[j] = static_cast<std::uint8_t>(i);
    }
    std::int32_t ids[kSampleSize];
    double others[kSampleSize];
    for (std::int32_t i = 0; i < count; ++i) {
        ids[i] = order[i];
        others[i] = other[i];
    }
    for (std::int32_t i = 0; i < count; ++i) {
        order[i] = ids[places[i]];
        key[i] = keys[i];
        other[i] = others[places[i]];
    }
}

// Two-ended exchange on "key below split". The order it leaves feeds the next
// samples, so this exact sequence of swaps is part of the tree.
std::int32_t partition_below(std::int32_t* order, double* key, double* other,
                             std::int32_t count, double split) {
    std::int32_t front = 0;
    std::int32_t back = count;
    for (;;) {
        while (front != back && key[front] < split) ++front;
        if (front == back) break;
        do {
            --back;
            if (back == front) return front;
        } while (!(key[back] < split));
        std::swap(order[front], order[back]);
        std::swap(key[front], key[back]);
        std::swap(other[front], other[back]);
        ++front;
    }
    return front;
}

}  // namespace

void Simulation2d::build_tree(const PositionsView& positions) {
    const std::int32_t n = params.kN_BIRDS;
    const double* xs = positions.col(0).data();
    const double* ys = positions.col(1).data();
    std::int32_t* order = point_order.data();
    // The coordinates travel with the ids through every sort and swap, in the
    // columns of sorted_points: the build then reads each run as contiguous
    // memory instead of gathering by agent id, and ends with sorted_points filled.
    double* run_x = sorted_points.col(0).data();
    double* run_y = sorted_points.col(1).data();

    for (std::int32_t p = 0; p < n; ++p) {
        order[p] = p;
        run_x[p] = xs[p];
        run_y[p] = ys[p];
    }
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
            node_left[node] = -begin - 1;
            node_right[node] = -count;
            continue;
        }

        const double* sx = run_x + begin;
        const double* sy = run_y + begin;
        double min_x = sx[0], max_x = sx[0], min_y = sy[0], max_y = sy[0];
        for (std::int32_t k = 1; k < count; ++k) {
            if (sx[k] < min_x) min_x = sx[k];
            if (sx[k] > max_x) max_x = sx[k];
            if (sy[k] < min_y) min_y = sy[k];
            if (sy[k] > max_y) max_y = sy[k];
        }
        const std::uint8_t axis = (max_x - min_x) <= (max_y - min_y) ? 1 : 0;
        double* key = (axis ? run_y : run_x) + begin;
        double* other = (axis ? run_x : run_y) + begin;

        const std::int32_t sample = count < kSampleSize ? count : kSampleSize;
        sort_sample(order + begin, key, other, sample);
        const double split = key[sample / 2];

        std::int32_t left_count = partition_below(order + begin, key, other, count, split);
        if (left_count == 0) left_count = 1;
        const std::int32_t mid = begin + left_count;

        split_value[node] = split;
        split_dim[node] = axis;

        node_left[node] = ++ticker;
        build_stack.push_back({ticker, begin, mid});
        node_right[node] = ++ticker;
        build_stack.push_back({ticker, mid, end});

        if (ticker >= 2 * static_cast<std::int64_t>(n)) {
            std::cout << "ticker too big: " << ticker << std::endl;
        }
    }

    for (std::int32_t p = 0; p < n; ++p) point_slot[order[p]] = p;
    tree_built_ = true;
}

void Simulation2d::build_delayed_tree() {
    const std::int32_t n = params.kN_BIRDS;
    build_tree(PositionsView(next_state.data, n, 2, Eigen::OuterStride<>(n)));
    tree_source_ = TreeSource::kBuilt;
}

}  // namespace murmurex

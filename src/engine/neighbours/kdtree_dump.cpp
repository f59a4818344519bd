#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "simulation.hpp"

namespace murmurex {

namespace {

// Indentation is written in blocks, asking between them: an indent level near
// 2^31 is gigabytes of spaces on one line.
constexpr std::int64_t kIndentBlock = 1 << 15;

bool write_indent(std::ostream& out, std::int64_t level, const std::function<bool()>& keep_going) {
    static const std::string block(2 * kIndentBlock, ' ');
    while (level > 0) {
        const std::int64_t now = level < kIndentBlock ? level : kIndentBlock;
        out.write(block.data(), static_cast<std::streamsize>(2 * now));
        level -= now;
        if (level > 0 && !keep_going()) return false;
    }
    return true;
}

}  // namespace

void Simulation2d::ensure_tree() {
    if (tree_source_ != TreeSource::kGrid) return;
    const std::int32_t n = params.kN_BIRDS;
    // The grid holds the step's delayed positions in cell order; put them back
    // in agent order (the build reads its input only before it writes any node).
    const GridBuffers grid = grid_buffers();
    double* by_id = grid.positions_by_id;
    for (std::int32_t p = 0; p < n; ++p) {
        by_id[grid.ids[p]] = grid.xs[p];
        by_id[n + grid.ids[p]] = grid.ys[p];
    }
    const PositionsView positions(by_id, n, 2, Eigen::OuterStride<>(n));
    build_tree(positions);
    tree_source_ = TreeSource::kBuilt;
}

bool Simulation2d::has_node(std::int32_t node) const {
    return tree_built_ && node >= 0 && node <= ticker;
}

void Simulation2d::print_tree(std::int32_t node, std::int32_t indent) const {
    print_tree(node, indent, [] { return true; });
}

void Simulation2d::print_tree(std::int32_t node, std::int32_t indent,
                              const std::function<bool()>& keep_going) const {
    if (node == -1) return;
    // An explicit stack instead of recursion: a degenerate tree (co-located
    // agents) is a chain as deep as N - 16, too deep for the call stack.
    // Indent levels are 64-bit so that indent + depth cannot overflow.
    std::vector<std::pair<std::int32_t, std::int64_t>> pending{{node, indent}};
    std::ostream& out = std::cout;
    while (!pending.empty()) {
        if (!keep_going()) return;
        const auto [id, level] = pending.back();
        pending.pop_back();
        if (!write_indent(out, level, keep_going)) return;
        if (node_left[id] >= 0) {
            out << "[NODE " << id << "] Split Dim: " << static_cast<int>(split_dim[id])
                << " Value: " << split_value[id] << std::endl;
            pending.emplace_back(node_right[id], level + 1);
            pending.emplace_back(node_left[id], level + 1);
        } else {
            const std::int32_t first = -node_left[id] - 1;
            const std::int32_t count = -node_right[id];
            out << "[LEAF] pos: " << first << " count: " << count << " (IDs: ";
            for (std::int32_t j = 0; j < count; ++j) {
                if (j > 0) out << ", ";
                out << point_order[first + j];
            }
            out << ")" << std::endl;
        }
    }
}

}  // namespace murmurex

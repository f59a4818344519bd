/*
 * Checks the k-d tree that the simulation builds over agent positions, both on layouts whose tree
 * can be worked out by hand and through invariants on random ones. A build permutes point_order,
 * keeps point_slot and sorted_points in step with it, and describes nodes in parallel arrays
 * indexed by node id, with ticker as the last id used. A run of more than 16 agents is split: the
 * first 30 entries at most are sorted along the wider axis, the middle one gives the split value,
 * and agents below it go left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

using testing_support::on_x_axis;
using testing_support::params_for;
using testing_support::Points;
using testing_support::TreeOver;
using testing_support::view_of;

std::vector<std::int32_t> iota_ids(std::int32_t n) {
    std::vector<std::int32_t> ids(static_cast<std::size_t>(n));
    std::iota(ids.begin(), ids.end(), 0);
    return ids;
}

// Children of an internal node are node ids and so are not negative, which is what tells it apart
// from a leaf.
void expect_internal(const Simulation2d& sim, int node, int left, int right, int dim,
                     double value) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_EQ(sim.node_left[node], left);
    EXPECT_EQ(sim.node_right[node], right);
    EXPECT_EQ(sim.split_dim[node], dim);
    EXPECT_EQ(sim.split_value[node], value);
}

// A leaf reuses the child fields for its run in point_order. The extra -1 keeps the left field
// negative even when the run starts at 0: a run of 12 from position 15 is stored as -16 and -12.
void expect_leaf(const Simulation2d& sim, int node, int first, int count) {
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_EQ(sim.node_left[node], -first - 1);
    EXPECT_EQ(sim.node_right[node], -count);
}

// Every agent appears once, point_slot inverts point_order and sorted_points
// follows the permutation.
void expect_consistent_permutation(const Simulation2d& sim, const Points& positions) {
    const auto n = static_cast<std::int32_t>(positions.rows());
    std::vector<int> seen(static_cast<std::size_t>(n), 0);
    for (std::int32_t p = 0; p < n; ++p) {
        const std::int32_t agent = sim.point_order[p];
        // The range is asserted before the agent is used as an index into seen and point_slot.
        ASSERT_GE(agent, 0);
        ASSERT_LT(agent, n);
        ++seen[agent];
        EXPECT_EQ(sim.point_slot[agent], p);
        EXPECT_EQ(sim.sorted_points(p, 0), positions(agent, 0));
        EXPECT_EQ(sim.sorted_points(p, 1), positions(agent, 1));
    }
    for (int count : seen) EXPECT_EQ(count, 1);
}

// The root sorts 30 entries and takes the one at offset 15, x = 15, which leaves 15 agents on the
// left. The other 25 split at offset 12, position 15 + 12 = 27, into runs of 12 and 13.
TEST(KdTreeBuild, FortyAgentsOnALineGiveTheWorkedExampleTree) {
    std::vector<double> xs(40);
    std::iota(xs.begin(), xs.end(), 0.0);
    const Points positions = on_x_axis(xs);
    TreeOver built(positions);
    const Simulation2d& sim = built.sim;

    EXPECT_EQ(sim.ticker, 4);
    expect_internal(sim, 0, 1, 2, 0, 15.0);
    expect_leaf(sim, 1, 0, 15);
    expect_internal(sim, 2, 3, 4, 0, 27.0);
    expect_leaf(sim, 3, 15, 12);
    expect_leaf(sim, 4, 27, 13);
    EXPECT_EQ(sim.point_order, iota_ids(40));
    expect_consistent_permutation(sim, positions);
}

class SmallPopulation : public ::testing::TestWithParam<int> {};

// Up to 16 agents fit in the root, so nothing is sorted or moved and the order stays 0, 1, 2 and
// so on.
TEST_P(SmallPopulation, IsOneLeafInAgentOrder) {
    const Points positions = testing_support::random_points(GetParam(), 77u);
    TreeOver built(positions);
    EXPECT_EQ(built.sim.ticker, 0);
    expect_leaf(built.sim, 0, 0, GetParam());
    EXPECT_EQ(built.sim.point_order, iota_ids(GetParam()));
    expect_consistent_permutation(built.sim, positions);
}

INSTANTIATE_TEST_SUITE_P(UpToLeafSize, SmallPopulation, ::testing::Values(1, 2, 15, 16));

TEST(KdTreeBuild, SeventeenAgentsSplitAtTheNinthSmallestOfTheSample) {
    // Distinct squares in shuffled order: the 9th smallest is 8^2 = 64, its
    // neighbours in rank 49 and 81.
    std::vector<double> xs;
    // Since 7 and 17 share no factor, i * 7 % 17 takes each value from 0 to 16 once; i = 1 gives 7
    // and thus x = 49.
    for (int i = 0; i < 17; ++i) xs.push_back(std::pow((i * 7) % 17, 2));
    const Points positions = on_x_axis(xs);
    TreeOver built(positions);
    const Simulation2d& sim = built.sim;
    EXPECT_EQ(sim.ticker, 2);
    expect_internal(sim, 0, 1, 2, 0, 64.0);
    expect_leaf(sim, 1, 0, 8);
    // The pivot itself is not below the split value, so it goes right, making 8 agents on the left
    // and 9 on the right.
    expect_leaf(sim, 2, 8, 9);
    // All 17 agents fall inside the sorted sample, so the whole run ends up in order.
    for (int p = 0; p < 17; ++p) EXPECT_EQ(sim.sorted_points(p, 0), p * p) << "position " << p;
    expect_consistent_permutation(sim, positions);
}

TEST(KdTreeBuild, OnlyTheFirstThirtyEntriesAreSortedAndThePartitionExchangesFromBothEnds) {
    // Agents 0 ... 29 at x = 10 ... 39 form the sample (pivot agent 15, x = 25);
    // agents 30 and 31 at x = 0 and 1 lie outside it, at the back of the run.
    std::vector<double> xs;
    for (int i = 0; i < 30; ++i) xs.push_back(10.0 + i);
    xs.push_back(0.0);
    xs.push_back(1.0);
    const Points positions = on_x_axis(xs);
    TreeOver built(positions);
    const Simulation2d& sim = built.sim;

    // Root partition swaps positions 15 <-> 31 and 16 <-> 30, leaving 17
    // entries below 25. The left run [0, 17) then sorts agents 30 and 31 to
    // the front and splits at its 9th entry, agent 6 (x = 16).
    const std::vector<std::int32_t> expected_order = {30, 31, 0,  1,  2,  3,  4,  5,  6,  7,  8,
                                                      9,  10, 11, 12, 13, 14, 17, 18, 19, 20, 21,
                                                      22, 23, 24, 25, 26, 27, 28, 29, 16, 15};
    // The right run has 15 entries and becomes a leaf without sorting, so agents 16 and 15 stay at
    // the end in the order the exchanges left them.
    EXPECT_EQ(sim.point_order, expected_order);
    EXPECT_EQ(sim.ticker, 4);
    expect_internal(sim, 0, 1, 2, 0, 25.0);
    // Both children of the root get their ids before either is split further, so the left child's
    // children are 3 and 4.
    expect_internal(sim, 1, 3, 4, 0, 16.0);
    expect_leaf(sim, 2, 17, 15);
    expect_leaf(sim, 3, 0, 8);
    expect_leaf(sim, 4, 8, 9);
    expect_consistent_permutation(sim, positions);
}

// The steps set how far the 17 agents spread along each axis, and dim is the expected split axis,
// 0 for x and 1 for y.
struct AxisCase {
    const char* name;
    double x_step;
    double y_step;
    int dim;
};

class SplitAxis : public ::testing::TestWithParam<AxisCase> {};

TEST_P(SplitAxis, FollowsTheWiderSpreadAndTiesGoToY) {
    Points positions(17, 2);
    for (int i = 0; i < 17; ++i) {
        positions(i, 0) = GetParam().x_step * i;
        positions(i, 1) = GetParam().y_step * i;
    }
    TreeOver built(positions);
    EXPECT_EQ(built.sim.split_dim[0], GetParam().dim);
    // The ninth of 17 evenly spaced values is the middle one from either end, so step * 8 also
    // holds for a negative step: with -1.0 the values run from -16 to 0 and the split is at -8.
    EXPECT_EQ(built.sim.split_value[0], (GetParam().dim ? GetParam().y_step : GetParam().x_step) * 8);
}

INSTANTIATE_TEST_SUITE_P(
    Spreads, SplitAxis,
    ::testing::Values(AxisCase{"EqualSpreads", 1.0, 1.0, 1},
                      AxisCase{"EqualSpreadsOpposed", 1.0, -1.0, 1},
                      AxisCase{"WiderX", 1.0, 0.5, 0}, AxisCase{"WiderY", 0.5, 1.0, 1},
                      AxisCase{"BarelyWiderX", 1.0 + 0x1.0p-40, 1.0, 0}),
    [](const ::testing::TestParamInfo<AxisCase>& info) { return std::string(info.param.name); });

class CoLocated : public ::testing::TestWithParam<int> {};

// No agent lies below the split value when all coincide, so the build moves one agent left anyway;
// otherwise the right run would never shrink. Each of the n - 16 splits adds a leaf of one agent
// until 16 remain.
TEST_P(CoLocated, AgentsFormAChainThatPeelsOneAgentPerSplitAlongY) {
    const int n = GetParam();
    Points positions(n, 2);
    positions.col(0).setConstant(3.0);
    positions.col(1).setConstant(-2.0);
    ::testing::internal::CaptureStdout();
    TreeOver built(positions);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const Simulation2d& sim = built.sim;

    // There are n - 16 internal nodes and n - 15 leaves; 40 agents give 24 + 25 = 49 nodes.
    EXPECT_EQ(sim.ticker + 1, 2 * n - 31);
    int internal = 0;
    for (int node = 0; node <= sim.ticker; ++node) {
        if (sim.node_left[node] < 0) continue;
        ++internal;
        // Both spreads are zero, which counts as a tie and selects y.
        EXPECT_EQ(sim.split_dim[node], 1) << "node " << node;
        EXPECT_EQ(sim.split_value[node], -2.0) << "node " << node;
        // The left child is a leaf with a count of 1, stored as -1.
        EXPECT_EQ(sim.node_right[sim.node_left[node]], -1) << "node " << node;
    }
    EXPECT_EQ(internal, n - 16);
    // The chain runs down the right children; the last one holds 16 agents.
    expect_leaf(sim, sim.ticker, n - 16, 16);
    EXPECT_EQ(sim.point_order, iota_ids(n));
}

// 300 co-located agents need a build list deeper than its reserve.
INSTANTIATE_TEST_SUITE_P(Sizes, CoLocated, ::testing::Values(17, 18, 40, 300));

TEST(KdTreeBuild, RandomTreesSatisfyTheNodeInvariants) {
    for (int n : {17, 33, 100, 1000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const Points positions = testing_support::random_points(n, static_cast<std::uint32_t>(n));
        TreeOver built(positions);
        const Simulation2d& sim = built.sim;
        expect_consistent_permutation(sim, positions);
        // Leaves are never empty, so n agents give at most n leaves and 2n - 1 nodes, whose last
        // id is 2n - 2.
        ASSERT_LE(sim.ticker, 2 * n - 2);

        // Walk from the root, checking runs, sizes and the split side of every agent.
        struct Pending {
            // A node still to be checked, with the half-open range of positions its run should
            // cover.
            int node, begin, end;
        };
        std::vector<Pending> pending{{0, 0, n}};
        std::vector<int> visited(static_cast<std::size_t>(sim.ticker + 1), 0);
        int leaf_agents = 0;
        while (!pending.empty()) {
            const Pending at = pending.back();
            pending.pop_back();
            ++visited[at.node];
            const int count = at.end - at.begin;
            if (sim.node_left[at.node] < 0) {
                EXPECT_LE(count, 16);
                EXPECT_EQ(sim.node_left[at.node], -at.begin - 1);
                EXPECT_EQ(sim.node_right[at.node], -count);
                leaf_agents += count;
                continue;
            }
            // A run of 16 or fewer has to be a leaf, so an internal node holds at least 17 agents.
            ASSERT_GE(count, 17);
            const int left = sim.node_left[at.node];
            const int right = sim.node_right[at.node];
            // The root is nobody's child, so child ids start at 1. Asserting the bounds here also
            // protects the visited array when the child is taken from the list.
            ASSERT_GE(left, 1);
            ASSERT_LE(left, sim.ticker);
            ASSERT_GE(right, 1);
            ASSERT_LE(right, sim.ticker);
            // Children split the run at the count below the split value (at
            // least one); the leaves reached below confirm the runs.
            const int dim = sim.split_dim[at.node];
            const double split = sim.split_value[at.node];
            int below = 0;
            for (int p = at.begin; p < at.end; ++p) below += sim.sorted_points(p, dim) < split;
            // If nothing is below the split value, the left child still gets one agent, so both
            // children are smaller than their parent.
            const int boundary = at.begin + (below == 0 ? 1 : below);
            for (int p = at.begin; p < boundary; ++p) {
                if (below > 0) {
                    EXPECT_LT(sim.sorted_points(p, dim), split);
                } else {
                    // With nothing below it, the split value is the smallest in the run, and the
                    // single agent sent left has exactly that value.
                    EXPECT_EQ(sim.sorted_points(p, dim), split);
                }
            }
            for (int p = boundary; p < at.end; ++p) EXPECT_GE(sim.sorted_points(p, dim), split);
            pending.push_back({left, at.begin, boundary});
            pending.push_back({right, boundary, at.end});
        }
        EXPECT_EQ(leaf_agents, n);
        for (int count : visited) EXPECT_EQ(count, 1);  // ids 0 ... ticker without gaps
    }
}

// The reused simulation has already held a tree over other positions, so any leftover order or
// node data that influenced the second build would show up as a difference.
TEST(KdTreeBuild, RebuildDependsOnlyOnThePositions) {
    const Points first = testing_support::random_points(300, 1u);
    const Points other = testing_support::random_points(300, 2u);
    TreeOver fresh(first);
    TreeOver reused(other);
    reused.sim.build_tree(view_of(first));

    const Simulation2d& a = fresh.sim;
    const Simulation2d& b = reused.sim;
    ASSERT_EQ(a.ticker, b.ticker);
    EXPECT_EQ(a.point_order, b.point_order);
    EXPECT_EQ(a.point_slot, b.point_slot);
    EXPECT_EQ(a.sorted_points, b.sorted_points);
    for (int node = 0; node <= a.ticker; ++node) {
        ASSERT_EQ(a.node_left[node], b.node_left[node]) << "node " << node;
        ASSERT_EQ(a.node_right[node], b.node_right[node]) << "node " << node;
        // Split fields are compared for internal nodes; a leaf is fully described by its two child
        // fields.
        if (a.node_left[node] >= 0) {
            ASSERT_EQ(a.split_value[node], b.split_value[node]) << "node " << node;
            ASSERT_EQ(a.split_dim[node], b.split_dim[node]) << "node " << node;
        }
    }
}

TEST(KdTreeBuild, ReadsColumnsThroughAnyStride) {
    const Points positions = testing_support::random_points(50, 4u);
    // The unused columns are NaN, so reading any of them in place of column 0 or 4 would spoil the
    // comparison with the reference tree.
    Eigen::MatrixXd wide = Eigen::MatrixXd::Constant(50, 7, std::nan(""));
    wide.col(0) = positions.col(0);
    wide.col(4) = positions.col(1);
    TreeOver reference(positions);
    Simulation2d sim(params_for(50, 1), MT19937(1u));
    // The second coordinate lies four columns of 50 rows after the first, hence an outer stride of
    // 200 doubles.
    sim.build_tree(PositionsView(wide.data(), 50, 2, Eigen::OuterStride<>(4 * 50)));
    EXPECT_EQ(sim.point_order, reference.sim.point_order);
    EXPECT_EQ(sim.sorted_points, reference.sim.sorted_points);
}

// Any message printed during a build would end up in the captured output, so an empty capture
// shows that all these builds stayed silent.
TEST(KdTreeBuild, NeverReportsTheNodeCapacity) {
    ::testing::internal::CaptureStdout();
    for (int n = 1; n <= 70; ++n) {
        TreeOver random_tree(testing_support::random_points(n, static_cast<std::uint32_t>(n)));
        Points lattice(n, 2);
        for (int i = 0; i < n; ++i) {
            // The lattice has 3 * 2 = 6 distinct points, so at 70 agents each is shared by 11 or
            // 12 of them and split values tie often.
            lattice(i, 0) = i % 3;
            lattice(i, 1) = i / 3 % 2;
        }
        TreeOver tied_tree(lattice);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace murmurex

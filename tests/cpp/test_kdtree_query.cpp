/*
 * Checks the k-nearest-neighbour query of the tree against hand-worked cases and against a sort of
 * all distances. A query leaves its answer in the simulation's own arrays, as slots in tree order
 * with squared distances; the fixture turns the slots into agent ids and copies both out, because
 * the next query writes to the same arrays. Distances are compared as exact doubles, so the
 * reference has to use the same arithmetic as the search. Where distances tie, the order depends
 * on how the tree is walked, so those tests either fix that order for a known tree or compare
 * distances and ids separately.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

using testing_support::params_for;
using testing_support::points;
using testing_support::Points;
using testing_support::view_of;

struct Neighbour {
    std::int32_t agent;
    double dist2;
    // Exact equality is intended: a distance that differs in the last bit counts as a wrong
    // answer.
    bool operator==(const Neighbour& other) const {
        return agent == other.agent && dist2 == other.dist2;
    }
};

// GoogleTest finds this operator through the argument's namespace and uses it to print mismatching
// neighbours readably.
std::ostream& operator<<(std::ostream& out, const Neighbour& n) {
    return out << "{" << n.agent << ", " << n.dist2 << "}";
}

// A simulation holding a tree over `positions`, queried for k neighbours.
struct Indexed : testing_support::TreeOver {
    using TreeOver::TreeOver;

    // The result has as many entries as the simulation has slots, nearest first. It needs at least
    // k other agents, since an unfilled slot holds -1, which is no index into point_order; the
    // test for too few agents reads the arrays directly instead.
    std::vector<Neighbour> query(std::int32_t agent) {
        sim.query_knn(agent);
        std::vector<Neighbour> found;
        for (std::size_t k = 0; k < sim.knn_slot.size(); ++k) {
            // A slot is a position in tree order, not an agent id; point_order translates it, and
            // is valid only for the latest build.
            found.push_back({sim.point_order[sim.knn_slot[k]], sim.knn_dist2[k]});
        }
        return found;
    }
};

double squared_distance(const Points& positions, int a, int b) {
    const double dx = positions(b, 0) - positions(a, 0);
    const double dy = positions(b, 1) - positions(a, 1);
    return dx * dx + dy * dy;
}

// All other agents by increasing squared distance (stable in agent id).
std::vector<Neighbour> brute_force(const Points& positions, int agent) {
    std::vector<Neighbour> all;
    for (int j = 0; j < positions.rows(); ++j) {
        if (j != agent) all.push_back({j, squared_distance(positions, agent, j)});
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const Neighbour& a, const Neighbour& b) { return a.dist2 < b.dist2; });
    return all;
}

TEST(KnnQuery, TiedNeighboursKeepDiscoveryOrder) {
    const Points positions = points({{0.0, 0.0}, {1.0, 0.0}, {-1.0, 0.0}});
    // Both neighbours are at squared distance 1, and the three agents fit in one leaf, so
    // discovery order is the leaf's order, 0, 1, 2.
    Indexed two(positions, 2);
    EXPECT_EQ(two.query(0), (std::vector<Neighbour>{{1, 1.0}, {2, 1.0}}));
    // With one slot the later tie is not strictly nearer, so it is not taken.
    Indexed one(positions, 1);
    EXPECT_EQ(one.query(0), (std::vector<Neighbour>{{1, 1.0}}));
    EXPECT_EQ(one.sim.worst_dist2, 1.0);
}

TEST(KnnQuery, CoordinateEqualToTheSplitDescendsRightFirst) {
    // Agents at x = 0 ... 16 split at x = 8; agent 8 sits on the split line
    // with ties at distance 1 on either side.
    Points positions = Points::Zero(17, 2);
    for (int i = 0; i < 17; ++i) positions(i, 0) = i;
    Indexed one(positions, 1);
    // These two checks make sure the root really is split at 8; otherwise the expected order below
    // would say nothing about which side is entered first.
    ASSERT_EQ(one.sim.node_left[0], 1);
    ASSERT_EQ(one.sim.split_value[0], 8.0);
    EXPECT_EQ(one.query(8), (std::vector<Neighbour>{{9, 1.0}}));
    // The right side yields 9 at 1 and 10 at 4. The split line is at distance 0 from agent 8, so
    // the left side is searched too, and 7 at 1 displaces 10 but stays behind 9.
    Indexed two(positions, 2);
    EXPECT_EQ(two.query(8), (std::vector<Neighbour>{{9, 1.0}, {7, 1.0}}));
}

TEST(KnnQuery, CoLocatedAgentsAreFoundAtZeroButNeverTheAgentItself) {
    Points positions = testing_support::random_points(40, 3u);
    // Agents 10 to 14 now share one point, which gives agent 12 four neighbours at distance zero
    // and leaves two of the six slots for others.
    for (int i = 10; i < 15; ++i) positions.row(i) = positions.row(12);
    Indexed indexed(positions, 6);
    const std::vector<Neighbour> found = indexed.query(12);
    std::vector<std::int32_t> at_zero;
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(found[k].dist2, 0.0);
        at_zero.push_back(found[k].agent);
    }
    // The order among the four ties depends on the tree, so only the set of ids is compared.
    std::sort(at_zero.begin(), at_zero.end());
    EXPECT_EQ(at_zero, (std::vector<std::int32_t>{10, 11, 13, 14}));
    EXPECT_GT(found[4].dist2, 0.0);
    EXPECT_EQ(found[4], brute_force(positions, 12)[4]);
}

TEST(KnnQuery, EveryAgentOfACoLocatedCrowdFindsAllOthers) {
    const int n = 40;
    Points positions(n, 2);
    positions.col(0).setConstant(-1.5);
    positions.col(1).setConstant(2.5);
    // Forty agents are too many for one leaf, yet no coordinate separates them, so equal points
    // end up on both sides of a split. With k = 39 a single subtree wrongly pruned at distance
    // zero would leave an agent out.
    Indexed indexed(positions, n - 1);
    for (int agent = 0; agent < n; ++agent) {
        std::vector<std::int32_t> ids;
        for (const Neighbour& found : indexed.query(agent)) {
            EXPECT_EQ(found.dist2, 0.0);
            ids.push_back(found.agent);
        }
        std::sort(ids.begin(), ids.end());
        std::vector<std::int32_t> others;
        for (int j = 0; j < n; ++j) {
            if (j != agent) others.push_back(j);
        }
        ASSERT_EQ(ids, others) << "agent " << agent;
    }
}

struct RandomCase {
    int n;
    int k;
    double half_width;
};

class MatchesBruteForce : public ::testing::TestWithParam<RandomCase> {};

// Ids are compared in order, which works only without ties: the reference breaks them by id, the
// tree by discovery. In the cases below k is less than n, so the resize only shortens the list.
TEST_P(MatchesBruteForce, OnRandomPositionsWithDistinctDistances) {
    const RandomCase& c = GetParam();
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        const Points positions = testing_support::random_points(c.n, seed, c.half_width);
        Indexed indexed(positions, c.k);
        for (int agent = 0; agent < c.n; ++agent) {
            std::vector<Neighbour> expected = brute_force(positions, agent);
            expected.resize(static_cast<std::size_t>(c.k));
            ASSERT_EQ(indexed.query(agent), expected) << "seed " << seed << " agent " << agent;
            ASSERT_EQ(indexed.sim.worst_dist2, expected.back().dist2);
        }
    }
}

// The case 17 with 16 asks for all others in a tree that has just begun to split; the widths 1e-6
// and 1e6 show that no absolute tolerance is at work.
INSTANTIATE_TEST_SUITE_P(Sizes, MatchesBruteForce,
                         ::testing::Values(RandomCase{2, 1, 100.0}, RandomCase{17, 16, 1.0},
                                           RandomCase{50, 7, 100.0}, RandomCase{200, 1, 1e-6},
                                           RandomCase{200, 7, 100.0}, RandomCase{300, 30, 1e6},
                                           RandomCase{1000, 7, 100.0}));

TEST(KnnQuery, ClusteredPositionsMatchBruteForce) {
    // Dense clusters far apart stress the pruning across splits.
    MT19937 engine(8u);
    Points positions(400, 2);
    for (int i = 0; i < 400; ++i) {
        // The centres are (0, 0), (1000, -1000), (2000, -2000) and (3000, -3000), with 100 agents
        // each, so all 12 neighbours lie in the agent's own cluster.
        const double cx = (i % 4) * 1000.0;
        positions(i, 0) = cx + engine.draw_uniform(-0.5, 0.5);
        positions(i, 1) = engine.draw_uniform(-0.5, 0.5) - cx;
    }
    Indexed indexed(positions, 12);
    for (int agent = 0; agent < 400; ++agent) {
        std::vector<Neighbour> expected = brute_force(positions, agent);
        expected.resize(12);
        ASSERT_EQ(indexed.query(agent), expected) << "agent " << agent;
    }
}

struct LatticeCase {
    int columns;
    int rows;
    int k;
};

class LatticeTies : public ::testing::TestWithParam<LatticeCase> {};

TEST_P(LatticeTies, GiveTheNearestDistancesWithCorrectAgents) {
    const LatticeCase& c = GetParam();
    const int n = c.columns * c.rows;
    Points positions(n, 2);
    for (int i = 0; i < n; ++i) {
        // Multiples of 0.5 and their squares are exact in binary, so lattice ties are true ties
        // and not merely close values.
        positions(i, 0) = (i % c.columns) * 0.5;
        positions(i, 1) = (i / c.columns) * 0.5;
    }
    Indexed indexed(positions, c.k);
    for (int agent = 0; agent < n; ++agent) {
        const std::vector<Neighbour> found = indexed.query(agent);
        std::vector<double> expected;
        for (const Neighbour& nb : brute_force(positions, agent)) expected.push_back(nb.dist2);
        expected.resize(static_cast<std::size_t>(c.k));
        std::vector<double> got;
        std::vector<std::int32_t> ids;
        for (const Neighbour& nb : found) {
            ASSERT_NE(nb.agent, agent);
            ASSERT_EQ(nb.dist2, squared_distance(positions, agent, nb.agent)) << "agent " << agent;
            got.push_back(nb.dist2);
            ids.push_back(nb.agent);
        }
        ASSERT_EQ(got, expected) << "agent " << agent;  // sorted, so equal multisets
        std::sort(ids.begin(), ids.end());
        // In the sorted ids a repeat would sit next to its twin; finding none means no agent was
        // reported twice.
        ASSERT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "agent " << agent;
    }
}

// Around an inner agent of a square grid, rings hold 4, 4, 4 and then 8 agents. Thus k = 4 and 8
// end at a ring's edge, while 7 and 13 cut through one and make the choice among ties arbitrary;
// 24 on a 5 by 5 grid takes everybody.
INSTANTIATE_TEST_SUITE_P(Grids, LatticeTies,
                         ::testing::Values(LatticeCase{20, 20, 4}, LatticeCase{20, 20, 7},
                                           LatticeCase{20, 20, 8}, LatticeCase{33, 7, 13},
                                           LatticeCase{100, 1, 3}, LatticeCase{5, 5, 24}));

class NotEnoughOthers : public ::testing::TestWithParam<int> {};

TEST_P(NotEnoughOthers, LeavesTheRemainingSlotsEmpty) {
    // kM >= kN_BIRDS: construction accepts it, only a step refuses it.
    const Points positions = points({{0.0, 0.0}, {3.0, 4.0}, {1.0, 0.0}});
    Indexed indexed(positions, GetParam());
    indexed.sim.query_knn(0);
    // Without a third slot the loop over empty slots below would check nothing.
    ASSERT_GE(indexed.sim.knn_slot.size(), 3u);
    EXPECT_EQ(indexed.sim.point_order[indexed.sim.knn_slot[0]], 2);
    EXPECT_EQ(indexed.sim.knn_dist2[0], 1.0);
    EXPECT_EQ(indexed.sim.point_order[indexed.sim.knn_slot[1]], 1);
    EXPECT_EQ(indexed.sim.knn_dist2[1], 25.0);
    for (std::size_t k = 2; k < indexed.sim.knn_slot.size(); ++k) {
        EXPECT_EQ(indexed.sim.knn_slot[k], -1);
        EXPECT_EQ(indexed.sim.knn_dist2[k], DBL_MAX);
    }
    // The worst distance is that of the farthest agent found, 3 * 3 + 4 * 4 = 25, and not the
    // DBL_MAX that marks the empty slots.
    EXPECT_EQ(indexed.sim.worst_dist2, 25.0);
}

INSTANTIATE_TEST_SUITE_P(Counts, NotEnoughOthers, ::testing::Values(3, 5));

TEST(KnnQuery, ResultsComeFromTheLastBuild) {
    const Points before = points({{0.0, 0.0}, {1.0, 0.0}, {5.0, 0.0}});
    const Points after = points({{0.0, 0.0}, {9.0, 0.0}, {2.0, 0.0}});
    Indexed indexed(before, 1);
    EXPECT_EQ(indexed.query(0), (std::vector<Neighbour>{{1, 1.0}}));
    // The same simulation is rebuilt in place: agent 1 moves from distance 1 to 9 and agent 2
    // comes to 2, so the answer changes to agent 2 at squared distance 4.
    indexed.sim.build_tree(view_of(after));
    EXPECT_EQ(indexed.query(0), (std::vector<Neighbour>{{2, 4.0}}));
}

}  // namespace
}  // namespace murmurex

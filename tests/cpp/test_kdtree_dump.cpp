/*
 * Checks the text dump of the k-d tree character by character, from the full layout of a small
 * tree down to the number format of a split value. The tests build trees over agents placed by
 * formula or by seed, capture the dump from a chosen node and starting indent, and compare it with
 * a literal or with an earlier dump. Leaf lines list agents in the order the build left them, so a
 * change to how the build picks its pivot changes the expected strings here even if the printing
 * code stays as it is.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "engine_fixtures.hpp"
#include "simulation.hpp"

namespace murmurex {
namespace {

using testing_support::captured_dump;
using testing_support::on_x_axis;
using testing_support::params_for;
using testing_support::Points;
using testing_support::TreeOver;
using testing_support::zero_to;
using testing_support::view_of;

// Agents on the x axis at the given coordinates, their tree built.
struct LineTree : TreeOver {
    explicit LineTree(const std::vector<double>& xs) : TreeOver(on_x_axis(xs)) {}
};

// The leaf ranges tile the tree order without gaps: 0 + 15 = 15, 15 + 12 = 27, 27 + 13 = 40.
// Coordinates equal agent ids here, so a split value is also the first id of its right side.
const char* const kFortyAgentDump =
    "[NODE 0] Split Dim: 0 Value: 15\n"
    "  [LEAF] pos: 0 count: 15 (IDs: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14)\n"
    "  [NODE 2] Split Dim: 0 Value: 27\n"
    "    [LEAF] pos: 15 count: 12 (IDs: 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26)\n"
    "    [LEAF] pos: 27 count: 13 (IDs: 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39)\n";

TEST(TreeDump, FortyAgentsPrintFiveLinesInPreorder) {
    const LineTree tree(zero_to(40));
    EXPECT_EQ(captured_dump(tree.sim, 0, 0), kFortyAgentDump);
}

// Node -1 stands for an absent child, so the dump has to stop before it indexes the node arrays
// with it, whatever the indent.
TEST(TreeDump, MinusOnePrintsNothing) {
    const LineTree tree(zero_to(40));
    EXPECT_EQ(captured_dump(tree.sim, -1, 0), "");
    EXPECT_EQ(captured_dump(tree.sim, -1, 5), "");
}

struct IndentCase {
    std::int32_t node;
    std::int32_t indent;
    const char* expected;
};

class Indentation : public ::testing::TestWithParam<IndentCase> {};

TEST_P(Indentation, IsTwoSpacesPerPositiveLevel) {
    const LineTree tree(zero_to(40));
    EXPECT_EQ(captured_dump(tree.sim, GetParam().node, GetParam().indent), GetParam().expected);
}

// The level rises by one per generation and only the printed width is clamped at zero. Starting at
// -1, the root is at level -1 and its children at 0, both flush left, while the grandchildren
// reach level 1 and get two spaces. Starting node 2 at -7 puts its leaves at -6, still flush left.
INSTANTIATE_TEST_SUITE_P(
    Levels, Indentation,
    ::testing::Values(
        IndentCase{2, 1,
                   "  [NODE 2] Split Dim: 0 Value: 27\n"
                   "    [LEAF] pos: 15 count: 12 (IDs: 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26)\n"
                   "    [LEAF] pos: 27 count: 13 (IDs: 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39)\n"},
        IndentCase{4, 3,
                   "      [LEAF] pos: 27 count: 13 (IDs: 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, "
                   "39)\n"},
        IndentCase{0, -1,
                   "[NODE 0] Split Dim: 0 Value: 15\n"
                   "[LEAF] pos: 0 count: 15 (IDs: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14)\n"
                   "[NODE 2] Split Dim: 0 Value: 27\n"
                   "  [LEAF] pos: 15 count: 12 (IDs: 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26)\n"
                   "  [LEAF] pos: 27 count: 13 (IDs: 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39)\n"},
        IndentCase{2, -7,
                   "[NODE 2] Split Dim: 0 Value: 27\n"
                   "[LEAF] pos: 15 count: 12 (IDs: 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26)\n"
                   "[LEAF] pos: 27 count: 13 (IDs: 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39)\n"}));

TEST(TreeDump, SmallPopulationIsOneLeafLine) {
    // The temporary tree lives until the end of the full expression, so its simulation is still
    // valid while the dump is captured.
    EXPECT_EQ(captured_dump(LineTree({5.0}).sim, 0, 0), "[LEAF] pos: 0 count: 1 (IDs: 0)\n");
    EXPECT_EQ(captured_dump(LineTree({2.0, -1.0, 0.5}).sim, 0, 2),
              "    [LEAF] pos: 0 count: 3 (IDs: 0, 1, 2)\n");
}

TEST(TreeDump, LeavesListAgentIdsInTreeOrder) {
    // Agent 16 has the smallest x, so the left leaf starts with it.
    std::vector<double> xs = zero_to(17);
    // Sorted, the coordinates are -1, 0, 1, ..., 15, so the pivot at index 8 is 7 and eight
    // agents, 16 and 0 to 6, go left.
    xs[16] = -1.0;
    const LineTree tree(xs);
    EXPECT_EQ(captured_dump(tree.sim, 0, 0),
              "[NODE 0] Split Dim: 0 Value: 7\n"
              "  [LEAF] pos: 0 count: 8 (IDs: 16, 0, 1, 2, 3, 4, 5, 6)\n"
              "  [LEAF] pos: 8 count: 9 (IDs: 7, 8, 9, 10, 11, 12, 13, 14, 15)\n");
}

struct ValueCase {
    double split;
    const char* text;
};

class SplitValueFormat : public ::testing::TestWithParam<ValueCase> {};

TEST_P(SplitValueFormat, UsesSixSignificantDigitsInGeneralNotation) {
    // 17 agents along x whose 9th smallest, the pivot, is exactly `split`.
    const double split = GetParam().split;
    // A zero split needs a step of its own, or all 17 agents would coincide. A negative split
    // makes the step negative, which reverses the order along x but still leaves eight agents on
    // either side.
    const double step = split == 0.0 ? 1.0 : split / 1024.0;
    std::vector<double> xs;
    for (int i = 0; i < 17; ++i) xs.push_back(i == 8 ? split : split + (i - 8) * step);
    const LineTree tree(xs);
    // Pins the pivot first, so that a mismatch in the text below can only come from formatting.
    ASSERT_EQ(tree.sim.split_value[0], split);
    const std::string out = captured_dump(tree.sim, 0, 0);
    EXPECT_EQ(out.substr(0, out.find('\n')),
              std::string("[NODE 0] Split Dim: 0 Value: ") + GetParam().text);
}

// Scientific notation starts at exponent 6 and below -4: 123456 and 0.0001 are the last values on
// the plain side, 1234567 and 1e-05 lie beyond. Trailing zeros are dropped, as 15 and 27.5 show.
INSTANTIATE_TEST_SUITE_P(Values, SplitValueFormat,
                         ::testing::Values(ValueCase{15.0, "15"}, ValueCase{27.5, "27.5"},
                                           ValueCase{1234567.0, "1.23457e+06"},
                                           ValueCase{1e-05, "1e-05"}, ValueCase{0.0001, "0.0001"},
                                           ValueCase{123456.0, "123456"},
                                           ValueCase{-2.5, "-2.5"}, ValueCase{0.0, "0"},
                                           ValueCase{1.0 / 3.0, "0.333333"}));

TEST(TreeDump, SplitAlongYPrintsDimensionOne) {
    // All x are zero, so only y has any spread to split on; its ninth smallest value is 8.
    Points positions = Points::Zero(17, 2);
    for (int i = 0; i < 17; ++i) positions(i, 1) = i;
    Simulation2d sim(params_for(17, 1), MT19937(1u));
    sim.build_tree(view_of(positions));
    const std::string out = captured_dump(sim, 0, 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "[NODE 0] Split Dim: 1 Value: 8");
}

TEST(TreeDump, SameTreeGivesTheSameText) {
    const Points positions = testing_support::random_points(500, 12u);
    Simulation2d sim(params_for(500, 1), MT19937(1u));
    sim.build_tree(view_of(positions));
    const std::string first = captured_dump(sim, 0, 0);
    // Building over other positions in between shows that nothing from an earlier tree leaks into
    // the rebuilt one.
    sim.build_tree(view_of(testing_support::random_points(500, 13u)));
    sim.build_tree(view_of(positions));
    EXPECT_EQ(captured_dump(sim, 0, 0), first);
    // The dump writes one line per node, and ticker holds the index of the last node, hence the +
    // 1.
    EXPECT_EQ(static_cast<int>(std::count(first.begin(), first.end(), '\n')), sim.ticker + 1);
}

}  // namespace
}  // namespace murmurex

// The flock measures against brute force, on flocks that break spatial indexes:
// all birds at one point, duplicates, lattices with ties, collinear birds, a
// clump with far outliers, huge offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "correlation_length.hpp"
#include "grid.hpp"
#include "groups.hpp"
#include "nearest.hpp"
#include "observables.hpp"
#include "pair_codes.hpp"
#include "pair_sums.hpp"
#include "workspace.hpp"

namespace murmurex::measures {
namespace {

// Owns the coordinates that the columns point into. A flock must outlive the columns made from it,
// and its vectors must not grow while they are in use.
struct Flock {
    std::vector<double> x, y;
    std::size_t size() const { return x.size(); }
    Column cx() const { return Column{x.data(), 1}; }
    Column cy() const { return Column{y.data(), 1}; }
};

// Holds a factory and not a flock, so that each test builds its own copy. The name becomes part of
// the test's name, which GoogleTest limits to letters, digits and underscores and requires to be
// unique.
struct FlockCase {
    const char* name;
    Flock (*make)();
};

// The seed is fixed, but the standard leaves the distribution's algorithm to the library, so
// coordinates may differ between platforms. Expected values must therefore be computed from the
// flock and not written down.
Flock random_flock() {
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(0.0, 20.0);
    Flock f;
    for (int i = 0; i < 500; ++i) {
        f.x.push_back(u(g));
        f.y.push_back(u(g));
    }
    return f;
}
// 120 birds whose spacing of 0.1 is not exact in binary: 0.1 * 3 is slightly more than 0.3.
// Neighbour distances thus fall a last bit above or below 0.1, which is also a group threshold and
// a bin edge in the tests below.
Flock lattice() {
    Flock f;
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 10; ++j) {
            f.x.push_back(0.1 * i);
            f.y.push_back(0.1 * j);
        }
    return f;
}
// 300 birds whose bounding box has no extent in either direction.
Flock one_point() { return Flock{std::vector<double>(300, 2.5), std::vector<double>(300, -1.0)}; }
// The first 100 random birds, three times each, so the nearest distance is zero throughout
// although the flock is spread out.
Flock duplicates() {
    Flock r = random_flock(), f;
    for (std::size_t i = 0; i < 100; ++i)
        for (int k = 0; k < 3; ++k) {
            f.x.push_back(r.x[i]);
            f.y.push_back(r.y[i]);
        }
    return f;
}
// Equal y everywhere gives a bounding box with zero height.
Flock collinear() {
    Flock r = random_flock();
    return Flock{r.x, std::vector<double>(r.size(), 1.0)};
}
// 500 birds within 2e-5 of each other and three about 1e7 away. No single cell side suits both
// scales: cells that resolve the clump would be far too many for the whole box.
Flock clump_and_outliers() {
    Flock r = random_flock();
    for (std::size_t i = 0; i < r.size(); ++i) {
        r.x[i] *= 1e-6;
        r.y[i] *= 1e-6;
    }
    r.x.insert(r.x.end(), {1e7, -1e7, 0.0});
    r.y.insert(r.y.end(), {0.0, 4e6, -9e6});
    return r;
}
// Squeezes x into one unit above 1e12, where neighbouring doubles are 2^-13, about 0.00012, apart.
// The additions round to that step, while y keeps its full precision.
Flock offset() {
    Flock r = random_flock();
    for (double& v : r.x) v = 1e12 + v / 20.0;
    return r;
}
// The smallest flock that has a pair, at distance exactly 5 (a 3-4-5 triangle).
Flock two() { return Flock{{0.0, 3.0}, {0.0, 4.0}}; }
Flock three() { return Flock{{0.0, 1.0, 5.0}, {0.0, 0.0, 0.0}}; }

double d2(const Flock& f, std::size_t i, std::size_t j) {
    const double dx = f.x[i] - f.x[j], dy = f.y[i] - f.y[j];
    return dx * dx + dy * dy;
}

class Measures : public ::testing::TestWithParam<FlockCase> {};

// Takes the minimum over squares and a single root at the end. The callers compare with plain
// equality, so an index has to arrive at the very same double. A lone bird would get infinity, but
// the flocks used here have at least two.
std::vector<double> brute_nearest(const Flock& f) {
    std::vector<double> want(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < f.size(); ++j)
            if (j != i) best = std::min(best, d2(f, i, j));
        want[i] = std::sqrt(best);
    }
    return want;
}

Box bounds_of(const Flock& f) {
    Box box{};
    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded and
    // the zeroed box is returned.
    EXPECT_TRUE(finite_bounds(f.cx(), f.cy(), f.size(), box));
    return box;
}

// Grids far finer and far coarser than a bird per cell, never declined as crowded: the
// ring search must stay exact whatever the side.
constexpr double kGridSides[] = {1e-3, 0.05, 0.5, 3.0};
constexpr double kAnyCrowding = 1e18;

TEST_P(Measures, NearestDistancesAreExact) {
    const Flock f = GetParam().make();
    const std::vector<double> want = brute_nearest(f);
    Tree tree;
    tree.build(f.cx(), f.cy(), f.size());
    std::vector<double> out(f.size());
    std::vector<std::int32_t> stack;
    nearest_distances(tree, out.data(), stack);
    EXPECT_EQ(out, want) << "tree";
    Grid grid;
    std::vector<double> best;
    for (const double side : kGridSides) {
        // The grid may decline a side, for instance when it would need too many cells; that side
        // is then skipped for this flock.
        if (!grid.build(f.cx(), f.cy(), f.size(), bounds_of(f), side, kAnyCrowding)) continue;
        // Clears the tree's answers, so that a bird the grid search fails to write shows up as -1
        // and does not pass on an old value.
        std::fill(out.begin(), out.end(), -1.0);
        nearest_distances(grid, out.data(), best);
        EXPECT_EQ(out, want) << "grid of side " << side;
    }
    // Through the frame, on whichever index it picks.
    Workspace work;
    // The position columns also fill the velocity and status places, as the expected distances
    // come from positions alone.
    const Frame frame{f.size(), f.cx(), f.cy(), f.cx(), f.cy(), f.cx()};
    nearest_distances(frame, work);
    EXPECT_EQ(work.nearest, want) << "frame";
}

// Whether two sets of roots (by bird) split the birds alike.
void expect_same_partition(const std::vector<std::uint32_t>& root_of, const std::vector<std::size_t>& low,
                           const std::string& what) {
    const std::size_t n = low.size();
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            ASSERT_EQ(root_of[i] == root_of[j], low[i] == low[j]) << what << " birds " << i << ", " << j;
}

TEST_P(Measures, GroupsAreTheComponentsWithinReach) {
    const Flock f = GetParam().make();
    const std::size_t n = f.size();
    // Threshold 0 joins only birds at the same point, since the comparison includes equality. In
    // the flock of three, threshold 1 joins birds 0 and 1 at distance exactly 1 and leaves bird 2,
    // four away, on its own.
    for (const double threshold : {0.0, 0.1, 0.35, 1.0}) {
        // Brute force: the lowest bird reachable from each bird, by repeated relaxation.
        std::vector<std::size_t> low(n);
        for (std::size_t i = 0; i < n; ++i) low[i] = i;
        // Each change lowers an entry, so the loop ends. At that point no bird within reach of
        // another has a lower label, which means the label is constant over a component.
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    if (d2(f, i, j) <= threshold * threshold && low[j] < low[i]) {
                        low[i] = low[j];
                        changed = true;
                    }
        }
        const std::string at = "threshold " + std::to_string(threshold);
        std::vector<std::uint32_t> root_of(n);
        UnionFind sets;
        std::vector<std::uint8_t> whole;
        Tree tree;
        tree.build(f.cx(), f.cy(), n);
        join_groups(tree, threshold, sets, whole);
        // The union-find works on positions in the tree's order, so tree.id is needed to store the
        // root under the bird's own number. The grid has an order of its own and the frame uses
        // group_order, and mixing them up would compare the wrong birds.
        for (std::size_t k = 0; k < n; ++k) root_of[tree.id[k]] = sets.find(static_cast<std::uint32_t>(k));
        expect_same_partition(root_of, low, "tree, " + at);
        Grid grid;
        for (const double side : {group_cell_side(threshold), 0.05, 0.5, 3.0}) {
            if (!grid.build(f.cx(), f.cy(), n, bounds_of(f), side, kAnyCrowding)) continue;
            // The same sets and scratch bytes pass from the tree to the grids, so every join has
            // to start from singletons again. The grid numbers birds differently from the tree,
            // and leftover unions would link unrelated ones.
            join_groups(grid, threshold, sets, whole);
            for (std::size_t k = 0; k < n; ++k) root_of[grid.id[k]] = sets.find(static_cast<std::uint32_t>(k));
            expect_same_partition(root_of, low, "grid of side " + std::to_string(side) + ", " + at);
        }
        Workspace work;
        const Frame frame{n, f.cx(), f.cy(), f.cx(), f.cy(), f.cx()};
        groups(frame, work, threshold);
        for (std::size_t k = 0; k < n; ++k)
            root_of[work.group_order[k]] = work.sets.find(static_cast<std::uint32_t>(k));
        expect_same_partition(root_of, low, "frame, " + at);
    }
}

// The tree and every pair alike, on any thread count: the sums are exact in fixed point.
TEST_P(Measures, PairSumsHaveTheSameBitsForEveryThreadCountAndMethod) {
    const Flock f = GetParam().make();
    const std::size_t n = f.size();
    std::vector<double> dvx(n), dvy(n);
    std::vector<std::int64_t> label(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Values that vary in sign and size from bird to bird, so that adding them in another
        // order would show in the last bits of an ordinary floating-point sum.
        dvx[i] = std::sin(3.0 * static_cast<double>(i));
        dvy[i] = std::cos(5.0 * static_cast<double>(i));
        label[i] = static_cast<std::int64_t>(i % 3);
    }
    // Uniform edges (width * k, the bin found by division) and uneven ones (looked up).
    std::vector<double> uniform, uneven;
    for (int k = 0; k <= 25; ++k) uniform.push_back(0.05 * k);
    // Both edge lists run from 0 to 1.25 in 25 bins (0.05 * 25 and 0.002 * 625), so they differ in
    // spacing but not in reach.
    for (int k = 0; k <= 25; ++k) uneven.push_back(0.002 * k * k);
    Tree tree;
    tree.build(f.cx(), f.cy(), n);
    for (const std::vector<double>* edges : {&uniform, &uneven}) {
        const std::size_t bins = edges->size() - 1;
        for (const bool labelled : {false, true}) {
            std::vector<std::int64_t> want(bins, 0);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = i + 1; j < n; ++j) {
                    if (labelled && label[i] != label[j]) continue;
                    const double d = std::hypot(f.x[i] - f.x[j], f.y[i] - f.y[j]);
                    // A bin excludes its lower edge and includes its upper one, so a pair exactly
                    // on an edge belongs to the bin below it. Pairs at distance zero and pairs
                    // beyond the last edge are counted nowhere.
                    for (std::size_t b = 0; b < bins; ++b)
                        if (d > 0.0 && (*edges)[b] < d && d <= (*edges)[b + 1]) ++want[b];
                }
            // A null label pointer means that all pairs count; otherwise only pairs with equal
            // labels do.
            const std::int64_t* l = labelled ? label.data() : nullptr;
            std::vector<std::int64_t> counts(bins);
            std::vector<double> first(bins), sums(bins);
            // Shared by all the runs below, as are the counts and sums, which are not cleared in
            // between. Each call must overwrite what the previous method or thread count left
            // behind.
            PairScratch scratch;
            for (const bool all : {false, true}) {
                for (const int threads : {1, 2, 7}) {
                    // The tree on one thread comes first in both loops and fills the reference
                    // sums. Reordering the loops would compare later runs with zeros.
                    const bool reference = !all && threads == 1;
                    double* into = reference ? first.data() : sums.data();
                    if (all) {
                        all_pair_sums(f.cx(), f.cy(), n, Column{dvx.data(), 1}, Column{dvy.data(), 1}, l,
                                      edges->data(), bins, threads, scratch, counts.data(), into);
                    } else {
                        pair_sums(tree, Column{dvx.data(), 1}, Column{dvy.data(), 1}, l, edges->data(), bins,
                                  threads, scratch, counts.data(), into);
                    }
                    const std::string what = std::string(all ? "all pairs" : "tree") +
                                             (labelled ? ", labelled, " : ", ") +
                                             (edges == &uniform ? "uniform" : "uneven") + ", " +
                                             std::to_string(threads) + " threads";
                    // Only the counts have an independent brute-force answer; the sums are held
                    // against the reference run alone.
                    EXPECT_EQ(counts, want) << what;
                    if (!reference) {
                        // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
                        for (std::size_t b = 0; b < bins; ++b)
                            EXPECT_EQ(std::memcmp(&sums[b], &first[b], sizeof(double)), 0) << what << ", bin " << b;
                    }
                }
            }
        }
    }
}

// Every instruction set of the pair kernel gives the baseline's counts and sums bit for bit.
TEST_P(Measures, PairSumsHaveTheSameBitsOnEveryPath) {
    const Flock f = GetParam().make();
    const std::size_t n = f.size();
    std::vector<double> dvx(n), dvy(n);
    std::vector<std::int64_t> label(n);
    for (std::size_t i = 0; i < n; ++i) {
        dvx[i] = std::sin(3.0 * static_cast<double>(i));
        dvy[i] = std::cos(5.0 * static_cast<double>(i));
        label[i] = static_cast<std::int64_t>(i % 3);
    }
    // Fine and coarse uniform bins: many pairs near an edge, many beyond the last one.
    const Box box = bounds_of(f);
    const double diameter = std::hypot(box.xmax - box.xmin, box.ymax - box.ymin);
    Tree tree;
    tree.build(f.cx(), f.cy(), n);
    const PairPath usable = usable_pair_path();
    // The two narrow widths end at 1.25 and 2.5, so in a wide flock many pairs lie past the last
    // edge. With a seventh of the box diagonal, 25 bins reach over three times the diagonal and no
    // pair falls outside.
    for (const double width : {0.05, 0.1, diameter / 7.0}) {
        // One point gives a diagonal of zero, and bins without width would make no valid edges.
        if (!(width > 0.0)) continue;
        std::vector<double> edges;
        for (int k = 0; k <= 25; ++k) edges.push_back(width * k);
        const std::size_t bins = edges.size() - 1;
        for (const bool labelled : {false, true}) {
            const std::int64_t* l = labelled ? label.data() : nullptr;
            std::vector<std::int64_t> want_all(bins), want_tree(bins), counts(bins);
            std::vector<double> sums_all(bins), sums_tree(bins), sums(bins);
            // The path is a process-wide setting, not an argument, so the reference has to be
            // computed under the baseline before any other path is selected.
            select_pair_path(PairPath::kBaseline);
            PairScratch scratch;
            all_pair_sums(f.cx(), f.cy(), n, Column{dvx.data(), 1}, Column{dvy.data(), 1}, l, edges.data(), bins, 1,
                          scratch, want_all.data(), sums_all.data());
            pair_sums(tree, Column{dvx.data(), 1}, Column{dvy.data(), 1}, l, edges.data(), bins, 1, scratch,
                      want_tree.data(), sums_tree.data());
            // Tree and all pairs must first agree on the baseline; a mismatch further down then
            // belongs to the instruction set and not to the method.
            EXPECT_EQ(want_tree, want_all);
            EXPECT_EQ(std::memcmp(sums_tree.data(), sums_all.data(), bins * sizeof(double)), 0);
            for (const PairPath path : {PairPath::kAvx2, PairPath::kAvx512}) {
                // The enum runs from the most demanding set down to the baseline, so a smaller
                // number than the usable one means a path this machine cannot run.
                if (static_cast<int>(path) < static_cast<int>(usable)) continue;  // not on this CPU
                ASSERT_EQ(select_pair_path(path), path);
                const std::string what = std::string(pair_path_name(path)) + (labelled ? ", labelled" : "") +
                                         ", width " + std::to_string(width);
                all_pair_sums(f.cx(), f.cy(), n, Column{dvx.data(), 1}, Column{dvy.data(), 1}, l, edges.data(),
                              bins, 1, scratch, counts.data(), sums.data());
                EXPECT_EQ(counts, want_all) << what;
                EXPECT_EQ(std::memcmp(sums.data(), sums_all.data(), bins * sizeof(double)), 0) << what;
                pair_sums(tree, Column{dvx.data(), 1}, Column{dvy.data(), 1}, l, edges.data(), bins, 1, scratch,
                          counts.data(), sums.data());
                EXPECT_EQ(counts, want_tree) << what << ", tree";
                EXPECT_EQ(std::memcmp(sums.data(), sums_tree.data(), bins * sizeof(double)), 0) << what << ", tree";
            }
            // Puts the process back on its best path, so the next width and later tests do not
            // inherit the last one tried.
            select_pair_path(usable);
        }
    }
}

// Asking for more than the CPU offers is not an error: the call returns the path actually set.
// Where AVX-512 is available, that is AVX-512 itself. The last selection also leaves the usable
// path in force for the tests that follow.
TEST(PairPaths, ALowerPathCanBeChosenAndAHigherOneFallsToTheUsable) {
    const PairPath usable = usable_pair_path();
    EXPECT_EQ(select_pair_path(PairPath::kBaseline), PairPath::kBaseline);
    EXPECT_EQ(select_pair_path(PairPath::kAvx512), usable);
    EXPECT_EQ(selected_pair_path(), usable);
}

TEST_P(Measures, CorrelationLengthAfterObserveHasTheSameBits) {
    const Flock f = GetParam().make();
    const std::size_t n = f.size();
    std::vector<double> vx(n), vy(n), status(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // One term varies smoothly with position and one jumps with the bird's index, so
        // velocities are neither uniform nor purely a function of place.
        vx[i] = std::cos(0.3 * f.x[i]) + std::sin(7.0 * static_cast<double>(i));
        vy[i] = std::sin(0.2 * f.y[i]) + std::cos(3.0 * static_cast<double>(i));
    }
    const Frame frame{n, f.cx(), f.cy(), Column{vx.data(), 1}, Column{vy.data(), 1}, Column{status.data(), 1}};
    Workspace fresh, shared;
    const double want = correlation_length(frame, fresh);
    observe(frame, shared);
    // The last argument says that the workspace has already observed this frame, which allows the
    // work done by observe to be reused. The result must not depend on that shortcut.
    const double known = correlation_length(frame, shared, 1, true);
    // Bytes are compared because the length can be NaN for a flock, and NaN is unequal to itself
    // under ==.
    EXPECT_EQ(std::memcmp(&known, &want, sizeof(double)), 0) << known << " vs " << want;
    // A workspace that observed nothing, or another flock, searches anew.
    Workspace unobserved;
    const double searched = correlation_length(frame, unobserved, 1, true);
    EXPECT_EQ(std::memcmp(&searched, &want, sizeof(double)), 0);
    // The workspace now holds what it learned about two birds. The flag alone must not be
    // believed: the call has to notice that the stored data belongs to another flock.
    const Flock other = two();
    std::vector<double> ones(2, 1.0);
    observe(Frame{2, other.cx(), other.cy(), Column{ones.data(), 1}, Column{ones.data(), 1}, Column{ones.data(), 1}},
            shared);
    const double after_other = correlation_length(frame, shared, 1, true);
    EXPECT_EQ(std::memcmp(&after_other, &want, sizeof(double)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Flocks, Measures,
    ::testing::Values(FlockCase{"Random", random_flock}, FlockCase{"Lattice", lattice},
                      FlockCase{"OnePoint", one_point}, FlockCase{"Duplicates", duplicates},
                      FlockCase{"Collinear", collinear}, FlockCase{"ClumpAndOutliers", clump_and_outliers},
                      FlockCase{"Offset", offset}, FlockCase{"Two", two}, FlockCase{"Three", three}),
    [](const ::testing::TestParamInfo<FlockCase>& info) { return std::string(info.param.name); });

TEST(Observables, EmptyAndLoneFlocks) {
    Workspace work;
    // One value serves as every column. For the empty frame it must not be read as a bird, because
    // the size of 0 decides.
    const double x = 1.0, v = 2.0;
    const Column c{&x, 1}, w{&v, 1};
    const Observables none = observe(Frame{0, c, c, w, w, c}, work);
    EXPECT_EQ(none.group_count, 0.0);
    // With no birds the fraction would be 0 / 0 and there is no neighbour to measure, so both are
    // NaN and not zero.
    EXPECT_TRUE(std::isnan(none.largest_group_fraction));
    EXPECT_TRUE(std::isnan(none.nn_distance));
    const Observables lone = observe(Frame{1, c, c, w, w, c}, work);
    EXPECT_EQ(lone.group_count, 1.0);
    EXPECT_EQ(lone.largest_group_fraction, 1.0);
    // The lone bird's status is 1.0, which counts it as a leader.
    EXPECT_EQ(lone.leader_fraction, 1.0);
    EXPECT_TRUE(std::isnan(correlation_length(Frame{1, c, c, w, w, c}, work)));
}

// A single bad x is enough. The second call claims that the frame was observed, so it also checks
// that whatever observe left for a non-finite flock is not turned into a number.
TEST(CorrelationLength, AfterObservingANonFiniteFrameIsNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {nan, inf}) {
        std::vector<double> x{0.0, 1.0, bad, 3.0}, y{0.0, 0.5, 1.0, 2.0}, v{1.0, 0.5, -1.0, 2.0}, s(4, 0.0);
        const Frame f{4, Column{x.data(), 1}, Column{y.data(), 1}, Column{v.data(), 1}, Column{y.data(), 1},
                      Column{s.data(), 1}};
        Workspace work;
        EXPECT_TRUE(std::isnan(observe(f, work).nn_distance));
        EXPECT_TRUE(std::isnan(correlation_length(f, work, 1, true)));
    }
}

// The three values belong to r = 1, 2 and 3; a NaN among them marks a bin without pairs.
struct ZeroCase {
    const char* name;
    double c[3];
    double xi;  // NaN: none
    XiStatus status;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class FirstZero : public ::testing::TestWithParam<ZeroCase> {};

// Between the bins with pairs only: nothing is assumed at r = 0.
TEST_P(FirstZero, CrossesBetweenBinsWithPairsOrSaysWhyNot) {
    const ZeroCase& z = GetParam();
    const double r[] = {1.0, 2.0, 3.0};
    const Xi got = first_zero(r, z.c, 3);
    EXPECT_EQ(got.status, z.status);
    // NaN compares unequal to everything, so the cases without a length need their own check.
    if (std::isnan(z.xi)) {
        EXPECT_TRUE(std::isnan(got.value));
    } else {
        EXPECT_EQ(got.value, z.xi);
    }
}

// Across the empty bin, the line from 0.5 at r = 1 to -0.5 at r = 3 crosses zero at 1 + 2 * 0.5 /
// 1.0 = 2. If the first bin with pairs is already zero or negative, the crossing lies below it and
// cannot be located, even when later bins are positive. The values that give a length are exact in
// binary, so the test can ask for equality.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstZero,
    ::testing::Values(ZeroCase{"AcrossAnEmptyBin", {0.5, kNaN, -0.5}, 2.0, XiStatus::kOk},
                      ZeroCase{"AtABin", {0.5, 0.0, -0.5}, 2.0, XiStatus::kOk},
                      ZeroCase{"BelowTheFirstBin", {-0.1, 0.5, 0.2}, kNaN, XiStatus::kBelowResolution},
                      ZeroCase{"BelowTheFirstBinWithPairs", {kNaN, 0.0, 0.5}, kNaN, XiStatus::kBelowResolution},
                      ZeroCase{"NeverCrossing", {0.5, 0.25, 0.1}, kNaN, XiStatus::kNoCrossing},
                      ZeroCase{"NoPairs", {kNaN, kNaN, kNaN}, kNaN, XiStatus::kNoPairs}),
    [](const ::testing::TestParamInfo<ZeroCase>& info) { return std::string(info.param.name); });

TEST(CorrelationLength, SaysWhyItIsNaN) {
    const Flock f = random_flock();
    const std::size_t n = f.size();
    // 0.1 and 0.7 are not exact in binary, so a mean over 500 equal velocities can be off in the
    // last bits. Such rounding residue must still be reported as no fluctuations.
    std::vector<double> same_x(n, 0.1), same_y(n, 0.7), nan_x(same_x), s(n, 0.0);
    // A single undefined velocity makes the whole result undefined, which is a different status
    // from having no fluctuations.
    nan_x[7] = kNaN;
    Workspace work;
    // The frame points into the vector passed in, so that vector must be a named one that outlives
    // the call.
    const auto frame = [&](const std::vector<double>& vx) {
        return Frame{n, f.cx(), f.cy(), Column{vx.data(), 1}, Column{same_y.data(), 1}, Column{s.data(), 1}};
    };
    EXPECT_EQ(correlation_length_of(frame(same_x), work).status, XiStatus::kNoFluctuations);
    EXPECT_EQ(correlation_length_of(frame(nan_x), work).status, XiStatus::kUndefined);
    EXPECT_STREQ(xi_status_text(XiStatus::kBelowResolution), "below the first bin's resolution");
}

}  // namespace
}  // namespace murmurex::measures

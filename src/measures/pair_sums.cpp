#include "pair_sums.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "constants.hpp"
#include "pair_codes.hpp"

namespace murmurex::measures {

void PairScratch::reserve(std::size_t n_birds, std::size_t bins) {
    x.reserve(n_birds);
    y.reserve(n_birds);
    dvx.reserve(n_birds);
    dvy.reserve(n_birds);
    label.reserve(n_birds);
    rows.reserve(2 * kRows);
    next_rows.reserve(2 * kRows);
    row_counts.reserve(2 * kRows * bins);
    row_sums.reserve(2 * kRows * bins);
    lane_counts.reserve(kLanes * bins);
    lane_sums.reserve(kLanes * bins);
    lane_wide.reserve(bins);
}

namespace {

// Nodes of at most this many points are summed pair by pair, in one block.
constexpr std::uint32_t kBlock = 64;
// Birds per row of all_pair_sums, at least: a row's histogram is worth its pairs.
constexpr std::size_t kRowBirds = 64;
// sqrt(dx*dx + dy*dy) is within a few ulps of hypot(dx, dy) while the squares
// neither overflow nor lose their precision to underflow: a distance this far
// from every edge falls in the bin hypot puts it in, and a nearer one is
// settled by hypot itself.
constexpr double kTolerance = 1e-14;
constexpr double kSmallest = 1e-140;
constexpr double kLargest = 1e150;
// Codes of a pair that has no bin yet: out of reach, or left to locate() and hypot.
constexpr std::int32_t kSkip = -1;
constexpr std::int32_t kSlow = -2;
constexpr std::size_t kLanes = PairScratch::kLanes;

// Pairs a lane takes between flushes: 2**14 dot products of at most 2**48 units fit an int64.
constexpr std::uint32_t kRoom = std::uint32_t{1} << 14;

// kLanes interleaved histograms of `bins` each, lane-major, their fixed-point sums flushed into
// `wide` before they could overflow.
struct Lanes {
    std::int64_t* counts;
    std::int64_t* sums;
    Wide* wide;
    std::size_t bins;
    std::uint32_t room = kRoom;
    void clear() {
        std::fill(counts, counts + kLanes * bins, 0);
        std::fill(sums, sums + kLanes * bins, 0);
        std::fill(wide, wide + bins, Wide{0});
        room = kRoom;
    }
    void flush() {
        for (std::size_t k = 0; k < bins; ++k) {
            Wide w = wide[k];
            for (std::size_t l = 0; l < kLanes; ++l) {
                w += sums[l * bins + k];
                sums[l * bins + k] = 0;
            }
            wide[k] = w;
        }
        room = kRoom;
    }
    // Before up to `per_lane` more pairs in each lane.
    void make_room(std::uint32_t per_lane) {
        if (room < per_lane) flush();
        room -= per_lane;
    }
    // Into one row's histogram.
    void fold(std::int64_t* row_counts, Wide* row_sums) {
        flush();
        for (std::size_t k = 0; k < bins; ++k) {
            std::int64_t c = counts[k];
            for (std::size_t l = 1; l < kLanes; ++l) c += counts[l * bins + k];
            row_counts[k] = c;
            row_sums[k] = wide[k];
        }
    }
};

struct Points {
    const double *x, *y, *dvx, *dvy;
    const std::int64_t* label;  // null: one label
};

class PairSummer {
public:
    PairSummer(const Points& p, const double* edges, std::size_t bins, double scale)
        : p_(p), edges_(edges), bins_(bins), scale_(scale) {
        const double first = edges[0], last = edges[bins];
        exact_only_ = last > kLargest || (first > 0.0 && first < kSmallest) ||
                      (bins > 1 && edges[1] < kSmallest);
        reach_ = last * (1.0 + kTolerance);
        start_ = first;
        per_width_ = static_cast<double>(bins) / (last - first);
        // edges[k] == width * k, as width * np.arange(bins + 1) gives: the bin of d is then
        // d / width and its edges are recomputed rather than looked up.
        is_uniform_ = first == 0.0 && bins < (std::size_t{1} << 30);
        width_ = edges[1];
        for (std::size_t k = 0; k <= bins && is_uniform_; ++k) is_uniform_ = edges[k] == width_ * static_cast<double>(k);
        inverse_width_ = 1.0 / width_;
        bins_double_ = static_cast<double>(bins);
        // The bin of a pair for edges width * k from its distance in widths where that is clear
        // of both edges by far more than the estimate's error; else out of reach or slow.
        const double beyond = bins_double_ * (1.0 + kCodeTolerance);
        uniform_ = UniformCodes{inverse_width_ * inverse_width_, bins_double_, beyond * beyond, kSmallest * kSmallest,
                                scale_};
        uniform_codes_ = uniform_codes_kernel();
    }

    // Pairs (a, b) with a in [a0, a1), b in [b0, b1), and b > a where the ranges are one.
    void block(std::uint32_t a0, std::uint32_t a1, std::uint32_t b0, std::uint32_t b1, bool same,
               Lanes& h) const {
        if (exact_only_) {
            for (std::uint32_t i = a0; i < a1; ++i)
                for (std::uint32_t j = same ? i + 1 : b0; j < b1; ++j) {
                    if (p_.label != nullptr && p_.label[i] != p_.label[j]) continue;
                    h.make_room(1);
                    exact(i, j, dot(i, j), h, j % kLanes);
                }
            return;
        }
        if (p_.label != nullptr) {
            if (is_uniform_) rows<true, true>(a0, a1, b0, b1, same, h);
            else rows<false, true>(a0, a1, b0, b1, same, h);
        } else {
            if (is_uniform_) rows<true, false>(a0, a1, b0, b1, same, h);
            else rows<false, false>(a0, a1, b0, b1, same, h);
        }
    }

private:
    std::int64_t dot(std::uint32_t i, std::uint32_t j) const {
        return fixed_point(p_.dvx[i] * p_.dvx[j] + p_.dvy[i] * p_.dvy[j], scale_);
    }

    // The bin of a distance d > 0: k with edges[k] < d <= edges[k + 1], or bins_ if none.
    std::size_t locate(double d) const {
        const double* top = edges_ + bins_ + 1;
        const std::size_t above = static_cast<std::size_t>(std::lower_bound(edges_, top, d) - edges_);
        return above == 0 || above > bins_ ? bins_ : above - 1;
    }

    void add(std::size_t k, std::int64_t dot, const Lanes& h, std::size_t lane) const {
        ++h.counts[lane * bins_ + k];
        h.sums[lane * bins_ + k] += dot;
    }

    // A pair settled by hypot itself.
    void exact(std::uint32_t i, std::uint32_t j, std::int64_t dot, const Lanes& h, std::size_t lane) const {
        const double d = std::hypot(p_.x[i] - p_.x[j], p_.y[i] - p_.y[j]);
        if (!(d > 0.0)) return;
        const std::size_t k = locate(d);
        if (k != bins_) add(k, dot, h, lane);
    }

    // A pair whose guessed bin was not clear of its edges.
    void slow(std::uint32_t i, std::uint32_t j, std::int64_t dot, const Lanes& h, std::size_t lane) const {
        const double dx = p_.x[i] - p_.x[j], dy = p_.y[i] - p_.y[j];
        const double s = std::sqrt(dx * dx + dy * dy);
        if (s >= kSmallest) {
            const std::size_t k = locate(s);
            if (k < bins_ && edges_[k] < s * (1.0 - kTolerance) && s * (1.0 + kTolerance) <= edges_[k + 1]) {
                add(k, dot, h, lane);
                return;
            }
        }
        exact(i, j, dot, h, lane);
    }

    std::int32_t general_code(double s) const {
        const double g = (s - start_) * per_width_;
        const std::size_t b = g < 0.0 ? 0 : static_cast<std::size_t>(std::min(g, bins_double_ - 1.0));
        const bool clear = edges_[b] < s * (1.0 - kTolerance) && s * (1.0 + kTolerance) <= edges_[b + 1] &&
                           s >= kSmallest;
        return clear ? static_cast<std::int32_t>(b) : (s > reach_ ? kSkip : kSlow);
    }

    template <bool Uniform, bool Labelled>
    void rows(std::uint32_t a0, std::uint32_t a1, std::uint32_t b0, std::uint32_t b1, bool same,
              Lanes& h) const {
        constexpr double kFar = std::numeric_limits<double>::infinity();
        constexpr std::uint32_t kChunk = 128;
        alignas(64) double dist[kChunk];
        alignas(64) std::int64_t dots[kChunk];
        alignas(64) std::int32_t code[kChunk];
        const double* x = p_.x;
        const double* y = p_.y;
        const double* u = p_.dvx;
        const double* v = p_.dvy;
        // Each lane's histogram in a local, as the stores through them could alias the members.
        std::int64_t* counts[kLanes];
        std::int64_t* sums[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            counts[l] = h.counts + l * bins_;
            sums[l] = h.sums + l * bins_;
        }
        std::int64_t* const c_0 = counts[0];
        std::int64_t* const c_1 = counts[1];
        std::int64_t* const c_2 = counts[2];
        std::int64_t* const c_3 = counts[3];
        std::int64_t* const s_0 = sums[0];
        std::int64_t* const s_1 = sums[1];
        std::int64_t* const s_2 = sums[2];
        std::int64_t* const s_3 = sums[3];
        for (std::uint32_t i = a0; i < a1; ++i) {
            const std::uint32_t j0 = same ? i + 1 : b0;
            const double xi = x[i], yi = y[i], ui = u[i], vi = v[i];
            const std::int64_t li = Labelled ? p_.label[i] : 0;
            for (std::uint32_t base = j0; base < b1; base += kChunk) {
                const std::uint32_t m = std::min(kChunk, b1 - base);
                const double* xj = x + base;
                const double* yj = y + base;
                const double* uj = u + base;
                const double* vj = v + base;
                const std::int64_t* lj = Labelled ? p_.label + base : nullptr;
                h.make_room((m + kLanes - 1) / kLanes);
                if (Uniform) {
                    uniform_codes_(uniform_, xi, yi, ui, vi, li, xj, yj, uj, vj, lj, m, dots, code);
                } else {
                    // Plain loops over arrays, so that the compiler vectorises them.
                    for (std::uint32_t k = 0; k < m; ++k) {
                        const double dx = xi - xj[k], dy = yi - yj[k];
                        double s = std::sqrt(dx * dx + dy * dy);
                        if (Labelled) s = lj[k] == li ? s : kFar;
                        dots[k] = fixed_point(ui * uj[k] + vi * vj[k], scale_);
                        dist[k] = s;
                    }
                    for (std::uint32_t k = 0; k < m; ++k) code[k] = general_code(dist[k]);
                }
                static_assert(kLanes == 4, "one pair per lane below");
                std::uint32_t k = 0;
                for (; k + kLanes <= m; k += kLanes) {
                    const std::int32_t c0 = code[k], c1 = code[k + 1], c2 = code[k + 2], c3 = code[k + 3];
                    if ((c0 | c1 | c2 | c3) >= 0) {
                        // Four binned pairs, the usual case: straight on, without a branch per pair.
                        ++c_0[c0];
                        s_0[c0] += dots[k];
                        ++c_1[c1];
                        s_1[c1] += dots[k + 1];
                        ++c_2[c2];
                        s_2[c2] += dots[k + 2];
                        ++c_3[c3];
                        s_3[c3] += dots[k + 3];
                        continue;
                    }
                    for (std::size_t l = 0; l < kLanes; ++l) {
                        take(code[k + l], dots[k + l], counts[l], sums[l], i, base + k + l, h, l);
                    }
                }
                for (std::size_t l = 0; k < m; ++k, ++l) take(code[k], dots[k], counts[l], sums[l], i, base + k, h, l);
            }
        }
    }

    // One classified pair into lane l, whose histogram is (counts, sums).
    void take(std::int32_t c, std::int64_t dot, std::int64_t* counts, std::int64_t* sums, std::uint32_t i, std::uint32_t j,
              const Lanes& h, std::size_t l) const {
        if (c >= 0) {
            const auto b = static_cast<std::size_t>(c);
            ++counts[b];
            sums[b] += dot;
        } else if (c == kSlow) {
            slow(i, j, dot, h, l);
        }
    }

    Points p_;
    const double* edges_;
    std::size_t bins_;
    double scale_;
    bool exact_only_, is_uniform_;
    UniformCodes uniform_;
    UniformCodesFn uniform_codes_;
    double reach_, start_, per_width_, width_, inverse_width_, bins_double_;
};

// The rows of the tree: the nodes of the first level of at least kRows nodes (or the leaves).
void cut_rows(const Tree& tree, PairScratch& s) {
    s.rows.assign(1, 0);
    while (s.rows.size() < PairScratch::kRows) {
        s.next_rows.clear();
        bool opened = false;
        for (const std::int32_t r : s.rows) {
            const Node& n = tree.nodes[static_cast<std::size_t>(r)];
            if (n.leaf()) {
                s.next_rows.push_back(r);
            } else {
                s.next_rows.push_back(n.left);
                s.next_rows.push_back(n.right);
                opened = true;
            }
        }
        if (!opened) break;
        s.rows.swap(s.next_rows);
    }
}

// The tree's walk: node pairs within reach, down to blocks of at most kBlock points.
class TreeWalk {
public:
    TreeWalk(const Tree& tree, const PairSummer& summer, double last_edge)
        : nodes_(tree.nodes.data()), summer_(summer), prune2_(last_edge * last_edge * (1.0 + 1e-13)) {}

    void row(std::int32_t node, const std::int32_t* later, std::size_t n_later, Lanes& h) const {
        within(node, h);
        for (std::size_t k = 0; k < n_later; ++k) across(node, later[k], h);
    }

private:
    const Node& at(std::int32_t a) const { return nodes_[static_cast<std::size_t>(a)]; }
    static bool small(const Node& n) { return n.leaf() || n.size() <= kBlock; }

    void within(std::int32_t a, Lanes& h) const {
        const Node& n = at(a);
        if (small(n)) {
            summer_.block(n.begin, n.end, n.begin, n.end, true, h);
            return;
        }
        within(n.left, h);
        within(n.right, h);
        across(n.left, n.right, h);
    }

    void across(std::int32_t a, std::int32_t b, Lanes& h) const {
        const Node& p = at(a);
        const Node& q = at(b);
        if (min_distance2(p.box, q.box) > prune2_) return;
        const bool sp = small(p), sq = small(q);
        if (sp && sq) {
            summer_.block(p.begin, p.end, q.begin, q.end, false, h);
        } else if (!sp && (sq || p.size() >= q.size())) {
            across(p.left, b, h);
            across(p.right, b, h);
        } else {
            across(a, q.left, h);
            across(a, q.right, h);
        }
    }

    const Node* nodes_;
    const PairSummer& summer_;
    double prune2_;
};

// Runs row(r, lanes) for every row on up to `threads` threads, each row into its own
// partial histogram, then adds the partials: exact integers, so the same bits for any thread
// count; the sums are then scaled back from 2**-exponent units.
template <class Row>
void sum_rows(std::size_t rows, std::size_t bins, int threads, int exponent, PairScratch& scratch, const Row& row,
              std::int64_t* counts, double* sums) {
    scratch.row_counts.assign(rows * bins, 0);
    scratch.row_sums.assign(rows * bins, Wide{0});
    std::atomic<std::size_t> next{0};
    auto work = [&](std::int64_t* lane_counts, std::int64_t* lane_sums, Wide* lane_wide) {
        Lanes h{lane_counts, lane_sums, lane_wide, bins};
        for (std::size_t r = next.fetch_add(1); r < rows; r = next.fetch_add(1)) {
            h.clear();
            row(r, h);
            h.fold(scratch.row_counts.data() + r * bins, scratch.row_sums.data() + r * bins);
        }
    };
    scratch.lane_counts.resize(kLanes * bins);
    scratch.lane_sums.resize(kLanes * bins);
    scratch.lane_wide.resize(bins);
    const std::size_t helpers = std::min<std::size_t>(threads > 1 ? static_cast<std::size_t>(threads) - 1 : 0,
                                                      rows - 1);
    if (helpers == 0) {
        work(scratch.lane_counts.data(), scratch.lane_sums.data(), scratch.lane_wide.data());
    } else {
        std::vector<std::thread> team;
        team.reserve(helpers);
        try {
            for (std::size_t t = 0; t < helpers; ++t) {
                team.emplace_back([&] {
                    std::vector<std::int64_t> c(kLanes * bins), s(kLanes * bins);
                    std::vector<Wide> w(bins);
                    work(c.data(), s.data(), w.data());
                });
            }
        } catch (const std::exception&) {
            // The threads the system refuses leave their rows to the others: same rows, same bits.
        }
        work(scratch.lane_counts.data(), scratch.lane_sums.data(), scratch.lane_wide.data());
        for (std::thread& t : team) t.join();
    }
    Wide* total = scratch.lane_wide.data();
    std::fill(total, total + bins, Wide{0});
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int64_t* rc = scratch.row_counts.data() + r * bins;
        const Wide* rs = scratch.row_sums.data() + r * bins;
        for (std::size_t k = 0; k < bins; ++k) {
            counts[k] += rc[k];
            total[k] += rs[k];
        }
    }
    for (std::size_t k = 0; k < bins; ++k) sums[k] = std::ldexp(static_cast<double>(total[k]), -exponent);
}

// The largest |dv|**2 of the birds, which bounds every pair's |dot product|.
double largest_square(const std::vector<double>& dvx, const std::vector<double>& dvy) {
    double largest = 0.0;
    for (std::size_t i = 0; i < dvx.size(); ++i) largest = std::max(largest, dvx[i] * dvx[i] + dvy[i] * dvy[i]);
    return largest;
}

}  // namespace

void pair_sums(const Tree& tree, const Column& dvx, const Column& dvy, const std::int64_t* label,
               const double* edges, std::size_t bins, int threads, PairScratch& scratch,
               std::int64_t* counts, double* sums) {
    std::fill(counts, counts + bins, 0);
    std::fill(sums, sums + bins, 0.0);
    const std::size_t n = tree.size();
    if (n < 2 || bins == 0) return;
    scratch.dvx.resize(n);
    scratch.dvy.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        scratch.dvx[k] = dvx[tree.id[k]];
        scratch.dvy[k] = dvy[tree.id[k]];
    }
    if (label != nullptr) {
        scratch.label.resize(n);
        for (std::size_t k = 0; k < n; ++k) scratch.label[k] = label[tree.id[k]];
    }
    cut_rows(tree, scratch);
    const Points points{tree.x.data(), tree.y.data(), scratch.dvx.data(), scratch.dvy.data(),
                        label != nullptr ? scratch.label.data() : nullptr};
    const int exponent = fixed_point_exponent(largest_square(scratch.dvx, scratch.dvy));
    const PairSummer summer(points, edges, bins, std::ldexp(1.0, exponent));
    const TreeWalk walk(tree, summer, edges[bins]);
    const std::size_t rows = scratch.rows.size();
    const std::int32_t* row_nodes = scratch.rows.data();
    sum_rows(rows, bins, threads, exponent, scratch,
             [&](std::size_t r, Lanes& h) { walk.row(row_nodes[r], row_nodes + r + 1, rows - r - 1, h); },
             counts, sums);
}

void all_pair_sums(const Column& x, const Column& y, std::size_t n, const Column& dvx, const Column& dvy,
                   const std::int64_t* label, const double* edges, std::size_t bins, int threads,
                   PairScratch& scratch, std::int64_t* counts, double* sums) {
    std::fill(counts, counts + bins, 0);
    std::fill(sums, sums + bins, 0.0);
    if (n < 2 || bins == 0) return;
    scratch.x.resize(n);
    scratch.y.resize(n);
    scratch.dvx.resize(n);
    scratch.dvy.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        scratch.x[i] = x[i];
        scratch.y[i] = y[i];
        scratch.dvx[i] = dvx[i];
        scratch.dvy[i] = dvy[i];
    }
    if (label != nullptr) scratch.label.assign(label, label + n);
    const Points points{scratch.x.data(), scratch.y.data(), scratch.dvx.data(), scratch.dvy.data(),
                        label != nullptr ? scratch.label.data() : nullptr};
    const int exponent = fixed_point_exponent(largest_square(scratch.dvx, scratch.dvy));
    const PairSummer summer(points, edges, bins, std::ldexp(1.0, exponent));
    // At most about kRows rows, of kRowBirds birds or more.
    const std::size_t per_row = std::max(kRowBirds, (n + PairScratch::kRows - 1) / PairScratch::kRows);
    const std::size_t rows = (n + per_row - 1) / per_row;
    const auto end = static_cast<std::uint32_t>(n);
    sum_rows(rows, bins, threads, exponent, scratch,
             [&](std::size_t r, Lanes& h) {
                 const auto a0 = static_cast<std::uint32_t>(r * per_row);
                 const auto a1 = static_cast<std::uint32_t>(std::min(n, (r + 1) * per_row));
                 summer.block(a0, a1, a0, end, true, h);
             },
             counts, sums);
}

bool all_pairs_pay(std::size_t n, const Box& b, const double* edges, std::size_t bins) {
    // The tree's pruning pays for its walk once the last edge leaves most pairs out of reach;
    // a small flock is cheaper to sum whole whatever the edges.
    const double diameter = std::hypot(b.xmax - b.xmin, b.ymax - b.ymin);
    return n <= kExactPairsMax || edges[bins] >= 0.5 * diameter;
}

int fixed_point_exponent(double largest) {
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    int above = 0;
    std::frexp(largest, &above);  // largest < 2**above
    // Clamped so that 2**e stays a finite double; fluctuations this tiny lose their low bits.
    return std::clamp(48 - above, -1000, 1000);
}

}  // namespace murmurex::measures

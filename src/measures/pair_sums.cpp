#include "pair_sums.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <cmath>
#include <limits>
#include <thread>

namespace murmurex::measures {

void PairScratch::reserve(std::size_t n_birds, std::size_t bins) {
    dvx.reserve(n_birds);
    dvy.reserve(n_birds);
    label.reserve(n_birds);
    rows.reserve(2 * kRows);
    next_rows.reserve(2 * kRows);
    row_counts.reserve(2 * kRows * bins);
    row_sums.reserve(2 * kRows * bins);
}

namespace {

// Nodes of at most this many points are summed pair by pair, in one block.
constexpr std::uint32_t kBlock = 64;
// sqrt(dx*dx + dy*dy) is within a few ulps of hypot(dx, dy) while the squares
// neither overflow nor lose their precision to underflow: a distance this far
// from every edge falls in the bin hypot puts it in, and a nearer one is
// settled by hypot itself.
constexpr double kTolerance = 1e-14;
constexpr double kSmallest = 1e-140;
constexpr double kLargest = 1e150;

struct Histogram {
    std::int64_t* counts;
    double* sums;
};

class PairSummer {
public:
    PairSummer(const Tree& tree, const PairScratch& scratch, bool labelled, const double* edges,
               std::size_t bins)
        : tree_(tree), nodes_(tree.nodes.data()), x_(tree.x.data()), y_(tree.y.data()),
          dvx_(scratch.dvx.data()), dvy_(scratch.dvy.data()),
          label_(labelled ? scratch.label.data() : nullptr), edges_(edges), bins_(bins) {
        const double first = edges[0], last = edges[bins];
        exact_only_ = last > kLargest || (first > 0.0 && first < kSmallest) ||
                      (bins > 1 && edges[1] < kSmallest);
        reach_ = last * (1.0 + kTolerance);
        prune2_ = last * last * (1.0 + 1e-13);
        start_ = first;
        per_width_ = static_cast<double>(bins) / (last - first);
    }

    void row(std::int32_t node, const std::int32_t* later, std::size_t n_later, Histogram h) const {
        within(node, h);
        for (std::size_t k = 0; k < n_later; ++k) across(node, later[k], h);
    }

private:
    const Node& at(std::int32_t a) const { return nodes_[static_cast<std::size_t>(a)]; }
    static bool small(const Node& n) { return n.leaf() || n.size() <= kBlock; }

    void within(std::int32_t a, Histogram h) const {
        const Node& n = at(a);
        if (small(n)) {
            block(n.begin, n.end, n.begin, n.end, true, h);
            return;
        }
        within(n.left, h);
        within(n.right, h);
        across(n.left, n.right, h);
    }

    void across(std::int32_t a, std::int32_t b, Histogram h) const {
        const Node& p = at(a);
        const Node& q = at(b);
        if (min_distance2(p.box, q.box) > prune2_) return;
        const bool sp = small(p), sq = small(q);
        if (sp && sq) {
            block(p.begin, p.end, q.begin, q.end, false, h);
        } else if (!sp && (sq || p.size() >= q.size())) {
            across(p.left, b, h);
            across(p.right, b, h);
        } else {
            across(a, q.left, h);
            across(a, q.right, h);
        }
    }

    // The bin of a distance d > 0: k with edges[k] < d <= edges[k + 1], or bins_ if none.
    std::size_t locate(double d) const {
        const double* top = edges_ + bins_ + 1;
        const std::size_t above = static_cast<std::size_t>(std::lower_bound(edges_, top, d) - edges_);
        return above == 0 || above > bins_ ? bins_ : above - 1;
    }

    // A pair settled by hypot itself.
    void exact(std::uint32_t i, std::uint32_t j, double dot, Histogram h) const {
        const double d = std::hypot(x_[i] - x_[j], y_[i] - y_[j]);
        if (!(d > 0.0)) return;
        const std::size_t k = locate(d);
        if (k == bins_) return;
        ++h.counts[k];
        h.sums[k] += dot;
    }

    // A pair at s = sqrt(dx*dx + dy*dy), within reach and not tiny.
    void near(std::uint32_t i, std::uint32_t j, double s, double dot, Histogram h) const {
        const std::size_t k = locate(s);
        if (k < bins_ && edges_[k] < s * (1.0 - kTolerance) && s * (1.0 + kTolerance) <= edges_[k + 1]) {
            ++h.counts[k];
            h.sums[k] += dot;
        } else {
            exact(i, j, dot, h);
        }
    }

    void block(std::uint32_t a0, std::uint32_t a1, std::uint32_t b0, std::uint32_t b1, bool same,
               Histogram h) const {
        constexpr double kFar = std::numeric_limits<double>::infinity();
        alignas(64) double dist[kBlock];
        alignas(64) double dot[kBlock];
        alignas(64) double guess[kBlock];
        for (std::uint32_t i = a0; i < a1; ++i) {
            const std::uint32_t j0 = same ? i + 1 : b0;
            const double xi = x_[i], yi = y_[i], ui = dvx_[i], vi = dvy_[i];
            for (std::uint32_t base = j0; base < b1; base += kBlock) {
                const std::uint32_t m = std::min(kBlock, b1 - base);
                const double* xj = x_ + base;
                const double* yj = y_ + base;
                const double* uj = dvx_ + base;
                const double* vj = dvy_ + base;
                // Plain loops over arrays, so that the compiler vectorises them.
                for (std::uint32_t k = 0; k < m; ++k) {
                    const double dx = xi - xj[k], dy = yi - yj[k];
                    dist[k] = std::sqrt(dx * dx + dy * dy);
                    dot[k] = ui * uj[k] + vi * vj[k];
                    guess[k] = (dist[k] - start_) * per_width_;
                }
                if (label_ != nullptr) {
                    const std::int64_t li = label_[i];
                    const std::int64_t* lj = label_ + base;
                    for (std::uint32_t k = 0; k < m; ++k) dist[k] = lj[k] == li ? dist[k] : kFar;
                }
                for (std::uint32_t k = 0; k < m; ++k) {
                    const double s = dist[k];
                    if (s > reach_) continue;
                    const std::uint32_t j = base + k;
                    if (exact_only_ || !(s >= kSmallest)) {
                        exact(i, j, dot[k], h);
                        continue;
                    }
                    const double g = guess[k];
                    const std::size_t b = g < 0.0 ? 0 : std::min(static_cast<std::size_t>(g), bins_ - 1);
                    if (edges_[b] < s * (1.0 - kTolerance) && s * (1.0 + kTolerance) <= edges_[b + 1]) {
                        ++h.counts[b];
                        h.sums[b] += dot[k];
                    } else {
                        near(i, j, s, dot[k], h);
                    }
                }
            }
        }
    }

    const Tree& tree_;
    const Node* nodes_;
    const double *x_, *y_, *dvx_, *dvy_;
    const std::int64_t* label_;
    const double* edges_;
    std::size_t bins_;
    bool exact_only_;
    double reach_, prune2_, start_, per_width_;
};

// The rows of work: the nodes of the first level of at least kRows nodes (or the leaves).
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
    const std::size_t rows = scratch.rows.size();
    scratch.row_counts.assign(rows * bins, 0);
    scratch.row_sums.assign(rows * bins, 0.0);

    const PairSummer summer(tree, scratch, label != nullptr, edges, bins);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t r = next.fetch_add(1); r < rows; r = next.fetch_add(1)) {
            const Histogram h{scratch.row_counts.data() + r * bins, scratch.row_sums.data() + r * bins};
            summer.row(scratch.rows[r], scratch.rows.data() + r + 1, rows - r - 1, h);
        }
    };
    const std::size_t helpers = std::min<std::size_t>(threads > 1 ? static_cast<std::size_t>(threads) - 1 : 0,
                                                      rows - 1);
    if (helpers == 0) {
        work();
    } else {
        std::vector<std::thread> team;
        team.reserve(helpers);
        try {
            for (std::size_t t = 0; t < helpers; ++t) team.emplace_back(work);
        } catch (const std::exception&) {
            // The threads the system refuses leave their rows to the others: same rows, same bits.
        }
        work();
        for (std::thread& t : team) t.join();
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int64_t* rc = scratch.row_counts.data() + r * bins;
        const double* rs = scratch.row_sums.data() + r * bins;
        for (std::size_t k = 0; k < bins; ++k) {
            counts[k] += rc[k];
            sums[k] += rs[k];
        }
    }
}

}  // namespace murmurex::measures

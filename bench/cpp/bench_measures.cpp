// Cost of the flock measures on one thread: observe() and correlation_length() per call, and
// the all-pairs sums per pair, on a uniform flock at unit density with a smooth velocity field.
//     bench_measures [N ...]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "constants.hpp"
#include "correlation_length.hpp"
#include "observables.hpp"
#include "pair_codes.hpp"
#include "pair_sums.hpp"
#include "workspace.hpp"

namespace m = murmurex::measures;

namespace {

// Returns the shortest of the repeated calls, not a mean, because interruptions on the machine can
// only lengthen a call. The callable runs untimed setup for nobody: whatever it does is counted.
template <class F>
double best_seconds(F&& f, double budget) {
    double best = 1e300, spent = 0.0;
    // At least three calls are made even when the first outlasts the budget. The break below caps
    // fast calls: k reaches 2001 on the 2002nd call, so a 10 us call ends after about 20 ms
    // instead of filling a 0.5 s budget.
    for (int k = 0; k < 3 || spent < budget; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
        spent += s;
        if (k > 2000) break;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes{300, 2000, 20000, 200000};
    if (argc > 1) {
        sizes.clear();
        for (int a = 1; a < argc; ++a) sizes.push_back(std::strtoul(argv[a], nullptr, 10));
    }
    std::printf("pair kernel: %s\n", m::pair_path_name(m::selected_pair_path()));
    std::printf("%8s %12s %10s %14s %16s %12s\n", "N", "observe_us", "ns/bird", "corr_len_us", "obs+corr_us",
                "ns/pair");
    for (const std::size_t n : sizes) {
        // The generator is seeded afresh for each size, so the points for a given N do not depend
        // on which other sizes are run. A side of sqrt(N) gives one bird per unit area.
        std::mt19937_64 g(7);
        const double side = std::sqrt(static_cast<double>(n));
        std::uniform_real_distribution<double> u(0.0, side);
        std::vector<double> x(n), y(n), vx(n), vy(n), status(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = u(g);
            y[i] = u(g);
            vx[i] = std::cos(0.3 * x[i]) + 0.2 * std::sin(0.7 * y[i]);
            vy[i] = std::sin(0.2 * y[i]) + 0.1 * std::cos(0.5 * x[i]);
            // One bird in a hundred gets status 1, starting at index 0: with 300 birds these are
            // 0, 100 and 200.
            status[i] = i % 100 == 0 ? 1.0 : 0.0;
        }
        const m::Frame f{n, {x.data(), 1}, {y.data(), 1}, {vx.data(), 1}, {vy.data(), 1}, {status.data(), 1}};
        m::Workspace work;
        work.reserve(n);
        // Collects a result from each timed call, and the comparison at the end of the loop reads
        // it, so the compiler cannot drop the measured work.
        double sink = 0.0;
        const double obs = best_seconds([&] { sink += m::observe(f, work).group_count; }, 0.5);
        double corr = 0.0, both = 0.0;
        double per_pair = 0.0;
        // Larger sizes skip these timings, and their columns print as 0.
        if (n <= 20000) {
            corr = best_seconds([&] { sink += m::correlation_length(f, work); }, 0.5);
            // As a run loop does on a record of both: C(r) reuses the nearest distances of observe().
            both = best_seconds([&] {
                sink += m::observe(f, work).group_count;
                sink += m::correlation_length(f, work, 1, true);
            }, 0.5);
        }
        if (n <= m::kExactPairsMax) {
            // All pairs, one bin per unit distance up to the diameter.
            std::vector<double> edges;
            // The square's diagonal is about 1.414 times its side, so 1.5 covers every pair. For
            // 300 birds the side is 17.32, giving edges 0 to 26 and 26 bins.
            for (int k = 0; k <= static_cast<int>(std::ceil(side * 1.5)); ++k) edges.push_back(k);
            const std::size_t bins = edges.size() - 1;
            std::vector<std::int64_t> counts(bins);
            std::vector<double> sums(bins);
            const double s = best_seconds([&] {
                m::all_pair_sums(f.x, f.y, n, f.vx, f.vy, nullptr, edges.data(), bins, 1, work.pairs, counts.data(),
                                 sums.data());
                sink += sums[1];
            }, 0.5);
            // Each pair counts once, n(n-1)/2 in all: 44850 for 300 birds.
            per_pair = s * 1e9 / (0.5 * static_cast<double>(n) * static_cast<double>(n - 1));
        }
        std::printf("%8zu %12.1f %10.1f %14.1f %16.1f %12.2f\n", n, obs * 1e6, obs * 1e9 / static_cast<double>(n),
                    corr * 1e6, both * 1e6, per_pair);
        if (sink == 12345.678) std::puts("");
    }
}

// Engine benchmarks driven by bench/run.py; each mode prints one JSON line.
//
//   murmurex_bench knn N REPS [START.npy]
//                                  tree build + all N queries vs nanoflann, and the
//                                  whole update() on the same points
//   murmurex_bench step N WARMUP REPS BATCH [START.npy]
//                                  update() in a C++ loop, heap allocations per step
//   murmurex_bench memory N        resident-set growth of one simulation
//   murmurex_bench floor REPS      this machine's floors: streaming bandwidth
//                                  (a triad over arrays far beyond the caches)
//                                  and the cost of one squared-distance test
//                                  against a bound, on candidates in L1, for
//                                  the baseline and the AVX2 code generation
//
// Without START.npy the points come from the engine's own random placement
// (seed 42), so the Python side can rebuild the very same points from a
// Simulation2d. START.npy is an (N, 4) float64 array of X, Y, VX, VY, as
// bench/run.py writes it with numpy.save.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <nanoflann.hpp>

#include "simulation.hpp"

// Every heap allocation of the process goes through malloc (operator new and
// Eigen's allocator both end there), so counting malloc calls counts them all.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {
std::uint64_t g_allocations = 0;
}

extern "C" {
void* malloc(std::size_t size) {
    ++g_allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    ++g_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    ++g_allocations;
    return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}

namespace {

using murmurex::MT19937;
using murmurex::Parameters;
using murmurex::PositionsView;
using murmurex::Simulation2d;
using murmurex::StartConditions;

constexpr std::uint32_t kSeed = 42;

// CPU time of this thread: the machine is shared, and wall time would charge
// us for other processes' time slices.
struct Clock {
    using time_point = double;
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    }
};

double seconds_since(double start) { return Clock::now() - start; }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

std::unique_ptr<Simulation2d> make_simulation(
    std::int32_t n, const std::optional<StartConditions>& start = std::nullopt) {
    Parameters params;
    params.kN_BIRDS = n;
    return std::make_unique<Simulation2d>(params, MT19937(kSeed), start);
}

// Reads the (n, 4) little-endian float64, C-order array that numpy.save
// writes; anything else is refused rather than misread.
StartConditions load_start(const std::string& path, std::int32_t n) {
    std::ifstream in(path, std::ios::binary);
    char magic[8];
    if (!in.read(magic, 8) || std::memcmp(magic, "\x93NUMPY", 6) != 0) {
        throw std::runtime_error(path + ": not a .npy file");
    }
    std::uint32_t header_size = 0;
    unsigned char size_bytes[4] = {0, 0, 0, 0};
    const int size_width = magic[6] == 1 ? 2 : 4;
    in.read(reinterpret_cast<char*>(size_bytes), size_width);
    for (int b = size_width - 1; b >= 0; --b) header_size = (header_size << 8) | size_bytes[b];
    std::string header(header_size, ' ');
    in.read(header.data(), header_size);
    const std::string shape = "(" + std::to_string(n) + ", 4)";
    if (!in || header.find("'<f8'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos ||
        header.find(shape) == std::string::npos) {
        throw std::runtime_error(path + ": expected a float64 C-order array of shape " + shape);
    }
    std::vector<double> rows(static_cast<std::size_t>(n) * 4);
    if (!in.read(reinterpret_cast<char*>(rows.data()),
                 static_cast<std::streamsize>(rows.size() * sizeof(double)))) {
        throw std::runtime_error(path + ": truncated");
    }
    StartConditions start(n, 4);
    for (std::int32_t i = 0; i < n; ++i) {
        for (int c = 0; c < 4; ++c) start(i, c) = rows[static_cast<std::size_t>(i) * 4 + c];
    }
    return start;
}

std::optional<StartConditions> optional_start(int argc, char** argv, int index, std::int32_t n) {
    if (argc <= index) return std::nullopt;
    return load_start(argv[index], n);
}

// nanoflann's dataset interface over two coordinate columns.
struct Columns {
    const double* x;
    const double* y;
    std::size_t n;
    std::size_t kdtree_get_point_count() const { return n; }
    double kdtree_get_pt(std::size_t i, std::size_t dim) const { return dim ? y[i] : x[i]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const { return false; }
};

using NanoTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Columns>,
                                                     Columns, 2, std::uint32_t>;

// Build plus K + 1 queries (self included) for every point, in the given order.
double nanoflann_pass(const Columns& cloud, std::size_t leaf, std::size_t k,
                      bool tree_order, std::uint64_t& checksum) {
    const auto start = Clock::now();
    NanoTree tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(leaf));
    std::uint32_t found[64];
    double dist2[64];
    for (std::size_t i = 0; i < cloud.n; ++i) {
        const std::size_t q = tree_order ? tree.vAcc[i] : i;
        const double point[2] = {cloud.x[q], cloud.y[q]};
        tree.knnSearch(point, k + 1, found, dist2);
        checksum += found[k];
    }
    return seconds_since(start);
}

// The engine's neighbour search as a step runs it: one build, then one query
// per agent, taken in tree order.
double murmurex_pass(Simulation2d& sim, const PositionsView& positions, std::uint64_t& checksum) {
    const std::int32_t n = sim.params.kN_BIRDS;
    const std::int32_t k = sim.params.kM;
    const auto start = Clock::now();
    sim.build_tree(positions);
    for (std::int32_t p = 0; p < n; ++p) {
        sim.query_knn(sim.point_order[p]);
        checksum += static_cast<std::uint64_t>(sim.knn_slot[k - 1]);
    }
    return seconds_since(start);
}

// The engine's K neighbour distances must equal nanoflann's K + 1 minus self.
bool results_agree(Simulation2d& sim, const Columns& cloud) {
    const std::int32_t n = sim.params.kN_BIRDS;
    const std::int32_t k = sim.params.kM;
    NanoTree tree(2, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    std::vector<std::uint32_t> found(k + 1);
    std::vector<double> dist2(k + 1);
    const std::int32_t stride = std::max<std::int32_t>(1, n / 2000);
    for (std::int32_t i = 0; i < n; i += stride) {
        sim.query_knn(i);
        const double point[2] = {cloud.x[i], cloud.y[i]};
        tree.knnSearch(point, k + 1, found.data(), dist2.data());
        std::vector<double> theirs;
        bool self_seen = false;
        for (std::int32_t j = 0; j <= k; ++j) {
            if (!self_seen && found[j] == static_cast<std::uint32_t>(i)) {
                self_seen = true;
                continue;
            }
            theirs.push_back(dist2[j]);
        }
        theirs.resize(k);
        for (std::int32_t j = 0; j < k; ++j) {
            if (theirs[j] != sim.knn_dist2[j]) return false;
        }
    }
    return true;
}

// One whole update(): tree, forces, roles, integration and ring. The
// delayed positions of the first steps are the start's to within a few
// steps' motion, so the points are those the searches above see.
double update_pass(Simulation2d& sim) {
    const auto start = Clock::now();
    sim.update();
    return seconds_since(start);
}

int run_knn(std::int32_t n, int reps, const std::optional<StartConditions>& start) {
    auto sim = make_simulation(n, start);
    auto stepper = make_simulation(n, start);
    const std::int32_t k = sim->params.kM;
    const PositionsView positions(sim->current_state.col(murmurex::kX), n, 2,
                                  Eigen::OuterStride<>(n));
    const Columns cloud{sim->current_state.col(murmurex::kX), sim->current_state.col(murmurex::kY),
                        static_cast<std::size_t>(n)};

    struct Variant {
        const char* name;
        std::vector<double> times;
    };
    Variant variants[] = {{"murmurex", {}},
                          {"nanoflann_leaf10", {}},
                          {"nanoflann_leaf16", {}},
                          {"nanoflann_leaf10_tree_order", {}},
                          {"update", {}}};
    constexpr int kVariants = 5;
    std::uint64_t checksum = 0;
    // Round 0 is the warm-up; rounds alternate which variant runs first.
    for (int round = 0; round <= reps; ++round) {
        for (int v = 0; v < kVariants; ++v) {
            const int which = (v + round) % kVariants;
            double t = 0.0;
            switch (which) {
                case 0: t = murmurex_pass(*sim, positions, checksum); break;
                case 1: t = nanoflann_pass(cloud, 10, k, false, checksum); break;
                case 2: t = nanoflann_pass(cloud, 16, k, false, checksum); break;
                case 3: t = nanoflann_pass(cloud, 10, k, true, checksum); break;
                case 4: t = update_pass(*stepper); break;
            }
            if (round > 0) variants[which].times.push_back(t);
        }
    }
    const bool agree = results_agree(*sim, cloud);
    std::printf("{\"mode\": \"knn\", \"n\": %d, \"k\": %d, \"reps\": %d, \"agree\": %s", n, k, reps,
                agree ? "true" : "false");
    for (const Variant& v : variants) {
        std::printf(", \"%s_ns_per_agent\": %.3f", v.name, median(v.times) * 1e9 / n);
        const auto [low, high] = std::minmax_element(v.times.begin(), v.times.end());
        std::printf(", \"%s_range\": [%.3f, %.3f]", v.name, *low * 1e9 / n, *high * 1e9 / n);
    }
    std::printf(", \"checksum\": %llu}\n", static_cast<unsigned long long>(checksum));
    return agree ? 0 : 1;
}

int run_step(std::int32_t n, int warmup, int reps, int batch,
             const std::optional<StartConditions>& start) {
    auto sim = make_simulation(n, start);
    for (int s = 0; s < warmup; ++s) sim->update();
    std::vector<double> per_step;
    std::uint64_t allocations = 0;
    for (int r = 0; r < reps; ++r) {
        const std::uint64_t before = g_allocations;
        const auto start = Clock::now();
        for (int s = 0; s < batch; ++s) sim->update();
        const double t = seconds_since(start);
        allocations += g_allocations - before;
        per_step.push_back(t / batch);
    }
    const double ns = median(per_step) * 1e9;
    std::printf("{\"mode\": \"step\", \"n\": %d, \"steps\": %d, \"ns_per_step\": %.1f, "
                "\"ns_per_agent_step\": %.3f, \"allocations_per_step\": %.6f, \"x0\": %.17g}\n",
                n, reps * batch, ns, ns / n,
                static_cast<double>(allocations) / (static_cast<double>(reps) * batch),
                sim->current_state.col(murmurex::kX)[0]);
    return 0;
}

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

int run_memory(std::int32_t n) {
    const long before = resident_bytes();
    auto sim = make_simulation(n);
    const long constructed = resident_bytes();
    sim->update();
    const long stepped = resident_bytes();
    std::printf("{\"mode\": \"memory\", \"n\": %d, \"bytes_per_agent_constructed\": %.1f, "
                "\"bytes_per_agent_after_step\": %.1f}\n",
                n, static_cast<double>(constructed - before) / n,
                static_cast<double>(stepped - before) / n);
    return 0;
}


// Streaming bandwidth: a = b + s * c over arrays far larger than any cache,
// counted as 24 bytes per element (two read, one written; the write-allocate
// read is not counted, so this is what a step's own bytes could reach).
double triad_gb_per_s(int reps) {
    constexpr std::size_t kElements = std::size_t{1} << 23;  // 64 MB per array
    std::vector<double> a(kElements, 0.0), b(kElements, 1.0), c(kElements, 2.0);
    std::vector<double> rates;
    for (int r = 0; r <= reps; ++r) {
        const double s = 0.5 + r;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < kElements; ++i) a[i] = b[i] + s * c[i];
        const double t = seconds_since(start);
        if (r > 0) rates.push_back(24.0 * kElements / t * 1e-9);
        b[r % kElements] = a[(r * 7919) % kElements];  // keeps the loop's result live
    }
    return median(rates);
}

// The search's inner work: squared distances from one agent to a block of
// candidates, each compared with the current bound. The candidates stay in L1,
// so this is the arithmetic floor of one distance test, not a memory figure.
// Written once, inlined into each code generation below.
template <int kBlock>
__attribute__((always_inline)) inline unsigned count_below_body(
    const double* xs, const double* ys, double qx, double qy, double bound) {
    unsigned below = 0;
    for (int j = 0; j < kBlock; ++j) {
        const double dx = xs[j] - qx;
        const double dy = ys[j] - qy;
        below += (dx * dx + dy * dy) < bound;
    }
    return below;
}

template <int kBlock>
__attribute__((noinline)) unsigned count_below(const double* xs, const double* ys, double qx,
                                               double qy, double bound) {
    return count_below_body<kBlock>(xs, ys, qx, qy, bound);
}

template <int kBlock>
__attribute__((noinline, target("avx2"))) unsigned count_below_avx2(
    const double* xs, const double* ys, double qx, double qy, double bound) {
    return count_below_body<kBlock>(xs, ys, qx, qy, bound);
}

template <typename Test>
double ns_per_test(int reps, Test test) {
    constexpr int kBlock = 32;
    constexpr int kQueries = 1 << 16;
    double xs[kBlock], ys[kBlock];
    for (int j = 0; j < kBlock; ++j) {
        xs[j] = 0.37 * j - 5.0;
        ys[j] = 0.11 * ((j * 13) % kBlock) - 1.5;
    }
    std::vector<double> times;
    std::uint64_t total = 0;
    for (int r = 0; r <= reps; ++r) {
        const auto start = Clock::now();
        for (int q = 0; q < kQueries; ++q) {
            total += test(xs, ys, 1e-3 * (q & 1023), -1e-3 * (q & 511), 4.0 + (q & 7));
        }
        const double t = seconds_since(start);
        if (r > 0) times.push_back(t * 1e9 / (static_cast<double>(kQueries) * kBlock));
    }
    if (total == 0) std::fprintf(stderr, "murmurex_bench: no candidate below any bound\n");
    return median(times);
}

int run_floor(int reps) {
    const double bandwidth = triad_gb_per_s(reps);
    const double baseline = ns_per_test(reps, count_below<32>);
    const bool has_avx2 = __builtin_cpu_supports("avx2");
    const double avx2 = has_avx2 ? ns_per_test(reps, count_below_avx2<32>) : 0.0;
    std::printf("{\"mode\": \"floor\", \"triad_gb_per_s\": %.2f, \"baseline_ns_per_test\": %.4f, "
                "\"avx2_ns_per_test\": %s}\n",
                bandwidth, baseline, has_avx2 ? std::to_string(avx2).c_str() : "null");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    try {
        if (mode == "knn") {
            const std::int32_t n = arg(2, 20000);
            return run_knn(n, arg(3, 5), optional_start(argc, argv, 4, n));
        }
        if (mode == "step") {
            const std::int32_t n = arg(2, 200);
            return run_step(n, arg(3, 100), arg(4, 21), arg(5, 100),
                            optional_start(argc, argv, 6, n));
        }
        if (mode == "memory") return run_memory(arg(2, 1000000));
        if (mode == "floor") return run_floor(arg(2, 5));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "murmurex_bench: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: murmurex_bench knn N REPS [START.npy] | "
                 "step N WARMUP REPS BATCH [START.npy] | memory N | floor REPS\n");
    return 2;
}

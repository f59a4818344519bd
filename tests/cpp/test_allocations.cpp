// A step must not touch the heap. Every global operator new and delete is
// replaced by a counting version; on glibc, malloc and its relatives are
// counted too, since Eigen allocates through malloc, not operator new.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "correlation_length.hpp"
#include "observables.hpp"
#include "simulation.hpp"
#include "summary_loop.hpp"

#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}
#endif

namespace {

std::atomic<long> g_allocations{0};
std::atomic<bool> g_counting{false};

void note_allocation() {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

// The uncounted allocators underneath, so one request counts once.
void* raw_malloc(std::size_t size) {
#if defined(__GLIBC__)
    return __libc_malloc(size);
#else
    return std::malloc(size);
#endif
}

void* raw_memalign(std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
#if defined(__GLIBC__)
    return __libc_memalign(alignment, size);
#else
    void* block = nullptr;
    return ::posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
#endif
}

// Out of line, so the compiler does not pair a visible operator new with
// free and warn about the mismatch the replacement makes deliberately.
[[gnu::noinline]] void release(void* block) noexcept { std::free(block); }

void* allocate(std::size_t size) {
    note_allocation();
    return raw_malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    note_allocation();
    return raw_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

}  // namespace

#if defined(__GLIBC__)
extern "C" {
void* malloc(std::size_t size) noexcept {
    note_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    note_allocation();
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
    note_allocation();
    return __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    note_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    note_allocation();
    void* result = __libc_memalign(alignment, size);
    if (result == nullptr) return ENOMEM;
    *block = result;
    return 0;
}
}
#endif

void* operator new(std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* block = allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* block = allocate_aligned(size, alignment)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* block = allocate_aligned(size, alignment)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
    return allocate_aligned(size, alignment);
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}

namespace murmurex {
namespace {

// Allocations made while `body` runs.
template <typename Body>
long allocations_during(Body&& body) {
    g_allocations.store(0);
    g_counting.store(true);
    body();
    g_counting.store(false);
    return g_allocations.load();
}

// Keeps the compiler from eliding a new/delete pair.
void* volatile g_sink = nullptr;

TEST(Allocations, CountersSeeEveryKindOfAllocation) {
    // Guards the test itself: a counter that misses allocations proves nothing.
    struct alignas(64) Wide {
        double lanes[8];
    };
    EXPECT_EQ(allocations_during([] {
                  g_sink = new int(1);
                  delete static_cast<int*>(g_sink);
              }),
              1);
    EXPECT_EQ(allocations_during([] {
                  g_sink = new double[3];
                  delete[] static_cast<double*>(g_sink);
              }),
              1);
    EXPECT_EQ(allocations_during([] {
                  g_sink = new Wide;
                  delete static_cast<Wide*>(g_sink);
              }),
              1);
    EXPECT_EQ(allocations_during([] {
                  g_sink = ::operator new(8, std::nothrow);
                  ::operator delete(g_sink, std::nothrow);
              }),
              1);
#if defined(__GLIBC__)
    EXPECT_EQ(allocations_during([] {
                  Eigen::MatrixXd scratch(40, 40);
                  g_sink = scratch.data();
              }),
              1);
#endif
}

struct RunCase {
    std::int32_t birds;
    double probability;
};

class NoAllocationPerStep : public ::testing::TestWithParam<RunCase> {};

TEST_P(NoAllocationPerStep, OverTwoHundredUpdates) {
    Parameters params;
    params.kN_BIRDS = GetParam().birds;
    params.kPROBABILITY = GetParam().probability;
    params.kPT = 3.0;  // short leadership so roles keep changing
    params.kRT = 2.0;
    Simulation2d sim(params, MT19937(42u));
    const std::size_t reserved = sim.build_stack.capacity();
    int leader_frames = 0;
    const long allocations = allocations_during([&] {
        for (int k = 0; k < 200; ++k) {
            sim.update();
            leader_frames += sim.current_state.map().col(kStatus).sum() > 0.0;
        }
    });
    EXPECT_EQ(allocations, 0);
    if (GetParam().probability > 0.001) {
        EXPECT_GT(leader_frames, 0);
    }
    EXPECT_EQ(sim.build_stack.capacity(), reserved);
}

INSTANTIATE_TEST_SUITE_P(
    Populations, NoAllocationPerStep,
    ::testing::Values(RunCase{500, 0.0002}, RunCase{500, 0.05}, RunCase{5000, 0.0002},
                      RunCase{5000, 0.05}),
    [](const ::testing::TestParamInfo<RunCase>& info) {
        return "Birds" + std::to_string(info.param.birds) +
               (info.param.probability > 0.001 ? "WithLeaders" : "Defaults");
    });

// The run loop measures every record: after reserve, observe and correlation_length allocate
// nothing, for flocks up to the reserved size and of any shape.
TEST(Allocations, MeasuresAfterReserve) {
    constexpr std::size_t kBirds = 3000;
    std::vector<double> state(5 * kBirds);
    MT19937 engine(3u);
    for (double& v : state) v = engine.draw_uniform(0.0, 50.0);
    // Velocities of a smooth field, so that C(r) crosses zero and every step of xi is taken.
    for (std::size_t i = 0; i < kBirds; ++i) {
        state[2 * kBirds + i] = std::cos(0.2 * state[i]);
        state[3 * kBirds + i] = std::sin(0.3 * state[kBirds + i]);
    }
    measures::Workspace work;
    work.reserve(kBirds);
    long allocations = 0;
    double sink = 0.0;
    for (const std::size_t n : {kBirds, std::size_t{2000}, std::size_t{17}, std::size_t{2}}) {
        // Column-major, as the engine holds its state.
        const auto col = [&](int c) { return measures::Column{state.data() + c * kBirds, 1}; };
        const measures::Frame frame{n, col(0), col(1), col(2), col(3), col(4)};
        allocations += allocations_during([&] {
            sink += measures::observe(frame, work).group_count;
            // Two birds always fly apart about their mean: C = -1 at their distance, xi NaN.
            const double xi = measures::correlation_length(frame, work);
            sink += std::isfinite(xi) ? xi : 0.0;
        });
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(sink, 0.0);
}

// A sweep's run measures the largest group at every ξ sample: after reserve, its frame, C(r),
// radius and diameter allocate nothing, whether the flock is whole or split.
TEST(Allocations, LargestGroupAfterReserve) {
    constexpr std::size_t kBirds = 3000;
    std::vector<double> state(5 * kBirds);
    MT19937 engine(5u);
    for (std::size_t i = 0; i < kBirds; ++i) {
        // Three clusters, far apart beyond the first 2000 birds: a split flock.
        const double offset = i < 2000 ? 0.0 : (i < 2600 ? 500.0 : -700.0);
        state[i] = engine.draw_uniform(0.0, 50.0) + offset;
        state[kBirds + i] = engine.draw_uniform(0.0, 50.0);
        for (int c = 2; c < 5; ++c) state[c * kBirds + i] = engine.draw_uniform(-1.0, 1.0);
    }
    measures::Workspace work;
    work.reserve(kBirds);
    loops::GroupScratch scratch;
    scratch.reserve(kBirds);
    long allocations = 0;
    double sink = 0.0;
    for (const std::size_t n : {kBirds, std::size_t{2500}, std::size_t{40}, std::size_t{2}}) {
        const auto col = [&](int c) { return measures::Column{state.data() + c * kBirds, 1}; };
        const measures::Frame frame{n, col(0), col(1), col(2), col(3), col(4)};
        allocations += allocations_during([&] {
            measures::observe(frame, work);
            const loops::GroupMeasures g = loops::largest_group_measures(frame, work, scratch);
            sink += g.gyration_radius + g.diameter;
        });
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(sink, 0.0);
}

}  // namespace
}  // namespace murmurex

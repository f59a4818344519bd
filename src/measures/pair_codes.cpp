#include "pair_codes.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cmath>

namespace murmurex::measures {

void uniform_codes_baseline(const UniformCodes& u, double xi, double yi, double ui, double vi, std::int64_t li,
                            const double* xj, const double* yj, const double* uj, const double* vj,
                            const std::int64_t* lj, std::uint32_t m, double* dots, std::int32_t* code) {
    constexpr double kFar = __builtin_inf();
    // Plain loops over arrays, so that the compiler vectorises them (two pairs at a time on SSE2).
    if (lj != nullptr) {
        for (std::uint32_t k = 0; k < m; ++k) {
            const double dx = xi - xj[k], dy = yi - yj[k];
            const double s = std::sqrt(dx * dx + dy * dy);
            dots[k] = ui * uj[k] + vi * vj[k];
            code[k] = uniform_code(u, lj[k] == li ? s : kFar);
        }
        return;
    }
    for (std::uint32_t k = 0; k < m; ++k) {
        const double dx = xi - xj[k], dy = yi - yj[k];
        dots[k] = ui * uj[k] + vi * vj[k];
        code[k] = uniform_code(u, std::sqrt(dx * dx + dy * dy));
    }
}

namespace {

// As the engine's dispatch: glibc (2.33 and later) reports the features both present and
// usable and honours GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,... ; looked up at run time,
// so that the module loads on a C library without it, where cpuid decides.
struct CpuidFeatureLeaf {
    std::uint32_t cpuid_array[4];
    std::uint32_t active_array[4];
};
using FeatureLeafFn = const CpuidFeatureLeaf* (*)(unsigned int);

bool glibc_active(FeatureLeafFn leaf_of, unsigned int leaf, int reg, int bit) {
    const CpuidFeatureLeaf* leaf_data = leaf_of(leaf);
    return leaf_data != nullptr && ((leaf_data->active_array[reg] >> bit) & 1u) != 0;
}

PairPath detect() {
#if defined(__x86_64__)
    const auto leaf_of = reinterpret_cast<FeatureLeafFn>(dlsym(RTLD_DEFAULT, "__x86_get_cpuid_feature_leaf"));
    bool avx2 = false, avx512 = false;
    if (leaf_of != nullptr) {
        constexpr unsigned int kLeaf7 = 1;  // cpuid(7, 0) in glibc's table
        constexpr int kEbx = 1;
        avx2 = glibc_active(leaf_of, kLeaf7, kEbx, 5);
        avx512 = glibc_active(leaf_of, kLeaf7, kEbx, 16) && glibc_active(leaf_of, kLeaf7, kEbx, 17);  // F, DQ
    } else {
        __builtin_cpu_init();
        avx2 = __builtin_cpu_supports("avx2");
        avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    }
    if (avx512 && avx2) return PairPath::kAvx512;
    if (avx2) return PairPath::kAvx2;
#endif
    return PairPath::kBaseline;
}

std::atomic<PairPath>& chosen() {
    static std::atomic<PairPath> path{usable_pair_path()};
    return path;
}

}  // namespace

PairPath usable_pair_path() {
    static const PairPath path = detect();
    return path;
}

PairPath selected_pair_path() { return chosen().load(std::memory_order_relaxed); }

PairPath select_pair_path(PairPath path) {
    const PairPath best = usable_pair_path();
    // The enumerators run from the best down: a path above the usable one falls to it.
    if (static_cast<int>(path) < static_cast<int>(best)) path = best;
    chosen().store(path, std::memory_order_relaxed);
    return path;
}

UniformCodesFn uniform_codes_kernel() {
    switch (selected_pair_path()) {
        case PairPath::kAvx512:
            return uniform_codes_avx512;
        case PairPath::kAvx2:
            return uniform_codes_avx2;
        case PairPath::kBaseline:
            break;
    }
    return uniform_codes_baseline;
}

const char* pair_path_name(PairPath path) {
    switch (path) {
        case PairPath::kAvx512:
            return "avx512";
        case PairPath::kAvx2:
            return "avx2";
        case PairPath::kBaseline:
            break;
    }
    return "baseline";
}

}  // namespace murmurex::measures

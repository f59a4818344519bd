#include "pair_codes.hpp"

#include <atomic>
#include <cmath>

#include "neighbours/dispatch.hpp"

namespace murmurex::measures {

void uniform_codes_baseline(const UniformCodes& u, double xi, double yi, double ui, double vi, std::int64_t li,
                            const double* xj, const double* yj, const double* uj, const double* vj,
                            const std::int64_t* lj, std::uint32_t m, std::int64_t* dots, std::int32_t* code) {
    constexpr double kFar = __builtin_inf();
    // Plain loops over arrays, so that the compiler vectorises them (two pairs at a time on SSE2).
    if (lj != nullptr) {
        for (std::uint32_t k = 0; k < m; ++k) {
            const double dx = xi - xj[k], dy = yi - yj[k];
            const double d2 = dx * dx + dy * dy;
            dots[k] = fixed_point(ui * uj[k] + vi * vj[k], u.scale);
            code[k] = uniform_code(u, lj[k] == li ? d2 : kFar);
        }
        return;
    }
    for (std::uint32_t k = 0; k < m; ++k) {
        const double dx = xi - xj[k], dy = yi - yj[k];
        dots[k] = fixed_point(ui * uj[k] + vi * vj[k], u.scale);
        code[k] = uniform_code(u, dx * dx + dy * dy);
    }
}

namespace {

// The engine's choice of path, so that one detection (and the same GLIBC_TUNABLES) decides both.
PairPath detect() {
    switch (selected_isa()) {
        case Isa::kAvx512:
            return PairPath::kAvx512;
        case Isa::kAvx2:
            return PairPath::kAvx2;
        case Isa::kBaseline:
            break;
    }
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

#include "neighbours/dispatch.hpp"

#include <dlfcn.h>

#include <cstdint>

#include "neighbours/fast_forces.hpp"

namespace murmurex {

namespace {

// glibc (2.33 and later) reports the features that are both present and
// usable, and honours GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,... so a path
// can be forced from outside the process. It is looked up at run time: the
// module must also load on a C library without it, where cpuid decides.
struct CpuidFeatureLeaf {
    std::uint32_t cpuid_array[4];
    std::uint32_t active_array[4];
};
using FeatureLeafFn = const CpuidFeatureLeaf* (*)(unsigned int);

bool glibc_active(FeatureLeafFn leaf_of, unsigned int leaf, int reg, int bit) {
    const CpuidFeatureLeaf* leaf_data = leaf_of(leaf);
    return leaf_data != nullptr && ((leaf_data->active_array[reg] >> bit) & 1u) != 0;
}

Isa detect() {
#if defined(__x86_64__)
    const auto leaf_of =
        reinterpret_cast<FeatureLeafFn>(dlsym(RTLD_DEFAULT, "__x86_get_cpuid_feature_leaf"));
    bool avx2 = false;
    bool avx512 = false;
    if (leaf_of != nullptr) {
        // Leaf index 1 is cpuid(7, 0) in glibc's table; registers: eax 0, ebx 1, ecx 2, edx 3.
        constexpr unsigned int kLeaf7 = 1;
        constexpr int kEbx = 1;
        avx2 = glibc_active(leaf_of, kLeaf7, kEbx, 5);
        avx512 = glibc_active(leaf_of, kLeaf7, kEbx, 16) &&   // AVX512F
                 glibc_active(leaf_of, kLeaf7, kEbx, 17) &&   // AVX512DQ
                 glibc_active(leaf_of, kLeaf7, kEbx, 30) &&   // AVX512BW
                 glibc_active(leaf_of, kLeaf7, kEbx, 31);     // AVX512VL
    } else {
        __builtin_cpu_init();
        avx2 = __builtin_cpu_supports("avx2");
        avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                 __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    }
    if (avx512 && avx2) return Isa::kAvx512;
    if (avx2) return Isa::kAvx2;
#endif
    return Isa::kBaseline;
}

}  // namespace

Isa selected_isa() {
    static const Isa isa = detect();
    return isa;
}

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::kAvx512:
            return "avx512";
        case Isa::kAvx2:
            return "avx2";
        case Isa::kBaseline:
            break;
    }
    return "baseline";
}

FastForcesKernel fast_forces_kernel() {
    switch (selected_isa()) {
        case Isa::kAvx512:
            return kernels::fast_forces_avx512;
        case Isa::kAvx2:
            return kernels::fast_forces_avx2;
        case Isa::kBaseline:
            break;
    }
    return kernels::fast_forces_baseline;
}

}  // namespace murmurex

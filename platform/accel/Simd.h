#pragma once

// The one switch of every hand-written vector kernel. A kernel asks canUse
// whether to take a vector path; tests cap the level with KernelCap and run
// each path on the same inputs, since on a machine with the instructions the
// lower paths would otherwise never run.

#include <atomic>

namespace platform::accel {

enum class Isa {
    avx,
    avx2,
    avx2Fma,  // AVX2 together with fused multiply-add
    f16c,     // AVX together with the half-float conversions
    avx512f,
};

// The paths a kernel may take, lowest first: plain C++, the AVX family up
// to AVX2 (with FMA and F16C), AVX-512.
enum class KernelLevel { plain, avx2, avx512 };

namespace detail {
inline std::atomic<KernelLevel> kernelCap{KernelLevel::avx512};

constexpr KernelLevel levelOf(Isa isa) { return isa == Isa::avx512f ? KernelLevel::avx512 : KernelLevel::avx2; }

inline bool cpuHas(Isa isa) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    switch (isa) {
        case Isa::avx:
            return __builtin_cpu_supports("avx");
        case Isa::avx2:
            return __builtin_cpu_supports("avx2");
        case Isa::avx2Fma:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case Isa::f16c:
            return __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
        case Isa::avx512f:
            return __builtin_cpu_supports("avx512f");
    }
#endif
    (void)isa;
    return false;
}
}  // namespace detail

// Whether the processor has `isa` and kernels may use it now.
inline bool canUse(Isa isa) noexcept {
    return detail::levelOf(isa) <= detail::kernelCap.load(std::memory_order_relaxed) && detail::cpuHas(isa);
}

// Whether this processor reaches `level` (the plain level always).
inline bool cpuReaches(KernelLevel level) noexcept {
    switch (level) {
        case KernelLevel::plain:
            return true;
        case KernelLevel::avx2:
            return detail::cpuHas(Isa::avx2Fma) && detail::cpuHas(Isa::f16c);
        case KernelLevel::avx512:
            return detail::cpuHas(Isa::avx512f);
    }
    return false;
}

// While one lives, kernels take no path above `level`, on every thread. For
// tests: a kernel running on another thread meanwhile may take either path.
class KernelCap {
public:
    explicit KernelCap(KernelLevel level) : previous_(detail::kernelCap.exchange(level)) {}
    ~KernelCap() { detail::kernelCap.store(previous_); }
    KernelCap(const KernelCap&) = delete;
    KernelCap& operator=(const KernelCap&) = delete;

private:
    KernelLevel previous_;
};

}  // namespace platform::accel

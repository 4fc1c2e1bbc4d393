#pragma once

// The one switch of every hand-written vector kernel. A kernel asks canUse
// before each call whether to take its vector path; tests force the plain
// path with PlainKernelsOnly and compare both on the same inputs, since on a
// machine with the instructions the plain one would otherwise never run.

#include <atomic>

namespace platform::accel {

enum class Isa {
    avx,
    avx2,
    avx2Fma,  // AVX2 together with fused multiply-add
    f16c,     // AVX together with the half-float conversions
    avx512f,
};

namespace detail {
inline std::atomic<bool> plainKernelsForced{false};
}  // namespace detail

// Whether the processor has `isa` and kernels may use it now.
inline bool canUse(Isa isa) noexcept {
    if (detail::plainKernelsForced.load(std::memory_order_relaxed)) return false;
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

// While one lives, every kernel takes its plain path, on every thread. For
// tests: a kernel running on another thread meanwhile may take either path.
class PlainKernelsOnly {
public:
    PlainKernelsOnly() : previous_(detail::plainKernelsForced.exchange(true)) {}
    ~PlainKernelsOnly() { detail::plainKernelsForced.store(previous_); }
    PlainKernelsOnly(const PlainKernelsOnly&) = delete;
    PlainKernelsOnly& operator=(const PlainKernelsOnly&) = delete;

private:
    bool previous_;
};

}  // namespace platform::accel

#pragma once

// Brief busy-waiting for a hand-over that is expected within microseconds.
// Putting a thread to sleep on a futex and waking it again costs each side
// several microseconds of kernel work (far more in a virtual machine, where
// waking an idle CPU goes through the hypervisor, and far more again on a
// loaded machine, where the woken thread queues for a CPU). A thread that has
// just handed work to another one and will get it back soon does better to
// watch for it for a short while first, then sleep as usual. Not when the
// other thread last ran on this same CPU, though: there the watch would only
// keep it from running, and a sleep hands over without crossing CPUs at all.

#include <sched.h>

#include <chrono>

#include "platform/runtime/Executor.h"

namespace platform {

// Tells the CPU this is a spin loop (less power, no penalty on leaving it).
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// The CPU the calling thread runs on now, or -1 when unknown.
inline int currentCpu() noexcept { return ::sched_getcpu(); }

// Whether watching for work from a thread last seen on `otherCpu` can pay.
inline bool worthWatchingFor(int otherCpu) noexcept {
    const int here = currentCpu();
    return here < 0 || otherCpu < 0 || here != otherCpu;
}

// Polls `ready` until it holds or `limit` has passed; returns its last value.
template <class Ready>
bool spinUntil(Ready&& ready, Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        cpuRelax();
        // The clock is read now and then: reading it costs more than a pause.
        if (i % 32 == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
    }
}

}  // namespace platform

/*
 * Counts heap allocations by defining the malloc family itself: each entry point notes the
 * requested size and forwards to glibc's __libc_ functions. A thread-local pointer names the
 * calling thread's innermost AllocationProbe. A constructor installs its counters and the
 * destructor restores the previous ones, so probes on one thread must end in reverse order.
 * Process-wide counting uses one shared tally that moves only while a ProcessAllocationProbe
 * lives, and each such probe reports its difference from a starting snapshot.
 */
#include "platform/audio/AllocationProbe.h"

#include <atomic>
#include <cstdlib>

// Sanitizers bring their own allocator: there the probe counts nothing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PARLOWEN_COUNT_ALLOCATIONS 1
#endif

#ifdef PARLOWEN_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}
#endif

namespace {
// Constant-initialised, so reading it inside malloc needs no TLS set-up.
thread_local constinit platform::AllocationProbe::Counters* tCounters = nullptr;
// Process-wide counting is on while any ProcessAllocationProbe lives.
constinit std::atomic<int> gProcessProbes{0};
constinit std::atomic<std::size_t> gProcessCount{0};
inline void note(std::size_t bytes) {
    // Relaxed ordering is used because only the running total is read back.
    if (gProcessProbes.load(std::memory_order_relaxed) > 0) gProcessCount.fetch_add(1, std::memory_order_relaxed);
    if (!tCounters) return;
    ++*tCounters->count;
    // A request counts as large when it is at least largeBytes: with 4096, a 4096-byte request
    // counts and a 4095-byte one does not.
    if (bytes >= tCounters->largeBytes) ++*tCounters->large;
}
}  // namespace

namespace platform {

// The all-ones size is reached only by a request of exactly that size, so largeCount stays 0 for
// ordinary allocations.
AllocationProbe::AllocationProbe() : AllocationProbe(static_cast<std::size_t>(-1)) {}
AllocationProbe::AllocationProbe(std::size_t largeBytes)
    : counters_{&count_, &large_, largeBytes}, previous_(tCounters) {
    tCounters = &counters_;
}
AllocationProbe::~AllocationProbe() { tCounters = previous_; }

ProcessAllocationProbe::ProcessAllocationProbe() {
    gProcessProbes.fetch_add(1);
    // The snapshot follows the increment, so count() covers the allocations made from here on.
    start_ = gProcessCount.load();
}
ProcessAllocationProbe::~ProcessAllocationProbe() { gProcessProbes.fetch_sub(1); }
std::size_t ProcessAllocationProbe::count() const { return gProcessCount.load() - start_; }

}  // namespace platform

#ifdef PARLOWEN_COUNT_ALLOCATIONS
extern "C" {

void* malloc(std::size_t n) {
    note(n);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    // calloc is noted by its total size, n * size.
    note(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    // Every realloc counts as one allocation, whether the block grows, shrinks or moves.
    note(n);
    return __libc_realloc(p, n);
}
void* memalign(std::size_t alignment, std::size_t n) {
    note(n);
    return __libc_memalign(alignment, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    note(n);
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    note(n);
    // note has already counted the request, so a rejected alignment still shows in the tallies.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    void* p = __libc_memalign(alignment, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
// free is forwarded without being counted.
void free(void* p) { __libc_free(p); }

}  // extern "C"
#endif

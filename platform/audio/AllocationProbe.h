#pragma once

// For tests and benchmarks only: counts the heap allocations (malloc and
// friends, which operator new and libsoxr both use) that the calling thread
// makes while a probe lives. Linking this library replaces the process's
// malloc entry points with counting forwarders to glibc's own. Under a
// sanitizer (which has its own allocator) it counts nothing.

#include <cstddef>

namespace platform {

class AllocationProbe {
public:
    AllocationProbe();
    // Also counts, apart, the allocations of at least `largeBytes`.
    explicit AllocationProbe(std::size_t largeBytes);
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t count() const { return count_; }
    std::size_t largeCount() const { return large_; }
    void reset() { count_ = large_ = 0; }

    // The calling thread's probe, as the allocation hooks see it.
    struct Counters {
        std::size_t* count;
        std::size_t* large;
        std::size_t largeBytes;
    };

private:
    std::size_t count_ = 0;
    std::size_t large_ = 0;
    Counters counters_;
    Counters* previous_ = nullptr;
};

// The same for every thread of the process together, for work that moves
// between threads (a loop that runs on a worker pool, say). Probes may
// overlap; each counts the allocations made while it lives.
class ProcessAllocationProbe {
public:
    ProcessAllocationProbe();
    ~ProcessAllocationProbe();
    ProcessAllocationProbe(const ProcessAllocationProbe&) = delete;
    ProcessAllocationProbe& operator=(const ProcessAllocationProbe&) = delete;

    std::size_t count() const;

private:
    std::size_t start_;
};

}  // namespace platform

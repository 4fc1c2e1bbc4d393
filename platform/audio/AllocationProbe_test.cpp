/*
 * Checks that a thread probe counts only its own thread's allocations while a process probe sees
 * every thread, and that nested process probes each count; it is built only without a sanitizer
 * allocator.
 */
#include "platform/audio/AllocationProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Kept out of the optimiser's reach, so the allocation really happens.
void* volatile gSink = nullptr;

void allocateOnce() {
    // One 64-byte array new, which reaches the counting malloc once.
    auto block = std::make_unique<char[]>(64);
    gSink = block.get();
}

TEST(AllocationProbe, AThreadProbeCountsItsOwnThreadAndTheProcessProbeEveryThread) {
    platform::ProcessAllocationProbe everyThread;
    std::atomic<bool> go{false};
    std::size_t otherThreadSaw = 0;
    // Started before our thread's probe: starting a thread allocates too.
    std::thread other([&] {
        while (!go.load()) std::this_thread::yield();
        // Created after go is set, so this probe counts only the two allocations that follow.
        platform::AllocationProbe there;
        allocateOnce();
        allocateOnce();
        otherThreadSaw = there.count();
    });
    {
        platform::AllocationProbe ownThread;
        allocateOnce();
        go.store(true);
        other.join();
        // Exactly 1 although the other thread allocated twice meanwhile: the thread-local pointer
        // keeps that thread out.
        EXPECT_EQ(ownThread.count(), 1u);
    }
    EXPECT_EQ(otherThreadSaw, 2u);
    // At least 3 rather than exactly, since the test machinery also allocates while the process
    // probe lives.
    EXPECT_GE(everyThread.count(), 3u);
}

TEST(AllocationProbe, OverlappingProcessProbesEachCount) {
    platform::ProcessAllocationProbe probe;
    const std::size_t before = probe.count();
    {
        platform::ProcessAllocationProbe nested;
        allocateOnce();
        EXPECT_GE(nested.count(), 1u);
    }
    allocateOnce();
    // The outer probe saw both allocations, including the one made under the nested probe.
    EXPECT_GE(probe.count(), before + 2);
}

#endif

}  // namespace

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "platform/audio/AllocationProbe.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/WorkerPool.h"

using namespace platform;

namespace {

Task<int> plusOne(int x) { co_return x + 1; }

// A frame too large for the recycled sizes: it holds its array across a suspension.
Task<int> sumOfLargeFrame(int x) {
    std::array<int, 2048> values;
    std::iota(values.begin(), values.end(), x);
    co_await currentExecutor();
    co_return std::accumulate(values.begin(), values.end(), 0);
}

// `steps` children awaited in turn, each a new frame; when `large`, frames
// too big to recycle as well.
Task<int> loop(int steps, bool large) {
    int total = 0;
    for (int i = 0; i < steps; ++i) {
        total = co_await plusOne(total);
        if (large) total += co_await sumOfLargeFrame(0) - 2048 * 2047 / 2;
    }
    co_return total;
}

// The allocations of one run of `loop`, its spawning included.
std::size_t allocationsOfALoop(int steps, bool large) {
    ManualExecutor ex;
    AllocationProbe probe;
    auto h = spawn(ex, loop(steps, large));
    ex.runUntilIdle();
    EXPECT_TRUE(h.done());
    EXPECT_EQ(h.value(), steps);
    return probe.count();
}

TEST(TaskFrames, AChildAwaitedAgainAndAgainAllocatesOnlyTheFirstTime) {
    (void)allocationsOfALoop(1, false);
    EXPECT_EQ(allocationsOfALoop(1000, false), allocationsOfALoop(1, false));
    // Frames beyond the recycled sizes still come from the heap, each time.
    EXPECT_EQ(allocationsOfALoop(100, true), allocationsOfALoop(1, true) + 99);
}

Task<int> hopAndAdd(Executor& pool, Executor& home, int x) {
    co_await resumeOn(pool);
    const int y = co_await plusOne(x);
    co_await resumeOn(home);
    co_return y;
}

Task<int> hops(Executor& pool, Executor& home, int steps) {
    int total = 0;
    for (int i = 0; i < steps; ++i) total = co_await hopAndAdd(pool, home, total);
    co_return total;
}

// Frames made on one thread and freed on another stay whole.
TEST(TaskFrames, FramesMayEndOnAnotherThread) {
    WorkerPool pool(2);
    ManualExecutor ex;
    auto h = spawn(ex, hops(pool, ex, 500));
    ASSERT_TRUE(ex.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
    EXPECT_EQ(h.value(), 500);
}

}  // namespace

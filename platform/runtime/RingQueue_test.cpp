#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/audio/AllocationProbe.h"
#include "platform/runtime/Channel.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/RingQueue.h"

using platform::RingQueue;

namespace {

std::vector<int> drainQueue(RingQueue<std::unique_ptr<int>>& q) {
    std::vector<int> out;
    while (!q.empty()) {
        out.push_back(*q.front());
        q.pop_front();
    }
    return out;
}

TEST(RingQueue, KeepsOrderAcrossWrapAndGrowth) {
    // Growth while the ring has wrapped must keep the oldest first.
    RingQueue<std::unique_ptr<int>> q;
    int next = 0, expected = 0;
    std::vector<int> popped;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 11 * (round + 1); ++i) q.push_back(std::make_unique<int>(next++));
        for (int i = 0; i < 7 * (round + 1); ++i) {
            popped.push_back(*q.front());
            q.pop_front();
        }
    }
    for (int v : drainQueue(q)) popped.push_back(v);
    ASSERT_EQ(popped.size(), std::size_t(next));
    for (int v : popped) EXPECT_EQ(v, expected++);
}

TEST(RingQueue, ClearDestroysElementsAndStaysUsable) {
    auto tracked = std::make_shared<int>(1);
    RingQueue<std::shared_ptr<int>> q;
    for (int i = 0; i < 20; ++i) q.push_back(tracked);
    q.pop_front();
    EXPECT_EQ(tracked.use_count(), 20);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(tracked.use_count(), 1);
    q.push_back(std::make_shared<int>(7));
    EXPECT_EQ(*q.front(), 7);

    // Moving hands the elements over; the moved-from queue takes new ones.
    RingQueue<std::shared_ptr<int>> taken = std::move(q);
    EXPECT_EQ(*taken.front(), 7);
    EXPECT_TRUE(q.empty());
    for (int i = 0; i < 20; ++i) q.push_back(tracked);
    EXPECT_EQ(q.size(), 20u);
    q = std::move(taken);
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(tracked.use_count(), 1);
}

TEST(RingQueue, GivesBackAnUnusualBacklogOnceEmpty) {
    RingQueue<int> q;
    for (int i = 0; i < 100; ++i) q.push_back(i);
    while (!q.empty()) q.pop_front();
    EXPECT_EQ(q.capacity(), 128u);  // an ordinary backlog keeps its slots
    for (std::size_t i = 0; i <= RingQueue<int>::kKeptSlots; ++i) q.push_back(int(i));
    q.pop_front();
    EXPECT_GT(q.capacity(), RingQueue<int>::kKeptSlots);  // not while it holds values
    while (!q.empty()) q.pop_front();
    EXPECT_EQ(q.capacity(), 0u);
    q.push_back(5);
    EXPECT_EQ(q.front(), 5);
}

TEST(RingQueue, SteadyTrafficAllocatesNothingOnceGrown) {
    RingQueue<std::vector<int>> q;
    for (int i = 0; i < 40; ++i) q.push_back({});
    while (!q.empty()) q.pop_front();
    platform::AllocationProbe probe;
    for (int i = 0; i < 10000; ++i) {
        q.push_back({});
        q.push_back({});
        q.pop_front();
        q.pop_front();
    }
    EXPECT_EQ(probe.count(), 0u);
}

platform::Task<std::size_t> count(platform::Channel<std::vector<float>> ch) {
    std::size_t n = 0;
    for (;;) {
        auto next = co_await ch.next();
        if (!next || !*next) co_return n;
        ++n;
    }
}

TEST(RingQueue, ChannelSendsAllocateNothingBeyondTheirValues) {
    // Sends as a producer makes them, in bursts the reader drains in between;
    // the values are made beforehand, so the probe sees only the channel's
    // and the executor's own work (the first send of a burst wakes the reader).
    platform::ManualExecutor ex;
    platform::Channel<std::vector<float>> ch;
    auto reader = platform::spawn(ex, count(ch));
    std::vector<std::vector<float>> values(3000, std::vector<float>(4));
    std::size_t allocations = 0;
    for (std::size_t burst = 0; burst < values.size() / 100; ++burst) {
        {
            platform::AllocationProbe probe;
            for (std::size_t i = burst * 100; i < (burst + 1) * 100; ++i) ch.send(std::move(values[i]));
            if (burst >= 3) allocations += probe.count();  // the first bursts grow the queues
        }
        ex.runUntilIdle();
    }
    ch.finish();
    ex.runUntilIdle();
    ASSERT_TRUE(reader.done());
    EXPECT_EQ(reader.value(), 3000u);
    EXPECT_EQ(allocations, 0u);
}

}  // namespace

/*
 * Tests Channel<int> with a ManualExecutor, which runs a reading coroutine only when a test drives
 * it. `drain` reads the channel and records in a Drained each value, the error or the clean end.
 * The tests check that values sent before the reader starts are kept, that an error arrives after
 * the buffered values, and that cancelling wakes a waiting reader. They also check that the
 * producer is told when the consumer stops, and that values sent from another thread keep their
 * order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/Channel.h"
#include "platform/runtime/ChannelConsumer.h"
#include "platform/runtime/ManualExecutor.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

struct Drained {
    std::vector<int> values;
    std::optional<Error> error;
    bool finished = false;
};

Task<void> drain(Channel<int> ch, Drained* out) {
    for (;;) {
        // The result has three outcomes: a failure holds the error, an empty inner optional means
        // the producer finished, and otherwise it holds the next value.
        auto next = co_await ch.next();
        if (!next) {
            out->error = next.error();
            co_return;
        }
        if (!*next) {
            out->finished = true;
            co_return;
        }
        out->values.push_back(**next);
    }
}

TEST(Channel, DeliversBufferedAndLaterValuesThenFinishes) {
    ManualExecutor ex;
    Channel<int> ch;
    ch.send(1);
    ch.send(2);
    Drained d;
    auto h = spawn(ex, drain(ch, &d));
    ex.runUntilIdle();
    EXPECT_EQ(d.values, (std::vector<int>{1, 2}));
    ch.send(3);
    ex.runUntilIdle();
    ch.finish();
    ex.runUntilIdle();
    EXPECT_TRUE(h.done());
    EXPECT_EQ(d.values, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(d.finished);
    // After finish() the channel refuses further values, and send reports this by returning false.
    EXPECT_FALSE(ch.send(4));
}

TEST(Channel, FailureEndsTheStreamAfterBufferedValues) {
    ManualExecutor ex;
    Channel<int> ch;
    ch.send(1);
    // The error is queued behind the buffered 1, so the reader still receives 1 before it sees the
    // failure.
    ch.fail(Error::make("http", 7, "timedOut", "timed out"));
    Drained d;
    spawn(ex, drain(ch, &d));
    ex.runUntilIdle();
    EXPECT_EQ(d.values, std::vector<int>{1});
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->caseName, "timedOut");
}

TEST(Channel, CancellingTheConsumerWakesItWithACancellationError) {
    ManualExecutor ex;
    Channel<int> ch;
    Drained d;
    auto h = spawn(ex, drain(ch, &d));
    ex.runUntilIdle();
    // The reader is suspended in next() on an empty channel, so cancelling must resume it with an
    // error rather than leave it waiting.
    h.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(h.done());
    ASSERT_TRUE(d.error);
    EXPECT_TRUE(d.error->isCancellation());
}

TEST(Channel, ProducerLearnsThatTheConsumerStopped) {
    Channel<int> ch;
    int told = 0;
    ch.onConsumerStopped([&] { ++told; });
    EXPECT_TRUE(ch.send(1));
    ch.stopConsuming();
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(ch.consumerStopped());
    EXPECT_FALSE(ch.send(2));
    ch.onConsumerStopped([&] { ++told; });  // late registration runs at once
    EXPECT_EQ(told, 2);
}

TEST(Channel, AConsumerEndStopsTheProducerOnceWhenDroppedOrReplaced) {
    Channel<int> first, second;
    int firstTold = 0, secondTold = 0;
    first.onConsumerStopped([&] { ++firstTold; });
    second.onConsumerStopped([&] { ++secondTold; });
    {
        ChannelConsumer<int> a(first);
        ChannelConsumer<int> moved(std::move(a));  // the moved-from end no longer speaks for the channel
        EXPECT_EQ(firstTold, 0);
        ChannelConsumer<int> b(second);
        moved = std::move(b);  // replacing an end stops the channel it held
        EXPECT_EQ(firstTold, 1);
        EXPECT_EQ(secondTold, 0);
    }
    EXPECT_EQ(firstTold, 1);
    EXPECT_EQ(secondTold, 1);
    EXPECT_FALSE(second.send(1));
}

TEST(Channel, ValuesFromAnotherThreadArriveInOrder) {
    ManualExecutor ex;
    Channel<int> ch;
    Drained d;
    auto h = spawn(ex, drain(ch, &d));
    // The thread gets its own copy of the channel, and drain's values show that the copies share
    // one stream.
    std::thread producer([ch] {
        for (int i = 0; i < 2000; ++i) ch.send(i);
        ch.finish();
    });
    // The reader runs on this thread while the producer sends from its own, so runUntil waits in
    // real time.
    ASSERT_TRUE(ex.runUntil([&] { return h.done(); }));
    producer.join();
    ASSERT_EQ(d.values.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(d.values[i], i);
    EXPECT_TRUE(d.finished);
}

}  // namespace

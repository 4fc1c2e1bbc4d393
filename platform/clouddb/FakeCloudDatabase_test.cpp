/*
 * These tests cover the record's typed readers and the in-memory database double's scripting:
 * whole-operation failures, failures of single records, the call log, and latency. The run helper
 * drives a task to its end on the manual executor. The latency test instead spawns the task and
 * steps virtual time by hand, so it can observe the store before the delay has passed and after
 * the wait is cancelled.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "platform/clouddb/testing/FakeCloudDatabase.h"
#include "platform/clouddb/testing/QueueRecords.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

using namespace platform;
using namespace std::chrono_literals;
using testsupport::idOf;
using testsupport::item;

namespace {

// Runs a task to completion on a manual executor (moving virtual time as needed).
template <class T>
T run(ManualExecutor& ex, Task<T> task) {
    // If the task has not finished after time has run out, the EXPECT records the failure.
    auto h = spawn(ex, std::move(task));
    ex.runUntilIdle();
    ex.advanceUntilIdle();
    EXPECT_TRUE(h.done());
    return h.value();
}

TEST(CloudRecord, TypedReadersGiveNothingForAbsentOrOtherTypes) {
    CloudRecord r("QueueItem", idOf("A"));
    r.set("title", std::string("Hello"));
    r.set("durationSec", 12.5);
    r.set("count", std::int64_t{3});
    r.set("createdAt", Date::fromTimeIntervalSinceReferenceDate(10));

    EXPECT_EQ(r.string("title"), "Hello");
    EXPECT_EQ(r.string("durationSec"), std::nullopt);
    EXPECT_EQ(r.number("durationSec"), 12.5);
    EXPECT_EQ(r.number("count"), 3.0);  // integers are numbers too
    EXPECT_EQ(r.number("title"), std::nullopt);
    EXPECT_EQ(r.int64("durationSec"), std::nullopt);
    EXPECT_EQ(r.date("createdAt"), Date::fromTimeIntervalSinceReferenceDate(10));
    EXPECT_EQ(r.date("missing"), std::nullopt);
    EXPECT_EQ(r.asset("title"), std::nullopt);
    // The expected order follows from comparing characters: "count" precedes "createdAt" because
    // 'o' sorts before 'r'.
    EXPECT_EQ(r.allKeys(), (std::vector<std::string>{"count", "createdAt", "durationSec", "title"}));
}

// What another writer stored may be an infinity or NaN, which no file of the
// program can hold: such a value reads as no number and no date at all.
TEST(CloudRecord, NumbersAndDatesThatAreNotFiniteReadAsNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    CloudRecord r("QueueItem", idOf("A"));
    r.set("huge", inf);
    r.set("below", -inf);
    r.set("nan", std::numeric_limits<double>::quiet_NaN());
    r.set("endless", Date::fromTimeIntervalSinceReferenceDate(inf));
    // The largest finite double is kept, so only infinities and NaN are turned away, not large
    // values.
    r.set("largest", std::numeric_limits<double>::max());
    for (const char* key : {"huge", "below", "nan"}) EXPECT_EQ(r.number(key), std::nullopt) << key;
    EXPECT_EQ(r.date("endless"), std::nullopt);
    EXPECT_EQ(r.number("largest"), std::numeric_limits<double>::max());
    // The value itself stays in the record, as stored.
    EXPECT_TRUE(r.contains("huge"));
}

TEST(FakeCloudDatabase, ScriptedFailuresChangeNothingAndAreRecorded) {
    ManualExecutor ex;
    FakeCloudDatabase db;
    // The scripted save fails as a whole, stores nothing, and carries the fixed description
    // checked below.
    db.failNext(FakeCloudDatabase::Operation::save, cloudError(CloudErrorCode::networkUnavailable));
    auto failed = run(ex, db.saveRecords({item("A", "ready", 1)}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "The Internet connection appears to be offline.");
    EXPECT_TRUE(db.storedRecords().empty());

    // Within one save, only B fails; A is still stored.
    db.failRecord("B", cloudError(CloudErrorCode::quotaExceeded));
    auto partial = run(ex, db.saveRecords({item("A", "ready", 1), item("B", "ready", 2)}));
    ASSERT_TRUE(partial);
    EXPECT_TRUE((*partial)[0].result);
    ASSERT_FALSE((*partial)[1].result);
    EXPECT_TRUE(isCloudError((*partial)[1].result.error(), CloudErrorCode::quotaExceeded));
    EXPECT_TRUE(db.stored(idOf("A")));
    EXPECT_FALSE(db.stored(idOf("B")));

    db.failNext(FakeCloudDatabase::Operation::query, cloudError(CloudErrorCode::unknownItem));
    auto q = run(ex, db.queryRecords({"QueueItem", std::nullopt, {}}, std::nullopt, std::nullopt, 0));
    ASSERT_FALSE(q);
    EXPECT_TRUE(isCloudError(q.error(), CloudErrorCode::unknownItem));

    auto calls = db.calls();
    // The log holds all three calls, the failed ones too: the failed save, the partial save and
    // the query.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].operation, FakeCloudDatabase::Operation::save);
    EXPECT_EQ(calls[1].recordNames, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(calls[2].operation, FakeCloudDatabase::Operation::query);
}

TEST(FakeCloudDatabase, LatencyRunsInVirtualTimeAndCancellationEndsTheWait) {
    ManualExecutor ex;
    FakeCloudDatabase db;
    db.setLatency(2s);
    auto h = spawn(ex, db.saveRecords({item("A", "ready", 1)}));
    ex.runUntilIdle();
    // After 1999ms of the 2s latency the save is still waiting and nothing is stored; the last
    // millisecond stores A and completes the task.
    ex.advance(1999ms);
    EXPECT_FALSE(h.done());
    EXPECT_FALSE(db.stored(idOf("A")));
    ex.advance(1ms);
    ASSERT_TRUE(h.done());
    EXPECT_TRUE(db.stored(idOf("A")));

    auto del = spawn(ex, db.deleteRecord(idOf("A")));
    ex.advance(1s);
    // Cancelling one second into the wait ends the task with a cancellation error, and A stays
    // stored.
    del.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(del.done());
    EXPECT_TRUE(del.value().error().isCancellation());
    EXPECT_TRUE(db.stored(idOf("A")));  // a cancelled request does not reach the store
}

}  // namespace

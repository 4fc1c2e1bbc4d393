/*
 * Exercises the coroutine task runtime on a manual executor with virtual time and on a worker
 * pool: lazy start, sleeps, cancellation through join handles and parent tokens, executor
 * switches, exceptions, and the allOf, firstOf and withTimeout groups. Manual-executor tests
 * advance the clock, then check results, elapsed virtual time and pending timers. Pool tests wait
 * against a real time limit, because their resumptions run on worker threads.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/WorkerPool.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// A failed sleep yields -1 instead of the value, so a cancelled sleeper shows up in the result
// rather than as an exception.
Task<int> answerAfter(Duration d, int value) {
    auto slept = co_await sleepFor(d);
    if (!slept) co_return -1;
    co_return value;
}

Task<int> sumOfChildren() {
    int a = co_await answerAfter(1s, 20);
    int b = co_await answerAfter(2s, 22);
    co_return a + b;
}

TEST(Task, RunsOnlyWhenSpawnedAndSleepsInVirtualTime) {
    ManualExecutor ex;
    // spawn only posts the start, so nothing has run yet. The children sleep one after the other:
    // 1s then 2s, so the result appears at 3s, not 2s.
    auto h = spawn(ex, sumOfChildren());
    EXPECT_FALSE(h.done());
    ex.runUntilIdle();
    ex.advance(2999ms);
    EXPECT_FALSE(h.done());
    ex.advance(1ms);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), 42);
}

Task<Status> sleepAndReport(Duration d, std::vector<std::string>* log) {
    auto r = co_await sleepFor(d);
    log->push_back(r ? "slept" : (r.error().isCancellation() ? "cancelled" : "failed"));
    co_return r;
}

Task<Status> parentOf(Duration d, std::vector<std::string>* log) {
    auto r = co_await sleepAndReport(d, log);
    log->push_back("parent resumed");
    co_return r;
}

TEST(Task, CancellationReachesTheInnermostAwaitAtOnce) {
    ManualExecutor ex;
    std::vector<std::string> log;
    auto h = spawn(ex, parentOf(10s, &log));
    ex.advance(1s);
    // At 1s the innermost sleep's stop callback claims the wake-up and posts the resumption.
    // runUntilIdle runs it without moving the clock, so elapsed stays 1s, and the cancelled timer
    // leaves none pending.
    h.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(ex.elapsed(), 1s);
    EXPECT_TRUE(h.value().error().isCancellation());
    EXPECT_EQ(log, (std::vector<std::string>{"cancelled", "parent resumed"}));
    EXPECT_EQ(ex.pendingTimers(), 0u);  // the sleep's timer went with it
}

TEST(Task, CancelledBeforeStartFailsTheFirstSleepWithoutWaiting) {
    ManualExecutor ex;
    std::vector<std::string> log;
    auto h = spawn(ex, sleepAndReport(5s, &log));
    // The stop is already requested when the first sleep suspends, so it fails at once and never
    // arms a timer.
    h.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(log, std::vector<std::string>{"cancelled"});
}

TEST(Task, ParentStopTokenReachesSpawnedTask) {
    ManualExecutor ex;
    std::stop_source parent;
    std::vector<std::string> log;
    auto h = spawn(ex, sleepAndReport(5s, &log), parent.get_token());
    ex.advance(1s);
    // Reaches the task through the link spawn registers on the parent token, not through the
    // handle.
    parent.request_stop();
    ex.runUntilIdle();
    EXPECT_TRUE(h.done());
    EXPECT_EQ(log, std::vector<std::string>{"cancelled"});
}

Task<int> hopThroughPool(WorkerPool* pool, ManualExecutor* main, std::vector<bool>* where) {
    where->push_back(main->isCurrent());
    co_await resumeOn(*pool);
    where->push_back(pool->isCurrent());
    co_await resumeOn(*main);
    where->push_back(main->isCurrent());
    co_return 7;
}

Task<int> childMovesToPool(WorkerPool* pool) {
    co_await resumeOn(*pool);
    co_return 5;
}

// The child ends on the pool. Its final awaiter sees the parent expects main and posts the
// resumption there instead of resuming it on the pool thread.
Task<bool> parentStaysOnMain(WorkerPool* pool, ManualExecutor* main) {
    int v = co_await childMovesToPool(pool);
    co_return v == 5 && main->isCurrent();
}

TEST(Task, ResumeOnSwitchesExecutorsAndAChildNeverDragsItsParentAlong) {
    WorkerPool pool(2);
    ManualExecutor main;
    std::vector<bool> where;
    auto h = spawn(main, hopThroughPool(&pool, &main, &where));
    ASSERT_TRUE(main.runUntil([&] { return h.done(); }));
    EXPECT_EQ(h.value(), 7);
    EXPECT_EQ(where, (std::vector<bool>{true, true, true}));

    auto h2 = spawn(main, parentStaysOnMain(&pool, &main));
    ASSERT_TRUE(main.runUntil([&] { return h2.done(); }));
    EXPECT_TRUE(h2.value());
}

// Short sleeps on the pool, cancelled from another thread while they are
// being armed, firing or resuming: every task ends, each sleep either slept
// or was cancelled, and no stop callback outlives its frame (run this under
// ThreadSanitizer or AddressSanitizer to see a use after free).
Task<int> sleepsUntilCancelled(int rounds) {
    int slept = 0;
    for (int i = 0; i < rounds; ++i) {
        // Every third round (i = 0, 3, 6, ...) sleeps zero microseconds, so its timer fires almost
        // at once and races the cancel more often.
        auto r = co_await sleepFor(std::chrono::microseconds(i % 3 == 0 ? 0 : 50));
        if (!r) {
            if (!r.error().isCancellation()) co_return -1;
            co_return slept;
        }
        ++slept;
    }
    co_return slept;
}

TEST(Task, SleepsOnThePoolSurviveCancellationRacingTheirTimers) {
    WorkerPool pool(4);
    constexpr int kTasks = 400, kRounds = 20;
    std::vector<JoinHandle<int>> handles;
    std::mutex mutex;
    std::condition_variable allDone;
    int finished = 0;
    for (int t = 0; t < kTasks; ++t) {
        handles.push_back(spawn(pool, sleepsUntilCancelled(kRounds)));
        // onDone runs on whichever pool thread finishes the task, hence the mutex and condition
        // variable around the counter.
        handles.back().onDone([&] {
            std::lock_guard lock(mutex);
            if (++finished == kTasks) allDone.notify_all();
        });
    }
    // Cancel them while they run, in an order unrelated to their start.
    for (int t = 0; t < kTasks; t += 2) handles[t].cancel();
    for (int t = 1; t < kTasks; t += 2) handles[t].cancel();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(allDone.wait_for(lock, 30s, [&] { return finished == kTasks; }));
    }
    for (const auto& h : handles) {
        // A result of -1 would mean a sleep failed for a reason other than cancellation.
        EXPECT_GE(h.value(), 0);
        EXPECT_LE(h.value(), kRounds);
    }
}

Task<int> throws() {
    co_await sleepFor(1ms);
    // Stored by the promise's unhandled_exception and rethrown when catches resumes from its
    // co_await.
    throw std::runtime_error("boom");
}
Task<std::string> catches() {
    try {
        co_await throws();
    } catch (const std::runtime_error& e) {
        co_return std::string(e.what());
    }
    co_return "no exception";
}

TEST(Task, ExceptionsPropagateToTheAwaiter) {
    ManualExecutor ex;
    auto h = spawn(ex, catches());
    ex.advance(1ms);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), "boom");
}

Task<std::vector<int>> threeSleepers() {
    std::vector<Task<int>> tasks;
    tasks.push_back(answerAfter(3s, 3));
    tasks.push_back(answerAfter(1s, 1));
    tasks.push_back(answerAfter(2s, 2));
    // allOf spawns each task on the current executor and joins the handles in input order. The
    // result is ordered as given (3, 1, 2), not by finishing time, and it is ready at the longest
    // sleep, 3s.
    co_return co_await allOf(std::move(tasks));
}

TEST(Task, AllOfRunsConcurrentlyAndKeepsOrder) {
    ManualExecutor ex;
    auto h = spawn(ex, threeSleepers());
    ex.advance(2999ms);
    EXPECT_FALSE(h.done());
    ex.advance(1ms);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), (std::vector<int>{3, 1, 2}));
}

TEST(Task, CancellingAnAllOfCancelsEveryMember) {
    ManualExecutor ex;
    auto h = spawn(ex, threeSleepers());
    ex.advance(500ms);
    // The stop reaches each member through the parent token allOf passes to spawn. Every sleeper
    // returns -1 at 500ms without waiting out its timer.
    h.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), (std::vector<int>{-1, -1, -1}));
    EXPECT_EQ(ex.elapsed(), 500ms);
}

Task<int> reportCancellation(Duration d, int v, std::vector<int>* cancelled) {
    auto r = co_await sleepFor(d);
    if (!r) cancelled->push_back(v);
    co_return v;
}

Task<std::pair<std::size_t, int>> race(std::vector<int>* cancelled) {
    std::vector<Task<int>> tasks;
    tasks.push_back(reportCancellation(3s, 30, cancelled));
    tasks.push_back(reportCancellation(1s, 10, cancelled));
    tasks.push_back(reportCancellation(2s, 20, cancelled));
    co_return co_await firstOf(std::move(tasks));
}

TEST(Task, FirstOfReturnsTheWinnerAndStopsTheOthers) {
    ManualExecutor ex;
    std::vector<int> cancelled;
    auto h = spawn(ex, race(&cancelled));
    // The 1s sleeper at index 1 wins. offer then requests a stop on the other two, which record
    // their cancellation on later turns of the executor.
    ex.advance(1s);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), (std::pair<std::size_t, int>{1, 10}));
    ex.runUntilIdle();
    // The losers are cancelled on separate turns with no fixed order, so the log is sorted before
    // comparing.
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, (std::vector<int>{20, 30}));
    EXPECT_EQ(ex.pendingTimers(), 0u);
}

// Sleeps through cancellation: models work that ignores it.
Task<int> stubborn(Duration d, bool* finished) {
    co_await sleepThroughStop(d);
    *finished = true;
    co_return 1;
}

Task<std::vector<std::string>> throughThenAfter(Duration through, Duration after) {
    std::vector<std::string> log;
    co_await sleepThroughStop(through);
    log.push_back("through");
    const Status slept = co_await sleepFor(after);
    log.push_back(slept ? "slept" : "cancelled");
    co_return log;
}

// A stop does not end a sleep through it; the task's next wait ends at once.
TEST(Task, ASleepThroughAStopRunsItsCourseAndTheNextWaitSeesTheStop) {
    ManualExecutor ex;
    auto h = spawn(ex, throughThenAfter(3s, 10s));
    ex.advance(1s);
    // The cancel at 1s does not shorten the 3s sleep. The following sleepFor sees the stop already
    // requested and fails without waiting, so the task ends at exactly 3s.
    h.cancel();
    ex.advance(1999ms);
    EXPECT_FALSE(h.done());
    ex.advance(1ms);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), (std::vector<std::string>{"through", "cancelled"}));
    EXPECT_EQ(ex.elapsed(), 3s);
}

Task<std::optional<int>> timed(Task<int> t, Duration limit) { co_return co_await withTimeout(std::move(t), limit); }

TEST(Task, WithTimeoutReturnsAtTheLimitEvenWhenTheWorkIgnoresCancellation) {
    ManualExecutor ex;
    bool finished = false;
    auto h = spawn(ex, timed(stubborn(5s, &finished), 2s));
    // The timeout sentinel's 2s sleep wins firstOf with index 1, which withTimeout turns into
    // nullopt. The stop sent to stubborn is ignored, so it finishes at 5s in all.
    ex.advance(2s);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.value(), std::nullopt);
    EXPECT_FALSE(finished);
    ex.advance(3s);  // the late work finishes in the background; its result is dropped
    EXPECT_TRUE(finished);

    auto fast = spawn(ex, timed(answerAfter(1s, 9), 2s));
    // Here the work wins at 1s with index 0, and the sentinel's 2s sleep is stopped instead.
    ex.advance(1s);
    ASSERT_TRUE(fast.done());
    EXPECT_EQ(fast.value(), 9);
}

// co_await binds tighter than +, so this awaits the handle's value (41) and then adds one.
Task<int> joinOther(JoinHandle<int> other) { co_return co_await other + 1; }

TEST(Task, AJoinHandleCanBeAwaitedWithoutCancellingIt) {
    ManualExecutor ex;
    auto first = spawn(ex, answerAfter(1s, 41));
    auto second = spawn(ex, joinOther(first));
    ex.advance(1s);
    ASSERT_TRUE(second.done());
    EXPECT_EQ(second.value(), 42);
    int callbacks = 0;
    // second is already done, so onDone runs the callback at once on this thread.
    second.onDone([&] { ++callbacks; });
    EXPECT_EQ(callbacks, 1);
}

Task<int> plusOne(int x) { co_return x + 1; }

// The child plusOne is created on the pool. Switching back to home before co_return makes the
// parent resume on home.
Task<int> hopAndAdd(Executor& pool, Executor& home, int x) {
    co_await resumeOn(pool);
    const int y = co_await plusOne(x);
    co_await resumeOn(home);
    co_return y;
}

Task<int> hops(Executor& pool, Executor& home, int steps) {
    int total = 0;
    // Each hop adds one, so 500 hops give 500.
    for (int i = 0; i < steps; ++i) total = co_await hopAndAdd(pool, home, total);
    co_return total;
}

// Frames made on one thread and freed on another stay whole.
TEST(Task, FramesMayEndOnAnotherThread) {
    WorkerPool pool(2);
    ManualExecutor ex;
    auto h = spawn(ex, hops(pool, ex, 500));
    ASSERT_TRUE(ex.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
    EXPECT_EQ(h.value(), 500);
}

}  // namespace

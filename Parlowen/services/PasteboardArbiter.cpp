/*
 * Runs pasteboard operations strictly one after another by chaining each new task onto the join
 * handle of the one queued before, kept in tail_. enqueue spawns runAfter, which awaits the
 * previous handle and then runGuarded. runGuarded spawns the operation, wrapped so that a throw is
 * caught, alongside a watchdog that cancels it once the timeout passes. It then waits for the
 * operation and cancels and joins the watchdog. snapshotItems and restoreItems are helpers that
 * operations call to save and put back the pasteboard's items.
 */
#include "Parlowen/services/PasteboardArbiter.h"

#include <exception>

#include "platform/log/Log.h"

namespace parlowen {

namespace {

const platform::Logger& logger() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "pasteboard-arbiter");
    return log;
}

platform::Task<void> runOperation(PasteboardOperation operation) {
    // A throw must not end the queue: later operations wait on this one.
    try {
        co_await operation();
    } catch (const std::exception& e) {
        logger().error("pasteboard op failed: {}", e.what());
    } catch (...) {
        logger().error("pasteboard op failed");
    }
}

platform::Task<void> watchdog(platform::JoinHandle<void> operation, platform::Duration timeout) {
    // A failed status here means the sleep was cancelled, which is what happens when the operation
    // finished first. The watchdog then returns without logging.
    const platform::Status slept = co_await platform::sleepFor(timeout);
    // Also covers an operation that finished just as the sleep ran out.
    if (!slept || operation.done()) co_return;
    // With the default five seconds, {:f} renders this as "5.000000s".
    logger().error("pasteboard op exceeded {:f}s — cancelling", std::chrono::duration<double>(timeout).count());
    // Cancel only asks the operation to stop; runGuarded still waits for it to return.
    operation.cancel();
}

// The operation and its watchdog race; whichever way it goes, this returns
// only once the operation itself has (the watchdog just asks it to stop).
platform::Task<void> runGuarded(platform::Executor* main, platform::Duration timeout, PasteboardOperation operation) {
    auto op = platform::spawn(*main, runOperation(std::move(operation)));
    auto timer = platform::spawn(*main, watchdog(op, timeout));
    // The next queued operation starts only after this point, even when the operation ignores
    // cancellation.
    co_await op;
    timer.cancel();
    // Joining the cancelled timer keeps the watchdog from outliving this call and firing against a
    // later operation.
    co_await timer;
}

platform::Task<void> runAfter(platform::JoinHandle<void> previous, platform::Executor* main,
                              platform::Duration timeout, PasteboardOperation operation) {
    // The first enqueue finds tail_ default-constructed and starts at once.
    if (previous.valid()) co_await previous;
    co_await runGuarded(main, timeout, std::move(operation));
}

}  // namespace

PasteboardArbiter::PasteboardArbiter(platform::Executor& main, platform::Duration timeout)
    : main_(main), timeout_(timeout) {}

void PasteboardArbiter::enqueue(PasteboardOperation operation) {
    PARLOWEN_ASSERT_ON(main_);
    // The old tail_ is handed to the new task before being overwritten, so each operation waits
    // for the one queued right before it.
    tail_ = platform::spawn(main_, runAfter(tail_, &main_, timeout_, std::move(operation)));
}

std::vector<platform::PasteboardItem> PasteboardArbiter::snapshotItems(const platform::Pasteboard& pasteboard) {
    return platform::copyItems(pasteboard);
}

void PasteboardArbiter::restoreItems(platform::Pasteboard& pasteboard,
                                     const std::vector<platform::PasteboardItem>& snapshot,
                                     std::int64_t expectedChangeCount, const platform::Logger& log) {
    // An empty snapshot means there was nothing to put back.
    if (snapshot.empty()) {
        log.info("restore: hadPrev=false (no-op)");
        return;
    }
    const std::int64_t actual = pasteboard.changeCount();
    // For example, if the borrower recorded 7 right after its own write and another writer has
    // since raised the count to 8, restoring would overwrite that writer's contents, so it is
    // skipped.
    if (actual != expectedChangeCount) {
        log.info("restore: skipped — pasteboard claimed by another writer (expected={} actual={})",
                 expectedChangeCount, actual);
        return;
    }
    // Clearing first makes the written snapshot the only contents.
    pasteboard.clearContents();
    pasteboard.writeObjects(snapshot);
    log.info("restore: items={} pbChangeAfter={}", snapshot.size(), pasteboard.changeCount());
}

}  // namespace parlowen

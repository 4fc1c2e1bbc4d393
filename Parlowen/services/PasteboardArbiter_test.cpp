/*
 * Drives a PasteboardArbiter on a ManualExecutor with virtual time. Each trace event is recorded
 * as "<what> @<seconds elapsed>". The tests check that operations never overlap, that the watchdog
 * fires at five seconds while the queue still waits for the operation, and that a throwing
 * operation does not stop the queue. They also check the save/write/restore pattern of a borrowing
 * and that snapshots are deep copies that skip unreadable types.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "Parlowen/services/PasteboardArbiter.h"
#include "platform/log/CaptureSink.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/ManualExecutor.h"

using namespace parlowen;
using namespace platform;
using namespace std::chrono_literals;
namespace type = platform::pasteboard_type;

namespace {

// The default kTimeout of five seconds as the watchdog formats it.
constexpr const char* kTimeoutLine = "pasteboard op exceeded 5.000000s — cancelling";

struct Trace {
    ManualExecutor* ex;
    std::vector<std::string> events;
    void add(const std::string& what) {
        // {:g} prints whole seconds without decimals, so 2.0 appears as "@2".
        events.push_back(fmt::format("{} @{:g}", what, std::chrono::duration<double>(ex->elapsed()).count()));
    }
};

// Records "end", "cancelled" or "failed" according to how the sleep returned, which shows whether
// the watchdog reached it.
Task<void> sleeper(Trace* t, std::string name, Duration d) {
    t->add(name + " start");
    const platform::Status slept = co_await sleepFor(d);
    t->add(name + (slept ? " end" : (slept.error().isCancellation() ? " cancelled" : " failed")));
}

// Waits without looking at its stop token: work that ignores cancellation.
Task<void> stubborn(Trace* t, std::string name, Duration d) {
    t->add(name + " start");
    co_await sleepThroughStop(d);
    t->add(name + " end");
}

// Throws one virtual second in, so the next operation's start time shows when the queue moved on.
Task<void> thrower(Trace* t) {
    t->add("T start");
    (void)co_await sleepFor(1s);
    throw std::runtime_error("boom");
}

struct ArbiterFixture {
    ScopedLogCapture log;
    ManualExecutor main;
    // Uses the default five-second timeout.
    PasteboardArbiter arbiter{main};
    Trace trace{&main, {}};

    void enqueueSleeper(std::string name, Duration d) {
        arbiter.enqueue([this, name, d] { return sleeper(&trace, name, d); });
    }
    void enqueueStubborn(std::string name, Duration d) {
        arbiter.enqueue([this, name, d] { return stubborn(&trace, name, d); });
    }
    std::vector<CapturedLogLine> arbiterLines() { return log->linesOfCategory("pasteboard-arbiter"); }
};

TEST(PasteboardArbiter, OperationsRunOneAfterAnotherEvenWhenTheySuspend) {
    ArbiterFixture f;
    f.enqueueSleeper("A", 2s);
    f.enqueueSleeper("B", 1s);
    f.enqueueSleeper("C", 0s);
    // runUntilIdle runs ready work without advancing time, so only A has started; B and C are
    // still waiting.
    f.main.runUntilIdle();
    EXPECT_EQ(f.trace.events, std::vector<std::string>{"A start @0"});
    EXPECT_TRUE(f.main.advanceUntilIdle());
    // C's zero-length sleep starts and ends at the same moment, 3 s.
    EXPECT_EQ(f.trace.events, (std::vector<std::string>{"A start @0", "A end @2", "B start @2", "B end @3",
                                                        "C start @3", "C end @3"}));
    // No lines were logged: each watchdog was cancelled before its five seconds ran out.
    EXPECT_TRUE(f.arbiterLines().empty());

    // A finished queue takes the next operation at once.
    f.enqueueSleeper("D", 1s);
    f.main.runUntilIdle();
    // The queue's last task is done, so D starts without waiting.
    EXPECT_EQ(f.trace.events.back(), "D start @3");
}

TEST(PasteboardArbiter, TheWatchdogAsksSlowOperationsToStopAtFiveSecondsAndTheQueueWaitsForThem) {
    struct Case {
        const char* what;
        bool ignoresCancellation;
        Duration length;
        bool logs;
        std::vector<std::string> trace;
    };
    // The cancellable 8 s sleep is stopped at 5 s and B follows at once. The one that ignores
    // cancellation still runs to 8 s, and B waits for it even though the watchdog logged at 5 s.
    const Case cases[] = {
        {"returns within a second", false, 1s, false, {"A start @0", "A end @1", "B start @1", "B end @1"}},
        {"sleeps 8 s, cancellably", false, 8s, true, {"A start @0", "A cancelled @5", "B start @5", "B end @5"}},
        {"runs 8 s, ignoring cancellation", true, 8s, true, {"A start @0", "A end @8", "B start @8", "B end @8"}},
    };
    for (const auto& c : cases) {
        ArbiterFixture f;
        if (c.ignoresCancellation)
            f.enqueueStubborn("A", c.length);
        else
            f.enqueueSleeper("A", c.length);
        f.enqueueSleeper("B", 0s);
        f.main.runUntilIdle();
        // One millisecond before the deadline nothing has been logged.
        f.main.advance(5s - 1ms);
        EXPECT_TRUE(f.arbiterLines().empty()) << c.what;
        // Crossing the deadline fires the watchdog in the two 8-second cases.
        f.main.advance(1ms);
        EXPECT_TRUE(f.main.advanceUntilIdle()) << c.what;
        EXPECT_EQ(f.trace.events, c.trace) << c.what;
        auto lines = f.arbiterLines();
        if (!c.logs) {
            EXPECT_TRUE(lines.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].message, kTimeoutLine);
        EXPECT_EQ(lines[0].level, LogLevel::error);
        EXPECT_EQ(lines[0].subsystem, "com.kelvatrum.Parlowen");
    }
}

TEST(PasteboardArbiter, AnOperationThatThrowsDoesNotStopTheQueue) {
    ArbiterFixture f;
    f.arbiter.enqueue([&f] { return thrower(&f.trace); });
    f.enqueueSleeper("B", 1s);
    EXPECT_TRUE(f.main.advanceUntilIdle());
    // T never logs an end: its throw at 1 s is caught, and B runs from 1 s to 2 s.
    EXPECT_EQ(f.trace.events, (std::vector<std::string>{"T start @0", "B start @1", "B end @2"}));
    auto lines = f.arbiterLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "pasteboard op failed: boom");
}

// The shape of a paste: save, write, wait, put back unless someone else wrote.
Task<void> borrow(FakePasteboard* pb, std::string text, std::vector<std::string>* seen) {
    // Records what this borrowing found before writing, which shows whether the previous borrowing
    // restored.
    seen->push_back(pb->string().value_or("<none>"));
    auto saved = PasteboardArbiter::snapshotItems(*pb);
    pb->clearContents();
    pb->setString(text);
    // The count right after this borrowing's own write; restoring only if it is unchanged mirrors
    // restoreItems.
    const auto afterWrite = pb->changeCount();
    (void)co_await sleepFor(500ms);
    if (pb->changeCount() == afterWrite) {
        pb->clearContents();
        pb->writeObjects(saved);
    }
}

TEST(PasteboardArbiter, ABorrowingQueuedDuringAnotherSeesTheRestoredContents) {
    ArbiterFixture f;
    FakePasteboard pb;
    pb.writeStringAsAnotherClient("user's");
    std::vector<std::string> seen;
    f.arbiter.enqueue([&] { return borrow(&pb, "dictated", &seen); });
    f.arbiter.enqueue([&] { return borrow(&pb, "selection", &seen); });
    EXPECT_TRUE(f.main.advanceUntilIdle());
    // The second borrowing starts only after the first has restored, so it also sees the user's
    // text.
    EXPECT_EQ(seen, (std::vector<std::string>{"user's", "user's"}));
    EXPECT_EQ(pb.string(), "user's");
    EXPECT_EQ(pb.changeCount(), 5);
}

// Builds one item from pairs of type and data.
PasteboardItem item(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    PasteboardItem i;
    for (auto [t, d] : entries) i.set(t, toBytes(d));
    return i;
}

TEST(PasteboardArbiter, SnapshotOfAnEmptyPasteboardIsEmptyAndRestoresToEmpty) {
    FakePasteboard pb;
    EXPECT_TRUE(PasteboardArbiter::snapshotItems(pb).empty());
    pb.clearContents();
    pb.setString("written meanwhile");
    pb.clearContents();
    // Writing back the snapshot of an empty pasteboard leaves no items.
    pb.writeObjects(PasteboardArbiter::snapshotItems(FakePasteboard{}));
    EXPECT_EQ(pb.itemCount(), 0u);
    EXPECT_EQ(pb.string(), std::nullopt);
}

TEST(PasteboardArbiter, SnapshotKeepsEveryTypeAndSurvivesClearAndOverwrite) {
    FakePasteboard pb;
    const std::vector<PasteboardItem> original = {
        item({{type::plainText, "hello"}, {type::rtf, "{\\rtf1 \\b hello}"}}),
        item({{type::html, "<i>second</i>"}, {"com.example.private", ""}}),
    };
    pb.writeAsAnotherClient(original);
    const auto snapshot = PasteboardArbiter::snapshotItems(pb);
    EXPECT_EQ(snapshot, original);

    pb.clearContents();
    pb.setString("other text");
    // Clearing and overwriting the pasteboard leaves the snapshot unchanged, so it holds its own
    // copy of the data.
    EXPECT_EQ(snapshot, original);

    pb.clearContents();
    pb.writeObjects(snapshot);
    EXPECT_EQ(pb.contents(), original);
    EXPECT_EQ(pb.string(type::rtf), "{\\rtf1 \\b hello}");
}

TEST(PasteboardArbiter, SnapshotLeavesOutTypesWhoseDataCannotBeRead) {
    FakePasteboard pb;
    pb.writeAsAnotherClient({item({{type::plainText, "a"}, {type::rtf, "r"}, {type::html, "h"}}),
                             item({{type::rtf, "only rtf"}})});
    // RTF data now fails to read. The second item keeps its place as an empty item, so the item
    // count is unchanged.
    pb.failDataFor(std::string(type::rtf));
    EXPECT_EQ(PasteboardArbiter::snapshotItems(pb),
              (std::vector<PasteboardItem>{item({{type::plainText, "a"}, {type::html, "h"}}), PasteboardItem{}}));
}

}  // namespace

/*
 * Drives SelectionCapture against fakes on a manual executor whose virtual clock moves only when a
 * test advances it, so timeouts and the copy delay show up as elapsed time. The fake keystroke
 * poster is bound to the fake pasteboard, so posting a copy chord changes that pasteboard the way
 * an application's copy would. Each case sets accessibility, the frontmost application and the
 * PRIMARY selection to choose between reading PRIMARY, skipping the copy, a plain copy chord and a
 * terminal's copy chord. Other tests block the arbiter's queue. They check that a capture outlives
 * its timeout until its queued work ends, and that dropping the owner keeps that work from
 * posting.
 */
#include "Parlowen/services/selection/SelectionCapture.h"

#include <gtest/gtest.h>

#include "platform/accessibility/testing/FakeAccessibility.h"
#include "platform/keystrokes/testing/FakeKeystrokePoster.h"
#include "platform/log/CaptureSink.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/pasteboard/testing/FakePrimarySelection.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen {
namespace {

using namespace platform;
using namespace std::chrono_literals;

struct SelectionCaptureTest : ::testing::Test {
    ScopedLogCapture log;
    ManualExecutor main;
    PasteboardArbiter arbiter{main};
    FakePasteboard pb;
    FakeAccessibility ax;
    // Bound to pb: a posted copy chord writes keys.selection onto this pasteboard, so the change
    // count moves as it would under a real copy.
    FakeKeystrokePoster keys{pb};
    FakeWorkspace workspace;
    FakePrimarySelection primary;
    // Members are built in declaration order and destroyed in reverse, so capture, declared last,
    // is built after and torn down before every fake and the arbiter it holds references to.
    SelectionCapture capture{arbiter, pb, ax, keys, workspace, primary};

    // Runs one capture to its end on virtual time.
    std::optional<std::string> run() {
        auto handle = spawn(main, capture.capture());
        // advanceUntilIdle moves virtual time past every pending sleep, so the copy delay and any
        // timeout pass at once.
        main.advanceUntilIdle();
        EXPECT_TRUE(handle.done());
        // A capture that never finished yields nothing here, and the expectation above reports it.
        return handle.done() ? handle.value() : std::nullopt;
    }
};

TEST_F(SelectionCaptureTest, ChangeCountDecidesTheResultAndTheRestore) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // what the user had on the pasteboard
        // How many times the copy chord writes the pasteboard: 0 leaves it unchanged, 1 is the
        // copy alone, 2 adds a second writer.
        int copyWrites;
        std::string selection;
        std::optional<std::string> result;
        std::optional<std::string> after;   // the pasteboard's text afterwards
        const char* logLine;
    };
    // The change count, not the text, decides the outcome. No change gives nothing and puts the
    // user's text back. One change gives the copied text unless it is empty. Two changes drop the
    // result and leave the pasteboard to the other writer, unrestored. With nothing saved before,
    // the copied text stays on the pasteboard.
    const Case cases[] = {
        {"copy wrote nothing", "user's", 0, "sel", std::nullopt, "user's", "restore: items=1 pbChangeAfter="},
        {"exactly the copy", "user's", 1, " \t whitespace kept\n", " \t whitespace kept\n", "user's",
         "restore: items=1 pbChangeAfter="},
        {"copy of nothing", "user's", 1, "", std::nullopt, "user's", "restore: items=1"},
        {"another writer too", "user's", 2, "sel", std::nullopt, "sel",
         "capture: dropped — clipboard changed by another writer mid-capture"},
        {"empty pasteboard before", std::nullopt, 1, "sel", "sel", "sel", "restore: hadPrev=false (no-op)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place rather than rebuilt, so the references keys and capture hold to pb
        // stay valid while each case starts from a fresh change count.
        pb = FakePasteboard();
        if (c.before) pb.writeStringAsAnotherClient(*c.before);
        keys.copyWrites = c.copyWrites;
        keys.selection = c.selection;
        keys.posted.clear();
        log->clear();
        const auto startCount = pb.changeCount();
        const auto started = main.elapsed();

        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(pb.string(), c.after);
        // Every case posts exactly one plain copy chord, so the outcomes differ only in what the
        // copy did to the pasteboard.
        EXPECT_EQ(keys.posted, std::vector<SyntheticChord>{SyntheticChord::copy});
        EXPECT_TRUE(log->contains(c.logLine)) << testing::PrintToString(log->messages());
        // The capture waits at least copyDelay for the application to answer, even when the copy
        // then turns out to have written nothing.
        EXPECT_GE(main.elapsed() - started, capture.copyDelay());
        // Worked example: startCount N already includes the user's text. The restore expects N+1,
        // its own copy, but finds N+2, so it leaves the pasteboard alone.
        if (c.copyWrites == 2) {
            EXPECT_TRUE(log->contains("restore: skipped — pasteboard claimed by another writer (expected="
                                      + std::to_string(startCount + 1) + " actual=" + std::to_string(startCount + 2) + ")"));
        }
    }
    // Only the last case's log remains, since each case clears it: a fresh pasteboard at count 0,
    // then one write of the three characters of "sel", giving count 1.
    EXPECT_TRUE(log->contains("capture: chars=3 pbChangeBefore=0 pbChangeAfter=1"));
}

TEST_F(SelectionCaptureTest, AnEmptyAccessibleSelectionSkipsTheCopy) {
    pb.writeStringAsAnotherClient("user's");
    auto element = std::make_shared<FakeAccessibleElement>();
    element->text = "hello";
    // The test treats this range as nothing selected in "hello".
    element->selection = {3, 3};
    ax.focused = std::shared_ptr<AccessibleElement>(element);
    const auto count = pb.changeCount();

    EXPECT_EQ(run(), std::nullopt);
    EXPECT_TRUE(keys.posted.empty());
    // No copy and no borrowing of the pasteboard: its change count is untouched and no virtual
    // time passes, so the copy delay is skipped as well.
    EXPECT_EQ(pb.changeCount(), count);
    EXPECT_EQ(main.elapsed(), 0s);
    EXPECT_TRUE(log->contains("capture: AX reports no selection — skipping Ctrl+C to avoid system beep", LogLevel::info));
    // A single accessibility query, bounded at 500ms.
    EXPECT_EQ(ax.timeouts, std::vector<Duration>{500ms});
}

TEST_F(SelectionCaptureTest, WhenAccessibilityCannotTellTheCopyIsStillPosted) {
    auto withRange = std::make_shared<FakeAccessibleElement>();
    withRange->text = "hello";
    withRange->selection = {0, 4};
    struct Case {
        const char* name;
        bool trusted;
        Result<std::shared_ptr<AccessibleElement>> focused;
    };
    // A missing element, a failed focus query and an untrusted process do not prove the selection
    // empty, so each falls back to the copy. A non-empty range posts it as well.
    const Case cases[] = {
        {"no focused element", true, std::shared_ptr<AccessibleElement>()},
        {"focus query fails", true, fail(accessibilityError(AccessibilityErrorCode::cannotComplete, "slow"))},
        {"not trusted", false, std::shared_ptr<AccessibleElement>(withRange)},
        {"a selection", true, std::shared_ptr<AccessibleElement>(withRange)},
    };
    // The fake copy yields the four characters that the element's range covers.
    keys.selection = "hell";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ax.trusted = c.trusted;
        ax.focused = c.focused;
        keys.posted.clear();
        EXPECT_EQ(run(), "hell");
        EXPECT_EQ(keys.posted, std::vector<SyntheticChord>{SyntheticChord::copy});
    }
}

// The frontmost process's PRIMARY selection is read without a keystroke;
// otherwise the copy chord goes out, the terminal's own one in a terminal.
// xterm and the rxvt family keep their selection in PRIMARY only and have no
// copy chord (Ctrl+Shift+C interrupts xterm's program): nothing is posted.
TEST_F(SelectionCaptureTest, PrimaryOfTheFrontmostProcessFirstThenTheTargetsOwnCopyChord) {
    // Role terminal with a non-empty range, so in the role cases accessibility does not skip the
    // copy.
    auto terminalElement = std::make_shared<FakeAccessibleElement>();
    terminalElement->role = std::string("terminal");
    terminalElement->selection = {0, 4};
    struct Case {
        const char* name;
        std::optional<pid_t> primaryOwner;
        std::optional<std::string> primaryText;
        TerminalPaste terminalClass;  // what the frontmost window's class says
        bool terminalRole;    // the focused element says it is a terminal
        std::optional<std::string> result;
        std::vector<SyntheticChord> chords;
    };
    constexpr auto none = TerminalPaste::none;
    constexpr auto ctrlShiftV = TerminalPaste::clipboardCtrlShiftV;
    constexpr auto shiftInsert = TerminalPaste::primaryShiftInsert;
    // pid 10 is the frontmost application in every case, and an owner of 11 is another process
    // whose PRIMARY is ignored. A primaryShiftInsert class never gets a chord: its text comes from
    // PRIMARY or not at all, even when the focused role says terminal.
    const Case cases[] = {
        {"frontmost holds PRIMARY", 10, "from primary", none, false, "from primary", {}},
        {"frontmost terminal holds PRIMARY", 10, "ls -l", ctrlShiftV, false, "ls -l", {}},
        {"another process holds PRIMARY", 11, "elsewhere", none, false, "copied", {SyntheticChord::copy}},
        {"PRIMARY without text", 10, std::nullopt, none, false, "copied", {SyntheticChord::copy}},
        {"nobody holds PRIMARY, terminal class", std::nullopt, std::nullopt, ctrlShiftV, false, "copied",
         {SyntheticChord::terminalCopy}},
        {"nobody holds PRIMARY, terminal role", std::nullopt, std::nullopt, none, true, "copied",
         {SyntheticChord::terminalCopy}},
        {"xterm holds PRIMARY", 10, "make test", shiftInsert, false, "make test", {}},
        {"xterm without a selection", std::nullopt, std::nullopt, shiftInsert, false, std::nullopt, {}},
        {"another process holds PRIMARY, xterm in front", 11, "elsewhere", shiftInsert, true, std::nullopt, {}},
    };
    keys.selection = "copied";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pb = FakePasteboard();
        pb.writeStringAsAnotherClient("user's");
        const auto count = pb.changeCount();
        workspace.addApplication({.processIdentifier = 10, .bundleIdentifier = "front", .terminalPaste = c.terminalClass});
        workspace.setFrontmost(10);
        primary.owner = c.primaryOwner;
        primary.selected = c.primaryText;
        ax.focused = c.terminalRole ? std::shared_ptr<AccessibleElement>(terminalElement) : nullptr;
        keys.posted.clear();

        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(keys.posted, c.chords);
        EXPECT_EQ(pb.string(), "user's");
        if (c.chords.empty()) {
            // Reading PRIMARY leaves the change count as it was: no save, copy or restore touched
            // the pasteboard.
            EXPECT_EQ(pb.changeCount(), count) << "the clipboard was borrowed";
        }
    }
}

TEST_F(SelectionCaptureTest, AClipboardTheDesktopWithholdsIsNotCopiedInto) {
    // The copy's result would never reach us: reading the clipboard gives
    // what it held when we last had the focus.
    pb.writeStringAsAnotherClient("older");
    // From here on the pasteboard refuses reads, so a copy's result could never be read back.
    pb.refuseAccess("only the focused program may read the clipboard");
    keys.copyWrites = 1;
    keys.selection = "selected";
    EXPECT_EQ(run(), std::nullopt);
    // Not even an attempted keystroke, not merely no posted one.
    EXPECT_TRUE(keys.attempts.empty());
    EXPECT_TRUE(log->contains("capture: the clipboard cannot be read (only the focused program may read the clipboard); "
                              "no copy posted"));

    // The selection held by the frontmost program is still read.
    primary.owner = 4242;
    primary.selected = "from the selection";
    workspace.addApplication({.processIdentifier = 4242});
    workspace.setFrontmost(4242);
    EXPECT_EQ(run(), "from the selection");
}

TEST_F(SelectionCaptureTest, AFailedKeystrokeIsLoggedAndTheCaptureYieldsNothing) {
    pb.writeStringAsAnotherClient("user's");
    // Each keystroke error code has its own error log line, and after the failure the user's text
    // is back on the pasteboard.
    keys.failure = keystrokeError(KeystrokeErrorCode::noEventSource, "no display");
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_TRUE(log->contains("failed to create CGEventSource", LogLevel::error));
    EXPECT_EQ(pb.string(), "user's");
    keys.failure = keystrokeError(KeystrokeErrorCode::cannotBuildEvent, "no key");
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_TRUE(log->contains("failed to construct Cmd+C CGEvent", LogLevel::error));
}

// Work that ignores cancellation and holds the arbiter's queue.
Task<void> holdQueue(Duration d) {
    // Keeps the arbiter's queue busy for all of d, even after the capture waiting behind it has
    // timed out.
    co_await sleepThroughStop(d);
}

TEST_F(SelectionCaptureTest, ABlockedQueueTimesOutButTheQueuedCopyStillFinishesFirst) {
    pb.writeStringAsAnotherClient("user's");
    keys.selection = "late selection";
    // Queued first, so the capture's own work waits 7s behind it, 2s past kTimeout.
    arbiter.enqueue([] { return holdQueue(7s); });
    auto handle = spawn(main, capture.capture());

    // At 5s kTimeout fires and the error is logged, but the capture keeps waiting for its queued
    // work, so nothing has been posted yet.
    main.advance(5s);
    EXPECT_TRUE(log->contains("capture: timed out after 5.000000s", LogLevel::error));
    EXPECT_FALSE(handle.done()) << "returned before its queued pasteboard work ran";
    EXPECT_TRUE(keys.posted.empty());

    main.advanceUntilIdle();
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(handle.value(), std::nullopt);
    EXPECT_EQ(keys.posted, std::vector<SyntheticChord>{SyntheticChord::copy});
    EXPECT_EQ(pb.string(), "user's");
    // The 7s hold, then the copy chord and its half-second wait, gives 7500ms. The copy ran and
    // the user's text was put back, yet the timed-out capture yields nothing.
    EXPECT_EQ(main.elapsed(), 7500ms);
}

TEST_F(SelectionCaptureTest, ACaptureWhoseOwnerIsGoneYieldsNothing) {
    auto owned = std::make_unique<SelectionCapture>(arbiter, pb, ax, keys, workspace, primary);
    // The 1s hold keeps the capture queued while its owner goes away.
    arbiter.enqueue([] { return holdQueue(1s); });
    auto handle = spawn(main, owned->capture());
    // Lets the capture reach the arbiter's queue before the owner is destroyed, while the hold
    // still has virtual time left to run.
    main.runUntilIdle();
    owned.reset();
    main.advanceUntilIdle();
    // The queued work runs after the owner is gone and posts no chord, and the task still ends,
    // with nothing.
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(handle.value(), std::nullopt);
    EXPECT_TRUE(keys.posted.empty());
}

}  // namespace
}  // namespace parlowen

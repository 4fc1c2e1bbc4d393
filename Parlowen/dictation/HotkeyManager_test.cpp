/*
 * Tests the router's edge and match rules directly, and the manager through a scripted key event
 * source and a manual executor, so posted work runs only when a test drains it. Most manager tests
 * build a Tap, start it, push events and compare the lines its callbacks wrote once the queue has
 * run. The cases cover hold edge order, exact combination matching, swallowing and autorepeat,
 * recording mode with late-reported keys told apart by server time, desktop bindings, re-enabling
 * a disabled source, start failure with its log line, and destruction while work is still queued.
 */
#include "Parlowen/dictation/HotkeyManager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/keyevents/testing/FakeKeyEventSource.h"

namespace parlowen {
namespace {

using platform::KeyEventFlag::capsLock;
using platform::KeyEventVerdict;

// Each hold constant sets both the key's device bit, which edges reads, and the generic modifier
// bit, which match reads.
constexpr std::uint64_t kRightOption = platform::KeyEventFlag::rightOption | ModifierFlags::option;
constexpr std::uint64_t kLeftOption = platform::KeyEventFlag::leftOption | ModifierFlags::option;
constexpr std::uint64_t kRightCommand = platform::KeyEventFlag::rightCommand | ModifierFlags::command;
constexpr std::uint64_t kLeftControl = platform::KeyEventFlag::leftControl | ModifierFlags::control;
constexpr std::uint16_t kDKeyCode = 0x02;
// These modifiers appear in decimal in the binding id checked below, "combo-2-1179648".
const KeyCombo kCmdShiftDCombo{kDKeyCode, ModifierFlags::command | ModifierFlags::shift};
// Key code 0x60 with no modifiers: it is logged as F5 and bound as "combo-96-0".
const KeyCombo kF5Combo{0x60, 0};

// A manager on the scripted source whose callbacks write what reaches the main executor.
struct Tap {
    platform::ManualExecutor main;
    platform::FakeKeyEventSource source;
    HotkeyManager manager;
    // Lines are written only when main runs queued work. So an empty seen right after a push shows
    // that nothing ran inside the source's callback.
    std::vector<std::string> seen;

    // The callbacks are set before any start, and each writes one line built from caseName or
    // displayString.
    explicit Tap(std::vector<Hotkey> holds, std::vector<KeyCombo> combos = {})
        : manager(source, main, std::move(holds), std::move(combos)) {
        manager.setOnHoldDown([this](Hotkey h) { seen.push_back("down " + std::string(caseName(h))); });
        manager.setOnHoldUp([this](Hotkey h) { seen.push_back("up " + std::string(caseName(h))); });
        manager.setOnComboTrigger([this](KeyCombo c) { seen.push_back("combo " + c.displayString()); });
    }
    // Starts the manager and runs a recording that ends at `lastSeen`.
    void startAfterRecording(std::optional<platform::KeyEvent> lastSeen) {
        // Turning recording on and then off leaves only the mark: on clears any earlier one, and
        // off stores lastSeen when it has a non-zero server time.
        ASSERT_TRUE(manager.start());
        manager.setRecordingMode(true);
        manager.setRecordingMode(false, lastSeen);
    }
    std::vector<std::string> drain() {
        // Runs every queued piece of work, then returns the lines written and empties seen.
        main.runUntilIdle();
        return std::exchange(seen, {});
    }
};

using Lines = std::vector<std::string>;

TEST(HotkeyRouter, EdgesFollowEachWatchedKeysOwnBit) {
    struct Case {
        const char* name;
        std::vector<Hotkey> holds;
        std::vector<std::uint64_t> events;
        Lines expected;
    };
    // In the third case only rightOption's bit changes in the second event, so leftOption gives no
    // second down. In the fourth, both bits change in one event and come in watchedHolds order. In
    // the fifth, shift joins but rightOption's bit stays, so no edge follows.
    const std::vector<Case> cases{
        {"right option down and up", {Hotkey::rightOption}, {kRightOption, 0}, {"down rightOption", "up rightOption"}},
        {"left option is not watched", {Hotkey::rightOption}, {kLeftOption, 0}, {}},
        {"right option while left option is held", {Hotkey::rightOption, Hotkey::leftOption}, {kLeftOption, kLeftOption | kRightOption},
         {"down leftOption", "down rightOption"}},
        {"two keys in one event come in watched order", {Hotkey::rightCommand, Hotkey::leftControl},
         {kLeftControl | kRightCommand, 0}, {"down rightCommand", "down leftControl", "up rightCommand", "up leftControl"}},
        {"unchanged flags give nothing", {Hotkey::rightOption}, {kRightOption, kRightOption | ModifierFlags::shift},
         {"down rightOption"}},
    };
    for (const auto& c : cases) {
        // A fresh router per case, so no hold state carries over between cases.
        HotkeyRouter router(c.holds, {});
        Lines got;
        for (auto flags : c.events)
            for (auto e : router.edges(flags)) got.push_back(std::string(e.down ? "down " : "up ") + std::string(caseName(e.key)));
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(HotkeyRouter, CombinationsMatchExactModifiersOnly) {
    // match masks the flags to the four modifier bits and requires them to equal the combo's
    // exactly.
    HotkeyRouter router({}, {kCmdShiftDCombo, kF5Combo});
    struct Case {
        std::uint16_t key;
        std::uint64_t flags;
        bool matches;
    };
    // kRightCommand sets the generic command bit, so a right-hand Super satisfies the stored
    // command modifier. kLeftOption adds the option bit, which breaks equality.
    const std::vector<Case> cases{
        {kDKeyCode, kRightCommand | ModifierFlags::shift, true},
        {kDKeyCode, kRightCommand | ModifierFlags::shift | capsLock, true},     // Caps Lock takes no part
        {kDKeyCode, kRightCommand | ModifierFlags::shift | 0x800000, true},     // nor fn
        {kDKeyCode, kRightCommand, false},                                       // a modifier missing
        {kDKeyCode, kRightCommand | ModifierFlags::shift | kLeftOption, false},  // an extra one
        {0x01, kRightCommand | ModifierFlags::shift, false},                 // another key
        {0x60, 0, true},                                                     // no modifiers: all up
        {0x60, capsLock, true},
        {0x60, ModifierFlags::shift, false},
        {0x60, kLeftControl, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(router.match(c.key, c.flags).has_value(), c.matches) << c.key << " flags=" << std::hex << c.flags;
}

TEST(HotkeyRouter, RegisteringAgainForgetsKeysNoLongerWatched) {
    HotkeyRouter router({Hotkey::rightOption, Hotkey::rightCommand}, {});
    // Both keys are down, so both are stored as held.
    router.edges(kRightOption | kRightCommand);
    // rightOption's entry is erased without an edge, while rightCommand's stays true.
    router.registerGestures({Hotkey::rightCommand}, {});
    EXPECT_EQ(router.holdState.count(Hotkey::rightOption), 0u);
    EXPECT_TRUE(router.holdState.at(Hotkey::rightCommand));
    // Watched again, it starts from up: the still-held key gives a fresh down edge.
    router.registerGestures({Hotkey::rightCommand, Hotkey::rightOption}, {});
    // Only rightOption yields an edge, because its state was erased; rightCommand's stayed true,
    // so its unchanged bit gives nothing.
    EXPECT_EQ(router.edges(kRightOption | kRightCommand), (std::vector<HoldEdge>{{Hotkey::rightOption, true}}));
}

TEST(HotkeyManager, HoldEdgesReachTheMainExecutorInOrderAfterTheEvent) {
    Tap tap({Hotkey::rightOption, Hotkey::leftControl});
    ASSERT_TRUE(tap.manager.start());
    // Both downs come from this one event; flag events are never swallowed, so it passes.
    EXPECT_EQ(tap.source.pushFlags(kRightOption | kLeftControl), KeyEventVerdict::pass);
    EXPECT_TRUE(tap.seen.empty());  // nothing runs inside the source's callback
    EXPECT_EQ(tap.source.pushFlags(0), KeyEventVerdict::pass);
    // Each event's edges are posted in watchedHolds order, and the events in the order they
    // arrived.
    EXPECT_EQ(tap.drain(), (Lines{"down rightOption", "down leftControl", "up rightOption", "up leftControl"}));
}

TEST(HotkeyManager, KeyHeldAtStartGivesItsDownEdgeAtTheNextEvent) {
    Tap tap({Hotkey::rightOption});
    ASSERT_TRUE(tap.manager.start());
    // Right option was already down; the first event comes from shift.
    tap.source.pushFlags(kRightOption | ModifierFlags::shift, 0x38);
    EXPECT_EQ(tap.drain(), Lines{"down rightOption"});
    // An ordinary key while it is held changes nothing and passes.
    EXPECT_EQ(tap.source.pushKeyDown(kDKeyCode, kRightOption), KeyEventVerdict::pass);
    EXPECT_TRUE(tap.drain().empty());
}

TEST(HotkeyManager, ReRegisteringAndStoppingDropHeldKeysWithoutUpEdges) {
    Tap tap({Hotkey::rightOption, Hotkey::rightCommand});
    ASSERT_TRUE(tap.manager.start());
    tap.source.pushFlags(kRightOption | kRightCommand);
    // rightOption's held state is dropped here, and its up edge is never posted.
    tap.manager.registerGestures({Hotkey::rightCommand}, {});
    // rightCommand's bit is unchanged and rightOption is no longer watched, so this event adds
    // nothing.
    tap.source.pushFlags(kRightCommand);
    EXPECT_EQ(tap.drain(), (Lines{"down rightOption", "down rightCommand"}));

    // stop closes the source and clears holdState without posting up edges.
    tap.manager.stop();
    EXPECT_FALSE(tap.source.isOpen());
    EXPECT_TRUE(tap.manager.routerSnapshot().holdState.empty());
    ASSERT_TRUE(tap.manager.start());
    tap.source.pushFlags(kRightCommand);  // still held: a fresh down, never an up
    EXPECT_EQ(tap.drain(), Lines{"down rightCommand"});
}

TEST(HotkeyManager, CombinationFirstPressTriggersAndIsDroppedRepeatsDroppedSilently) {
    Tap tap({}, {kCmdShiftDCombo});
    ASSERT_TRUE(tap.manager.start());
    // start hands the watched chord to the source before it opens.
    EXPECT_EQ(tap.source.swallowed(), (std::vector<platform::KeyChord>{{kDKeyCode, kCmdShiftDCombo.modifiers}}));
    const auto flags = kRightCommand | ModifierFlags::shift;
    EXPECT_EQ(tap.source.pushKeyDown(kDKeyCode, flags), KeyEventVerdict::drop);
    // The autorepeat still matches and is dropped, but it posts no trigger.
    EXPECT_EQ(tap.source.pushKeyDown(kDKeyCode, flags, true), KeyEventVerdict::drop);
    // Caps Lock is masked out before matching, so this repeat is also dropped silently.
    EXPECT_EQ(tap.source.pushKeyDown(kDKeyCode, flags | capsLock, true), KeyEventVerdict::drop);
    // The extra option bit prevents a match, so the key passes untouched.
    EXPECT_EQ(tap.source.pushKeyDown(kDKeyCode, flags | kLeftOption), KeyEventVerdict::pass);
    // A key release is a modifier-free flags event here at most: it passes.
    EXPECT_EQ(tap.source.pushFlags(0), KeyEventVerdict::pass);
    // Only the first press reached the main executor.
    EXPECT_EQ(tap.drain(), Lines{"combo Super+Shift+D"});
}

TEST(HotkeyManager, TriggerCallbackIsReadWhenTheWorkRuns) {
    Tap tap({}, {kF5Combo});
    ASSERT_TRUE(tap.manager.start());
    // The posted work captures only the combo; it reads the callback when it runs.
    tap.source.pushKeyDown(0x60, 0);
    Lines late;
    // The callback is replaced after the push but before the queue runs, so the replacement
    // receives the trigger and the Tap's own callback does not.
    tap.manager.setOnComboTrigger([&](KeyCombo) { late.push_back("late"); });
    tap.main.runUntilIdle();
    EXPECT_EQ(late, Lines{"late"});
    EXPECT_TRUE(tap.seen.empty());
}

TEST(HotkeyManager, RecordingModePassesEverythingAndKeepsState) {
    Tap tap({Hotkey::rightOption}, {kCmdShiftDCombo});
    ASSERT_TRUE(tap.manager.start());
    tap.source.pushFlags(kRightOption);
    // Entering recording empties the swallowed chords.
    tap.manager.setRecordingMode(true);
    EXPECT_TRUE(tap.source.swallowed().empty());  // the recorder must see combinations
    // This key would match, yet it passes and posts nothing.
    EXPECT_EQ(tap.source.pushKeyDown(kDKeyCode, kRightCommand | ModifierFlags::shift), KeyEventVerdict::pass);
    // This release is ignored, so the router still stores rightOption as down.
    EXPECT_EQ(tap.source.pushFlags(0), KeyEventVerdict::pass);  // released while recording
    EXPECT_EQ(tap.drain(), Lines{"down rightOption"});
    // Leaving recording without lastSeen sets no mark and hands the chord back to the source.
    tap.manager.setRecordingMode(false);
    EXPECT_EQ(tap.source.swallowed().size(), 1u);
    // The stored down meets a flags word without rightOption's bit, so this event gives the up
    // edge.
    tap.source.pushFlags(ModifierFlags::shift);  // the up edge comes at the first event after
    EXPECT_EQ(tap.drain(), Lines{"up rightOption"});
}

// The source reads the keyboard on its own connection, so it may report keys
// the recorder already had after the recording ended; the server's times
// tell them apart.
TEST(HotkeyManager, KeysUpToTheRecordersLastAreTheRecordersAlone) {
    using platform::KeyEventType;
    const auto cmdShift = kRightCommand | ModifierFlags::shift;
    const platform::KeyEvent escape{KeyEventType::keyDown, 53, 0, false, 1000};
    const platform::KeyEvent d{KeyEventType::keyDown, kDKeyCode, cmdShift, false, 1000};
    struct Case {
        const char* name;
        std::optional<platform::KeyEvent> lastSeen;
        std::uint32_t keyTime;
        bool fires;
    };
    // Each case pushes Super+Shift+D at keyTime after a recording that ended at lastSeen; "fires"
    // means the key is dropped and triggers. Escape's key code differs from D's, so an event in
    // the same millisecond as an escape mark counts as after it. 0xFFFFFF00 followed by 0x10 is
    // 0x110 ahead, while the reverse is negative as a signed 32-bit value. A keyTime of 0, or no
    // mark at all, skips the comparison.
    const Case cases[] = {
        {"pressed before, reported late", escape, 999, false},
        {"the recorder's last key itself", d, 1000, false},
        {"another key in the same millisecond", escape, 1000, true},
        {"pressed after", escape, 1001, true},
        {"after the clock wrapped", platform::KeyEvent{KeyEventType::keyDown, 53, 0, false, 0xFFFFFF00u}, 0x10, true},
        {"before the clock wrapped", platform::KeyEvent{KeyEventType::keyDown, 53, 0, false, 0x10}, 0xFFFFFF00u, false},
        {"a source without the server's clock", escape, 0, true},
        {"a recording ended without a key", std::nullopt, 500, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Tap per case, so no mark carries over between cases.
        Tap tap({}, {kCmdShiftDCombo});
        tap.startAfterRecording(c.lastSeen);
        EXPECT_EQ(tap.source.push({KeyEventType::keyDown, kDKeyCode, cmdShift, false, c.keyTime}),
                  c.fires ? KeyEventVerdict::drop : KeyEventVerdict::pass);
        EXPECT_EQ(tap.drain(), c.fires ? Lines{"combo Super+Shift+D"} : Lines{});
    }

    // A hold's key pressed and let go while recording changes nothing when reported late.
    Tap hold({Hotkey::rightOption});
    // The mark is rightOption's own flags event, key code 61 as its binding shows, at time 2000.
    hold.startAfterRecording(platform::KeyEvent{KeyEventType::flagsChanged, 61, 0, false, 2000});
    // Time 1990 is before the mark, so the event passes and stores nothing.
    hold.source.push({KeyEventType::flagsChanged, 61, kRightOption, false, 1990});
    // Same type and key code at the mark's time: this is the recorder's own key, so it passes and
    // clears the mark.
    hold.source.push({KeyEventType::flagsChanged, 61, 0, false, 2000});
    // With no mark left, the event is routed normally and gives the down edge.
    hold.source.push({KeyEventType::flagsChanged, 61, kRightOption, false, 2100});
    EXPECT_EQ(hold.drain(), Lines{"down rightOption"});

    // Once a later key has come, the mark is gone: a key half the clock's
    // range later (which compares as earlier) fires.
    Tap tap({}, {kCmdShiftDCombo});
    tap.startAfterRecording(escape);
    // Time 1001 is after the mark, so the key fires and clears the mark.
    tap.source.push({KeyEventType::keyDown, kDKeyCode, cmdShift, false, 1001});
    // This key is 0x80000005 ahead, which reads as negative in 32 bits; with the mark gone, no
    // comparison is made and it fires.
    tap.source.push({KeyEventType::keyDown, kDKeyCode, cmdShift, false, 1000u + 0x80000005u});
    EXPECT_EQ(tap.drain(), (Lines{"combo Super+Shift+D", "combo Super+Shift+D"}));
}

// Where the desktop owns the keys, every watched gesture is bound under an id
// that stays with the gesture; recording leaves the bindings alone, and the
// desktop's trigger is read back by gesture.
TEST(HotkeyManager, BindsEachWatchedGestureWithTheDesktopAndReadsItsTriggerBack) {
    Tap tap({Hotkey::rightOption}, {kCmdShiftDCombo});
    tap.source.setDesktopOwnsBindings(true);
    ASSERT_TRUE(tap.manager.start());
    EXPECT_TRUE(tap.manager.desktopOwnsBindings());
    // The hold is bound by key code with modifiers 0 and the hold flag true; the combo is bound by
    // D's key code with its modifiers and the flag false. Each name is the gesture's displayName.
    const std::vector<platform::KeyBinding> expected{
        {"hold-rightOption", "Hold Right Alt", 61, 0, true},
        {"combo-2-1179648", "Tap Super+Shift+D", kDKeyCode, kCmdShiftDCombo.modifiers, false},
    };
    EXPECT_EQ(tap.source.bindings(), expected);

    // Counts the binding hand-overs made so far.
    const int calls = tap.source.bindingCount();
    tap.manager.setRecordingMode(true);
    tap.manager.setRecordingMode(false);
    // Entering recording skips setBindings, and leaving it binds once.
    EXPECT_EQ(tap.source.bindingCount(), calls + 1);  // only on leaving the recorder
    EXPECT_EQ(tap.source.bindings(), expected);

    // Registering again replaces the bindings with only the new set.
    tap.manager.registerGestures({}, {kF5Combo});
    ASSERT_EQ(tap.source.bindings().size(), 1u);
    EXPECT_EQ(tap.source.bindings()[0].id, "combo-96-0");

    EXPECT_EQ(tap.manager.desktopTrigger(Gesture::combo(kF5Combo)), std::nullopt);  // not answered yet
    // The hold's trigger is an empty string, which is returned as an empty string rather than
    // nullopt.
    tap.source.reportDesktopTriggers({{"combo-96-0", "Meta+F5"}, {"hold-rightOption", ""}});
    EXPECT_EQ(tap.manager.desktopTrigger(Gesture::combo(kF5Combo)), "Meta+F5");
    EXPECT_EQ(tap.manager.desktopTrigger(Gesture::hold(Hotkey::rightOption)), "");
}

TEST(HotkeyManager, DisabledSourceIsEnabledAgainAndOnlyTimeoutIsLogged) {
    platform::ScopedLogCapture capture;
    Tap tap({Hotkey::rightOption});
    ASSERT_TRUE(tap.manager.start());
    tap.source.setEnabled(false);
    // Re-enabled with no log line; only the timeout notice below is logged.
    tap.source.push({platform::KeyEventType::disabledByUserInput});
    EXPECT_TRUE(tap.source.enabled());
    EXPECT_FALSE(capture.sink().contains("disabled"));
    tap.source.setEnabled(false);
    tap.source.push({platform::KeyEventType::disabledByTimeout});
    EXPECT_TRUE(tap.source.enabled());
    auto line = capture.sink().find("event tap disabled by timeout — re-enabling", platform::LogLevel::error);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->category, "hotkey");
}

TEST(HotkeyManager, StartLogsGesturesOnceAndFailsWhenTheSourceCannotOpen) {
    platform::ScopedLogCapture capture;
    Tap tap({Hotkey::rightOption, Hotkey::leftCommand}, {kCmdShiftDCombo, kF5Combo});
    // Opening fails, so start returns the eventTapCreateFailed error and running_ stays false.
    tap.source.failOpen(true);
    auto failed = tap.manager.start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().caseName, "eventTapCreateFailed");
    EXPECT_FALSE(tap.manager.isRunning());
    tap.source.failOpen(false);
    ASSERT_TRUE(tap.manager.start());
    // running_ is already true, so this returns ok without opening again or logging.
    ASSERT_TRUE(tap.manager.start());  // no-op
    EXPECT_EQ(tap.source.openCount(), 1);
    // The single line comes from the one successful start: holds by display name, combos by
    // display string, each list joined with ", ".
    EXPECT_EQ(capture.sink().messages(),
              Lines{"event tap started; holds=[Right Alt, Left Super] combos=[Super+Shift+D, F5]"});
}

TEST(HotkeyManager, DestroyedBeforeQueuedWorkRunsDoesNothing) {
    platform::ManualExecutor main;
    platform::FakeKeyEventSource source;
    Lines seen;
    {
        HotkeyManager manager(source, main, {Hotkey::rightOption}, {kF5Combo});
        manager.setOnHoldDown([&](Hotkey) { seen.push_back("down"); });
        manager.setOnComboTrigger([&](KeyCombo) { seen.push_back("combo"); });
        ASSERT_TRUE(manager.start());
        // Both pushes post guarded work that has not run yet.
        source.pushFlags(kRightOption);
        source.pushKeyDown(0x60, 0);
    }
    // The destructor closed the source, since the manager was running.
    EXPECT_FALSE(source.isOpen());  // no event can reach the dead manager
    main.runUntilIdle();
    // The lifetime ended before the queue ran, so both pieces of guarded work did nothing.
    EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace parlowen

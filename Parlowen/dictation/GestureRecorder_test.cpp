/*
 * Tests the recorder by routing its handler through a fake monitor factory and recording every
 * write made through a Property backed by an Observable. Table-driven cases cover how event
 * sequences map to writes, messages and recording state, and the prompt text. One test pairs the
 * recorder with a real HotkeyManager over a fake key source, to check pausing, resuming and the
 * handoff of the last key. The manual form is tested for loading, for the 52 menu keys and for
 * saving through the same validation.
 */
#include "Parlowen/dictation/GestureRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Parlowen/dictation/HotkeyManager.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Observable.h"
#include "platform/keyevents/testing/FakeKeyEventSource.h"

namespace parlowen {
namespace {

using platform::KeyEvent;
using platform::KeyEventType;
using platform::modifierKeyFlags;
namespace Flag = platform::KeyEventFlag;

constexpr std::uint16_t kShiftKey = 56, kFunctionKey = 63, kCapsLockKey = 57;
constexpr std::uint16_t kRightOptionKey = 61, kRightCommandKey = 54, kLeftCommandKey = 55, kLeftOptionKey = 58,
                        kLeftControlKey = 59;
// kKeyD and kKeyN must equal the table codes for "d" and "n": the manual tests compare gestures
// built from the menu with kCmdShiftD and kOthers.
constexpr std::uint16_t kKeyA = 0, kKeyS = 1, kKeyD = 2, kKeyK = 40, kKeyN = 45, kKey4 = 21, kF5 = 96, kEscape = 53;

// The row's own gesture; every Field store starts with it.
const Gesture kCmdShiftD = Gesture::combo(kKeyD, ModifierFlags::command | ModifierFlags::shift);
// The other rows; Command+Shift+N among them is what the "another row's gesture" cases hit.
const std::vector<Gesture> kOthers{Gesture::combo(kKeyS, ModifierFlags::control | ModifierFlags::shift),
                                   Gesture::combo(kKeyN, ModifierFlags::command | ModifierFlags::shift),
                                   Gesture::combo(kKeyS, 0x160000)};

KeyEvent flags(std::uint16_t key, std::uint64_t f) { return {KeyEventType::flagsChanged, key, f, false}; }
KeyEvent down(std::uint16_t key, std::uint64_t f) { return {KeyEventType::keyDown, key, f, false}; }

// A monitor the test drives: it hands the field's handler to the test and
// notes its removal.
struct FakeMonitors {
    struct Monitor : platform::LocalKeyMonitor {
        explicit Monitor(FakeMonitors& o) : owner(o) {}
        // Destroying the monitor clears the handler, so send stops delivering once the model drops
        // its monitor, as the window would.
        ~Monitor() override { owner.handler = nullptr; ++owner.removed; }
        FakeMonitors& owner;
    };
    platform::LocalKeyHandler handler;
    int installed = 0;
    int removed = 0;
    bool offerNone = false;

    platform::LocalKeyMonitorFactory factory() {
        return [this](platform::LocalKeyHandler h) -> std::unique_ptr<platform::LocalKeyMonitor> {
            // offerNone makes the factory yield no monitor, which the model must tolerate.
            if (offerNone) return nullptr;
            ++installed;
            handler = std::move(h);
            return std::make_unique<Monitor>(*this);
        };
    }
    // Sends events as the window would: only while a monitor is installed.
    void send(const std::vector<KeyEvent>& events) {
        for (const auto& e : events)
            if (handler) {
                // The handler is called through a copy because the call can end the recording,
                // which destroys the Monitor and clears handler while it runs.
                auto h = handler;
                h(e);
            }
    }
};

// store, writes and monitors are declared before model, so they exist when the model captures them
// and are destroyed after it; the model's destructor removes its monitor, which touches monitors.
struct Field {
    platform::Observable<Gesture> store{kCmdShiftD};
    std::vector<Gesture> writes;
    FakeMonitors monitors;
    GestureFieldModel model;

    explicit Field(HotkeyManager* manager = nullptr, std::vector<Gesture> others = kOthers)
        : model(platform::ui::Property<Gesture>([this] { return store.get(); },
                                                [this](Gesture g) {
                                                    writes.push_back(g);
                                                    store.set(g);
                                                },
                                                store.stream()),
                std::move(others), manager, monitors.factory()) {}

    // A click on the pill; the recording pill comes on screen.
    void click() {
        // Both steps run, as the view does: the click, then the recording pill appearing.
        model.beginRecording();
        model.installMonitor();
    }
};

TEST(GestureField, RecordingTable) {
    const std::uint64_t rOpt = modifierKeyFlags(kRightOptionKey), rCmd = modifierKeyFlags(kRightCommandKey),
                        lCmd = modifierKeyFlags(kLeftCommandKey), lOpt = modifierKeyFlags(kLeftOptionKey),
                        lCtl = modifierKeyFlags(kLeftControlKey), shift = modifierKeyFlags(kShiftKey);
    struct Case {
        const char* name;
        std::vector<KeyEvent> events;
        std::vector<Gesture> written;
        std::optional<std::string> error;
        bool recording;
    };
    // Caps-lock traces: the caps event makes the live flags nonzero, so the later option press
    // sets no pressed modifier, and its release leaves caps set, so no hold is committed. Only the
    // key-down with left Control ends the first case.
    const std::vector<Case> cases{
        {"shift alone keeps recording with the shift message",
         {flags(kShiftKey, shift), flags(kShiftKey, 0)}, {}, GestureFieldModel::kShiftOnlyMessage, true},
        {"function alone keeps recording with the function message",
         {flags(kFunctionKey, ModifierFlags::function), flags(kFunctionKey, 0)}, {},
         GestureFieldModel::kFunctionMessage, true},
        {"a key-down with the function bit is refused and ends the recording",
         {down(kF5, ModifierFlags::function)}, {}, GestureFieldModel::kFunctionMessage, false},
        {"right option, right command, both released: a hold of right option",
         {flags(kRightOptionKey, rOpt), flags(kRightCommandKey, rOpt | rCmd), flags(kRightOptionKey, rCmd),
          flags(kRightCommandKey, 0)},
         {Gesture::hold(Hotkey::rightOption)}, std::nullopt, false},
        {"left command alone: a hold of left command",
         {flags(kLeftCommandKey, lCmd), flags(kLeftCommandKey, 0)}, {Gesture::hold(Hotkey::leftCommand)},
         std::nullopt, false},
        {"control held, then S: Ctrl+S (device bits dropped)",
         {flags(kLeftControlKey, lCtl), down(kKeyS, lCtl)}, {Gesture::combo(kKeyS, ModifierFlags::control)},
         std::nullopt, false},
        {"escape cancels", {down(kEscape, 0)}, {}, std::nullopt, false},
        {"escape with modifiers cancels too",
         {flags(kLeftCommandKey, lCmd), down(kEscape, lCmd | shift)}, {}, std::nullopt, false},
        {"a bare letter is refused", {down(kKeyA, 0)}, {}, "Add Super, Alt, or Ctrl — Shift alone isn't enough.", false},
        {"Super+Shift+4 is reserved", {down(kKey4, lCmd | shift)}, {}, "Super+Shift+4 is reserved by the desktop.", false},
        {"another row's gesture is refused", {down(kKeyN, lCmd | shift)}, {},
         "Already used by another Parlowen shortcut.", false},
        {"the row's own gesture is accepted unchanged", {down(kKeyD, lCmd | shift)}, {kCmdShiftD}, std::nullopt,
         false},
        {"caps lock: a modifier hold never records, a combination does",
         {flags(kCapsLockKey, Flag::capsLock), flags(kRightOptionKey, Flag::capsLock | rOpt),
          flags(kRightOptionKey, Flag::capsLock), down(kKeyS, Flag::capsLock | lCtl)},
         {Gesture::combo(kKeyS, ModifierFlags::control)}, std::nullopt, false},
        {"caps lock alone never ends in a hold",
         {flags(kCapsLockKey, Flag::capsLock), flags(kLeftOptionKey, Flag::capsLock | lOpt),
          flags(kLeftOptionKey, Flag::capsLock)},
         {}, std::nullopt, true},
    };
    // Each case gets a fresh Field. A monitor is expected exactly while recording, and the store
    // must hold the last write, or kCmdShiftD if nothing was written.
    for (const auto& c : cases) {
        Field f;
        f.click();
        f.monitors.send(c.events);
        EXPECT_EQ(f.writes, c.written) << c.name;
        EXPECT_EQ(f.model.error(), c.error) << c.name;
        EXPECT_EQ(f.model.isRecording(), c.recording) << c.name;
        EXPECT_EQ(f.model.hasMonitor(), c.recording) << c.name;
        EXPECT_EQ(f.store.get(), c.written.empty() ? kCmdShiftD : c.written.back()) << c.name;
    }
}

TEST(GestureField, AShiftMessageIsReplacedByTheNextCombinationAndAMessageOutlivesTheRecording) {
    Field f;
    f.click();
    // After shift is released the recording continues, so the next events still reach the model.
    f.monitors.send({flags(kShiftKey, modifierKeyFlags(kShiftKey)), flags(kShiftKey, 0)});
    ASSERT_EQ(f.model.error(), GestureFieldModel::kShiftOnlyMessage);
    const std::uint64_t optCmd = modifierKeyFlags(kLeftOptionKey) | modifierKeyFlags(kLeftCommandKey);
    f.monitors.send({flags(kLeftOptionKey, modifierKeyFlags(kLeftOptionKey)), flags(kLeftCommandKey, optCmd),
                     down(kKeyK, optCmd)});
    // The key-down carries left Option and left Command device bits, which the mask reduces to
    // option | command.
    EXPECT_EQ(f.writes, std::vector<Gesture>{Gesture::combo(kKeyK, ModifierFlags::option | ModifierFlags::command)});
    EXPECT_EQ(f.model.error(), std::nullopt);

    // A refusal's message stays through stopRecording and goes with the next click.
    f.click();
    f.monitors.send({down(kKeyA, 0)});
    EXPECT_TRUE(f.model.error());
    // Calling stop twice must keep the message; only beginRecording clears it.
    f.model.stopRecording();
    f.model.stopRecording();
    EXPECT_TRUE(f.model.error());
    f.model.beginRecording();
    EXPECT_EQ(f.model.error(), std::nullopt);
    EXPECT_TRUE(f.model.isRecording());
}

TEST(GestureField, PromptShowsTheHeldModifiersInControlOptionShiftCommandOrder) {
    struct Case {
        std::uint64_t flags;
        const char* prompt;
    };
    const std::vector<Case> cases{
        {0, "Press a key…"},
        {ModifierFlags::shift | ModifierFlags::command | Flag::leftShift | Flag::rightCommand, "Super+Shift+…"},
        {ModifierFlags::command | ModifierFlags::shift | ModifierFlags::option | ModifierFlags::control, "Super+Ctrl+Alt+Shift+…"},
        {ModifierFlags::option, "Alt+…"},
        {Flag::capsLock, "…"},
    };
    for (const auto& c : cases) {
        Field f;
        f.click();
        // Each case sends one flags event; promptText reads only the live modifiers, and device
        // bits such as leftShift add no names.
        f.monitors.send({flags(kLeftControlKey, c.flags)});
        EXPECT_EQ(f.model.promptText(), c.prompt) << std::hex << c.flags;
    }
}

TEST(GestureField, InstallingTwiceKeepsOneMonitorAndNoMonitorMeansNothingIsRecorded) {
    Field f;
    f.click();
    // A repeated install must not call the factory again.
    f.model.installMonitor();
    EXPECT_EQ(f.monitors.installed, 1);

    Field none;
    none.monitors.offerNone = true;
    none.click();
    EXPECT_TRUE(none.model.isRecording());
    EXPECT_FALSE(none.model.hasMonitor());
    // With no monitor, handle is still reachable directly; a bare D fails validation, so nothing
    // is written.
    none.model.handle(down(kKeyD, 0));  // nothing could deliver it, but even so: refused, nothing written
    EXPECT_TRUE(none.writes.empty());
}

// The hotkey manager is paused exactly while a recording runs: a gesture in
// use is read as a candidate instead of firing, and fires again afterwards.
TEST(GestureField, RecordingPausesTheHotkeyManagerAndLeavingTheScreenResumesIt) {
    platform::ManualExecutor main;
    platform::FakeKeyEventSource source;
    const KeyCombo cmdShiftD = *kCmdShiftD.keyCombo();
    // The manager watches a right Option hold and Command+Shift+D, the same combination the field
    // holds.
    HotkeyManager manager(source, main, {Hotkey::rightOption}, {cmdShiftD});
    std::vector<std::string> seen;
    manager.setOnComboTrigger([&](KeyCombo c) { seen.push_back("combo " + c.displayString()); });
    manager.setOnHoldDown([&](Hotkey h) { seen.push_back("down " + std::string(caseName(h))); });
    ASSERT_TRUE(manager.start());
    const std::uint64_t cmdShift = modifierKeyFlags(kLeftCommandKey) | modifierKeyFlags(kShiftKey);

    Field f(&manager);
    EXPECT_FALSE(manager.recordingMode());
    f.model.beginRecording();
    // beginRecording alone must not pause the manager.
    EXPECT_FALSE(manager.recordingMode());  // not before the recording pill shows
    f.model.installMonitor();
    EXPECT_TRUE(manager.recordingMode());
    EXPECT_TRUE(source.swallowed().empty());  // the grabs are released
    // While paused, the bound combination passes through, and the right Option press and release
    // fire no hold.
    EXPECT_EQ(source.pushKeyDown(kKeyD, cmdShift), platform::KeyEventVerdict::pass);
    EXPECT_EQ(source.pushFlags(modifierKeyFlags(kRightOptionKey), kRightOptionKey), platform::KeyEventVerdict::pass);
    source.pushFlags(0, kRightOptionKey);
    // Callbacks are posted to the main executor, so draining it shows that nothing fired.
    main.runUntilIdle();
    EXPECT_TRUE(seen.empty());

    // The same keys reach the field: the row's own gesture, accepted.
    KeyEvent ending = down(kKeyD, cmdShift);
    // The server time marks this event, so the tap's later report of the same press can be matched
    // to it.
    ending.serverTime = 5000;
    f.monitors.send({ending});
    EXPECT_FALSE(manager.recordingMode());
    // After resuming, the manager's grab of its combination is back.
    EXPECT_EQ(source.swallowed(), (std::vector<platform::KeyChord>{{kKeyD, cmdShiftD.modifiers}}));
    // The tap's own report of that key, arriving after the field's, stays the recorder's.
    EXPECT_EQ(source.push({KeyEventType::keyDown, kKeyD, cmdShift, false, 5000}), platform::KeyEventVerdict::pass);
    main.runUntilIdle();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(source.push({KeyEventType::keyDown, kKeyD, cmdShift, false, 5001}), platform::KeyEventVerdict::drop);
    main.runUntilIdle();
    EXPECT_EQ(seen, std::vector<std::string>{"combo Super+Shift+D"});

    // Leaving the page mid-recording: the manager works again, the gesture is unchanged.
    f.click();
    EXPECT_TRUE(manager.recordingMode());
    f.monitors.send({flags(kLeftCommandKey, modifierKeyFlags(kLeftCommandKey))});
    f.model.stopRecording();
    EXPECT_FALSE(manager.recordingMode());
    // One removal comes from the first commit and one from this stop.
    EXPECT_EQ(f.monitors.removed, 2);
    EXPECT_EQ(f.store.get(), kCmdShiftD);
    // The only write is the earlier accepted one; leaving mid-recording writes nothing.
    EXPECT_EQ(f.writes.size(), 1u);

    // A field destroyed mid-recording never leaves the manager paused.
    {
        // The destructor's stopRecording is what resumes the manager when this scope ends.
        Field gone(&manager);
        gone.click();
        EXPECT_TRUE(manager.recordingMode());
    }
    EXPECT_FALSE(manager.recordingMode());
    manager.stop();
}

// ---- Manual entry ------------------------------------------------------------------

struct Entry {
    platform::Observable<Gesture> store;
    int writes = 0;
    ManualGestureEntryModel model;

    explicit Entry(Gesture initial, std::vector<Gesture> others = kOthers)
        : store(initial),
          model(platform::ui::Property<Gesture>([this] { return store.get(); },
                                                [this](Gesture g) {
                                                    ++writes;
                                                    store.set(g);
                                                },
                                                store.stream()),
                std::move(others)) {}
};

// Where the desktop owns the global keys, the row says what the desktop
// made of the gesture: a hold it cannot take (and what to pick instead),
// a hold the user bound there, a combination it changed or left unbound;
// nothing for one bound as asked, before the desktop answered, or on X11.
TEST(GestureField, DesktopNoteSaysWhatTheDesktopMadeOfTheGesture) {
    platform::ManualExecutor main;
    platform::FakeKeyEventSource source;
    const Gesture hold = Gesture::hold(Hotkey::rightOption);
    HotkeyManager manager(source, main, {Hotkey::rightOption}, {*kCmdShiftD.keyCombo()});
    Field f(&manager);
    // Before the source says the desktop owns bindings, every gesture gets no note.
    EXPECT_EQ(f.model.desktopNote(hold), std::nullopt);  // an X11 session
    source.setDesktopOwnsBindings(true);

    // No trigger has been reported yet: a combination gets no note, while a hold still gets the
    // unbound message.
    EXPECT_EQ(f.model.desktopNote(kCmdShiftD), std::nullopt);  // not answered yet
    const auto unbound = f.model.desktopNote(hold);
    ASSERT_TRUE(unbound);
    EXPECT_NE(unbound->find("can't use a modifier key alone"), std::string::npos) << *unbound;
    EXPECT_NE(unbound->find("Record a key combination instead"), std::string::npos) << *unbound;

    struct Case {
        std::string trigger;
        std::optional<std::string> comboNote;
    } cases[] = {
        {"Meta+Shift+D", std::nullopt},
        {"Shift+Meta+d", std::nullopt},
        {"Ctrl+Alt+D", "Your desktop runs this with Ctrl+Alt+D."},
        {"", "Your desktop hasn't bound this shortcut (another one may use the keys). Give it keys in your "
             "desktop's shortcut settings, or record another combination."},
    };
    for (const auto& c : cases) {
        // Each report replaces the combination's trigger. "Shift+Meta+d" checks that order and
        // case are ignored; an empty trigger means unbound.
        source.reportDesktopTriggers({{"combo-2-1179648", c.trigger}, {"hold-rightOption", "Meta+Space"}});
        EXPECT_EQ(f.model.desktopNote(kCmdShiftD), c.comboNote) << c.trigger;
    }
    const auto bound = f.model.desktopNote(hold);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->rfind("Your desktop runs this while you hold Meta+Space.", 0), 0u) << *bound;

    // The report reaches the main executor for the views to show it.
    const int reports = manager.desktopTriggerReports()();
    main.runUntilIdle();
    // Each report reaches the main executor once, so the count grows by the number of reports
    // sent.
    EXPECT_EQ(manager.desktopTriggerReports()(), reports + static_cast<int>(std::size(cases)));
}

TEST(ManualGestureEntry, KeyChoicesAreTheFiftyTwoMenuKeysInOrder) {
    const auto all = allCases<ManualKeyChoice>();
    ASSERT_EQ(all.size(), 52u);
    EXPECT_EQ(rawValue(ManualKeyChoice::returnKey), "returnKey");
    EXPECT_EQ(rawValue(ManualKeyChoice::digit7), "digit7");
    std::string labels;
    for (auto k : all) labels += std::string(label(k)) + " ";
    EXPECT_EQ(labels,
              "A B C D E F G H I J K L M N O P Q R S T U V W X Y Z 0 1 2 3 4 5 6 7 8 9 Space Return Tab Escape "
              "F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 ");
    // Every key's display name agrees with its label, except Escape, which a
    // gesture shows as the keycap says.
    for (auto k : all) {
        const std::string name = KeyCombo::keyName(keyCode(k));
        // A gesture names Escape "Esc", so this one key differs from its menu label.
        if (k == ManualKeyChoice::escape) EXPECT_EQ(name, "Esc");
        else EXPECT_EQ(name, label(k)) << rawValue(k);
    }
    EXPECT_EQ(title(ManualGestureEntryMode::combo), "Tap a combo (Super+Shift+D, etc.)");
    EXPECT_EQ(title(ManualGestureEntryMode::hold), "Hold a single modifier key");
    EXPECT_EQ(rawValue(ManualGestureEntryMode::hold), "hold");
    EXPECT_EQ(ManualGestureEntryModel::holdKeyChoices(),
              (std::array<Hotkey, 3>{Hotkey::rightControl, Hotkey::rightOption, Hotkey::rightCommand}));
}

TEST(ManualGestureEntry, LoadsTheFormFromTheGesture) {
    {
        Entry e(kCmdShiftD);
        e.model.loadFromGesture();
        EXPECT_EQ(e.model.mode, ManualGestureEntryMode::combo);
        EXPECT_TRUE(e.model.commandOn && e.model.shiftOn);
        EXPECT_FALSE(e.model.optionOn || e.model.controlOn);
        EXPECT_EQ(e.model.selectedKey, ManualKeyChoice::d);
    }
    {
        Entry e(Gesture::hold(Hotkey::rightOption));
        e.model.loadFromGesture();
        EXPECT_EQ(e.model.mode, ManualGestureEntryMode::hold);
        EXPECT_EQ(e.model.selectedHoldKey, Hotkey::rightOption);
    }
    {
        // A left-hand hold is not offered: the form keeps Right Control, and saving writes it.
        Entry e(Gesture::hold(Hotkey::leftOption));
        e.model.loadFromGesture();
        EXPECT_EQ(e.model.mode, ManualGestureEntryMode::hold);
        // A left-hand hold is outside the offered keys, so the default stays and saving overwrites
        // the gesture.
        EXPECT_EQ(e.model.selectedHoldKey, Hotkey::rightControl);
        e.model.save();
        EXPECT_EQ(e.store.get(), Gesture::hold(Hotkey::rightControl));
    }
    {
        // ⌘← : the menu has no arrows, so "A" stays and saving writes Super+A.
        Entry e(Gesture::combo(123, ModifierFlags::command));
        // This key code is not in the table, so "A" stays selected and the arrow is lost on save.
        e.model.loadFromGesture();
        EXPECT_TRUE(e.model.commandOn);
        EXPECT_EQ(e.model.selectedKey, ManualKeyChoice::a);
        e.model.save();
        EXPECT_EQ(e.store.get(), Gesture::combo(kKeyA, ModifierFlags::command));
    }
}

TEST(ManualGestureEntry, SavesThroughTheSameValidation) {
    struct Case {
        const char* name;
        bool cmd, opt, ctl, shift;
        ManualKeyChoice key;
        bool canSave;
        std::optional<std::string> error;  // when saved
    };
    const std::vector<Case> cases{
        {"only shift", false, false, false, true, ManualKeyChoice::d, false, std::nullopt},
        {"⌘ Space is reserved", true, false, false, false, ManualKeyChoice::space, true, "Super+Space is reserved by the desktop."},
        {"⌥⌘ Escape is reserved", true, true, false, false, ManualKeyChoice::escape, true,
         "Super+Alt+Esc is reserved by the desktop."},
        {"⌃ Escape is fine", false, false, true, false, ManualKeyChoice::escape, true, std::nullopt},
        {"⌃⌥ F5 is fine", false, true, true, false, ManualKeyChoice::f5, true, std::nullopt},
        {"another row's gesture", true, false, false, true, ManualKeyChoice::n, true,
         "Already used by another Parlowen shortcut."},
    };
    for (const auto& c : cases) {
        Entry e(Gesture::hold(Hotkey::rightOption));
        e.model.mode = ManualGestureEntryMode::combo;
        e.model.commandOn = c.cmd;
        e.model.optionOn = c.opt;
        e.model.controlOn = c.ctl;
        e.model.shiftOn = c.shift;
        e.model.selectedKey = c.key;
        EXPECT_EQ(e.model.canSave(), c.canSave) << c.name;
        EXPECT_EQ(e.model.saveHint(), c.canSave ? "Save the shortcut you've built above."
                                                : "Pick the required pieces above first.")
            << c.name;
        // Shift alone cannot be saved, so that case is not saved.
        if (!c.canSave) continue;
        e.model.save();
        EXPECT_EQ(e.model.error, c.error) << c.name;
        // A refusal leaves the store at its initial hold and writes nothing; a success writes the
        // candidate exactly once.
        EXPECT_EQ(e.store.get(), c.error ? Gesture::hold(Hotkey::rightOption) : e.model.candidate()) << c.name;
        EXPECT_EQ(e.writes, c.error ? 0 : 1) << c.name;
    }

    // Saving the row's own gesture is accepted and changes nothing; a later save clears an earlier message.
    Entry own(kCmdShiftD);
    own.model.error = "old";
    own.model.loadFromGesture();
    // The row's own gesture passes validation, and the success clears the earlier message.
    own.model.save();
    EXPECT_EQ(own.store.get(), kCmdShiftD);
    EXPECT_EQ(own.model.error, std::nullopt);
    // Hold mode can always be saved.
    own.model.mode = ManualGestureEntryMode::hold;
    own.model.commandOn = own.model.shiftOn = false;
    // Hold mode can be saved with every toggle off.
    EXPECT_TRUE(own.model.canSave());
}

}  // namespace
}  // namespace parlowen

/*
 * Tests the General tab's display helpers and its DictationHygiene model against in-memory fakes:
 * a real PreferencesStore over fake defaults, a manual executor whose queued work and timers run
 * only when the test drives them, and fake foreign preferences and workspace. The gesture-row,
 * device-entry and status tests call the free functions directly. The DictationHygiene tests build
 * the model, then change gestures, the foreign hot-key dictionary or the notifications, drive the
 * executor, and count reads() to see which events cause a re-read and which do not.
 */
#include "Parlowen/preferences/GeneralSettings.h"

#include <gtest/gtest.h>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/ForeignPreferences.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/workspace/Workspace.h"
#include "platform/defaults/testing/FakeForeignPreferences.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen {
namespace {

using Device = AudioDeviceCatalog::Device;
using Entry = platform::ui::PickerEntry<std::string>;
using T = platform::AudioTransport;

// Members are built in declaration order, so the log capture and the fake defaults exist before
// the PreferencesStore that is given those defaults.
struct Store {
    platform::ScopedLogCapture logs;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
};

// All four gestures get distinct values, so a wrong order or a wrong member in a row's result
// shows up as a mismatch.
TEST(GeneralSettings, EachRowRefusesTheOtherThreeInTheTablesOrder) {
    Store s;
    auto& p = s.preferences;
    p.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    p.readAloudGesture.set(Gesture::combo(1, 0x40000));
    p.summarizeReadAloudGesture.set(Gesture::hold(Hotkey::leftOption));
    p.notepadGesture.set(Gesture::combo(45, 0x100000));
    const auto& rows = generalGestureRows();
    EXPECT_EQ(rows[0].title, "Dictation");
    // The expected order is the row's `others` array, not the order of the rows: for dictation it
    // is read aloud, notepad, summarise.
    EXPECT_EQ(otherGestures(rows[0], p),
              (std::vector{p.readAloudGesture.get(), p.notepadGesture.get(), p.summarizeReadAloudGesture.get()}));
    EXPECT_EQ(otherGestures(rows[2], p),
              (std::vector{p.dictationGesture.get(), p.readAloudGesture.get(), p.notepadGesture.get()}));
    EXPECT_EQ(otherGestures(rows[3], p),
              (std::vector{p.dictationGesture.get(), p.readAloudGesture.get(), p.summarizeReadAloudGesture.get()}));
    // The live-feedback footers are checked here as well, for the hud and off modes.
    EXPECT_EQ(liveFeedbackFooter(LiveDisplayMode::hud),
              "Live partial text in a floating window. Final text inserted on release.");
    EXPECT_EQ(liveFeedbackFooter(LiveDisplayMode::off), "Cleanest. No live feedback.");
}

// The inputs hold two devices both named "Twin", and "bt-headset" appears in both lists, so the
// role and the UID decide an entry, never the name.
TEST(GeneralSettings, DeviceEntries) {
    const std::vector<Device> inputs{{1, "usb-mic", "Desk Mic", T::usb}, {2, "bt-headset", "Pods", T::bluetooth},
                                     {3, "twin-a", "Twin", T::usb}, {4, "twin-b", "Twin", T::usb}};
    const std::vector<Device> outputs{{5, "bt-headset", "Pods", T::bluetooth}, {6, "speakers", "Speakers", T::builtIn}};
    // Stands in for the catalogue's look-up across both lists; an unknown UID such as "gone"
    // resolves to no name.
    auto name = [&](const std::string& uid) -> std::optional<std::string> {
        for (const auto* list : {&inputs, &outputs})
            for (const auto& d : *list)
                if (d.uid == uid) return d.name;
        return std::nullopt;
    };
    using R = AudioDeviceRole;

    // "usb-mic" resolves to "Desk Mic", so the first entry reads "System default — Desk Mic"; five
    // entries are the default plus four devices, with no saved entry because nothing is stored.
    auto mic = audioDeviceEntries(R::microphone, inputs, "usb-mic", name, std::nullopt);
    ASSERT_EQ(mic.size(), 5u);
    EXPECT_EQ(mic[0], Entry::absent("System default — Desk Mic"));
    // Index 2 is the second input; as a Bluetooth microphone its label gains the slower-startup
    // suffix.
    EXPECT_EQ(mic[2], Entry::option("Pods — Bluetooth — slower startup", "bt-headset"));
    // Same-name devices stay apart, by UID.
    EXPECT_EQ(mic[3].tag, "twin-a");
    EXPECT_EQ(mic[4].tag, "twin-b");
    // PickerModel maps a tag back to its entry's index, and an absent tag maps to the
    // system-default entry at 0.
    platform::ui::PickerModel<std::string> model(mic);
    EXPECT_EQ(model.indexOf(std::nullopt), 0u);  // nothing stored: the default
    EXPECT_EQ(model.indexOf("twin-b"), 4u);

    // The speakers carry no Bluetooth suffix; the default resolves no name.
    auto out = audioDeviceEntries(R::speakers, outputs, "gone", name, std::nullopt);
    // "gone" resolves no name, so the default's label carries no device name; index 1 shows that
    // speakers get no Bluetooth suffix.
    EXPECT_EQ(out[0].label, "System default");
    EXPECT_EQ(out[1].label, "Pods");

    // An unknown stored UID comes last, labelled as not connected and selected.
    auto saved = audioDeviceEntries(R::microphone, inputs, std::nullopt, name, "old-mic");
    // "old-mic" matches no input, so a sixth entry is appended after the default and the four
    // devices, and it is the one selected.
    EXPECT_EQ(saved.back(), Entry::option("Saved device (not connected)", "old-mic"));
    EXPECT_EQ(platform::ui::PickerModel<std::string>(saved).indexOf("old-mic"), saved.size() - 1);

    // An input-only device stored as the output is not connected there.
    auto outSaved = audioDeviceEntries(R::speakers, outputs, std::nullopt, name, "usb-mic");
    // "usb-mic" exists only among the inputs, so in the speakers role it counts as not connected.
    EXPECT_EQ(outSaved.back(), Entry::option("Saved device (not connected)", "usb-mic"));
    // "speakers" is present in the outputs, so no saved entry is added: the default plus two
    // devices gives 3.
    EXPECT_EQ(audioDeviceEntries(R::speakers, outputs, std::nullopt, name, "speakers").size(), 3u);
}

// State{} is a shortcut that is off; with the shortcut on and an empty second field the title
// falls back to "(bound)".
TEST(GeneralSettings, HygieneStatusTexts) {
    using State = DictationShortcutChecker::State;
    EXPECT_EQ(hygieneStatus(std::nullopt).kind, HygieneStatus::Kind::reading);
    EXPECT_EQ(hygieneStatus(State{}).title, "System dictation shortcut is off");
    EXPECT_EQ(hygieneStatus(State{true, "", {}}).title, "System dictation shortcut: (bound)");
    // The colliding hotkeys appear in the detail in the order given, as "Right Alt, Left Alt".
    auto colliding = hygieneStatus(State{true, "", {Hotkey::rightOption, Hotkey::leftOption}});
    EXPECT_TRUE(colliding.colliding);
    EXPECT_EQ(colliding.title, "Conflicts with Parlowen: (bound)");
    EXPECT_EQ(colliding.detail,
              "Same modifier as your Parlowen key: Right Alt, Left Alt. Every press will fire both "
              "Parlowen and the desktop's dictation prompt.");
    EXPECT_EQ(colliding.symbol, "exclamationmark.octagon.fill");
}

// Builds the foreign hot-key dictionary with a single entry whose enabled flag is the argument and
// whose value is a modifier-type parameter list; with true, the checker reports the shortcut as on
// and colliding with the Alt holds below.
platform::DefaultsDictionary optionShortcut(bool enabled) {
    using platform::DefaultsDictionary;
    DefaultsDictionary entry{{"enabled", enabled},
                             {"value", DefaultsDictionary{{"type", "modifier"},
                                                          {"parameters", platform::DefaultsArray{0x80000}}}}};
    return DefaultsDictionary{{"164", entry}};
}

// Adds the executor, foreign preferences and workspace that DictationHygiene needs to the plain
// store.
struct HygieneFixture : Store {
    platform::ManualExecutor main;
    platform::FakeForeignPreferences foreign;
    platform::FakeWorkspace workspace;
};

// Read aloud is a combo and notepad is not watched, so only dictation's right Alt and summarise's
// left Alt can collide.
TEST(DictationHygiene, WatchesTheThreeHoldsInOrderAndRereadsOnTheirChanges) {
    HygieneFixture f;
    auto& p = f.preferences;
    p.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    p.readAloudGesture.set(Gesture::combo(1, 0x80000));
    p.summarizeReadAloudGesture.set(Gesture::hold(Hotkey::leftOption));
    p.notepadGesture.set(Gesture::hold(Hotkey::leftOption));
    f.foreign.setValue(DictationShortcutChecker::kDomain, DictationShortcutChecker::kHotKeysKey, optionShortcut(true));

    // Creating the model reads once, with no executor run needed.
    auto hygiene = std::make_unique<DictationHygiene>(p, f.foreign, f.workspace, f.main);
    EXPECT_EQ(hygiene->reads(), 1);  // on appearing
    ASSERT_TRUE(hygiene->state());
    EXPECT_EQ(hygiene->state()->collidesWith, (std::vector{Hotkey::rightOption, Hotkey::leftOption}));

    // The notepad gesture is not watched; the dictation gesture is, with its new value.
    p.notepadGesture.set(Gesture::combo(45, 0x100000));
    // Draining the executor would run any re-read that the change queued; notepad is not watched,
    // so the count stays at 1.
    f.main.runUntilIdle();
    EXPECT_EQ(hygiene->reads(), 1);
    // Dictation becomes a combo, which leaves only summarise's left Alt as a watched hold.
    p.dictationGesture.set(Gesture::combo(2, 0x100000));
    f.main.runUntilIdle();
    EXPECT_EQ(hygiene->reads(), 2);
    EXPECT_EQ(hygiene->state()->collidesWith, std::vector{Hotkey::leftOption});

    // Another program's post re-reads; the watched list ends with the section.
    f.foreign.postFromElsewhere(DictationShortcutChecker::kChangedNotification);
    // The count rises without running the executor, so the notification is handled when it is
    // posted.
    EXPECT_EQ(hygiene->reads(), 3);
    // Copies the checker's list function before the model is destroyed; afterwards its weak
    // lifetime has expired and the list is empty.
    auto watched = hygiene->checker().watchedHotkeys;
    hygiene.reset();
    EXPECT_TRUE(watched().empty());
    // After the model is gone, this post must reach nothing.
    f.foreign.postFromElsewhere(DictationShortcutChecker::kChangedNotification);  // no one left to read
}

TEST(DictationHygiene, DisablingClearsTheErrorAndRereadsTwiceOrKeepsTheRows) {
    HygieneFixture f;
    f.foreign.setValue(DictationShortcutChecker::kDomain, DictationShortcutChecker::kHotKeysKey, optionShortcut(true));
    DictationHygiene hygiene(f.preferences, f.foreign, f.workspace, f.main);

    // A failed synchronise makes the switch-off fail with "writeFailed", with no re-read and the
    // state left as it was.
    f.foreign.setSynchronizeSucceeds(false);
    hygiene.disableShortcut();
    EXPECT_EQ(hygiene.disableError(), "writeFailed");
    EXPECT_EQ(hygiene.reads(), 1);
    EXPECT_TRUE(hygiene.state()->isShortcutEnabled);  // the rows stay

    // A successful switch-off clears the earlier error and re-reads at once on its own
    // notification.
    f.foreign.setSynchronizeSucceeds(true);
    hygiene.disableShortcut();
    EXPECT_EQ(hygiene.disableError(), std::nullopt);
    EXPECT_EQ(hygiene.reads(), 2);  // the notification
    EXPECT_FALSE(hygiene.state()->isShortcutEnabled);
    // The delayed re-read is due at kRereadDelay: 199 ms is not enough, one more millisecond fires
    // it.
    f.main.advance(std::chrono::milliseconds(199));
    EXPECT_EQ(hygiene.reads(), 2);
    f.main.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(hygiene.reads(), 3);  // 0.2 s later
    // The state read after the write makes the section's status report the shortcut as off.
    EXPECT_EQ(hygieneStatus(hygiene.state()).kind, HygieneStatus::Kind::off);
}

// Linux has no symbolic hot keys: the shortcut reads as off, switching it
// off finds no entry, and only this process's own posts arrive.
TEST(DictationHygiene, OnLinuxTheShortcutReadsOffAndOwnPostsArrive) {
    // Uses the Linux foreign preferences rather than the fake, with the fixture's other fakes.
    HygieneFixture f;
    platform::LinuxForeignPreferences linux;
    DictationHygiene hygiene(f.preferences, linux, f.workspace, f.main);
    EXPECT_EQ(hygieneStatus(hygiene.state()).title, "System dictation shortcut is off");
    // The failed switch-off does not re-read, so the count of 2 below comes from creation plus the
    // one matching post.
    hygiene.disableShortcut();
    EXPECT_EQ(hygiene.disableError(), "entryNotFound");
    // Only a post under the changed-notification name re-reads; the post under another name is
    // ignored.
    linux.postDistributedNotification(DictationShortcutChecker::kChangedNotification);
    linux.postDistributedNotification("another.name");
    EXPECT_EQ(hygiene.reads(), 2);
}

}  // namespace
}  // namespace parlowen

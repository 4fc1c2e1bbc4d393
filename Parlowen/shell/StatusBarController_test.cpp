/*
 * Tests the tray-icon menu controller by building it over fakes for the status item, pasteboard,
 * announcer and defaults, with a manually driven executor and clock, then driving it through the
 * fake item's menu opens and choices. make() wires every callback to append a label to `calls`, so
 * a test checks which action fired and in what order. Menus are compared by their titles, with
 * separators shown as "—". Calling make() again replaces the controller but keeps the fakes, so
 * fake state such as the item's redraw count carries over between builds.
 */
#include "Parlowen/shell/StatusBarController.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Parlowen/dictation/DictationHistory.h"
#include "Parlowen/shell/ProgramHelp.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/testsupport/TempHome.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/ui/testing/FakeAnnouncer.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/statusitem/testing/FakeStatusItem.h"

namespace parlowen {
namespace {

using platform::StatusIconImage;
using platform::StatusIconTint;
using State = StatusIconState;
using Ids = StatusBarController::Ids;

class StatusBarControllerTest : public ::testing::Test {
protected:
    // Scheduled work runs only when a test advances this executor, so the listening pulse moves
    // only under main.advance.
    platform::ManualExecutor main;
    // The clock stays at this instant until a test calls advance, which counts in seconds, as the
    // dictation test's "601 s" shows.
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(800'000'000)};
    platform::FakeUserDefaults defaults;
    // Built over the fake defaults, so a test can set a preference directly before or after
    // make().
    PreferencesStore preferences{defaults, {}};
    DictationHistory history{clock};
    platform::FakeStatusItem item;
    platform::FakePasteboard pasteboard;
    platform::ui::FakeAnnouncer announcer;
    platform::ui::ReduceMotionSwitch reduceMotion{false};
    // Returned by the controller's system-default lookup; when empty, there is no system default
    // input.
    std::optional<std::string> systemDefault;
    // Handed to the controller on each call of its inputDevices lookup, so a change here shows at
    // the next menu open.
    std::vector<InputDevice> devices;
    // Labels appended by the callbacks in the order they fire; tests clear it to check a single
    // choice.
    std::vector<std::string> calls;
    std::unique_ptr<StatusBarController> controller;

    // Each call destroys any earlier controller by reassigning the pointer, while the fakes and
    // preferences keep their state.
    StatusBarController& make() {
        StatusBarController::Callbacks callbacks;
        // The outer lambda returns a fresh closure that holds its own copy of `what`, so each
        // callback still knows its label after `note` has returned.
        auto note = [this](std::string what) { return [this, what] { calls.push_back(what); }; };
        callbacks.onOpenPreferences = note("preferences");
        callbacks.onCheckForUpdates = note("checkForUpdates");
        callbacks.onOpenQuonReport = note("quonReport");
        // This callback gets the dictation text, so its label carries that text and lets a test
        // tell which dictation was sent.
        callbacks.onSendDictationToNotepad = [this](const std::string& t) { calls.push_back("notepad " + t); };
        callbacks.onAddToListenLater = note("addToListenLater");
        callbacks.onAddURLToListenLater = note("addURLToListenLater");
        callbacks.onOpenListenLater = note("openListenLater");
        callbacks.onQuit = note("quit");
        callbacks.onAddRecognitionHint = note("addRecognitionHint");
        controller = std::make_unique<StatusBarController>(
            StatusBarController::Dependencies{.item = item,
                                              .preferences = preferences,
                                              .history = history,
                                              .systemDefaultInputUID = [this] { return systemDefault; },
                                              .inputDevices = [this] { return devices; },
                                              .pasteboard = pasteboard,
                                              .announcer = announcer,
                                              .reduceMotion = reduceMotion,
                                              .main = main,
                                              .clock = clock},
            std::move(callbacks));
        // Set after construction; the dictation test expects this label first after openMenu,
        // before any choice is recorded.
        controller->onMenuWillOpen = [this] { calls.push_back("menuWillOpen"); };
        return *controller;
    }

    // Flattens one level only; a submenu's entries are read through the parent entry's submenu
    // field.
    std::vector<std::string> titles(const platform::StatusMenu& menu) {
        std::vector<std::string> out;
        for (const auto& e : menu) out.push_back(e.kind == platform::StatusMenuItem::Kind::separator ? "—" : e.title);
        return out;
    }
    // Also checks that every announcement has high priority, so a test that compares only texts
    // still fails on a quieter one.
    std::vector<std::string> announced() {
        std::vector<std::string> out;
        for (const auto& a : announcer.announcements()) {
            EXPECT_EQ(a.priority, platform::ui::AnnouncementPriority::high);
            out.push_back(a.text);
        }
        return out;
    }
    // On an unknown id this records a failure and returns a default-constructed item, so the
    // caller's field checks run without a null dereference.
    const platform::StatusMenuItem& entry(const std::string& id) {
        const auto* e = item.item(id);
        EXPECT_NE(e, nullptr) << id;
        // One instance shared by every lookup; its fields hold StatusMenuItem's defaults.
        static const platform::StatusMenuItem none;
        return e ? *e : none;
    }
};

// The program's --help says what a user finds once it runs: every entry the
// tray icon's menu shows is named there.
TEST_F(StatusBarControllerTest, TheProgramsHelpNamesEveryEntryOfTheMenu) {
    // Set before make(), because the Listen Later entries are only built when the controller is
    // constructed.
    preferences.enableListenLater.set(true);
    make();
    const std::string help = programHelpText(platform::XdgDirs(platform::Environment()));
    std::size_t named = 0;
    for (const auto& e : item.menu()) {
        // The count comes to 10: the 14 entries of a fresh menu, minus 3 separators, minus the
        // hidden Install Update. That means Last dictation is not hidden before the first menu
        // open.
        if (e.kind == platform::StatusMenuItem::Kind::separator || e.hidden) continue;
        EXPECT_NE(help.find(e.title), std::string::npos) << e.title;
        ++named;
    }
    EXPECT_EQ(named, 10u);
    EXPECT_EQ(help.find("no main window"), std::string::npos);
}

// No preference turns the Listen Later entries on: the help says what does,
// and the setting it quotes, written into a settings file, brings them.
TEST_F(StatusBarControllerTest, TheHelpSaysWhatShowsTheListenLaterEntries) {
    const std::string help = programHelpText(platform::XdgDirs(platform::Environment()));
    // The help must not claim that a preference toggles these entries.
    EXPECT_EQ(help.find("is on in the preferences"), std::string::npos);
    const auto at = help.find("\"enableListenLater\"");
    ASSERT_NE(at, std::string::npos) << help;
    // The member runs from the quoted key through the first closing brace after it. It is wrapped
    // in another pair of braces to make the file, so the help must quote it in a form the settings
    // reader accepts there.
    const std::string member = help.substr(at, help.find('}', at) + 1 - at);

    testsupport::TempDir dir;
    const auto file = dir / "defaults.json";
    std::ofstream(file) << "{" << member << "}\n";
    // The real JSON-file defaults read the file that was just written, so this checks the quoted
    // text itself and not a copy of the key.
    platform::JsonFileUserDefaults stored(file);
    PreferencesStore fromFile(stored, {});
    EXPECT_TRUE(fromFile.enableListenLater()) << member;
}

TEST_F(StatusBarControllerTest, MenuHoldsItsEntriesInOrderWithKeysAndHiddenInstallEntry) {
    preferences.enableListenLater.set(true);
    make();
    EXPECT_EQ(titles(item.menu()),
              (std::vector<std::string>{"Install Update", "—", "Add selection to Listen Later", "Add URL to Listen Later…",
                                        "Open Listen Later queue…", "Last dictation", "—", "Quon Report",
                                        "Add Recognition Hint…", "Microphone", "Preferences…", "Check for Updates…", "—",
                                        "Quit Parlowen"}));
    // The install entry and its separator exist from the start but stay hidden until an update
    // version is given.
    EXPECT_TRUE(entry(Ids::installUpdate).hidden);
    EXPECT_TRUE(entry(Ids::installUpdateSeparator).hidden);
    // Last dictation is present but disabled until a menu open finds a recent dictation.
    EXPECT_FALSE(entry(Ids::lastDictation).enabled);
    EXPECT_EQ(entry(Ids::preferences).keyEquivalent, ",");
    EXPECT_EQ(entry(Ids::quit).keyEquivalent, "q");
    EXPECT_EQ(entry(Ids::microphone).submenuTitle, "Microphone");
    EXPECT_EQ(item.icon(), (platform::StatusIcon{StatusIconImage::icon, StatusIconTint::none, "Parlowen"}));

    // Each choice clears `calls` and must add exactly one label, so a choice that fires the wrong
    // callback or two callbacks fails. Install Update is tested separately, where it routes to
    // checkForUpdates.
    for (auto [id, call] : std::vector<std::pair<const char*, const char*>>{
             {Ids::preferences, "preferences"}, {Ids::checkForUpdates, "checkForUpdates"},
             {Ids::quonReport, "quonReport"}, {Ids::addRecognitionHint, "addRecognitionHint"},
             {Ids::addToListenLater, "addToListenLater"}, {Ids::addURLToListenLater, "addURLToListenLater"},
             {Ids::openListenLater, "openListenLater"}, {Ids::quit, "quit"}}) {
        calls.clear();
        ASSERT_TRUE(item.choose(id)) << id;
        EXPECT_EQ(calls, (std::vector<std::string>{call}));
    }
}

TEST_F(StatusBarControllerTest, ListenLaterEntriesFollowTheSettingWhenBuiltOnly) {
    preferences.enableListenLater.set(false);
    make();
    EXPECT_EQ(item.item(Ids::addToListenLater), nullptr);
    // Turning the setting on after construction and reopening the menu adds nothing: the entries
    // follow the setting only at build time.
    preferences.enableListenLater.set(true);
    item.openMenu();
    EXPECT_EQ(item.item(Ids::openListenLater), nullptr);
}

TEST_F(StatusBarControllerTest, StateChangesRedrawAndAnnounce) {
    struct Case {
        State from, to;
        std::vector<std::string> said;
    };
    // Leaving listening says "Stopped listening." even when the new state is permissionError.
    // Reaching permissionError from any other state asks for the permission. Leaving
    // permissionError, and entering or staying in readingAloud, are silent.
    const std::vector<Case> cases = {
        {State::idle, State::listening, {"Listening."}},
        {State::listening, State::permissionError, {"Stopped listening."}},
        {State::listening, State::idle, {"Stopped listening."}},
        {State::idle, State::permissionError, {"Parlowen needs a permission. Check the tray icon."}},
        {State::readingAloud, State::permissionError, {"Parlowen needs a permission. Check the tray icon."}},
        {State::permissionError, State::idle, {}},
        {State::idle, State::readingAloud, {}},
        {State::readingAloud, State::readingAloud, {}},
    };
    for (const auto& c : cases) {
        // Each case starts from a new controller in its from-state. Clearing the announcer
        // afterwards leaves only the speech caused by the transition itself.
        make().setState(c.from);
        announcer.clear();
        // The fake item outlives each rebuild, so redraws are counted as a difference from this
        // point and not as a total.
        const int redraws = item.iconChanges();
        controller->setState(c.to);
        EXPECT_EQ(announced(), c.said) << int(c.from) << "→" << int(c.to);
        // A redraw must happen exactly when the state changes; readingAloud to readingAloud must
        // not redraw.
        EXPECT_EQ(item.iconChanges() > redraws, c.from != c.to) << int(c.from) << "→" << int(c.to);
    }
    make();
    const std::vector<std::pair<State, platform::StatusIcon>> icons = {
        {State::listening, {StatusIconImage::icon, StatusIconTint::red, "Parlowen"}},
        {State::readingAloud, {StatusIconImage::icon, StatusIconTint::blue, "Parlowen"}},
        {State::permissionError, {StatusIconImage::permissionBadge, StatusIconTint::none, "Parlowen — permission needed"}},
        {State::idle, {StatusIconImage::icon, StatusIconTint::none, "Parlowen"}},
    };
    for (const auto& [state, icon] : icons) {
        controller->setState(state);
        EXPECT_EQ(item.icon(), icon);
        // Alpha reads 1.0 even just after entering listening, because the pulse moves only when
        // the executor is advanced.
        EXPECT_EQ(item.alpha(), 1.0);
    }
}

TEST_F(StatusBarControllerTest, UpdateEntryAnnouncesOnceRetitlesSilentlyAndHidesWithoutVersion) {
    make();
    controller->setUpdateAvailable("1.4.0");
    // The same version given twice announces only once.
    controller->setUpdateAvailable("1.4.0");
    EXPECT_EQ(announced(), (std::vector<std::string>{"Parlowen update version 1.4.0 available."}));
    EXPECT_EQ(entry(Ids::installUpdate).title, "Install Update v1.4.0");
    EXPECT_FALSE(entry(Ids::installUpdate).hidden);
    EXPECT_FALSE(entry(Ids::installUpdateSeparator).hidden);
    EXPECT_EQ(item.icon().image, StatusIconImage::updateBadge);
    EXPECT_EQ(item.icon().accessibilityDescription, "Parlowen — update available");

    controller->setUpdateAvailable("1.5.0");
    // A new version retitles the entry, but the announcement count stays at one.
    EXPECT_EQ(announcer.announcements().size(), 1u);
    EXPECT_EQ(entry(Ids::installUpdate).title, "Install Update v1.5.0");
    ASSERT_TRUE(item.choose(Ids::installUpdate));
    EXPECT_EQ(calls, (std::vector<std::string>{"checkForUpdates"}));

    // A missing permission outranks the update dot.
    controller->setState(State::permissionError);
    EXPECT_EQ(item.icon().image, StatusIconImage::permissionBadge);
    // Back to idle, the update badge would show again; clearing the version must then remove it.
    controller->setState(State::idle);

    controller->setUpdateAvailable(std::nullopt);
    EXPECT_TRUE(entry(Ids::installUpdate).hidden);
    EXPECT_TRUE(entry(Ids::installUpdateSeparator).hidden);
    // With no version and an idle state, the icon is plain again, so the badge came only from the
    // update.
    EXPECT_EQ(item.icon().image, StatusIconImage::icon);
}

TEST_F(StatusBarControllerTest, LastDictationIsOfferedForTenMinutesWithEarlierOnesBelow) {
    make();
    item.openMenu();
    // With an empty history, the entry is hidden on open.
    EXPECT_TRUE(entry(Ids::lastDictation).hidden);

    history.record("older words here");
    clock.advance(5);
    history.record("hello world second sentence");
    // The newer dictation is now exactly 600 s old and is still offered, so the ten-minute window
    // includes its end.
    clock.advance(600);
    item.openMenu();
    const auto& last = entry(Ids::lastDictation);
    EXPECT_EQ(calls.front(), "menuWillOpen");
    EXPECT_FALSE(last.hidden);
    EXPECT_TRUE(last.enabled);
    // The title quotes the whole newest text in curly quotes.
    EXPECT_EQ(last.title, "Last dictation: “hello world second sentence”");
    EXPECT_EQ(titles(last.submenu),
              (std::vector<std::string>{"Copy", "Send to Notepad", "—", "Earlier dictations", "—", "Clear history"}));
    const auto& earlier = *item.item("earlierDictations");
    ASSERT_EQ(earlier.submenu.size(), 1u);
    // The earlier list holds only the older dictation; the newest one appears only as the main
    // entry.
    EXPECT_EQ(earlier.submenu[0].title, "“older words here”");
    EXPECT_EQ(titles(earlier.submenu[0].submenu), (std::vector<std::string>{"Copy", "Send to Notepad"}));

    ASSERT_TRUE(item.choose("lastDictation.copy"));
    EXPECT_EQ(pasteboard.string(), "hello world second sentence");
    // The id carries a number the controller assigns; the notepad label shows it reaches the older
    // dictation.
    ASSERT_TRUE(item.choose("earlierDictations.1.sendToNotepad"));
    EXPECT_EQ(calls.back(), "notepad older words here");

    // At 601 s the newest is outside the window. The entry goes back to how it was built: hidden,
    // disabled, plain title and no submenu.
    clock.advance(1);  // 601 s
    item.openMenu();
    EXPECT_TRUE(entry(Ids::lastDictation).hidden);
    EXPECT_FALSE(entry(Ids::lastDictation).enabled);
    EXPECT_EQ(entry(Ids::lastDictation).title, "Last dictation");
    EXPECT_TRUE(entry(Ids::lastDictation).submenu.empty());
}

TEST_F(StatusBarControllerTest, OneDictationHasNoEarlierEntryAndClearEmptiesTheHistory) {
    make();
    history.record("just one");
    item.openMenu();
    // With a single dictation there is no earlier-dictations entry at all, not an empty one.
    EXPECT_EQ(item.item("earlierDictations"), nullptr);
    ASSERT_TRUE(item.choose("clearHistory"));
    // Choosing clearHistory empties the history itself, not just the menu.
    EXPECT_TRUE(history.entries().get().empty());
}

TEST_F(StatusBarControllerTest, CopyAndSendWithoutTextDoNothing) {
    make();
    pasteboard.setString("kept");
    // The change count must stay the same, so writing the same string again would also fail.
    const auto before = pasteboard.changeCount();
    platform::StatusMenuItem copy;
    copy.action = "copyDictationClicked:";
    // Items that carry only an action and no text reach perform directly; copy and send must then
    // leave the pasteboard and the callbacks untouched.
    controller->perform(copy);
    platform::StatusMenuItem send;
    send.action = "sendDictationToNotepadClicked:";
    controller->perform(send);
    EXPECT_EQ(pasteboard.string(), "kept");
    EXPECT_EQ(pasteboard.changeCount(), before);
    EXPECT_TRUE(calls.empty());
}

TEST_F(StatusBarControllerTest, MicrophoneMenuShowsDevicesTheChoiceAndASavedDeviceThatIsGone) {
    devices = {{"builtin", "Built-in Microphone", platform::AudioTransport::builtIn},
               {"bt", "AirPods", platform::AudioTransport::bluetooth}};
    // No device is saved, so the title names the system default's device, while the submenu checks
    // "System default" rather than that device.
    systemDefault = "bt";
    make();
    item.openMenu();
    EXPECT_EQ(entry(Ids::microphone).title, "Microphone · AirPods");
    EXPECT_EQ(titles(entry(Ids::microphone).submenu),
              (std::vector<std::string>{"System default", "—", "Built-in Microphone",
                                        "AirPods — Bluetooth — slower startup"}));
    EXPECT_TRUE(entry("microphone.systemDefault").checked);
    EXPECT_FALSE(entry("microphone.device.bt").checked);

    ASSERT_TRUE(item.choose("microphone.device.builtin"));
    EXPECT_EQ(preferences.preferredInputDeviceUID(), "builtin");
    // Choosing a device saves its UID and also marks the input choice as made.
    EXPECT_TRUE(preferences.hasAutoSelectedInputDevice());
    item.openMenu();
    EXPECT_EQ(entry(Ids::microphone).title, "Microphone · Built-in Microphone");
    EXPECT_TRUE(entry("microphone.device.builtin").checked);
    EXPECT_FALSE(entry("microphone.systemDefault").checked);

    // A saved device that is no longer connected.
    preferences.preferredInputDeviceUID.set(std::string("usb-gone"));
    item.openMenu();
    // A saved UID that matches no connected device falls back to the system default in the title.
    // A checked, disabled placeholder is added last in the submenu.
    EXPECT_EQ(entry(Ids::microphone).title, "Microphone · System default");
    const auto& saved = entry(Ids::microphone).submenu.back();
    EXPECT_EQ(saved.title, "Saved device (not connected)");
    EXPECT_FALSE(saved.enabled);
    EXPECT_TRUE(saved.checked);

    // "System default" stores none and still marks the choice as made.
    preferences.hasAutoSelectedInputDevice.set(false);
    ASSERT_TRUE(item.choose("microphone.systemDefault"));
    EXPECT_EQ(preferences.preferredInputDeviceUID(), std::nullopt);
    EXPECT_TRUE(preferences.hasAutoSelectedInputDevice());

    // An entry that carries no text counts as "System default".
    preferences.preferredInputDeviceUID.set(std::string("builtin"));
    platform::StatusMenuItem noText;
    noText.action = "micDeviceSelected:";
    controller->perform(noText);
    // The item has no text, so the saved UID is cleared just as "System default" clears it.
    EXPECT_EQ(preferences.preferredInputDeviceUID(), std::nullopt);
}

TEST_F(StatusBarControllerTest, NoDevicesAndNoDefaultShowOnlySystemDefault) {
    make();
    item.openMenu();
    EXPECT_EQ(entry(Ids::microphone).title, "Microphone · System default");
    // With no devices and no default, the submenu is just "System default", without a separator.
    EXPECT_EQ(titles(entry(Ids::microphone).submenu), (std::vector<std::string>{"System default"}));
}

TEST_F(StatusBarControllerTest, PulseSwingsWithinRangeOnlyWhileListeningWithMotion) {
    make().setState(State::listening);
    ASSERT_TRUE(controller->isPulsing());
    double low = 1, high = 0;
    // 90 ticks of 1/30 s make three seconds of animation.
    for (int tick = 0; tick < 90; ++tick) {  // three seconds
        main.advance(platform::seconds(1.0 / 30));
        low = std::min(low, item.alpha());
        high = std::max(high, item.alpha());
        EXPECT_GE(controller->pulsePhase(), 0);
        // The bound is slightly above 2π, which leaves room for rounding.
        EXPECT_LE(controller->pulsePhase(), 2 * 3.14159266);
    }
    // Alpha must stay within 0.55 to 1.0 and come within 0.01 of both ends over three seconds, so
    // it swings through the whole range.
    EXPECT_GE(low, 0.55 - 1e-9);
    EXPECT_LE(high, 1.0 + 1e-9);
    EXPECT_LT(low, 0.56);
    EXPECT_GT(high, 0.99);

    controller->setState(State::idle);
    EXPECT_FALSE(controller->isPulsing());
    // Leaving listening stops the pulse and restores full alpha at once.
    EXPECT_EQ(item.alpha(), 1.0);
    main.advance(platform::seconds(1));
    // Advancing after the stop leaves alpha at 1.0, so no tick is left scheduled.
    EXPECT_EQ(item.alpha(), 1.0);
}

TEST_F(StatusBarControllerTest, ReduceMotionKeepsTheRedIconStillUntilItIsTurnedOff) {
    reduceMotion.set(true);
    make().setState(State::listening);
    EXPECT_FALSE(controller->isPulsing());
    // With reduce motion on, listening still turns the icon red but leaves it still.
    EXPECT_EQ(item.icon().tint, StatusIconTint::red);
    main.advance(platform::seconds(1));
    EXPECT_EQ(item.alpha(), 1.0);
    reduceMotion.set(false);
    // Turning reduce motion off starts the pulse while still listening, without another setState.
    EXPECT_TRUE(controller->isPulsing());
    main.advance(platform::seconds(0.25));
    EXPECT_LT(item.alpha(), 1.0);
    reduceMotion.set(true);
    EXPECT_FALSE(controller->isPulsing());
    // Turning it back on stops the pulse and restores full alpha at once.
    EXPECT_EQ(item.alpha(), 1.0);
}

}  // namespace
}  // namespace parlowen

/*
 * Drives AppCoordinator through fakes that append each call they receive to one shared Trace of
 * strings, then compares that trace, the captured log and the preferences with expected results.
 * Time is manual: the main executor and a separate pool run only when a test drains or advances
 * them. AppCoordinatorTest builds a bare coordinator from FakeFactory and trace-writing services.
 * make() builds one, and started() also starts it, drains main and clears the trace. AppShellTest
 * adds real permissions, history, usage log, status item parts and a language model, and
 * ShellFactory adds the windows the launch and outcome paths need.
 */
#include "Parlowen/shell/AppCoordinator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "Parlowen/brand/UsageLog.h"
#include "Parlowen/dictation/DictationHistory.h"
#include "Parlowen/dictation/HotkeyManager.h"
#include "Parlowen/listenlater/queue/QueueService.h"
#include "Parlowen/shell/SoftwareUpdate.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/keyevents/KeyEventSource.h"
#include "platform/languagemodel/testing/FakeLanguageModel.h"
#include "platform/log/CaptureSink.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/statusitem/StatusItem.h"
#include "platform/testsupport/TempHome.h"
#include "platform/text/Format.h"
#include "platform/ui/testing/FakeAnnouncer.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/updater/Updater.h"
#include "platform/values/Files.h"
#include "platform/keyevents/testing/FakeKeyEventSource.h"
#include "platform/permissions/testing/FakePermissionSource.h"
#include "platform/updater/testing/FakeUpdaterController.h"
#include "platform/statusitem/testing/FakeStatusItem.h"

namespace parlowen {
namespace {

using Trace = std::vector<std::string>;

// Each call is recorded as "dictation.<what>". recording and pending are set by tests and read by
// arbitration through isRecording and isPendingFinalize. The installed callbacks are kept so tests
// can fire them as the real mode would.
struct FakeDictation : DictationMode {
    Trace& trace;
    bool recording = false, pending = false;
    explicit FakeDictation(Trace& t) : trace(t) {}
    bool isRecording() const override { return recording; }
    bool isPendingFinalize() const override { return pending; }
    void bindAudioCallbacks() override { trace.push_back("dictation.bindAudioCallbacks"); }
    void handleHotkeyPress(Hotkey k) override { trace.push_back("dictation.press " + std::string(caseName(k))); }
    void handleHotkeyRelease(Hotkey k) override { trace.push_back("dictation.release " + std::string(caseName(k))); }
    void toggle() override { trace.push_back("dictation.toggle"); }
    void finalizeForModeArbitration() override { trace.push_back("dictation.finalize"); }
    void cancel() override { trace.push_back("dictation.cancel"); }
    void setCallbacks(DictationCallbacks c) override { callbacks = std::move(c); }
    void prewarmMicrophone() override { trace.push_back("dictation.prewarmMicrophone"); }
    void prewarmEngine() override { trace.push_back("dictation.prewarmEngine"); }
    DictationCallbacks callbacks;
};

// Tests set st and engine.kind to put arbitration and the panel's skips in a given state. Engine
// operations are logged with an "engine." prefix, and seconds are truncated to an int.
struct FakeReadAloud : ReadAloudMode {
    Trace& trace;
    ReadAloudState st = ReadAloudState::idle;
    SpeechSynthesisState engine;
    explicit FakeReadAloud(Trace& t) : trace(t) {}
    ReadAloudState state() const override { return st; }
    const SpeechSynthesisState& engineState() const override { return engine; }
    void pauseForArbitration() override { trace.push_back("readAloud.pause"); }
    void cancel() override { trace.push_back("readAloud.cancel"); }
    void handlePress(bool summarize) override {
        trace.push_back(summarize ? "readAloud.press summarize" : "readAloud.press");
    }
    void setCallbacks(ReadAloudCallbacks c) override { callbacks = std::move(c); }
    void resumeAfterArbitration() override { trace.push_back("readAloud.resume"); }
    void togglePause() override { trace.push_back("readAloud.togglePause"); }
    void setVoice(const std::string& id) override { trace.push_back("readAloud.voice " + id); }
    void skipBack(double s) override { trace.push_back("engine.skipBack " + std::to_string(int(s))); }
    void skipForward(double s) override { trace.push_back("engine.skipForward " + std::to_string(int(s))); }
    void skipBackParagraph() override { trace.push_back("engine.skipBackParagraph"); }
    void skipBackSentence() override { trace.push_back("engine.skipBackSentence"); }
    void skipForwardSentence() override { trace.push_back("engine.skipForwardSentence"); }
    void skipForwardParagraph() override { trace.push_back("engine.skipForwardParagraph"); }
    // The rate is logged times ten as an int, so 1.5 becomes "engine.rate 15" and the trace holds
    // no float text.
    void setRate(float r) override { trace.push_back("engine.rate " + std::to_string(int(r * 10))); }
    ReadAloudCallbacks callbacks;
};

// Opening leaves openFlag and recording as they are. Tests set those two observables themselves
// when a scenario needs an open or listening Notepad.
struct FakeNotepad : NotepadMode {
    Trace& trace;
    platform::Observable<bool> openFlag{false}, recording{false};
    // False: a permission it records with is missing, so it stays closed.
    bool takesSeeds = true;
    explicit FakeNotepad(Trace& t) : trace(t) {}
    const platform::Observable<bool>& isOpen() const override { return openFlag; }
    const platform::Observable<bool>& isRecording() const override { return recording; }
    void open() override { trace.push_back("notepad.open"); }
    void openWithSeedText(const std::string& text) override {
        trace.push_back("notepad.seed " + text);
        // The flag becomes true if it was already true or the Notepad takes seeds. With takesSeeds
        // false on a closed Notepad it stays false, which openNotepad returns to
        // keepUninsertedText.
        openFlag.set(openFlag.get() || takesSeeds);
    }
};

// owner records which Notepad the window was built for, so tests can compare it with notepad().
// besideTheUser is what arbitration reads to decide where dictation goes.
struct FakeNotepadWindow : NotepadWindow {
    Trace& trace;
    NotepadMode* owner;
    FakeNotepadWindow(Trace& t, NotepadMode* o) : trace(t), owner(o) {}
    void show() override { trace.push_back("notepadWindow.show"); }
    void showWithoutKeyboard() override { trace.push_back("notepadWindow.showWithoutKeyboard"); }
    void bringToUser() override { trace.push_back("notepadWindow.bringToUser"); }
    bool isBesideTheUser() const override { return besideTheUser; }
    bool besideTheUser = false;
};

struct FakeBridge : CloudBridge {
    Trace& trace;
    explicit FakeBridge(Trace& t) : trace(t) {}
    void start() override { trace.push_back("bridge.start"); }
    void refreshPendingItems() override { trace.push_back("bridge.refreshPendingItems"); }
};

struct FakePreferencesWindow : PreferencesWindow {
    Trace& trace;
    PreferencesTab tab;
    FakePreferencesWindow(Trace& t, PreferencesTab initial) : trace(t), tab(initial) {}
    void setTab(PreferencesTab t) override { tab = t; }
    void showAndActivate() override { trace.push_back("preferences.show"); }
};

// builds is incremented by every make call, even one that returns null. The raw pointers keep the
// last-built instance for tests to poke at while the coordinator owns it.
struct FakeFactory : AppComponentFactory {
    Trace& trace;
    bool withReadAloud = true, withNotepad = true;
    FakeDictation* dictation = nullptr;
    FakeReadAloud* reader = nullptr;
    FakeNotepad* notepad = nullptr;
    FakeNotepadWindow* notepadWindow = nullptr;
    FakePreferencesWindow* preferences = nullptr;
    std::vector<bool> bridgeDatabases;
    int builds = 0;
    explicit FakeFactory(Trace& t) : trace(t) {}

    std::unique_ptr<DictationMode> makeDictation() override {
        ++builds;
        trace.push_back("make dictation");
        auto d = std::make_unique<FakeDictation>(trace);
        dictation = d.get();
        return d;
    }
    std::unique_ptr<ReadAloudMode> makeReadAloud() override {
        ++builds;
        // Returning null models a platform without read-aloud. The trace gets no "make readAloud",
        // but the build still counts.
        if (!withReadAloud) return nullptr;
        trace.push_back("make readAloud");
        auto r = std::make_unique<FakeReadAloud>(trace);
        reader = r.get();
        return r;
    }
    std::unique_ptr<NotepadMode> makeNotepad() override {
        ++builds;
        if (!withNotepad) return nullptr;
        auto n = std::make_unique<FakeNotepad>(trace);
        notepad = n.get();
        return n;
    }
    std::unique_ptr<NotepadWindow> makeNotepadWindow(NotepadMode& owner) override {
        ++builds;
        auto w = std::make_unique<FakeNotepadWindow>(trace, &owner);
        notepadWindow = w.get();
        return w;
    }
    std::unique_ptr<CloudBridge> makeCloudBridge(bool withDatabase) override {
        ++builds;
        // bridgeDatabases records the withDatabase argument of every bridge build, so a test can
        // check both how many bridges were built and which kind.
        bridgeDatabases.push_back(withDatabase);
        return std::make_unique<FakeBridge>(trace);
    }
    std::unique_ptr<PreferencesWindow> makePreferencesWindow(PreferencesTab tab) override {
        ++builds;
        auto w = std::make_unique<FakePreferencesWindow>(trace, tab);
        preferences = w.get();
        return w;
    }
};

// Keeps the two callbacks the coordinator installs, so tests can act as the panel. Display calls
// are ignored.
struct FakePanel : DictationHUD {
    std::function<void(std::optional<std::string>)> onSelect;
    std::function<void()> onCancel;
    void setOnSelectInputDevice(std::function<void(std::optional<std::string>)> f) override { onSelect = std::move(f); }
    void setOnCancel(std::function<void()> f) override { onCancel = std::move(f); }
    void show(std::string) override {}
    void updatePartial(std::string) override {}
    void pushAmplitude(float) override {}
    void showThrottleNotice(std::string_view) override {}
    void showModelLoading(bool) override {}
    void setSessionRemainingSeconds(std::optional<int>) override {}
    void hide() override {}
};

class AppCoordinatorTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::ManualExecutor main;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::FakeKeyEventSource keys;
    HotkeyManager hotkey{keys, main};
    FakePanel panel;
    Trace trace;
    FakeFactory factory{trace};
    platform::Environment environment;
    // The value pruneOrphanedRenders returns. A nonzero count is logged at start, and zero logs
    // nothing.
    std::size_t orphans = 0;
    std::optional<std::string> defaultInput;
    std::vector<InputDevice> devices;
    UpdateAvailability availability;
    BundleLocation::Status location = BundleLocation::Status::applications;
    // Set only when SoftwareUpdates calls makeController, so null proves no updater was built.
    platform::FakeUpdaterController* updater = nullptr;  // once the coordinator asked for it
    std::unique_ptr<SoftwareUpdates> updates;
    std::unique_ptr<AppCoordinator> coordinator;
    // Applied last in services(), so a test can replace any function the fixture set before the
    // coordinator is built.
    std::function<void(AppServices&)> adjustServices;

    AppServices services() {
        AppServices s;
        s.startMemoryMonitor = [this] { trace.push_back("memory.start"); };
        s.stopMemoryMonitor = [this] { trace.push_back("memory.stop"); };
        s.pruneOrphanedRenders = [this] {
            trace.push_back("prune");
            return orphans;
        };
        s.flushUsageLog = [this] { trace.push_back("usageLog.flush"); };
        s.flushQueue = [this] { trace.push_back("queue.flush"); };
        s.recoverInterruptedRenders = [this] { trace.push_back("renders.recover"); };
        s.stopRenders = [this] { trace.push_back("renders.stop"); };
        // Reaches the controller through updates. make() creates updates before the coordinator,
        // so this is valid whenever the coordinator asks for it.
        s.updaterController = [this]() -> platform::UpdaterController& { return updates->updaterController(); };
        s.systemDefaultInputUID = [this] { return defaultInput; };
        s.inputDevices = [this] { return devices; };
        s.postLaunch = [this] { trace.push_back("postLaunch"); };
        s.prelaunchNotes = [this] { trace.push_back("notes.prelaunch"); };
        s.showToast = [this](const std::string& message) { trace.push_back("toast: " + message); };
        if (adjustServices) adjustServices(s);
        return s;
    }

    AppCoordinator& make() {
        // The old coordinator goes first because its services reach into updates, which the next
        // line replaces.
        coordinator.reset();
        updater = nullptr;
        updates = std::make_unique<SoftwareUpdates>(SoftwareUpdates::Dependencies{
            .availability = availability, .preferences = preferences, .main = main, .application = {},
            .location = location, .makeController = [this](platform::UpdaterDelegate&) {
                auto controller = std::make_unique<platform::FakeUpdaterController>();
                updater = controller.get();
                return controller;
            }});
        coordinator = std::make_unique<AppCoordinator>(AppCoordinator::Dependencies{
            .preferences = preferences, .hotkey = hotkey, .hud = panel, .factory = factory,
            .environment = environment, .main = main, .services = services()});
        return *coordinator;
    }
    // The trace is cleared after start has run and main has drained, so a test sees only the calls
    // it causes.
    AppCoordinator& started() {
        make().start();
        main.runUntilIdle();
        trace.clear();
        return *coordinator;
    }
};

// ---- routing and arbitration ----

TEST(AppGestureMapping, FirstMatchInFixedOrderAndExactModifierMask) {
    // The expectations show the slots in the order dictation, read-aloud, notepad, summarize
    // read-aloud. The first matching slot wins, so two identical rightOption holds map to
    // dictation. A combination must match the modifier mask exactly: shift+command is notepad,
    // adding option makes it summarize, and command alone matches nothing.
    const auto shiftCmd = ModifierFlags::shift | ModifierFlags::command;
    GestureSet g{Gesture::hold(Hotkey::rightOption), Gesture::hold(Hotkey::rightOption), Gesture::combo(45, shiftCmd),
                 Gesture::combo(45, shiftCmd | ModifierFlags::option)};
    EXPECT_EQ(actionForHold(g, Hotkey::rightOption), GestureAction::dictation);
    EXPECT_EQ(actionForHold(g, Hotkey::leftOption), std::nullopt);
    EXPECT_EQ(actionForCombo(g, 45, shiftCmd), GestureAction::notepad);
    EXPECT_EQ(actionForCombo(g, 45, shiftCmd | ModifierFlags::option), GestureAction::summarizeReadAloud);
    EXPECT_EQ(actionForCombo(g, 45, ModifierFlags::command), std::nullopt);
    EXPECT_EQ(actionForCombo(g, 2, shiftCmd), std::nullopt);
}

TEST_F(AppCoordinatorTest, RegistrationKeepsDuplicatesInFixedOrder) {
    // Two gestures on the same key are both registered, not merged, and keep the slot order. The
    // other two slots keep their default combinations.
    preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    preferences.readAloudGesture.set(Gesture::hold(Hotkey::rightOption));
    make().registerGestures();
    auto router = hotkey.routerSnapshot();
    EXPECT_EQ(router.watchedHolds, (std::vector<Hotkey>{Hotkey::rightOption, Hotkey::rightOption}));
    ASSERT_EQ(router.watchedCombos.size(), 2u);
    EXPECT_EQ(router.watchedCombos[0], *preferences.notepadGesture().keyCombo());
    EXPECT_EQ(router.watchedCombos[1], *preferences.summarizeReadAloudGesture().keyCombo());
}

TEST_F(AppCoordinatorTest, HoldKeysComboToggleAndIgnoredReleases) {
    preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
    preferences.readAloudGesture.set(Gesture::hold(Hotkey::rightOption));
    preferences.notepadGesture.set(Gesture::hold(Hotkey::leftControl));
    auto& c = started();
    c.handleHoldDown(Hotkey::rightOption);
    c.handleHoldUp(Hotkey::rightOption);
    // leftControl is the Notepad's hold here, and only a dictation hold's release reaches a mode.
    // leftCommand is bound to no gesture and does nothing.
    c.handleHoldUp(Hotkey::leftControl);  // a non-dictation release does nothing
    c.handleHoldDown(Hotkey::leftCommand);  // no gesture
    EXPECT_EQ(trace, (Trace{"dictation.press rightOption", "dictation.release rightOption"}));

    trace.clear();
    preferences.dictationGesture.set(PreferencesStore::dictationDefaultGesture());
    const auto combo = *preferences.dictationGesture().keyCombo();
    c.handleComboTrigger(combo.keyCode, combo.modifiers);
    // A combination has no release, so each trigger is a toggle: two triggers, two toggles.
    c.handleComboTrigger(combo.keyCode, combo.modifiers);
    EXPECT_EQ(trace, (Trace{"dictation.toggle", "dictation.toggle"}));
}

// While the Notepad is open no gesture goes unanswered. Dictation goes where
// the user is: their program beside a Notepad that opened by itself (a copy
// of words whose paste was not seen), or the Notepad they are in; only the
// Notepad's own listening turns a press down, told, and the press or release
// that ends a dictation under way always reaches it. Read-aloud reads beside
// a Notepad that opened by itself and is told otherwise; the Notepad's own
// gesture brings its window to the user. A hold and a combination alike.
TEST_F(AppCoordinatorTest, WhileTheNotepadIsOpenEachGestureIsTakenOrToldWhyNot) {
    const std::string listening = std::string("toast: ") + AppCoordinator::kNotepadListeningToast;
    const std::string closeToRead = std::string("toast: ") + AppCoordinator::kReadAloudBesideNotepadToast;
    // Each case fixes whether the Notepad window is beside the user, whether the Notepad listens
    // and whether a dictation records, then gives the expected trace for a hold, the dictation
    // combination, the two read-aloud combinations, and the Notepad's own combination.
    const struct {
        const char* name;
        bool beside, notepadListens, dictating;
        Trace hold, combo, readAloud;
    } cases[] = {
        {"beside the user", true, false, false,
         {"dictation.press rightOption", "dictation.release rightOption"},
         {"dictation.toggle"},
         {"dictation.finalize", "readAloud.press", "dictation.finalize", "readAloud.press summarize"}},
        {"the user is in it", false, false, false,
         {"dictation.press rightOption", "dictation.release rightOption"},
         {"dictation.toggle"},
         {closeToRead, closeToRead}},
        {"it listens", false, true, false,
         {listening, "dictation.release rightOption"},
         {listening},
         {closeToRead, closeToRead}},
        {"it listens beside the user", true, true, false,
         {listening, "dictation.release rightOption"},
         {listening},
         {closeToRead, closeToRead}},
        {"the user went into it while dictating", false, false, true,
         {"dictation.press rightOption", "dictation.release rightOption"},
         {"dictation.toggle"},
         {closeToRead, closeToRead}},
        {"it listens while a dictation is under way", false, true, true,
         {"dictation.press rightOption", "dictation.release rightOption"},
         {"dictation.toggle"},
         {closeToRead, closeToRead}},
    };
    // started() builds a fresh coordinator each pass, but preferences carry over, so the dictation
    // hold is set again after the previous pass switched it to a combination.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
        auto& coordinator = started();
        // A paste whose read was not seen: the Notepad keeps a copy beside the program.
        factory.dictation->callbacks.onPasteFailed("words", PasteFailure::unread);
        ASSERT_EQ(trace, (Trace{"notepad.seed words", "notepadWindow.showWithoutKeyboard",
                                "toast: The paste could not be confirmed \u2014 your text is in the Notepad."}));
        factory.notepadWindow->besideTheUser = c.beside;
        factory.notepad->recording.set(c.notepadListens);
        factory.dictation->recording = c.dictating;
        // Only combination gestures go through this helper. The read-aloud and Notepad gestures
        // keep their default combinations, which the dereference of keyCombo assumes.
        auto press = [&](const Gesture& gesture) {
            coordinator.handleComboTrigger(gesture.keyCombo()->keyCode, gesture.keyCombo()->modifiers);
        };

        trace.clear();
        coordinator.handleHoldDown(Hotkey::rightOption);
        coordinator.handleHoldUp(Hotkey::rightOption);
        EXPECT_EQ(trace, c.hold);
        trace.clear();
        preferences.dictationGesture.set(PreferencesStore::dictationDefaultGesture());
        press(preferences.dictationGesture());
        EXPECT_EQ(trace, c.combo);
        trace.clear();
        press(preferences.readAloudGesture());
        press(preferences.summarizeReadAloudGesture());
        EXPECT_EQ(trace, c.readAloud);
        trace.clear();
        press(preferences.notepadGesture());
        EXPECT_EQ(trace, Trace{"notepadWindow.bringToUser"});
    }
}

// The Notepad's own gesture while it is open asks its window to come to the
// user, whatever the window was set up to do: a window kept on every desktop
// may have been taken off them by the user, or stacked under the user's
// window, and only the window can tell where it is (the Notepad itself is
// left as it is). A hold's release does nothing.
TEST_F(AppCoordinatorTest, NotepadGestureWhileOpenAsksItsWindowToComeToTheUser) {
    const struct {
        const char* name;
        Gesture notepad;
    } cases[] = {
        {"combination", PreferencesStore::notepadDefaultGesture()},
        {"hold", Gesture::hold(Hotkey::leftControl)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        preferences.notepadGesture.set(c.notepad);
        auto& coordinator = started();
        auto press = [&](const Gesture& gesture) {
            if (auto key = gesture.hotkey())
                coordinator.handleHoldDown(*key);
            else
                coordinator.handleComboTrigger(gesture.keyCombo()->keyCode, gesture.keyCombo()->modifiers);
        };
        press(c.notepad);
        // The first press finds the Notepad closed: the dictation is told to finalize, then the
        // Notepad opens and its window takes the keyboard.
        ASSERT_EQ(trace, (Trace{"dictation.finalize", "notepad.open", "notepadWindow.show"}));
        // Opened with its gesture, it listens at once.
        factory.notepad->openFlag.set(true);
        factory.notepad->recording.set(true);
        trace.clear();

        press(c.notepad);
        // For the hold case the release is sent too, and it must add nothing to the trace.
        if (auto key = c.notepad.hotkey()) coordinator.handleHoldUp(*key);
        EXPECT_EQ(trace, (Trace{"notepadWindow.bringToUser"}));
    }
}

// flagBefore and flagAfter are readAloudShouldResumeAfterDictation around the press. line is the
// info log arbitration must write, or null when none is checked.
struct DictationPressCase {
    const char* name;
    ReadAloudState state;
    SpeechSynthesisState::Case engine;
    bool flagBefore;
    Trace expected;
    bool flagAfter;
    const char* line;
};

TEST_F(AppCoordinatorTest, DictationPressArbitratesWithReadAloud) {
    using RS = ReadAloudState;
    using ES = SpeechSynthesisState::Case;
    // Only a reading whose engine is actually speaking is paused and marked for resuming.
    // Capturing, summarizing, or speaking while the engine loads is cancelled and the mark
    // cleared. Paused and idle readings are left alone with the flag as it was.
    const DictationPressCase cases[] = {
        {"speaking aloud", RS::speaking, ES::speaking, false, {"readAloud.pause", "dictation.toggle"}, true,
         "mode arbitration: read-aloud pause → dictation"},
        {"capturing", RS::capturing, ES::idle, true, {"readAloud.cancel", "dictation.toggle"}, false,
         "mode arbitration: read-aloud cancel (pre-speech) → dictation"},
        {"summarizing", RS::summarizing, ES::idle, true, {"readAloud.cancel", "dictation.toggle"}, false,
         "mode arbitration: read-aloud cancel (pre-speech) → dictation"},
        {"speaking while loading", RS::speaking, ES::loading, true, {"readAloud.cancel", "dictation.toggle"}, false,
         "mode arbitration: read-aloud cancel (pre-speech) → dictation"},
        {"user paused", RS::userPaused, ES::paused, true, {"dictation.toggle"}, true, nullptr},
        {"paused for arbitration", RS::pausedForArbitration, ES::paused, true, {"dictation.toggle"}, true, nullptr},
        {"idle", RS::idle, ES::idle, false, {"dictation.toggle"}, false, nullptr},
    };
    // One coordinator serves every case. The trace and the log are cleared per case, so each
    // expectation covers one press.
    auto& c = started();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        trace.clear();
        logs->clear();
        factory.reader->st = k.state;
        factory.reader->engine.kind = k.engine;
        c.readAloudShouldResumeAfterDictation = k.flagBefore;
        c.arbitrate(GestureAction::dictation, std::nullopt);
        EXPECT_EQ(trace, k.expected);
        EXPECT_EQ(c.readAloudShouldResumeAfterDictation, k.flagAfter);
        if (k.line) {
            EXPECT_TRUE(logs->contains(k.line, platform::LogLevel::info));
        }
    }
}

TEST_F(AppCoordinatorTest, NotepadRecordingIgnoresDictationPressAndSaysSo) {
    auto& c = started();
    c.notepad();
    factory.notepad->recording.set(true);
    c.arbitrate(GestureAction::dictation, Hotkey::rightOption);
    EXPECT_EQ(trace, Trace{std::string("toast: ") + AppCoordinator::kNotepadListeningToast});
    EXPECT_TRUE(logs->contains("mode arbitration: notepad is recording — ignoring dictation press"));
}

// Each other mode's gesture, and what it does over a dictation: the
// dictation is told first, then the mode starts.
const std::vector<std::pair<GestureAction, Trace>>& otherModesOverADictation() {
    static const std::vector<std::pair<GestureAction, Trace>> modes{
        {GestureAction::readAloud, {"dictation.finalize", "readAloud.press"}},
        {GestureAction::summarizeReadAloud, {"dictation.finalize", "readAloud.press summarize"}},
        {GestureAction::notepad, {"dictation.finalize", "notepad.open", "notepadWindow.show"}}};
    return modes;
}

TEST_F(AppCoordinatorTest, RecordingDictationEndsBeforeOtherModes) {
    auto& c = started();
    for (const auto& [action, expected] : otherModesOverADictation()) {
        trace.clear();
        factory.dictation->recording = true;
        c.readAloudShouldResumeAfterDictation = true;
        c.arbitrate(action, std::nullopt);
        EXPECT_EQ(trace, expected);
        // Only the read-aloud modes are checked for clearing the resume flag. The Notepad entry's
        // flag is not examined.
        if (action != GestureAction::notepad) {
            EXPECT_FALSE(c.readAloudShouldResumeAfterDictation);
        }
    }
    EXPECT_TRUE(logs->contains("mode arbitration: dictation → read-aloud"));
    trace.clear();
    factory.dictation->recording = false;
    // A dictation waiting to finalize counts like a recording one: it is still told before
    // read-aloud starts.
    factory.dictation->pending = true;
    c.arbitrate(GestureAction::readAloud, std::nullopt);
    EXPECT_EQ(trace, (Trace{"dictation.finalize", "readAloud.press"}));
}

// Fault mended: a dictation that was finishing (neither recording nor
// waiting to finalize) was not told another mode had started, so a press
// queued during its finish started a dictation after read-aloud had begun.
TEST_F(AppCoordinatorTest, AnotherModeStartingDuringADictationsFinishClearsItsWaitingPresses) {
    auto& c = started();
    for (const auto& [action, expected] : otherModesOverADictation()) {
        trace.clear();
        // With neither recording nor pending, the finalize call is still expected, but the log
        // line for a dictation under way must be absent.
        factory.dictation->recording = factory.dictation->pending = false;
        c.arbitrate(action, std::nullopt);
        EXPECT_EQ(trace, expected);
    }
    EXPECT_FALSE(logs->contains("mode arbitration: dictation → read-aloud")) << "no dictation was recording";
}

TEST_F(AppCoordinatorTest, MissingReadAloudAndNotepadLogOnceAndDictationStillWorks) {
    factory.withReadAloud = false;
    factory.withNotepad = false;
    auto& c = started();
    const auto readAloud = *preferences.readAloudGesture().keyCombo();
    const auto notepad = *preferences.notepadGesture().keyCombo();
    const auto dictation = *preferences.dictationGesture().keyCombo();
    // Each missing mode is pressed twice, yet the count below must be two. That shows the absence
    // is logged once per mode, not once per press.
    for (int i = 0; i < 2; ++i) {
        c.handleComboTrigger(readAloud.keyCode, readAloud.modifiers);
        c.handleComboTrigger(notepad.keyCode, notepad.modifiers);
    }
    c.handleComboTrigger(dictation.keyCode, dictation.modifiers);
    EXPECT_EQ(trace, (Trace{"dictation.toggle"}));
    int missing = 0;
    for (const auto& line : logs->lines())
        if (line.message.find("is not available") != std::string::npos) ++missing;
    EXPECT_EQ(missing, 2);  // read-aloud and notepad, once each
}

// ---- construction and start ----

TEST_F(AppCoordinatorTest, ConstructionStartsNothingAndLazyAccessorsBuildOnce) {
    auto& c = make();
    EXPECT_EQ(main.runUntilIdle(), 0u);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(factory.builds, 0);
    EXPECT_FALSE(hotkey.isRunning());
    EXPECT_EQ(keys.openCount(), 0);
    EXPECT_TRUE(hotkey.routerSnapshot().watchedCombos.empty());

    // The Notepad window is built for the Notepad that `notepad` then returns.
    auto* window = c.notepadHUDController();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(factory.notepadWindow->owner, c.notepad());
    EXPECT_EQ(c.notepadHUDController(), window);
    EXPECT_EQ(&c.dictation(), &c.dictation());
    EXPECT_EQ(c.readAloud(), c.readAloud());
    EXPECT_EQ(c.listenLaterCloudKit(), c.listenLaterCloudKit());
    EXPECT_EQ(factory.builds, 5);
    // By default the bridge is built with its database.
    EXPECT_EQ(factory.bridgeDatabases, (std::vector<bool>{true}));
}

TEST_F(AppCoordinatorTest, UnderTheTestVariableTheBridgeHasNoDatabase) {
    // With the test-harness variable set, the bridge is built without a database.
    environment = environment.with(AppCoordinator::kTestHarnessVariable, "/tmp/x");
    make().listenLaterCloudKit();
    EXPECT_EQ(factory.bridgeDatabases, (std::vector<bool>{false}));
}

TEST_F(AppCoordinatorTest, OpenPreferencesTwiceKeepsOneWindowOnTheSecondTab) {
    auto& c = make();
    c.openPreferences(PreferencesTab::dictation);
    auto* first = factory.preferences;
    c.openPreferences(PreferencesTab::about);
    EXPECT_EQ(factory.preferences, first);
    EXPECT_EQ(first->tab, PreferencesTab::about);
    EXPECT_EQ(trace, (Trace{"preferences.show", "preferences.show"}));
}

TEST_F(AppCoordinatorTest, StartRunsItsStepsInOrder) {
    // Three orphans make start log the reclaim line. The other test shows that zero logs nothing.
    orphans = 3;
    make().start();
    main.runUntilIdle();
    // The fixed order of start. The bridge starts before the orphaned-render prune, the read-aloud
    // mode is built after dictation's audio callbacks are bound, and postLaunch comes last.
    EXPECT_EQ(trace, (Trace{"memory.start", "bridge.start", "prune", "renders.recover", "make dictation",
                            "dictation.bindAudioCallbacks", "make readAloud", "notes.prelaunch", "postLaunch"}));
    EXPECT_EQ(logs->messages().front(), "Parlowen starting");
    EXPECT_TRUE(logs->contains("reclaimed 3 orphaned Listen Later cache file(s)"));
    EXPECT_TRUE(hotkey.isRunning());
    // All four default gestures are combinations, hence four watched combinations and no holds.
    EXPECT_EQ(hotkey.routerSnapshot().watchedCombos.size(), 4u);
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater->startCount(), 1);
}

TEST_F(AppCoordinatorTest, PruneThatRemovesNothingLogsNothing) {
    started();
    EXPECT_FALSE(logs->contains("orphaned Listen Later"));
}

TEST_F(AppCoordinatorTest, KeySourceFailureIsLoggedAndStartGoesOn) {
    keys.failOpen(true);
    started();
    auto line = logs->find("hotkey start failed: ", platform::LogLevel::error);
    ASSERT_TRUE(line);
    // The key source refuses to open: start logs an error with the permission hint and carries on.
    // The gestures stay registered for when the source opens later.
    EXPECT_NE(line->message.find(" — likely missing Input Monitoring permission"), std::string::npos);
    EXPECT_FALSE(hotkey.isRunning());
    EXPECT_EQ(hotkey.routerSnapshot().watchedCombos.size(), 4u);
}

TEST_F(AppCoordinatorTest, UnderTheTestVariableNoBridgeNoPruneButGesturesStart) {
    environment = environment.with(AppCoordinator::kTestHarnessVariable, "/tmp/x");
    make().start();
    main.runUntilIdle();
    // Under the test variable no bridge is built and nothing is pruned, but interrupted renders
    // are still recovered once and postLaunch still runs last.
    EXPECT_TRUE(factory.bridgeDatabases.empty());
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "prune"), 0);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "renders.recover"), 1);
    EXPECT_TRUE(hotkey.isRunning());
    EXPECT_EQ(trace.back(), "postLaunch");
}

TEST_F(AppCoordinatorTest, ChangingOneGestureRegistersAllFourWithTheDeliveredValue) {
    started();
    preferences.readAloudGesture.set(Gesture::hold(Hotkey::rightCommand));
    auto router = hotkey.routerSnapshot();
    // Changing one gesture re-registers all four from the delivered values: one hold replaces a
    // combination, leaving three combinations.
    EXPECT_EQ(router.watchedHolds, (std::vector<Hotkey>{Hotkey::rightCommand}));
    EXPECT_EQ(router.watchedCombos.size(), 3u);
}

TEST_F(AppCoordinatorTest, UpdaterChecksOnlyFromAnInstallLocationAndDownloadsFollowTheSettingAlone) {
    using Status = BundleLocation::Status;
    // Automatic checks depend only on the install location: on for the two application folders,
    // off elsewhere. Automatic downloads follow the autoUpdate setting alone.
    const struct {
        Status location;
        bool autoUpdate;
        bool checks;
    } cases[] = {
        {Status::applications, true, true},   {Status::applications, false, true},
        {Status::userApplications, true, true}, {Status::userApplications, false, true},
        {Status::derivedData, true, false},   {Status::translocated, false, false},
        {Status::otherUnknown, true, false},  {Status::otherUnknown, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.location)) + (c.autoUpdate ? " on" : " off"));
        location = c.location;
        preferences.autoUpdateEnabled.set(c.autoUpdate);
        auto& coordinator = make();
        EXPECT_EQ(updater, nullptr) << "construction builds no updater";
        coordinator.start();
        ASSERT_NE(updater, nullptr) << "the setting's first delivery builds it";
        EXPECT_EQ(updater->startCount(), 1);
        EXPECT_EQ(updater->automaticallyChecksForUpdates(), c.checks);
        // The location guard wrote the download flag, then the setting alone.
        EXPECT_EQ(updater->downloadFlagWrites(), 2);
        EXPECT_EQ(updater->automaticallyDownloadsUpdates(), c.autoUpdate);

        // Flipping the setting twice moves only the download flag. The check-flag write count
        // stays at one.
        preferences.autoUpdateEnabled.set(!c.autoUpdate);
        EXPECT_EQ(updater->automaticallyDownloadsUpdates(), !c.autoUpdate);
        preferences.autoUpdateEnabled.set(c.autoUpdate);
        EXPECT_EQ(updater->automaticallyDownloadsUpdates(), c.autoUpdate);
        EXPECT_EQ(updater->checkFlagWrites(), 1) << "the setting never touches automatic checks";
        EXPECT_EQ(updater->automaticallyChecksForUpdates(), c.checks);
        // Each pass shuts its coordinator down before the next make() builds another with a fresh
        // updater.
        coordinator.shutdown();
    }
}

TEST_F(AppCoordinatorTest, PanelCallbacksPickTheDeviceAndCancelDictation) {
    started();
    preferences.hasAutoSelectedInputDevice.set(false);
    // Picking a device stores it as the preferred input and marks the smart default as done, so a
    // later launch will not override the user's choice.
    panel.onSelect(std::string("usb-mic"));
    EXPECT_EQ(preferences.preferredInputDeviceUID(), "usb-mic");
    EXPECT_TRUE(preferences.hasAutoSelectedInputDevice());
    panel.onCancel();
    // The panel's cancel reaches dictation only. The other two fixture fields go unchecked.
    EXPECT_EQ(trace, (Trace{"dictation.cancel"}));
}

TEST_F(AppCoordinatorTest, ShutdownStopsTapCancelsFlushesPendingWritesAndStopsRenders) {
    auto& c = started();
    c.shutdown();
    EXPECT_FALSE(hotkey.isRunning());
    // The fixed shutdown order: the memory monitor stops, both modes are cancelled, then the usage
    // log and the queue flush before renders stop.
    EXPECT_EQ(trace, (Trace{"memory.stop", "dictation.cancel", "readAloud.cancel", "usageLog.flush", "queue.flush",
                            "renders.stop"}));
}

TEST_F(AppCoordinatorTest, ShutdownRightAfterStartPutsDebouncedWritesOnDisk) {
    testsupport::TempDir dir;
    platform::FixedClock clock{platform::Date::fromTimeIntervalSince1970(1760000000)};
    const auto usageFile = dir / "usage.json";
    const auto queueFile = dir / "listen-later-queue.json";
    RenderProgressStore progress{main};
    ListenLaterCache cache{dir / "caches"};
    // Real stores on a temp directory, with their flush services swapped in through adjustServices
    // so shutdown flushes them instead of writing trace lines.
    auto usage = std::make_unique<UsageLog>(UsageLog::Dependencies{main, main, clock, platform::text::TimeZone::utc()},
                                            usageFile);
    auto queue = std::make_unique<QueueService>(QueueService::Dependencies{main, clock, progress, cache, {}}, queueFile);
    adjustServices = [&](AppServices& s) {
        s.flushUsageLog = [&] { usage->flush(); };
        s.flushQueue = [&] { queue->flushPendingPersist(); };
    };
    auto& c = started();

    // A dictation and a play position recorded just before quitting.
    const auto item = queue->add({.text = "An article to hear later", .voiceEngine = "appleSpeech", .voiceID = "v"});
    queue->markAudioReady(item.id, cache.audioFileURL(item.id, "caf"), 600);
    queue->updatePlayedThru(item.id, 42);
    usage->recordDictation("three words here");
    // Both stores have writes pending that no timer has run yet, so only shutdown's flush can put
    // them on disk.
    ASSERT_TRUE(queue->persistPending());
    ASSERT_TRUE(usage->persistPending());

    c.shutdown();
    EXPECT_FALSE(hotkey.isRunning());
    EXPECT_FALSE(keys.isOpen());
    // No session was running: nothing else happened that a user would see.
    EXPECT_EQ(trace, (Trace{"memory.stop", "dictation.cancel", "readAloud.cancel", "renders.stop"}));

    // On disk with no timer run; the stores read back what was recorded.
    usage.reset();
    queue.reset();
    UsageLog reread({main, main, clock, platform::text::TimeZone::utc()}, usageFile);
    // "three words here" was the only dictation, so three words prove the usage file holds the
    // recorded dictation.
    EXPECT_EQ(reread.lifetimeTotals().dictation.wordCount, 3);
    QueueService requeued({main, clock, progress, cache, {}}, queueFile);
    ASSERT_EQ(requeued.items().size(), 1u);
    // One queued item with its played-through position of 42 reads back from the queue file.
    EXPECT_EQ(requeued.items()[0].playedThru, 42);
}

struct SmartDefaultCase {
    const char* name;
    bool flagBefore;
    std::optional<std::string> preferredBefore;
    std::optional<std::string> systemDefault;
    std::vector<InputDevice> devices;
    std::optional<std::string> preferredAfter;
    const char* line;
};

TEST_F(AppCoordinatorTest, SmartDefaultInputDevice) {
    using T = platform::AudioTransport;
    // Every transport appears once. "other" is never chosen in any case below.
    const InputDevice bt{"bt", "Ann's Headset", T::bluetooth}, builtIn{"mic", "Built-in Mic", T::builtIn},
        usb{"usb", "USB Mic", T::usb}, other{"oth", "Other", T::other};
    const char* overriding = "smart-default: system default input is Bluetooth (<private>); overriding to <private> "
                             "for faster dictation startup";
    const char* leaving =
        "smart-default: system default is Bluetooth but no built-in/USB alternative available; leaving as-is";
    // With a Bluetooth default the preference moves to the built-in microphone if listed,
    // otherwise to USB. For example, {usb, bt, builtIn} picks "mic" even though USB is listed
    // first. Any other default, or a default not in the list, leaves the preference unset, and an
    // existing choice or flag blocks the change.
    const SmartDefaultCase cases[] = {
        {"bluetooth with built-in", false, {}, "bt", {usb, bt, builtIn}, "mic", overriding},
        {"bluetooth with only usb", false, {}, "bt", {bt, other, usb}, "usb", overriding},
        {"bluetooth alone", false, {}, "bt", {bt, other}, std::nullopt, leaving},
        {"non-bluetooth default", false, {}, "usb", {bt, usb, builtIn}, std::nullopt, nullptr},
        {"default not listed", false, {}, "gone", {bt, builtIn}, std::nullopt, nullptr},
        {"no default", false, {}, std::nullopt, {bt, builtIn}, std::nullopt, nullptr},
        {"preferred already set", false, "chosen", "bt", {bt, builtIn}, "chosen", nullptr},
        {"flag already on", true, {}, "bt", {bt, builtIn}, std::nullopt, nullptr},
    };
    auto& c = make();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        logs->clear();
        preferences.hasAutoSelectedInputDevice.set(k.flagBefore);
        preferences.preferredInputDeviceUID.set(k.preferredBefore);
        defaultInput = k.systemDefault;
        devices = k.devices;
        c.applySmartDefaultInputDevice();
        EXPECT_EQ(preferences.preferredInputDeviceUID(), k.preferredAfter);
        // After every case the flag reads true, whether or not the device changed.
        EXPECT_TRUE(preferences.hasAutoSelectedInputDevice());
        EXPECT_EQ(logs->contains("smart-default"), k.line != nullptr);
        if (k.line) {
            EXPECT_TRUE(logs->contains(k.line, platform::LogLevel::info));
        }
    }
    // Flag already on: nothing at all, not even a write.
    logs->clear();
    defaults.remove("hasAutoSelectedInputDevice");
    c.applySmartDefaultInputDevice();
    EXPECT_FALSE(defaults.object("hasAutoSelectedInputDevice"));
}

// ---- status item, permission poll, launch tasks and outcomes ----

// The read-aloud panel's window: records what the panel does with it.
struct FakeHUDPanel : ReadAloudHUDPanel {
    Trace& trace;
    bool visible = false;
    explicit FakeHUDPanel(Trace& t) : trace(t) {}
    double width() const override { return 520; }
    double height() const override { return 272; }
    void setTopLeft(platform::ui::Point) override {}
    void orderFrontRegardless() override {
        visible = true;
        trace.push_back("hud.show");
    }
    void orderOut() override { visible = false; }
    bool isVisible() const override { return visible; }
    std::optional<platform::ui::Rect> mainScreenVisibleFrame() const override { return std::nullopt; }
};

struct FakeOnboarding : OnboardingWindow {
    Trace& trace;
    explicit FakeOnboarding(Trace& t) : trace(t) {}
    void resumeAtFirstIncompleteStep() override { trace.push_back("onboarding.resume"); }
    void showAndActivate() override { trace.push_back("onboarding.show"); }
    void replay() override { trace.push_back("onboarding.replay"); }
};

struct FakeQuickAdd : QuickAddPanel {
    Trace& trace;
    std::function<std::vector<std::string>()> words;
    FakeQuickAdd(Trace& t, std::function<std::vector<std::string>()> w) : trace(t), words(std::move(w)) {}
    // words() is called at each show, so the trace line lists the candidates the coordinator holds
    // at that moment.
    void show() override {
        std::string line = "quickAdd.show";
        for (const auto& w : words()) line += " " + w;
        trace.push_back(line);
    }
};

struct FakeReport : ReportWindow {
    Trace& trace;
    explicit FakeReport(Trace& t) : trace(t) {}
    void show() override { trace.push_back("report.show"); }
};

struct ShellFactory : FakeFactory {
    using FakeFactory::FakeFactory;
    int huds = 0;
    ReadAloudHUD::Actions actions;
    // Set by the fixture: what the real panel needs besides its actions.
    std::function<std::unique_ptr<ReadAloudHUD>(ReadAloudHUD::Actions)> makeHUD;
    ReadAloudHUD* hud = nullptr;
    std::unique_ptr<ReadAloudHUD> makeReadAloudHUD(ReadAloudHUD::Actions a) override {
        ++huds;
        // The actions are copied before being moved into the panel, so tests can call them
        // directly as the panel's buttons would. huds counts how many panels were built.
        actions = a;
        auto made = makeHUD(std::move(a));
        hud = made.get();
        return made;
    }
    std::unique_ptr<OnboardingWindow> makeOnboardingWindow() override { return std::make_unique<FakeOnboarding>(trace); }
    std::unique_ptr<QuickAddPanel> makeQuickAddHintPanel(std::function<std::vector<std::string>()> words) override {
        return std::make_unique<FakeQuickAdd>(trace, std::move(words));
    }
    std::unique_ptr<ReportWindow> makeQuonReportWindow() override { return std::make_unique<FakeReport>(trace); }
};

// Raw statuses: microphone and speech 3, accessibility 1, input monitoring 0 mean granted.
class AppShellTest : public AppCoordinatorTest {
protected:
    // These raw values match the granted values in the comment above, so every permission starts
    // granted.
    platform::FakePermissionSource mic{3}, speech{3}, ax{1}, input{0};
    PermissionsManager permissions{PermissionSources{mic, speech, ax, input}, main};
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(800'000'000)};
    DictationHistory history{clock};
    platform::ManualExecutor pool;
    // Named per test under gtest's temp directory. SetUp removes it first, so a file from an
    // earlier run never seeds the log.
    std::filesystem::path usageFile =
        std::filesystem::path(::testing::TempDir()) /
        (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-usage.json");
    std::unique_ptr<UsageLog> usage;
    UpdateAvailability updates;
    platform::FakeLanguageModel model;
    platform::FakeStatusItem item;
    platform::FakePasteboard pasteboard;
    platform::ui::FakeAnnouncer announcer;
    platform::ui::ReduceMotionSwitch reduceMotion;
    ShellFactory shellFactory{trace};
    std::vector<std::string> toasts;
    int activations = 0, quits = 0, userUpdateChecks = 0;
    // Set by observeDidBecomeActive with the coordinator's handler. Tests call it to simulate the
    // app coming forward, and it is cleared when the subscription ends.
    std::function<void()> becameActive;

    static ReadAloudUIState uiState(ReadAloudUIState::Mode mode) {
        ReadAloudUIState s;
        s.mode = mode;
        return s;
    }

    void SetUp() override {
        shellFactory.makeHUD = [this](ReadAloudHUD::Actions a) {
            return std::make_unique<ReadAloudHUD>(std::move(a), preferences, main, announcer, [this](ReadAloudHUD&) {
                return std::make_unique<FakeHUDPanel>(trace);
            });
        };
        std::filesystem::remove(usageFile);
        usage = std::make_unique<UsageLog>(
            UsageLog::Dependencies{main, pool, clock, *platform::text::TimeZone::named("UTC")}, usageFile);
        // First run done and no eligible model, so launched() opens no onboarding and sends no
        // warm-up request unless a test changes one of them.
        preferences.hasCompletedFirstRun.set(true);
        model.setAvailability(platform::LanguageModelAvailability::deviceNotEligible);
    }
    // The coordinator holds on to this fixture's parts; it goes first.
    void TearDown() override { coordinator.reset(); }

    AppCoordinator& makeShell() {
        AppServices s = services();
        // With postLaunch left empty the coordinator runs its own post-launch task, which is the
        // subject of several tests here.
        s.postLaunch = nullptr;  // the real post-launch task
        s.updaterController = nullptr;  // the updater has its own tests above
        s.showToast = [this](const std::string& m) { toasts.push_back(m); };
        s.activateIgnoringOtherApps = [this] { ++activations; };
        s.terminate = [this] { ++quits; };
        s.checkForUpdatesByUser = [this] { ++userUpdateChecks; };
        s.observeDidBecomeActive = [this](std::function<void()> f) {
            becameActive = std::move(f);
            return platform::Subscription([this] { becameActive = nullptr; });
        };
        coordinator = std::make_unique<AppCoordinator>(AppCoordinator::Dependencies{
            .preferences = preferences, .hotkey = hotkey, .hud = panel, .factory = shellFactory,
            .environment = environment, .main = main, .services = std::move(s), .permissions = &permissions,
            .history = &history, .usageLog = usage.get(), .updateAvailability = &updates, .languageModel = &model,
            .background = &pool, .clock = &clock,
            .statusBarParts = StatusBarParts{item, pasteboard, announcer, reduceMotion}});
        return *coordinator;
    }
    // Starts and lets the post-launch task finish.
    AppCoordinator& launched() {
        makeShell().start();
        // One second covers the 0.5 s and 0.4 s prewarm waits. The pool then runs a warm-up
        // started on the background executor, and main runs whatever it resumed there.
        main.advance(platform::seconds(1));
        pool.runUntilIdle();
        main.runUntilIdle();
        return *coordinator;
    }
    std::size_t logCount(std::string_view text) {
        std::size_t n = 0;
        // Counts exact matches only, so a line with extra words is not counted.
        for (const auto& m : logs->messages()) n += m == text;
        return n;
    }
    DictationCallbacks& dictating() { return shellFactory.dictation->callbacks; }
    ReadAloudCallbacks& reading() { return shellFactory.reader->callbacks; }
    std::vector<std::string> announced() {
        std::vector<std::string> out;
        for (const auto& a : announcer.announcements()) out.push_back(a.text);
        return out;
    }
};

TEST_F(AppShellTest, PollStartsAtLaunchStopsOnceAllGrantedAndRestartsAfterARevoke) {
    makeShell().start();
    // Before any refresh every state is unknown: the icon shows the missing permission.
    EXPECT_EQ(coordinator->statusBar()->state(), StatusIconState::permissionError);
    // Before any refresh every state is unknown, so start already has the poll running.
    EXPECT_TRUE(coordinator->isPermissionPollRunning());
    // A second start while the timer runs returns at once. The started line stays at one.
    coordinator->startPermissionPoll();
    EXPECT_EQ(logCount("permission poll: started (1.5Hz until all granted)"), 1u);
    main.runUntilIdle();  // the post-launch refresh
    EXPECT_EQ(coordinator->statusBar()->state(), StatusIconState::idle);
    EXPECT_TRUE(coordinator->isPermissionPollRunning()) << "only a tick stops the poll";
    // One tick at 1.5 s refreshes, finds everything granted and cancels the timer.
    main.advance(platform::seconds(1.5));
    EXPECT_FALSE(coordinator->isPermissionPollRunning());
    EXPECT_EQ(logCount("permission poll: all granted, stopping poller"), 1u);
    main.advance(platform::seconds(1));
    pool.runUntilIdle();
    main.runUntilIdle();

    // Revoked while in the background; the activation notices.
    ax.setRawStatus(0);
    trace.clear();
    ASSERT_TRUE(becameActive);
    becameActive();
    main.runUntilIdle();
    EXPECT_TRUE(coordinator->isPermissionPollRunning());
    EXPECT_EQ(logCount("permission poll: started (1.5Hz until all granted)"), 2u);
    EXPECT_EQ(coordinator->statusBar()->state(), StatusIconState::permissionError);
    // The activation also posts one pending-items refresh to the bridge.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "bridge.refreshPendingItems"), 1);

    // Still missing: the poll keeps going; granted: it stops within a tick.
    main.advance(platform::seconds(3));
    EXPECT_TRUE(coordinator->isPermissionPollRunning());
    ax.setRawStatus(1);
    main.advance(platform::seconds(1.5));
    EXPECT_FALSE(coordinator->isPermissionPollRunning());
    EXPECT_EQ(coordinator->statusBar()->state(), StatusIconState::idle);
}

TEST_F(AppShellTest, PostLaunchOpensOnboardingPreferencesOrNothing) {
    struct Case {
        bool firstRunDone;
        std::int64_t axRaw;
        Trace opened;
        int activations;
    };
    // Before first run, onboarding is shown and the app activated once, whether permissions are
    // missing or not. After first run, a missing permission opens Preferences on the permissions
    // tab without an activation, and nothing opens when everything is granted.
    const std::vector<Case> cases = {
        {false, 1, {"onboarding.resume", "onboarding.show"}, 1},
        {false, 0, {"onboarding.resume", "onboarding.show"}, 1},
        {true, 0, {"preferences.show"}, 0},
        {true, 1, {}, 0},
    };
    for (const auto& c : cases) {
        preferences.hasCompletedFirstRun.set(c.firstRunDone);
        ax.setRawStatus(c.axRaw);
        activations = 0;
        trace.clear();
        launched();
        Trace opened;
        for (const auto& t : trace)
            if (t.starts_with("onboarding") || t.starts_with("preferences")) opened.push_back(t);
        EXPECT_EQ(opened, c.opened) << c.firstRunDone << " " << c.axRaw;
        EXPECT_EQ(activations, c.activations);
        if (c.opened == Trace{"preferences.show"}) {
            EXPECT_EQ(shellFactory.preferences->tab, PreferencesTab::permissions);
        }
        // The coordinator is destroyed before the next launched() builds another. Otherwise the
        // new one would be constructed while the old one still existed and held its subscriptions.
        coordinator.reset();
    }
}

TEST_F(AppShellTest, ReplayOnboardingResetsTheWalkthroughAndBringsItForward) {
    preferences.hasCompletedFirstRun.set(true);
    ax.setRawStatus(1);
    launched();
    trace.clear();
    activations = 0;
    coordinator->replayOnboarding();
    EXPECT_EQ(trace, (Trace{"onboarding.replay", "onboarding.show"}));
    EXPECT_EQ(activations, 1);
    coordinator->replayOnboarding();
    // Two more trace lines and no new window: lazy returned the onboarding built by the first
    // replay.
    EXPECT_EQ(trace.size(), 4u) << "the same window again";
}

TEST_F(AppShellTest, PrewarmsFollowTheirAuthorisationAfterTheirWaits) {
    // 1 is not speech's granted value (3), so the engine prewarm is skipped while the microphone
    // prewarm runs.
    speech.setRawStatus(1);
    makeShell().start();
    main.runUntilIdle();
    trace.clear();
    // The microphone prewarm waits exactly 500 ms: nothing at 499 ms, and the prewarm at 500 ms.
    main.advance(platform::milliseconds(499));
    EXPECT_TRUE(trace.empty());
    main.advance(platform::milliseconds(1));
    EXPECT_EQ(trace, (Trace{"dictation.prewarmMicrophone"}));
    main.advance(platform::seconds(1));
    EXPECT_EQ(trace, (Trace{"dictation.prewarmMicrophone"})) << "speech is not authorised";
    EXPECT_TRUE(coordinator->postLaunchTasksDone());

    speech.setRawStatus(3);
    // postLaunch_ is already valid, so a second call starts nothing, even with speech now granted.
    coordinator->startPostLaunchTasks();  // once per process
    main.advance(platform::seconds(2));
    EXPECT_EQ(trace, (Trace{"dictation.prewarmMicrophone"}));
}

// A quit that comes before the launch's warm-ups (a SIGTERM right after the
// start, as a logout sends) starts none of them: each would be one more
// thing for the program's end to wait for.
TEST_F(AppShellTest, AQuitBeforeTheWarmUpsStartsNone) {
    speech.setRawStatus(3);
    model.setAvailability(platform::LanguageModelAvailability::available);
    // Quitting at 0 ms comes before the 500 ms microphone wait ends, so nothing is warmed.
    // Quitting at 700 ms comes after the microphone prewarm but before the engine's wait ends at
    // 900 ms. In both cases the model warm-up, which comes last, never runs.
    for (const auto quitAfter : {platform::milliseconds(0), platform::milliseconds(700)}) {
        SCOPED_TRACE(quitAfter.count());
        makeShell().start();
        main.runUntilIdle();
        trace.clear();
        main.advance(quitAfter);
        coordinator->shutdown();
        main.advance(platform::seconds(5));
        Trace warmUps;
        for (const auto& t : trace)
            if (t.find("prewarm") != std::string::npos) warmUps.push_back(t);
        const Trace expected = quitAfter.count() == 0 ? Trace{} : Trace{"dictation.prewarmMicrophone"};
        EXPECT_EQ(warmUps, expected);
        EXPECT_TRUE(model.calls().empty()) << "the language model was warmed up after the quit";
        EXPECT_TRUE(coordinator->postLaunchTasksDone());
        coordinator.reset();
    }
}

TEST_F(AppShellTest, WarmUpAsksTheAvailableModelOnceAndSwallowsItsError) {
    model.setAvailability(platform::LanguageModelAvailability::available);
    // The reply fails, and launched() must still complete: warmUp discards the result of refine.
    model.replyNext(platform::FakeReply::failure(platform::toError(platform::LanguageModelError::generation)));
    launched();
    ASSERT_EQ(model.calls().size(), 1u);
    EXPECT_NE(model.calls()[0].instructions.find("Reply with: ok"), std::string::npos);
    EXPECT_NE(model.calls()[0].prompt.find("Hi."), std::string::npos);
    // warmUpStarted_ is already set, so this call spawns nothing and the model sees one request in
    // all.
    coordinator->warmUpLanguageModel();
    pool.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(model.calls().size(), 1u);
}

TEST_F(AppShellTest, WarmUpGivesUpAtFiveSeconds) {
    model.setAvailability(platform::LanguageModelAvailability::available);
    // The reply would take 60 s, but warmUp passes a 5 s limit to refine, so after five seconds
    // the call is no longer running.
    model.replyNext(platform::FakeReply::text("ok", platform::seconds(60)));
    launched();
    ASSERT_EQ(model.calls().size(), 1u);
    main.advance(platform::seconds(5));
    pool.runUntilIdle();
    main.runUntilIdle();
    EXPECT_NE(model.calls()[0].outcome, platform::FakeLanguageModel::Outcome::running);
}

TEST_F(AppShellTest, WithoutAnOnDeviceModelNothingIsSent) {
    // SetUp left the model not eligible, and warmUp returns before any request when the model is
    // not available.
    launched();
    EXPECT_TRUE(model.calls().empty());
}

TEST_F(AppShellTest, IconPutsAMissingPermissionAboveActivity) {
    launched();
    // Start said once that a permission was missing: every state was unknown then.
    EXPECT_EQ(announced(), (std::vector<std::string>{"Parlowen needs a permission. Check the tray icon."}));
    announcer.clear();
    auto& bar = *coordinator->statusBar();
    dictating().onActiveStateChange(true);
    EXPECT_EQ(bar.state(), StatusIconState::listening);
    // 2 is not the microphone's granted value (3). A missing permission wins over listening, and
    // regranting it shows listening again.
    mic.setRawStatus(2);
    permissions.refresh();
    EXPECT_EQ(bar.state(), StatusIconState::permissionError);
    mic.setRawStatus(3);
    permissions.refresh();
    EXPECT_EQ(bar.state(), StatusIconState::listening);
    dictating().onActiveStateChange(false);
    reading().onUIStateChange(uiState(ReadAloudUIState::Mode::paused));
    EXPECT_EQ(bar.state(), StatusIconState::readingAloud) << "a paused reading is still a reading";
    reading().onUIStateChange(uiState(ReadAloudUIState::Mode::hidden));
    EXPECT_EQ(bar.state(), StatusIconState::idle);
    EXPECT_EQ(announced(), (std::vector<std::string>{"Listening.", "Stopped listening.", "Listening.",
                                                     "Stopped listening."}));
}

// The desktop refuses the gestures after the start (its shortcut service is
// not running yet): the user is told once, the icon and the poll show the
// missing permission, and its recovery ends both; a later refusal is told again.
TEST_F(AppShellTest, ARefusalOfTheGesturesIsToldOnceAndFollowedUntilTheyAreBack) {
    launched();
    main.advance(platform::seconds(1.5));  // the launch's poll finds everything granted
    ASSERT_FALSE(coordinator->isPermissionPollRunning());
    // refuse sets the input source's status and obstacle and reports the key-source problem
    // together, then drains main so keySourceRefresh's permission refresh completes.
    auto refuse = [&](bool refused) {
        input.setRawStatus(refused ? 1 : 0);
        input.setRawObstacle(refused ? 2 : 0);
        keys.reportProblem(refused ? std::optional(platform::KeySourceProblem::shortcutsRefused) : std::nullopt);
        main.runUntilIdle();
    };
    refuse(true);
    EXPECT_EQ(toasts, std::vector<std::string>{AppCoordinator::kShortcutsRefusedToast});
    EXPECT_EQ(permissions.states.get().at(PermissionKind::inputMonitoring), PermissionState::denied);
    EXPECT_EQ(coordinator->statusBar()->state(), StatusIconState::permissionError);
    EXPECT_TRUE(coordinator->isPermissionPollRunning());
    // A second refusal in a row finds toldShortcutsRefused_ already set, so the toast count stays
    // at one.
    refuse(true);  // asked again and refused again: nothing new to say
    EXPECT_EQ(toasts.size(), 1u);

    refuse(false);
    EXPECT_EQ(coordinator->statusBar()->state(), StatusIconState::idle);
    main.advance(platform::seconds(1.5));
    EXPECT_FALSE(coordinator->isPermissionPollRunning());
    // The recovery cleared toldShortcutsRefused_, so this later refusal is told again and the
    // count reaches two.
    refuse(true);
    EXPECT_EQ(toasts.size(), 2u);
}

// No GlobalShortcuts portal at the start, one later: the gesture tap opens
// once input monitoring reads as granted, so a granted permission always
// means gestures that arrive.
TEST_F(AppShellTest, ATapThatCouldNotOpenAtTheStartOpensOnceKeyMonitoringIsGranted) {
    keys.failOpen(true);
    // 1 is not the input source's granted value (0), so launch starts with key monitoring missing
    // and the poll running.
    input.setRawStatus(1);
    launched();
    EXPECT_FALSE(hotkey.isRunning());
    EXPECT_TRUE(coordinator->isPermissionPollRunning());
    keys.failOpen(false);
    input.setRawStatus(0);
    // The next tick reads input monitoring as newly granted. followKeyMonitoring opens the source
    // then, because it is wanted and not yet running.
    main.advance(platform::seconds(1.5));
    EXPECT_TRUE(hotkey.isRunning());
    EXPECT_EQ(keys.openCount(), 1);
    main.advance(platform::seconds(3));
    // Later ticks see no change to granted, so the source is opened only once.
    EXPECT_EQ(keys.openCount(), 1) << "opened once";
}

TEST_F(AppShellTest, FinishedDictationIsCountedRememberedAndAnnounced) {
    launched();
    struct Case {
        std::string text;
        std::optional<std::string> said;
    };
    const std::string forty = "abcdefghij abcdefghij abcdefghij abcdefg";  // 40 characters
    const std::string fortyOneNoSpaces = "abcdefghijabcdefghij\nabcdefghijabcdefghij";
    // 40 characters are read in full. The padded text trims to 41 and is counted as four words.
    // The other 41-grapheme text has no space, so it is one word even with its line break. Blank
    // text says nothing, and non-ASCII text is counted in graphemes.
    const std::vector<Case> cases = {
        {forty, "Dictation pasted: " + forty},
        {"  " + forty + "x\n", "Dictation pasted, 4 words."},
        {fortyOneNoSpaces, "Dictation pasted, 1 words."},
        {"  \n\t ", std::nullopt},
        {"Grüße aus Köln", "Dictation pasted: Grüße aus Köln"},
    };
    for (const auto& c : cases) {
        announcer.clear();
        // Finished text is only queued for the field: nothing is said yet.
        dictating().onSessionFinalizedWithText(c.text);
        EXPECT_EQ(announced(), std::vector<std::string>{}) << c.text;
        dictating().onTextInserted(c.text);
        EXPECT_EQ(announced(), c.said ? std::vector<std::string>{*c.said} : std::vector<std::string>{}) << c.text;
    }
    // Five texts but four entries and four sessions: the blank text adds to neither.
    EXPECT_EQ(history.entries().get().size(), 4u);
    EXPECT_EQ(usage->lifetimeTotals().dictation.sessionCount, 4);

    preferences.rememberDictationHistory.set(false);
    dictating().onSessionFinalizedWithText("not remembered");
    EXPECT_EQ(history.entries().get().size(), 4u);
    // With remembering off, the usage log still counts the session, but the history gains nothing.
    EXPECT_EQ(usage->lifetimeTotals().dictation.sessionCount, 5);
}

TEST_F(AppShellTest, CandidatesAreReplacedBeforeTheUsageLogSeesTheText) {
    launched();
    std::vector<std::vector<std::string>> seen;
    // The observer runs inside the usage log's change, so it sees the candidates as they were when
    // the log recorded the text.
    auto watch = usage->daysChanges().subscribe(
        [&](const UsageLog::Days&) { seen.push_back(coordinator->recentDictationCandidates()); });
    dictating().onSessionFinalizedWithText("Met Priya at the Oakland office yesterday, then emailed priya");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"Met", "Priya", "Oakland", "office", "yesterday", "emailed"}));
    dictating().onSessionFinalizedWithText("   ");
    // A blank dictation replaces the previous candidates with an empty list rather than keeping
    // them.
    EXPECT_TRUE(coordinator->recentDictationCandidates().empty());

    dictating().onSessionFinalizedWithText("hello world second sentence");
    trace.clear();
    ASSERT_TRUE(item.choose(StatusBarController::Ids::addRecognitionHint));
    ASSERT_TRUE(item.choose(StatusBarController::Ids::addRecognitionHint));
    // The panel is built on the first choice and reused on the second, and each show asks the
    // provider again.
    EXPECT_EQ(trace, (Trace{"quickAdd.show hello world second sentence", "quickAdd.show hello world second sentence"}));
}

TEST_F(AppShellTest, DictationOutcomesReachNotepadToastsAndReadAloud) {
    launched();
    trace.clear();
    coordinator->readAloudShouldResumeAfterDictation = true;
    dictating().onSessionFinalized();
    dictating().onSessionFinalized();
    // Two finalizations but one resume, because the flag is cleared by the first.
    EXPECT_EQ(trace, (Trace{"readAloud.resume"}));
    EXPECT_FALSE(coordinator->readAloudShouldResumeAfterDictation);

    trace.clear();
    dictating().onFocusStolen("lost text");
    dictating().onNoFocusedField("more text");
    dictating().onNotepadRequested();
    EXPECT_EQ(trace, (Trace{"notepad.seed lost text", "notepadWindow.show", "notepad.seed more text",
                            "notepadWindow.show", "notepad.open", "notepadWindow.show"}));
    // The logged count is in graphemes: "lost text" has nine.
    EXPECT_TRUE(logs->contains("notepad opened with seed text: 9 chars (paste-target reroute)", platform::LogLevel::info));

    dictating().onStartError("Microphone unavailable");
    dictating().onFinalizeError("Transcription failed");
    reading().onNoSelection();
    reading().onSummarizeFallback("Summary unavailable — reading the full text.");
    EXPECT_EQ(toasts, (std::vector<std::string>{"Focus changed mid-dictation — your text is in the Notepad.",
                                                "No text field to type into — your text is in the Notepad.",
                                                "Microphone unavailable", "Transcription failed",
                                                "Select some text first, then try again.",
                                                "Summary unavailable — reading the full text."}));
    reading().onSpeakStarted("three words here");
    EXPECT_EQ(usage->lifetimeTotals().readAloud.sessionCount, 1);
}

// The toast of a rerouted dictation says why the words are in the Notepad:
// a paste into a field that did not count is not "no text field". Where the
// paste keys went out the words may be in the user's program as well: the
// Notepad then opens without taking its keyboard.
TEST_F(AppShellTest, AReroutedDictationsToastSaysWhyTheTextIsInTheNotepad) {
    launched();
    struct Case {
        const char* name;
        std::function<void(DictationCallbacks&)> reroute;
        const char* toast;
        // Most cases give the Notepad the keyboard. The two where the paste keys went out override
        // this with showWithoutKeyboard.
        const char* shown = "notepadWindow.show";
    };
    const Case cases[] = {
        {"no field", [](DictationCallbacks& d) { d.onNoFocusedField("words"); },
         "No text field to type into \u2014 your text is in the Notepad."},
        {"focus moved", [](DictationCallbacks& d) { d.onFocusStolen("words"); },
         "Focus changed mid-dictation \u2014 your text is in the Notepad."},
        {"another program took the clipboard",
         [](DictationCallbacks& d) { d.onPasteFailed("words", PasteFailure::clipboardTaken); },
         "Another program changed the clipboard during the paste \u2014 your text is in the Notepad."},
        {"the paste was not confirmed",
         [](DictationCallbacks& d) { d.onPasteFailed("words", PasteFailure::unconfirmed); },
         "The paste could not be confirmed \u2014 your text is in the Notepad."},
        {"the keys went out, the read was not seen",
         [](DictationCallbacks& d) { d.onPasteFailed("words", PasteFailure::unread); },
         "The paste could not be confirmed \u2014 your text is in the Notepad.", "notepadWindow.showWithoutKeyboard"},
        {"the desktop lets the clipboard be set for no paste",
         [](DictationCallbacks& d) { d.onPasteFailed("words", PasteFailure::cannotPaste); },
         "This desktop won\u2019t let Parlowen paste \u2014 your text is in the Notepad."},
        {"a key the user held kept the paste keys back",
         [](DictationCallbacks& d) { d.onPasteFailed("words", PasteFailure::keyHeld); },
         "A key was held down, so nothing was pasted \u2014 your text is in the Notepad."},
        {"the target read the words without showing it took them in",
         [](DictationCallbacks& d) { d.onPasteFailed("words", PasteFailure::unproven); },
         "The paste could not be confirmed \u2014 your text is in the Notepad.", "notepadWindow.showWithoutKeyboard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        toasts.clear();
        trace.clear();
        announcer.clear();
        dictating().onSessionFinalizedWithText("words");
        c.reroute(dictating());
        EXPECT_EQ(trace, (Trace{"notepad.seed words", c.shown}));
        EXPECT_EQ(toasts, std::vector<std::string>{c.toast});
        // Rerouted words never reach onTextInserted, so nothing may be announced.
        EXPECT_EQ(announced(), std::vector<std::string>{}) << "rerouted words were announced as pasted";
    }
}

// Words that found no field while another program's window is in front (a
// page or a list had the focus) go to the Notepad without taking that
// window's keyboard; with none in front the Notepad takes it.
TEST_F(AppShellTest, ANoFieldNotepadLeavesTheKeyboardWithAnotherProgramsWindowInFront) {
    bool otherInFront = false;
    // The service reads the local flag at call time, so each pass changes what the coordinator
    // sees without rebuilding it.
    adjustServices = [&](AppServices& s) { s.otherProgramInFront = [&] { return otherInFront; }; };
    launched();
    for (const bool inFront : {false, true}) {
        SCOPED_TRACE(inFront ? "another program's window in front" : "none in front");
        otherInFront = inFront;
        trace.clear();
        toasts.clear();
        dictating().onNoFocusedField("words");
        EXPECT_EQ(trace, (Trace{"notepad.seed words",
                                inFront ? "notepadWindow.showWithoutKeyboard" : "notepadWindow.show"}));
        EXPECT_EQ(toasts, std::vector<std::string>{"No text field to type into \u2014 your text is in the Notepad."});
    }
}

// Without a Notepad, text that found no place to go is kept in the history,
// once, whether or not the history remembers dictations, and the toast says
// where to find it.
TEST_F(AppShellTest, UninsertedTextWithoutANotepadIsKeptInTheHistory) {
    shellFactory.withNotepad = false;
    launched();
    const std::string toast = "Couldn't insert your dictation — copy it from “Last dictation” in the status menu.";
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& e : history.entries().get()) out.push_back(e.text);
        return out;
    };

    // Remembered already as the finished dictation: not a second time.
    dictating().onSessionFinalizedWithText("first words");
    // The finished dictation is already the newest entry, so the rerouted copy is not added again.
    dictating().onNoFocusedField("first words");
    EXPECT_EQ(texts(), std::vector<std::string>{"first words"});

    preferences.rememberDictationHistory.set(false);
    dictating().onSessionFinalizedWithText("second words ");
    // With remembering off, finalization stored nothing. The rerouted text is stored trimmed as
    // "second words", and its 13 logged graphemes include the trailing space.
    dictating().onFocusStolen("second words ");
    EXPECT_EQ(texts(), (std::vector<std::string>{"second words", "first words"}));
    EXPECT_EQ(toasts, (std::vector<std::string>{toast, toast}));
    EXPECT_TRUE(logs->contains("notepad unavailable: 13 uninserted chars kept in the dictation history"));
}

// A Notepad that stays closed (a permission it records with is missing) did
// not take the text: the history keeps it and the toast says so, not "in the Notepad".
TEST_F(AppShellTest, UninsertedTextTheNotepadRefusesIsKeptInTheHistory) {
    launched();
    coordinator->notepad();
    shellFactory.notepad->takesSeeds = false;
    trace.clear();
    dictating().onNoFocusedField("refused words");
    // The window is still shown, but the Notepad stays closed, so the text goes to the history and
    // the toast points there.
    EXPECT_EQ(trace, (Trace{"notepad.seed refused words", "notepadWindow.show"}));
    ASSERT_FALSE(history.entries().get().empty());
    EXPECT_EQ(history.entries().get().front().text, "refused words");
    EXPECT_EQ(toasts,
              std::vector<std::string>{"Couldn't insert your dictation — copy it from “Last dictation” in the status menu."});
}

TEST_F(AppShellTest, ReadAloudPanelIsMadeOnceAndItsSkipsActOnlyDuringAReading) {
    launched();
    trace.clear();
    announcer.clear();
    reading().onUIStateChange(uiState(ReadAloudUIState::Mode::loading));
    // update only queues the state. The panel is built and brought forward when main next runs.
    EXPECT_TRUE(trace.empty()) << "the panel applies a snapshot on a later turn";
    reading().onUIStateChange(uiState(ReadAloudUIState::Mode::speaking));
    main.runUntilIdle();
    EXPECT_EQ(shellFactory.huds, 1);
    EXPECT_EQ(trace, (Trace{"hud.show"}));
    EXPECT_EQ(shellFactory.hud->model().mode.get(), ReadAloudUIState::Mode::speaking);
    EXPECT_EQ(announced(), (std::vector<std::string>{"Reading aloud loading", "Reading aloud started"}));

    auto& actions = shellFactory.actions;
    auto skipAll = [&] {
        actions.skipBack15s();
        actions.skipBackParagraph();
        actions.skipBackSentence();
        actions.skipForwardSentence();
        actions.skipForwardParagraph();
        actions.skipForward30s();
    };
    // In every state except speaking and userPaused, all six skips do nothing.
    for (auto state : {ReadAloudState::idle, ReadAloudState::capturing, ReadAloudState::pausedForArbitration,
                       ReadAloudState::summarizing}) {
        shellFactory.reader->st = state;
        trace.clear();
        skipAll();
        EXPECT_TRUE(trace.empty()) << int(state);
    }
    shellFactory.reader->st = ReadAloudState::idle;
    // The rate is stored and sent to the reader even while idle.
    actions.setRate(1.5f);
    EXPECT_FLOAT_EQ(preferences.readAloudRate(), 1.5f);
    EXPECT_EQ(trace, (Trace{"engine.rate 15"}));
    for (auto state : {ReadAloudState::speaking, ReadAloudState::userPaused}) {
        shellFactory.reader->st = state;
        trace.clear();
        skipAll();
        EXPECT_EQ(trace, (Trace{"engine.skipBack 15", "engine.skipBackParagraph", "engine.skipBackSentence",
                                "engine.skipForwardSentence", "engine.skipForwardParagraph", "engine.skipForward 30"}));
    }
    trace.clear();
    actions.togglePause();
    actions.stop();
    actions.setVoice("com.voice.ava");
    EXPECT_EQ(trace, (Trace{"readAloud.togglePause", "readAloud.cancel", "readAloud.voice com.voice.ava"}));
    EXPECT_EQ(actions.chipProvider(), std::nullopt) << "an empty usage log offers no chip";
    std::string hundredWords;
    for (int i = 0; i < 100; ++i) hundredWords += "word ";
    usage->recordDictation(hundredWords);
    // One hundred dictated words reach the hundred-word milestone, so a chip is offered.
    EXPECT_EQ(actions.chipProvider(), EngagementChip::milestone(WordMilestone::hundred));
    trace.clear();
    actions.openQuonReport();
    EXPECT_EQ(trace, (Trace{"report.show"}));
    // Opening the report stores the current time, and the provider then offers no chip for a
    // milestone reached before it.
    EXPECT_EQ(actions.chipProvider(), std::nullopt) << "the report opened since the milestone";
}

TEST_F(AppShellTest, MenuCommandsReachTheirHandlers) {
    preferences.enableListenLater.set(true);
    launched();
    using Ids = StatusBarController::Ids;
    trace.clear();
    ASSERT_TRUE(item.choose(Ids::quonReport));
    EXPECT_EQ(preferences.lastQuonReportOpenedAt(), clock.now());
    EXPECT_EQ(trace, (Trace{"report.show"}));
    EXPECT_EQ(activations, 1);

    ASSERT_TRUE(item.choose(Ids::checkForUpdates));
    EXPECT_EQ(userUpdateChecks, 1);
    EXPECT_EQ(activations, 2);

    ASSERT_TRUE(item.choose(Ids::preferences));
    EXPECT_EQ(shellFactory.preferences->tab, PreferencesTab::general);

    trace.clear();
    item.openMenu();
    // The menu's refresh is only posted, so main must run before the bridge call shows up.
    main.runUntilIdle();
    EXPECT_EQ(trace, (Trace{"bridge.refreshPendingItems"}));

    dictating().onSessionFinalizedWithText("hello world second sentence");
    // The menu is opened after the dictation, so the Last dictation entry exists for the choice
    // below.
    item.openMenu();
    trace.clear();
    ASSERT_TRUE(item.choose("lastDictation.sendToNotepad"));
    EXPECT_EQ(trace, (Trace{"notepad.seed hello world second sentence", "notepadWindow.show"}));

    ASSERT_TRUE(item.choose(Ids::quit));
    EXPECT_EQ(quits, 1);
}

TEST_F(AppShellTest, HideSettingAndUpdateAvailabilityDriveTheItem) {
    launched();
    EXPECT_TRUE(item.isVisible());
    preferences.hideMenuBarIcon.set(true);
    EXPECT_FALSE(item.isVisible());
    preferences.hideMenuBarIcon.set(false);
    EXPECT_TRUE(item.isVisible());

    // The version is set before availability, and the entry then shows it. The announcement is
    // checked to occur exactly once.
    updates.pendingVersion.set(std::string("2.0.1"));
    updates.isAvailable.set(true);
    const auto* install = item.item(StatusBarController::Ids::installUpdate);
    ASSERT_NE(install, nullptr);
    EXPECT_FALSE(install->hidden);
    EXPECT_EQ(install->title, "Install Update v2.0.1");
    const auto said = announced();
    EXPECT_EQ(std::count(said.begin(), said.end(), "Parlowen update version 2.0.1 available."), 1);
    updates.pendingVersion.set(std::nullopt);
    updates.isAvailable.set(false);
    EXPECT_TRUE(item.item(StatusBarController::Ids::installUpdate)->hidden);
}

TEST_F(AppShellTest, WithoutATrayTheStartSaysSoOnce) {
    platform::FakeStatusItem noTray(false);
    AppServices s = services();
    s.updaterController = nullptr;
    // This coordinator gets no usage log, model or clock, only what the status bar and the launch
    // need, with a tray-less status item.
    coordinator = std::make_unique<AppCoordinator>(AppCoordinator::Dependencies{
        .preferences = preferences, .hotkey = hotkey, .hud = panel, .factory = shellFactory,
        .environment = environment, .main = main, .services = std::move(s), .permissions = &permissions,
        .history = &history, .statusBarParts = StatusBarParts{noTray, pasteboard, announcer, reduceMotion}});
    coordinator->start();
    main.runUntilIdle();
    EXPECT_EQ(logCount("status item: the desktop has no system tray; the icon cannot be shown"), 1u);
    // The start logs once that there is no tray, and the item never becomes visible.
    EXPECT_FALSE(noTray.isVisible());
}

}  // namespace
}  // namespace parlowen

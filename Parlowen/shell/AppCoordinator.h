#pragma once

// The hub below the application delegate: owns the long-lived components,
// wires them together at start, routes the global gestures to the modes and
// arbitrates between dictation, read-aloud and the Notepad, and tears the
// active parts down at termination.
//
// Main thread only. Components whose code lives elsewhere are reached through
// the small interfaces below, built by one factory the program's composition
// passes in; an entry that yields none makes what needs it log once and do
// nothing.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Parlowen/dictation/DictationPorts.h"
#include "Parlowen/model/AppPorts.h"
#include "Parlowen/model/Gesture.h"
#include "Parlowen/model/PreferencesTab.h"
#include "Parlowen/readaloud/ReadAloudHUD.h"
#include "Parlowen/shell/AppDelegate.h"
#include "Parlowen/shell/InputDevice.h"
#include "Parlowen/services/PermissionsManager.h"
#include "Parlowen/shell/StatusBarController.h"
#include "platform/audio/AudioHardware.h"
#include "platform/log/Log.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Task.h"
#include "platform/values/Date.h"

namespace platform {
class LanguageModel;
class Pasteboard;
class StatusItem;
namespace ui {
class Announcer;
class ReduceMotion;
}  // namespace ui
}  // namespace platform

namespace platform {
class UpdaterController;
}

namespace parlowen {

class DictationHistory;
class HotkeyManager;
class PreferencesStore;
class UpdateAvailability;
class UsageLog;

// Builds the components. Entries whose component has not landed return none.
class AppComponentFactory {
public:
    virtual ~AppComponentFactory() = default;
    virtual std::unique_ptr<DictationMode> makeDictation() = 0;
    virtual std::unique_ptr<ReadAloudMode> makeReadAloud() { return nullptr; }
    virtual std::unique_ptr<NotepadMode> makeNotepad() { return nullptr; }
    virtual std::unique_ptr<NotepadWindow> makeNotepadWindow(NotepadMode& /*notepad*/) { return nullptr; }
    // `withDatabase` false: the bridge's network operations do nothing.
    virtual std::unique_ptr<CloudBridge> makeCloudBridge(bool /*withDatabase*/) { return nullptr; }
    virtual std::unique_ptr<PreferencesWindow> makePreferencesWindow(PreferencesTab /*initialTab*/) { return nullptr; }
    // The read-aloud panel, made on the first snapshot with the coordinator's actions.
    virtual std::unique_ptr<ReadAloudHUD> makeReadAloudHUD(ReadAloudHUD::Actions /*actions*/) { return nullptr; }
    virtual std::unique_ptr<OnboardingWindow> makeOnboardingWindow() { return nullptr; }
    // `recentWords` gives the words the panel offers each time it is shown.
    virtual std::unique_ptr<QuickAddPanel> makeQuickAddHintPanel(
        std::function<std::vector<std::string>()> /*recentWords*/) {
        return nullptr;
    }
    virtual std::unique_ptr<ReportWindow> makeQuonReportWindow() { return nullptr; }
    virtual std::unique_ptr<ListenLaterWindow> makeListenLaterWindow() { return nullptr; }
};

// The owned services start and shutdown reach, as plain operations.
struct AppServices {
    std::function<void()> startMemoryMonitor;
    std::function<void()> stopMemoryMonitor;
    // Deletes render-cache files of no queue item; the number removed.
    std::function<std::size_t()> pruneOrphanedRenders;
    // Clears up after renders an earlier run left unfinished (their partial
    // files) and renders their items again.
    std::function<void()> recoverInterruptedRenders;
    // Stops the Listen Later renders under way (quitting).
    std::function<void()> stopRenders;
    // Debounced writes that quitting must not lose.
    std::function<void()> flushUsageLog;
    std::function<void()> flushQueue;
    // The software-update controller, built with its location guard on first use.
    std::function<platform::UpdaterController&()> updaterController;
    // The audio device catalogue.
    std::function<std::optional<std::string>()> systemDefaultInputUID;
    std::function<std::vector<InputDevice>()> inputDevices;
    // Replaces the post-launch task (tests of start that want none).
    std::function<void()> postLaunch;
    // The short message under the pointer.
    std::function<void(const std::string&)> showToast;
    // Raises the application above the others through the window manager.
    std::function<void()> activateIgnoringOtherApps;
    // Whether a window of another program is in front: a Notepad shown for
    // words that found no field leaves the keyboard with it.
    std::function<bool()> otherProgramInFront;
    // A user-initiated update check (the updater controller is made on first use).
    std::function<void()> checkForUpdatesByUser;
    std::function<void()> terminate;
    // Listen Later commands.
    std::function<void()> addSelectionToListenLater;
    std::function<void()> addURLToListenLater;
    std::function<void()> registerShareObserver;
    // Launches the notes application quietly, so the first save to it is fast.
    std::function<void()> prelaunchNotes;
    // Calls the handler each time the application becomes active.
    std::function<platform::Subscription(std::function<void()>)> observeDidBecomeActive;
};

// The status item's parts; without them no status item is built.
struct StatusBarParts {
    platform::StatusItem& item;
    platform::Pasteboard& pasteboard;
    platform::ui::Announcer& announcer;
    platform::ui::ReduceMotion& reduceMotion;
};

enum class GestureAction { dictation, readAloud, notepad, summarizeReadAloud };

// The four gestures in their fixed order.
struct GestureSet {
    Gesture dictation, readAloud, notepad, summarizeReadAloud;
};
// The first gesture in the fixed order that is this hold key.
std::optional<GestureAction> actionForHold(const GestureSet& gestures, Hotkey key);
// The first combination with this key code and exactly this modifier mask.
std::optional<GestureAction> actionForCombo(const GestureSet& gestures, std::uint16_t keyCode, std::uint64_t modifiers);

class AppCoordinator : public DelegateCoordinator {
public:
    static constexpr const char* kTestHarnessVariable = "XCTestConfigurationFilePath";
    // Shown when the desktop refuses the gestures after the start.
    static constexpr const char* kShortcutsRefusedToast =
        "Gestures are off: your desktop's shortcut service didn't answer.";
    // Said when a gesture does nothing because of the open Notepad.
    static constexpr const char* kNotepadListeningToast = "The Notepad is already taking down what you say.";
    static constexpr const char* kReadAloudBesideNotepadToast = "Close the Notepad to have text read aloud.";

    struct Dependencies {
        PreferencesStore& preferences;
        HotkeyManager& hotkey;
        DictationHUD& hud;
        AppComponentFactory& factory;
        const platform::Environment& environment;
        platform::Executor& main;
        AppServices services;
        // Absent in tests that do not need them.
        PermissionsManager* permissions = nullptr;
        DictationHistory* history = nullptr;
        UsageLog* usageLog = nullptr;
        UpdateAvailability* updateAvailability = nullptr;
        // The on-device language model and where its availability is asked.
        platform::LanguageModel* languageModel = nullptr;
        platform::Executor* background = nullptr;
        const platform::Clock* clock = nullptr;
        std::optional<StatusBarParts> statusBarParts;
    };

    // Starts nothing.
    explicit AppCoordinator(Dependencies dependencies);
    ~AppCoordinator() override;
    AppCoordinator(const AppCoordinator&) = delete;
    AppCoordinator& operator=(const AppCoordinator&) = delete;

    void start() override;
    void shutdown() override;
    void openGeneralPreferences() override { openPreferences(PreferencesTab::general); }
    void openPreferences(PreferencesTab tab);

    // Lazy accessors; each builds its component once. Null when the factory
    // has none (logged once).
    DictationMode& dictation();
    ReadAloudMode* readAloud();
    NotepadMode* notepad();
    NotepadWindow* notepadHUDController();
    CloudBridge* listenLaterCloudKit();
    ListenLaterWindow* listenLaterWindow();

    void applySmartDefaultInputDevice();

    // Gestures.
    void registerGestures(std::optional<GestureSet> delivered = std::nullopt);
    void handleHoldDown(Hotkey key);
    void handleHoldUp(Hotkey key);
    void handleComboTrigger(std::uint16_t keyCode, std::uint64_t modifiers);
    bool shouldAcceptGesture(GestureAction action, bool isRelease);
    void arbitrate(GestureAction action, std::optional<Hotkey> holdKey);
    // A press the gate refused while the Notepad is open: its own gesture
    // brings its window to the user; any other is told why it did nothing.
    void answerWhileNotepadOpen(GestureAction refused);

    bool readAloudShouldResumeAfterDictation = false;

    // Permissions and launch.
    void startPermissionPoll();
    // The key source says what keeps the gestures away changed by itself:
    // the permissions are read anew, and a refusal is told once.
    void handleKeySourceProblem();
    bool isPermissionPollRunning() const { return permissionPollTimer_.active(); }
    void handleDidBecomeActive();
    // Runs the post-launch task (once per process).
    void startPostLaunchTasks();
    bool postLaunchTasksDone() const { return postLaunch_.valid() && postLaunch_.done(); }
    void warmUpLanguageModel();

    // Outcomes and commands.
    void updateStatusIcon(std::optional<PermissionStates> states = std::nullopt);
    // Whether the Notepad, opened with text, takes the keyboard: it leaves it
    // to the user's program where the words may be there as well.
    enum class NotepadFocus { takeKeyboard, leaveKeyboard };
    // False when the Notepad did not take the text (none in this build, or
    // it refused it): the text went nowhere.
    bool openNotepad(const std::string& seedText, NotepadFocus focus = NotepadFocus::takeKeyboard);
    void openQuonReport();
    // The Tips tab's "Replay onboarding": the walkthrough again from its first step.
    void replayOnboarding();
    void showQuickAddHintPanel();
    ReadAloudHUD* readAloudHUD();
    ReadAloudHUD::Actions readAloudHUDActions();
    StatusBarController* statusBar() { return statusBar_.get(); }
    const std::vector<std::string>& recentDictationCandidates() const { return recentDictationCandidates_; }
    bool dictationActive() const { return dictationActive_; }
    bool readAloudActive() const { return readAloudActive_; }

private:
    void buildStatusBar();
    void installModeCallbacks();
    void recordDictation(const std::string& text);
    // Said to screen readers only once the words are known to be in the field.
    void announceInsertedDictation(const std::string& text);
    // Dictated text that could not be inserted: into the Notepad, else into
    // the dictation history; the toast says where it went.
    void keepUninsertedText(const std::string& text, const std::string& notepadToast,
                            NotepadFocus focus = NotepadFocus::takeKeyboard);
    void showToast(const std::string& message);
    void activateIgnoringOtherApps();
    bool allPermissionsGranted(const PermissionStates& states) const;
    static platform::Task<void> permissionPollTick(AppCoordinator* self, std::weak_ptr<void> alive);
    static platform::Task<void> activationRefresh(AppCoordinator* self, std::weak_ptr<void> alive);
    static platform::Task<void> keySourceRefresh(AppCoordinator* self, std::weak_ptr<void> alive);
    void followKeyMonitoring(const PermissionStates& states);
    static platform::Task<void> runPostLaunchTasks(AppCoordinator* self, std::weak_ptr<void> alive);
    static platform::Task<void> warmUp(AppCoordinator* self, std::weak_ptr<void> alive);

    GestureSet currentGestures() const;
    bool isTestRun() const;
    // Whether a lazy component was asked for, and whether its absence was logged.
    struct LazyState {
        bool tried = false;
        bool missingLogged = false;
    };
    template <class T, class Make>
    T* lazy(std::unique_ptr<T>& slot, LazyState& state, const char* what, Make make);

    PreferencesStore& preferences_;
    HotkeyManager& hotkey_;
    DictationHUD& hud_;
    AppComponentFactory& factory_;
    const platform::Environment& environment_;
    platform::Executor& main_;
    AppServices services_;
    platform::Logger log_;

    std::unique_ptr<DictationMode> dictation_;
    std::unique_ptr<ReadAloudMode> readAloud_;
    std::unique_ptr<NotepadMode> notepad_;
    std::unique_ptr<NotepadWindow> notepadHUD_;
    std::unique_ptr<CloudBridge> cloudBridge_;
    std::unique_ptr<ListenLaterWindow> listenLaterWindow_;
    std::unique_ptr<PreferencesWindow> preferencesWindow_;
    LazyState readAloudLazy_, notepadLazy_, notepadHUDLazy_, bridgeLazy_, listenLaterLazy_;
    bool preferencesMissingLogged_ = false;

    PermissionsManager* permissions_;
    DictationHistory* history_;
    UsageLog* usageLog_;
    UpdateAvailability* updateAvailability_;
    platform::LanguageModel* languageModel_;
    platform::Executor* background_;
    platform::SystemClock systemClock_;
    const platform::Clock* clock_;
    std::optional<StatusBarParts> statusBarParts_;

    std::unique_ptr<StatusBarController> statusBar_;
    std::unique_ptr<ReadAloudHUD> readAloudHUD_;
    std::unique_ptr<OnboardingWindow> onboarding_;
    std::unique_ptr<QuickAddPanel> quickAddHintPanel_;
    std::unique_ptr<ReportWindow> quonReportWindow_;
    LazyState readAloudHUDLazy_, onboardingLazy_, quickAddLazy_, reportLazy_;
    bool dictationActive_ = false;
    bool readAloudActive_ = false;
    std::vector<std::string> recentDictationCandidates_;
    platform::ScopedTimer permissionPollTimer_;
    bool tapWanted_ = false;              // between start and shutdown
    bool shutDown_ = false;               // from shutdown on
    bool keyMonitoringGranted_ = false;   // as last published
    bool toldShortcutsRefused_ = false;   // the current refusal was told
    platform::JoinHandle<void> postLaunch_;
    bool warmUpStarted_ = false;

    platform::SubscriptionSet observations_;
    platform::Lifetime lifetime_;
};

template <class T, class Make>
T* AppCoordinator::lazy(std::unique_ptr<T>& slot, LazyState& state, const char* what, Make make) {
    if (!state.tried) {
        state.tried = true;
        slot = make();
    }
    if (!slot && !state.missingLogged) {
        state.missingLogged = true;
        log_.info("{} is not available in this build", what);
    }
    return slot.get();
}

}  // namespace parlowen

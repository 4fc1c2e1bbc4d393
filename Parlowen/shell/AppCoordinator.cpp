/*
 * Turns the global gestures into actions on the dictation, read-aloud and Notepad modes, and wires
 * those modes and the owned services together at start. The hotkey manager reports a hold or a
 * combination, the gesture set currently in the preferences maps it to a GestureAction, and
 * shouldAcceptGesture decides whether the Notepad lets it through: an accepted press goes to
 * arbitrate and a refused one to answerWhileNotepadOpen. Components are built lazily through the
 * factory and are reached only through their accessors. Every callback installed by start is
 * wrapped by lifetime_, so it does nothing once destruction has begun.
 */
#include "Parlowen/shell/AppCoordinator.h"

#include <algorithm>
#include <array>

#include "Parlowen/dictation/HotkeyManager.h"
#include "Parlowen/shell/SoftwareUpdate.h"
#include "Parlowen/services/settings/PreferencesStore.h"

namespace parlowen {

namespace {

// The fixed order, which is also GestureAction's.
std::array<const Gesture*, 4> inOrder(const GestureSet& g) {
    // The array index is cast straight to GestureAction, so this order must stay dictation 0,
    // readAloud 1, notepad 2, summarizeReadAloud 3, the same as the enum's.
    return {&g.dictation, &g.readAloud, &g.notepad, &g.summarizeReadAloud};
}

// The earliest gesture wins: if read-aloud and Notepad share a hold key, that key always yields
// readAloud (index 1), and the Notepad can never be reached through it.
template <class Match>
std::optional<GestureAction> firstMatch(const GestureSet& g, Match match) {
    const auto order = inOrder(g);
    for (std::size_t i = 0; i < order.size(); ++i)
        if (match(*order[i])) return static_cast<GestureAction>(i);
    return std::nullopt;
}

}  // namespace

std::optional<GestureAction> actionForHold(const GestureSet& gestures, Hotkey key) {
    // A gesture with no hold key has an empty hotkey(), which never compares equal to a key, so it
    // never matches.
    return firstMatch(gestures, [key](const Gesture& g) { return g.hotkey() == key; });
}

std::optional<GestureAction> actionForCombo(const GestureSet& gestures, std::uint16_t keyCode,
                                            std::uint64_t modifiers) {
    return firstMatch(gestures, [&](const Gesture& g) {
        auto combo = g.keyCombo();
        // The modifier masks must be exactly equal: a gesture stored as command+shift does not
        // match a press of command+shift+option.
        return combo && combo->keyCode == keyCode && combo->modifiers == modifiers;
    });
}

// When no clock is given, clock_ points at the coordinator's own systemClock_, which lives exactly
// as long as the coordinator.
AppCoordinator::AppCoordinator(Dependencies d)
    : preferences_(d.preferences),
      hotkey_(d.hotkey),
      hud_(d.hud),
      factory_(d.factory),
      environment_(d.environment),
      main_(d.main),
      services_(std::move(d.services)),
      log_("com.kelvatrum.Parlowen", "app"),
      permissions_(d.permissions),
      history_(d.history),
      usageLog_(d.usageLog),
      updateAvailability_(d.updateAvailability),
      languageModel_(d.languageModel),
      background_(d.background),
      clock_(d.clock ? d.clock : &systemClock_),
      statusBarParts_(d.statusBarParts) {}

// Ending the lifetime first turns every guarded callback into a no-op before the subscriptions,
// the poll timer and the post-launch task are released, so none of them can run against a
// half-destroyed coordinator.
AppCoordinator::~AppCoordinator() {
    lifetime_.end();
    observations_.clear();
    permissionPollTimer_.cancel();
    postLaunch_.cancel();
}

// Only the variable's presence counts; its value is never read.
bool AppCoordinator::isTestRun() const { return environment_.has(kTestHarnessVariable); }

// ---- lazy components ----

DictationMode& AppCoordinator::dictation() {
    // Unlike the other accessors there is no LazyState: the factory is asked again on each call
    // until it yields a component, and the result is handed out as a reference.
    if (!dictation_) dictation_ = factory_.makeDictation();
    return *dictation_;
}

ReadAloudMode* AppCoordinator::readAloud() {
    return lazy(readAloud_, readAloudLazy_, "read-aloud", [this] { return factory_.makeReadAloud(); });
}

NotepadMode* AppCoordinator::notepad() {
    return lazy(notepad_, notepadLazy_, "notepad", [this] { return factory_.makeNotepad(); });
}

NotepadWindow* AppCoordinator::notepadHUDController() {
    // Without a Notepad mode the window's lazy state stays untried, so the factory is not asked
    // and nothing is logged for the window.
    auto* pad = notepad();
    if (!pad) return nullptr;
    return lazy(notepadHUD_, notepadHUDLazy_, "notepad window", [this, pad] { return factory_.makeNotepadWindow(*pad); });
}

CloudBridge* AppCoordinator::listenLaterCloudKit() {
    // In a test run the bridge is made without a database, so its network operations do nothing.
    return lazy(cloudBridge_, bridgeLazy_, "listen later iCloud bridge",
                [this] { return factory_.makeCloudBridge(!isTestRun()); });
}

ListenLaterWindow* AppCoordinator::listenLaterWindow() {
    return lazy(listenLaterWindow_, listenLaterLazy_, "listen later window",
                [this] { return factory_.makeListenLaterWindow(); });
}

void AppCoordinator::openPreferences(PreferencesTab tab) {
    // An open window only switches tab. A missing one is logged once, but since the pointer stays
    // null the factory is asked again on the next call.
    if (preferencesWindow_) {
        preferencesWindow_->setTab(tab);
    } else {
        preferencesWindow_ = factory_.makePreferencesWindow(tab);
        if (!preferencesWindow_) {
            if (!preferencesMissingLogged_) log_.info("preferences window is not available in this build");
            preferencesMissingLogged_ = true;
            return;
        }
    }
    preferencesWindow_->showAndActivate();
}

// ---- start and shutdown ----

void AppCoordinator::start() {
    log_.info("Parlowen starting");
    if (services_.startMemoryMonitor) services_.startMemoryMonitor();

    // Test runs neither start the iCloud bridge nor prune the render cache; recovering interrupted
    // renders still happens either way.
    if (!isTestRun()) {
        if (auto* bridge = listenLaterCloudKit()) bridge->start();
        if (services_.pruneOrphanedRenders) {
            const std::size_t removed = services_.pruneOrphanedRenders();
            if (removed > 0) log_.info("reclaimed {} orphaned Listen Later cache file(s)", removed);
        }
    }
    if (services_.recoverInterruptedRenders) services_.recoverInterruptedRenders();

    // This runs before the HUD's device callback is installed, so only a choice the user makes
    // afterwards can pass through that callback.
    applySmartDefaultInputDevice();

    hud_.setOnSelectInputDevice(lifetime_.guard([this](std::optional<std::string> uid) {
        preferences_.preferredInputDeviceUID.set(std::move(uid));
        // The user's own choice: the start-up default must never replace it.
        preferences_.hasAutoSelectedInputDevice.set(true);
    }));
    hud_.setOnCancel(lifetime_.guard([this] { dictation().cancel(); }));

    buildStatusBar();

    // The first delivery is what builds the updater controller.
    if (services_.updaterController)
        observations_ += followAutoUpdateSetting(services_.updaterController, preferences_.autoUpdateEnabled);

    // Dictation is built and its audio bound first; the readAloud() call only forces the lazy
    // build so that installModeCallbacks finds the reader in place.
    dictation().bindAudioCallbacks();
    readAloud();
    installModeCallbacks();
    if (services_.prelaunchNotes) services_.prelaunchNotes();

    if (permissions_) {
        // The stream hands over the map before the manager holds it.
        auto lastAllGranted = std::make_shared<std::optional<bool>>();
        observations_ += permissions_->states.stream().subscribe(
            lifetime_.guard([this, lastAllGranted](const PermissionStates& states) {
                // Key monitoring is followed on every delivery, even those that leave the icon
                // unchanged.
                followKeyMonitoring(states);
                const bool all = allPermissionsGranted(states);
                if (*lastAllGranted == all) return;
                *lastAllGranted = all;
                updateStatusIcon(states);
            }));
    }
    if (services_.observeDidBecomeActive)
        observations_ += services_.observeDidBecomeActive(lifetime_.guard([this] { handleDidBecomeActive(); }));
    startPermissionPoll();

    hotkey_.setOnHoldDown(lifetime_.guard([this](Hotkey key) { handleHoldDown(key); }));
    hotkey_.setOnHoldUp(lifetime_.guard([this](Hotkey key) { handleHoldUp(key); }));
    hotkey_.setOnComboTrigger(
        lifetime_.guard([this](KeyCombo combo) { handleComboTrigger(combo.keyCode, combo.modifiers); }));
    registerGestures();
    // Set before start() is called; shutdown clears it again. A failed start is only logged and
    // the launch carries on.
    tapWanted_ = true;
    if (auto started = hotkey_.start(); !started)
        log_.error("hotkey start failed: {} — likely missing Input Monitoring permission",
                   started.error().description);
    // The desktop may refuse the gestures later, or bind them again by itself.
    observations_ += hotkey_.sourceProblemReports().stream().dropFirst().subscribe(
        lifetime_.guard([this](int) { handleKeySourceProblem(); }));

    // A change stream hands over the new value before the setting holds it,
    // so the changed gesture comes from the delivery.
    auto reRegister = [this](Gesture GestureSet::*member) {
        return lifetime_.guard([this, member](const Gesture& value) {
            // The other three gestures are read from the preferences and only the changed one
            // comes from the delivery. For example, a new dictation gesture is registered together
            // with the stored read-aloud, Notepad and summary gestures.
            GestureSet gestures = currentGestures();
            gestures.*member = value;
            registerGestures(gestures);
        });
    };
    // dropFirst skips the value delivered on subscribing, which registerGestures already
    // registered above.
    observations_ += preferences_.dictationGesture.stream().dropFirst().subscribe(reRegister(&GestureSet::dictation));
    observations_ += preferences_.readAloudGesture.stream().dropFirst().subscribe(reRegister(&GestureSet::readAloud));
    observations_ += preferences_.notepadGesture.stream().dropFirst().subscribe(reRegister(&GestureSet::notepad));
    observations_ += preferences_.summarizeReadAloudGesture.stream().dropFirst().subscribe(
        reRegister(&GestureSet::summarizeReadAloud));

    // A replacement post-launch task is posted to the main executor and so runs after start
    // returns; without one, the real tasks start right away.
    if (services_.postLaunch)
        main_.post(lifetime_.guard([this] { services_.postLaunch(); }));
    else
        startPostLaunchTasks();
}

void AppCoordinator::shutdown() {
    // Set first, so that anything reading shutDown_ from here on sees the program ending.
    shutDown_ = true;
    // The launch's warm-ups still to come start nothing now.
    if (postLaunch_.valid()) postLaunch_.cancel();
    if (services_.stopMemoryMonitor) services_.stopMemoryMonitor();
    tapWanted_ = false;
    hotkey_.stop();
    // Only components that were already built are cancelled. Going through the accessors would
    // build them during shutdown.
    if (dictation_) dictation_->cancel();
    if (readAloud_) readAloud_->cancel();
    // Both write after a quiet spell; what was recorded just before quitting
    // would otherwise be lost.
    if (services_.flushUsageLog) services_.flushUsageLog();
    if (services_.flushQueue) services_.flushQueue();
    // Before the objects they write to go: the program waits for them to end.
    if (services_.stopRenders) services_.stopRenders();
}

void AppCoordinator::applySmartDefaultInputDevice() {
    if (preferences_.hasAutoSelectedInputDevice()) return;
    // The lambda is invoked at once so that every early return still reaches the flag below; the
    // automatic choice is therefore tried once, and a preference the user already holds just marks
    // it as done.
    [&] {
        if (preferences_.preferredInputDeviceUID()) return;
        const auto defaultUID = services_.systemDefaultInputUID ? services_.systemDefaultInputUID() : std::nullopt;
        if (!defaultUID) return;
        const auto devices = services_.inputDevices ? services_.inputDevices() : std::vector<InputDevice>{};
        auto byUID = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.uid == *defaultUID; });
        if (byUID == devices.end() || byUID->transport != platform::AudioTransport::bluetooth) return;
        auto ofTransport = [&](platform::AudioTransport t) {
            return std::find_if(devices.begin(), devices.end(), [t](const auto& d) { return d.transport == t; });
        };
        // Built-in beats USB whatever the list order. For example, with a Bluetooth headset as the
        // system default and a USB microphone listed before the built-in one, the built-in one is
        // chosen.
        auto chosen = ofTransport(platform::AudioTransport::builtIn);
        if (chosen == devices.end()) chosen = ofTransport(platform::AudioTransport::usb);
        if (chosen == devices.end()) {
            log_.info("smart-default: system default is Bluetooth but no built-in/USB alternative available; leaving as-is");
            return;
        }
        log_.info("smart-default: system default input is Bluetooth ({}); overriding to {} for faster dictation startup",
                  platform::priv(byUID->name), platform::priv(chosen->name));
        preferences_.preferredInputDeviceUID.set(chosen->uid);
    }();
    preferences_.hasAutoSelectedInputDevice.set(true);
}

// ---- gestures ----

GestureSet AppCoordinator::currentGestures() const {
    // Braced in GestureSet's field order, which inOrder and the enum also follow.
    return {preferences_.dictationGesture(), preferences_.readAloudGesture(), preferences_.notepadGesture(),
            preferences_.summarizeReadAloudGesture()};
}

void AppCoordinator::registerGestures(std::optional<GestureSet> delivered) {
    const GestureSet gestures = delivered ? *delivered : currentGestures();
    std::vector<Hotkey> holds;
    std::vector<KeyCombo> combos;
    // Holds and combinations are checked independently, so a gesture that has both adds to both
    // lists. Duplicates are not removed.
    for (const Gesture* g : inOrder(gestures)) {
        if (auto key = g->hotkey()) holds.push_back(*key);
        if (auto combo = g->keyCombo()) combos.push_back(*combo);
    }
    hotkey_.registerGestures(std::move(holds), std::move(combos));
}

void AppCoordinator::handleHoldDown(Hotkey key) {
    // A key that belongs to no gesture is ignored.
    auto action = actionForHold(currentGestures(), key);
    if (!action) return;
    if (shouldAcceptGesture(*action, false))
        arbitrate(*action, key);
    else
        answerWhileNotepadOpen(*action);
}

void AppCoordinator::handleHoldUp(Hotkey key) {
    // Only dictation reacts to a release; the other modes act on the press alone. Passing true
    // only keeps shouldAcceptGesture from logging.
    if (actionForHold(currentGestures(), key) != GestureAction::dictation) return;
    if (shouldAcceptGesture(GestureAction::dictation, true)) dictation().handleHotkeyRelease(key);
}

void AppCoordinator::handleComboTrigger(std::uint16_t keyCode, std::uint64_t modifiers) {
    auto action = actionForCombo(currentGestures(), keyCode, modifiers);
    if (!action) return;
    // A combination has no release, so arbitrate gets no hold key and dictation toggles instead.
    if (shouldAcceptGesture(*action, false))
        arbitrate(*action, std::nullopt);
    else
        answerWhileNotepadOpen(*action);
}

void AppCoordinator::answerWhileNotepadOpen(GestureAction refused) {
    // There is no default branch, so adding an enumerator makes the compiler flag this switch.
    switch (refused) {
    case GestureAction::notepad: {
        // The user asks for the Notepad: it comes to them, in front, wherever
        // it was (on another desktop, under their window, taken off every
        // desktop), and takes the keyboard.
        auto* window = notepadHUDController();
        if (!window) return;
        log_.info("notepad gesture while open: its window comes to the user");
        window->bringToUser();
        return;
    }
    case GestureAction::readAloud:
    case GestureAction::summarizeReadAloud:
        log_.info("read-aloud refused: the notepad is open where the user is, or listening");
        showToast(kReadAloudBesideNotepadToast);
        return;
    case GestureAction::dictation:
        return;  // never refused here
    }
}

bool AppCoordinator::shouldAcceptGesture(GestureAction action, bool isRelease) {
    // Asking builds the Notepad on first use. With no Notepad, or a closed one, every gesture is
    // accepted.
    auto* pad = notepad();
    if (!pad || !pad->isOpen().get()) return true;
    switch (action) {
    case GestureAction::dictation:
        // The words go where the user is: into their program, or into the
        // Notepad they are in. Only the Notepad's own listening turns a press
        // down, and arbitration says so; a release always reaches a dictation
        // under way, which ignores one that ends nothing.
        return true;
    case GestureAction::readAloud:
    case GestureAction::summarizeReadAloud:
        // Beside a Notepad that opened by itself the user is still in their
        // program, whose selection is read; a Notepad listening would take
        // the reading down.
        if (auto* window = notepadHUDController();
            window && window->isBesideTheUser() && !pad->isRecording().get()) {
            if (!isRelease) log_.info("hotkey accepted: the notepad is open beside the user's program");
            return true;
        }
        return false;
    case GestureAction::notepad:
        return false;
    }
    // Reached only by a value outside the enumerators.
    return false;
}

void AppCoordinator::arbitrate(GestureAction action, std::optional<Hotkey> holdKey) {
    auto& dictation = this->dictation();
    // A dictation that is still finalizing counts as active.
    const bool dictationActive = dictation.isRecording() || dictation.isPendingFinalize();
    switch (action) {
    case GestureAction::dictation: {
        // What the user says goes into the Notepad already; a dictation under
        // way is still theirs to end.
        if (auto* pad = notepad(); pad && pad->isRecording().get() && !dictationActive) {
            log_.info("mode arbitration: notepad is recording — ignoring dictation press");
            showToast(kNotepadListeningToast);
            return;
        }
        if (auto* reader = readAloud()) {
            const auto state = reader->state();
            // Pausing needs both the mode and the engine to be speaking. A speaking mode whose
            // engine is not yet speaking takes the cancel branch, and the flag records which of
            // the two happened.
            if (state == ReadAloudState::speaking && reader->engineState().kind == SpeechSynthesisState::Case::speaking) {
                log_.info("mode arbitration: read-aloud pause → dictation");
                reader->pauseForArbitration();
                readAloudShouldResumeAfterDictation = true;
            } else if (state == ReadAloudState::capturing || state == ReadAloudState::summarizing ||
                       state == ReadAloudState::speaking) {
                log_.info("mode arbitration: read-aloud cancel (pre-speech) → dictation");
                reader->cancel();
                readAloudShouldResumeAfterDictation = false;
            }
        }
        // A hold key drives press-and-hold dictation; a combination toggles it.
        if (holdKey)
            dictation.handleHotkeyPress(*holdKey);
        else
            dictation.toggle();
        return;
    }
    case GestureAction::notepad: {
        auto* pad = notepad();
        // A dictation that is finishing is told too: presses queued during
        // its finish must not start another one over this mode.
        if (dictationActive || pad) dictation.finalizeForModeArbitration();
        if (!pad) return;
        pad->open();
        // The mode is opened even when the factory makes no window for it.
        if (auto* window = notepadHUDController()) window->show();
        return;
    }
    case GestureAction::readAloud:
    case GestureAction::summarizeReadAloud: {
        auto* reader = readAloud();
        if (dictationActive) log_.info("mode arbitration: dictation → read-aloud");
        // As for the Notepad: a finishing dictation's queued presses go.
        if (dictationActive || reader) dictation.finalizeForModeArbitration();
        // The new read-aloud press takes over, so a reading paused for dictation is not resumed
        // afterwards.
        readAloudShouldResumeAfterDictation = false;
        // The flag selects summarizing the text before reading it.
        if (reader) reader->handlePress(action == GestureAction::summarizeReadAloud);
        return;
    }
    }
}

}  // namespace parlowen

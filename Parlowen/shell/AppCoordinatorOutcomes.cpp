// The application coordinator's status item, the handlers of what the
// dictation and read-aloud coordinators report, and the menu and panel
// commands.

#include "Parlowen/brand/UsageLog.h"
#include "Parlowen/dictation/DictationHistory.h"
#include "Parlowen/dictation/QuickAddHint.h"
#include "Parlowen/shell/AppCoordinator.h"
#include "Parlowen/shell/SoftwareUpdate.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/text/Unicode.h"
#include "platform/ui/Announcer.h"

namespace parlowen {

namespace {
// Applies to the trimmed text's grapheme count: up to 40 graphemes the text is read out in full,
// and from 41 on only its word count is read. For example, a 41-grapheme sentence of four words is
// announced as "Dictation pasted, 4 words."
constexpr std::size_t kAnnouncedTextLimit = 40;
// Passed as the limit argument to QuickAddHint::extractCandidates in recordDictation.
constexpr std::ptrdiff_t kQuickAddCandidateLimit = 8;

// Words split at U+0020 only: a line break does not separate them.
std::size_t spaceSeparatedWords(const std::string& text) {
    // Counts each step from a space, or from the start, into a non-space byte. For example, "  a
    // b\nc " gives 2, because "b\nc" is one word. A tab or a line break never ends a word.
    std::size_t words = 0;
    bool inWord = false;
    // The loop runs over bytes, not characters. UTF-8 never puts 0x20 inside a multibyte sequence,
    // so a non-ASCII letter continues its word and never starts a new one.
    for (char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

// Why a paste's words went to the Notepad, as the toast tells it.
const char* pasteFailureToast(PasteFailure why) {
    // Only three failures get their own wording. unconfirmed, unread and unproven break out of the
    // switch and share the generic line below, as does any value the switch does not list.
    switch (why) {
        case PasteFailure::clipboardTaken:
            return "Another program changed the clipboard during the paste \u2014 your text is in the Notepad.";
        case PasteFailure::cannotPaste:
            return "This desktop won\u2019t let Parlowen paste \u2014 your text is in the Notepad.";
        case PasteFailure::keyHeld:
            return "A key was held down, so nothing was pasted \u2014 your text is in the Notepad.";
        case PasteFailure::unconfirmed:
        case PasteFailure::unread:
        case PasteFailure::unproven:
            break;
    }
    // This same line is the toast for unread and unproven, the two cases where onPasteFailed
    // leaves the keyboard with the user's program.
    return "The paste could not be confirmed \u2014 your text is in the Notepad.";
}
}  // namespace

// ---- status item ----

void AppCoordinator::buildStatusBar() {
    // Without tray parts or a history, statusBar_ stays null. updateStatusIcon then returns at
    // once, and no status-item subscription is made.
    if (!statusBarParts_ || !history_) return;
    auto& parts = *statusBarParts_;
    StatusBarController::Callbacks callbacks;
    // Every command is wrapped in lifetime_.guard, so it is tied to the coordinator's lifetime.
    // onQuit below is the one exception.
    callbacks.onOpenPreferences = lifetime_.guard([this] { openPreferences(PreferencesTab::general); });
    callbacks.onCheckForUpdates = lifetime_.guard([this] {
        // The app is activated before the user-initiated check runs, so whatever the check shows
        // can come forward.
        activateIgnoringOtherApps();
        if (services_.checkForUpdatesByUser) services_.checkForUpdatesByUser();
    });
    callbacks.onOpenQuonReport = lifetime_.guard([this] { openQuonReport(); });
    callbacks.onSendDictationToNotepad = lifetime_.guard([this](const std::string& text) { openNotepad(text); });
    callbacks.onAddToListenLater = lifetime_.guard([this] {
        // The add runs on a later turn of the main executor, after the menu callback has returned.
        // The inner guard is checked again when the posted work runs.
        if (services_.addSelectionToListenLater) main_.post(lifetime_.guard([this] { services_.addSelectionToListenLater(); }));
    });
    callbacks.onAddURLToListenLater = lifetime_.guard([this] {
        if (services_.addURLToListenLater) services_.addURLToListenLater();
    });
    callbacks.onOpenListenLater = lifetime_.guard([this] {
        // The refresh is only posted, so the window is shown and the share observer registered
        // before refreshPendingItems runs.
        if (auto* bridge = listenLaterCloudKit()) main_.post(lifetime_.guard([bridge] { bridge->refreshPendingItems(); }));
        if (auto* window = listenLaterWindow()) window->show();
        if (services_.registerShareObserver) services_.registerShareObserver();
    });
    // Quitting must work whatever state the coordinator is in.
    callbacks.onQuit = [terminate = services_.terminate] {
        if (terminate) terminate();
    };
    callbacks.onAddRecognitionHint = lifetime_.guard([this] { showQuickAddHintPanel(); });

    // The callbacks are moved in here, so the local is empty afterwards. The hooks set on
    // statusBar_ below, such as onMenuWillOpen, are added after construction.
    statusBar_ = std::make_unique<StatusBarController>(
        StatusBarController::Dependencies{.item = parts.item,
                                          .preferences = preferences_,
                                          .history = *history_,
                                          .systemDefaultInputUID = services_.systemDefaultInputUID,
                                          .inputDevices = services_.inputDevices,
                                          .pasteboard = parts.pasteboard,
                                          .announcer = parts.announcer,
                                          .reduceMotion = parts.reduceMotion,
                                          .main = main_,
                                          .clock = *clock_},
        std::move(callbacks));
    // Opening the menu queues the same pending-items refresh as onOpenListenLater and
    // handleDidBecomeActive, so the menu's Listen Later entries can catch up.
    statusBar_->onMenuWillOpen = lifetime_.guard([this] {
        if (auto* bridge = listenLaterCloudKit()) main_.post(lifetime_.guard([bridge] { bridge->refreshPendingItems(); }));
    });
    // The controller is still built when there is no tray: menu commands and announcements keep
    // working, and only this line records that the icon cannot be shown.
    if (!parts.item.isAvailable()) log_.info("status item: the desktop has no system tray; the icon cannot be shown");

    observations_ += preferences_.hideMenuBarIcon.stream().subscribe(lifetime_.guard([this](const bool& hide) {
        statusBar_->statusItem().setVisible(!hide);
    }));
    if (updateAvailability_) {
        // Both streams lead to the same call. The isAvailable handler ignores the value it
        // receives and reads pendingVersion, so whichever of the two changes, the bar gets the
        // current version. removeDuplicates drops repeated values.
        observations_ += updateAvailability_->isAvailable.stream().removeDuplicates().subscribe(
            lifetime_.guard([this](const bool&) { statusBar_->setUpdateAvailable(updateAvailability_->pendingVersion.get()); }));
        observations_ += updateAvailability_->pendingVersion.stream().removeDuplicates().subscribe(lifetime_.guard(
            [this](const std::optional<std::string>& version) { statusBar_->setUpdateAvailable(version); }));
    }
}

// States come from the delivered map if one is given, else from the manager. Without a manager the
// map is empty, every kind is missing, and the icon reads permissionError.
void AppCoordinator::updateStatusIcon(std::optional<PermissionStates> delivered) {
    if (!statusBar_) return;
    const PermissionStates states = delivered ? *delivered : permissions_ ? permissions_->states.get() : PermissionStates{};
    StatusIconState state = StatusIconState::idle;
    // Precedence is permission error, then listening, then readingAloud, then idle. For example,
    // with dictation active and the microphone revoked, the icon shows permissionError; once the
    // microphone is granted again it shows listening.
    if (!allPermissionsGranted(states)) state = StatusIconState::permissionError;
    else if (dictationActive_) state = StatusIconState::listening;
    else if (readAloudActive_) state = StatusIconState::readingAloud;
    statusBar_->setState(state);
}

// ---- mode callbacks ----

void AppCoordinator::installModeCallbacks() {
    // Read-aloud callbacks are installed only when readAloud() yields a mode. Dictation callbacks
    // are always installed.
    ReadAloudCallbacks reading;
    reading.onUIStateChange = lifetime_.guard([this](const ReadAloudUIState& state) {
        if (auto* hud = readAloudHUD()) hud->update(state);
        // Every mode except hidden counts as reading, so a paused reading keeps the readingAloud
        // icon.
        readAloudActive_ = state.mode != ReadAloudUIState::Mode::hidden;
        updateStatusIcon();
    });
    reading.onSpeakStarted = lifetime_.guard([this](const std::string& text) {
        if (usageLog_) usageLog_->recordReadAloud(text);
    });
    reading.onNoSelection = lifetime_.guard([this] { showToast("Select some text first, then try again."); });
    reading.onSummarizeFallback = lifetime_.guard([this](const std::string& message) { showToast(message); });
    if (auto* reader = readAloud()) reader->setCallbacks(std::move(reading));

    DictationCallbacks dictating;
    dictating.onSessionFinalized = lifetime_.guard([this] {
        // The flag is cleared before resuming. A second finalization therefore finds it false and
        // resumes nothing: two onSessionFinalized calls give a single "readAloud.resume".
        if (!readAloudShouldResumeAfterDictation) return;
        readAloudShouldResumeAfterDictation = false;
        if (auto* reader = readAloud()) reader->resumeAfterArbitration();
    });
    dictating.onFinalizeError = lifetime_.guard([this](const std::string& message) { showToast(message); });
    dictating.onStartError = lifetime_.guard([this](const std::string& message) { showToast(message); });
    // Recording happens when the session is finalized, but the announcement waits for
    // onTextInserted. Text rerouted to the Notepad is therefore recorded and never announced as
    // pasted.
    dictating.onSessionFinalizedWithText = lifetime_.guard([this](const std::string& text) { recordDictation(text); });
    dictating.onTextInserted =
        lifetime_.guard([this](const std::string& text) { announceInsertedDictation(text); });
    dictating.onActiveStateChange = lifetime_.guard([this](bool active) {
        dictationActive_ = active;
        updateStatusIcon();
    });
    dictating.onNotepadRequested = lifetime_.guard([this] {
        if (auto* pad = notepad()) pad->open();
        if (auto* window = notepadHUDController()) window->show();
    });
    dictating.onNoFocusedField = lifetime_.guard([this](const std::string& text) {
        // The user's window in front keeps its keyboard: a page or a list
        // there is where the user goes on working.
        const bool otherInFront = services_.otherProgramInFront && services_.otherProgramInFront();
        keepUninsertedText(text, "No text field to type into \u2014 your text is in the Notepad.",
                           otherInFront ? NotepadFocus::leaveKeyboard : NotepadFocus::takeKeyboard);
    });
    dictating.onFocusStolen = lifetime_.guard([this](const std::string& text) {
        keepUninsertedText(text, "Focus changed mid-dictation \u2014 your text is in the Notepad.");
    });
    dictating.onPasteFailed = lifetime_.guard([this](const std::string& text, PasteFailure why) {
        // Where the keys went out the words may be in the user's program: its
        // keyboard stays with it, and the Notepad keeps a copy to one side.
        const bool keysWentOut = why == PasteFailure::unread || why == PasteFailure::unproven;
        keepUninsertedText(text, pasteFailureToast(why),
                           keysWentOut ? NotepadFocus::leaveKeyboard : NotepadFocus::takeKeyboard);
    });
    dictation().setCallbacks(std::move(dictating));
}

void AppCoordinator::recordDictation(const std::string& text) {
    // The candidates are replaced before the usage log records the text, so anything observing the
    // log's changes sees this dictation's words. Blank text replaces them with an empty list.
    recentDictationCandidates_ = QuickAddHint::extractCandidates(text, kQuickAddCandidateLimit);
    if (usageLog_) usageLog_->recordDictation(text);
    // The usage log records every finished dictation. The history records one only while
    // rememberDictationHistory is on.
    if (history_ && preferences_.rememberDictationHistory()) history_->record(text);
}

void AppCoordinator::announceInsertedDictation(const std::string& text) {
    // A text that is blank after trimming is never announced. The announcer comes from
    // statusBarParts_, so without the parts nothing is said.
    const std::string trimmed = platform::text::trim(text);
    if (trimmed.empty() || !statusBarParts_) return;
    // The length is counted in graphemes, not bytes, so "Grüße aus Köln" counts 14 and is read in
    // full. "  " plus 40 characters plus "x\n" trims to 41 graphemes and is read as four words.
    const std::string line = platform::text::graphemeCount(trimmed) > kAnnouncedTextLimit
                                 ? "Dictation pasted, " + std::to_string(spaceSeparatedWords(trimmed)) + " words."
                                 : "Dictation pasted: " + trimmed;
    statusBarParts_->announcer.announce(line, platform::ui::AnnouncementPriority::high);
}

void AppCoordinator::keepUninsertedText(const std::string& text, const std::string& notepadToast, NotepadFocus focus) {
    // The toast names the Notepad only when openNotepad reports that the Notepad took the text,
    // that is, when it is open afterwards.
    if (openNotepad(text, focus)) {
        showToast(notepadToast);
        return;
    }
    // The history holds it already while it remembers dictations; otherwise
    // this once it keeps the text, which would else be lost.
    if (!history_) {
        log_.error("dictated text not inserted and nowhere to keep it: {} chars lost",
                   platform::text::graphemeCount(text));
        showToast("Couldn't insert your dictation, and there was nowhere to keep it.");
        return;
    }
    const auto& entries = history_->entries().get();
    // The stored text is compared after trimming. If the newest entry already holds these words,
    // for example one recordDictation stored for the same session, they are not stored twice.
    // Otherwise they are recorded even while the history does not remember dictations.
    if (entries.empty() || entries.front().text != platform::text::trim(text)) history_->record(text);
    log_.info("notepad unavailable: {} uninserted chars kept in the dictation history",
              platform::text::graphemeCount(text));
    showToast("Couldn't insert your dictation \u2014 copy it from \u201cLast dictation\u201d in the status menu.");
}

// ---- commands ----

bool AppCoordinator::openNotepad(const std::string& seedText, NotepadFocus focus) {
    auto* pad = notepad();
    // Returns false without touching any window when there is no Notepad, so keepUninsertedText
    // falls back to the history.
    if (!pad) return false;
    pad->openWithSeedText(seedText);
    if (auto* window = notepadHUDController()) {
        // The window is shown even when the Notepad refuses the seed text, since the refusal is
        // only known from isOpen afterwards.
        if (focus == NotepadFocus::takeKeyboard)
            window->show();
        else
            window->showWithoutKeyboard();
    }
    // The count is in graphemes of the untrimmed seed text. For example, "lost text" logs 9.
    log_.info("notepad opened with seed text: {} chars (paste-target reroute)", platform::text::graphemeCount(seedText));
    // It stays closed, the text not taken, while a permission it records with is missing.
    return pad->isOpen().get();
}

void AppCoordinator::replayOnboarding() {
    auto* onboarding =
        lazy(onboarding_, onboardingLazy_, "onboarding window", [this] { return factory_.makeOnboardingWindow(); });
    if (!onboarding) return;
    onboarding->replay();
    activateIgnoringOtherApps();
    onboarding->showAndActivate();
}

void AppCoordinator::openQuonReport() {
    auto* window = lazy(quonReportWindow_, reportLazy_, "Quon Report window",
                        [this] { return factory_.makeQuonReportWindow(); });
    if (!window) return;
    // The open time is stored before the window is shown. The read-aloud panel's chipProvider
    // passes it to engagementChipFor, and after this call that returns no chip for a milestone
    // reached earlier.
    preferences_.lastQuonReportOpenedAt.set(clock_->now());
    window->show();
    activateIgnoringOtherApps();
}

void AppCoordinator::showQuickAddHintPanel() {
    auto* panel = lazy(quickAddHintPanel_, quickAddLazy_, "quick-add panel", [this] {
        // The provider is called at each show, not when the panel is built, so one panel always
        // lists the latest dictation's candidates. Once the coordinator is gone it returns an
        // empty list.
        return factory_.makeQuickAddHintPanel([this, alive = lifetime_.weak()] {
            return alive.expired() ? std::vector<std::string>{} : recentDictationCandidates_;
        });
    });
    if (panel) panel->show();
}

ReadAloudHUD* AppCoordinator::readAloudHUD() {
    // The actions are built only with the panel, on the first call, so they are made once per
    // panel.
    return lazy(readAloudHUD_, readAloudHUDLazy_, "read-aloud panel",
                [this] { return factory_.makeReadAloudHUD(readAloudHUDActions()); });
}

ReadAloudHUD::Actions AppCoordinator::readAloudHUDActions() {
    // Skips only mean something while a reading is under way.
    auto skip = [this](void (ReadAloudMode::*op)()) {
        return lifetime_.guard([this, op] {
            auto* reader = readAloud();
            if (!reader) return;
            const auto state = reader->state();
            if (state == ReadAloudState::speaking || state == ReadAloudState::userPaused) (reader->*op)();
        });
    };
    // This is the same state gate for the two skips that take a length: 15 seconds back and 30
    // seconds forward below.
    auto skipSeconds = [this](void (ReadAloudMode::*op)(double), double seconds) {
        return lifetime_.guard([this, op, seconds] {
            auto* reader = readAloud();
            if (!reader) return;
            const auto state = reader->state();
            if (state == ReadAloudState::speaking || state == ReadAloudState::userPaused) (reader->*op)(seconds);
        });
    };
    ReadAloudHUD::Actions actions;
    // Pause, stop, voice and rate have no state gate and go to the reader whenever one exists.
    actions.togglePause = lifetime_.guard([this] {
        if (auto* reader = readAloud()) reader->togglePause();
    });
    actions.stop = lifetime_.guard([this] {
        if (auto* reader = readAloud()) reader->cancel();
    });
    actions.skipBack15s = skipSeconds(&ReadAloudMode::skipBack, 15);
    actions.skipBackParagraph = skip(&ReadAloudMode::skipBackParagraph);
    actions.skipBackSentence = skip(&ReadAloudMode::skipBackSentence);
    actions.skipForwardSentence = skip(&ReadAloudMode::skipForwardSentence);
    actions.skipForwardParagraph = skip(&ReadAloudMode::skipForwardParagraph);
    actions.skipForward30s = skipSeconds(&ReadAloudMode::skipForward, 30);
    actions.setRate = lifetime_.guard([this](float rate) {
        // The preference is written first and even with no reader, so the chosen rate outlasts the
        // current reading.
        preferences_.readAloudRate.set(rate);
        if (auto* reader = readAloud()) reader->setRate(rate);
    });
    actions.setVoice = lifetime_.guard([this](const std::string& identifier) {
        if (auto* reader = readAloud()) reader->setVoice(identifier);
    });
    // Returns a value, so instead of lifetime_.guard it checks a weak handle and yields nullopt
    // once the coordinator is gone or there is no usage log.
    actions.chipProvider = [this, alive = lifetime_.weak()]() -> std::optional<EngagementChip> {
        if (alive.expired() || !usageLog_) return std::nullopt;
        return engagementChipFor(*usageLog_, preferences_.lastQuonReportOpenedAt(), clock_->now());
    };
    actions.openQuonReport = lifetime_.guard([this] { openQuonReport(); });
    return actions;
}

void AppCoordinator::showToast(const std::string& message) {
    // A missing toast service makes every toast in this file a no-op.
    if (services_.showToast) services_.showToast(message);
}

void AppCoordinator::activateIgnoringOtherApps() {
    // Every activation goes through this check, so with no activation service the windows are
    // shown without the app being brought forward.
    if (services_.activateIgnoringOtherApps) services_.activateIgnoringOtherApps();
}

}  // namespace parlowen

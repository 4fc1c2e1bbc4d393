/*
 * Runs a read-aloud session. A press checks permissions and applies any per-app engine or voice
 * rule. For a cloud engine it then checks the key and voice id off the main thread. Next the
 * selection is captured, normalized and optionally summarized, and the cost guard sends the text
 * to the active engine, to the system voice, or nowhere. swapEngine rebuilds the active engine on
 * preference changes, per-app rules, downgrades and fallbacks; a shared link flag cuts a retired
 * engine's callbacks. Each state change publishes a UI snapshot, and temporary engine or voice
 * changes are undone when a reading ends.
 */
#include "Parlowen/readaloud/ReadAloudCoordinator.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Parlowen/notepad/RefinementClient.h"
#include "Parlowen/notepad/Summarizer.h"
#include "Parlowen/kokoro/KokoroVoiceCatalog.h"
#include "Parlowen/readaloud/ReadAloudCostGuard.h"
#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/services/LookoutClient.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/text/Unicode.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

namespace {

// Raw enum text, for logs and reports.
std::string raw(ReadAloudEngineKind kind) { return std::string(rawValue(kind)); }

// Counts graphemes, so summary sizes and mark offsets use user-visible characters, not bytes.
std::int64_t charCount(std::string_view text) { return static_cast<std::int64_t>(platform::text::graphemeCount(text)); }

// Unknown or empty quality ranks last (2), after premium (0) and enhanced (1).
int qualityRank(const std::string& quality) {
    if (quality == "premium") return 0;
    if (quality == "enhanced") return 1;
    return 2;
}

}  // namespace

// A value outside the listed cases gives an empty view.
std::string_view caseName(ReadAloudCoordinator::State state) {
    using S = ReadAloudCoordinator::State;
    switch (state) {
        case S::idle: return "idle";
        case S::capturing: return "capturing";
        case S::summarizing: return "summarizing";
        case S::speaking: return "speaking";
        case S::userPaused: return "userPaused";
        case S::pausedForArbitration: return "pausedForArbitration";
    }
    return {};
}

ReadAloudCoordinator::ReadAloudCoordinator(Dependencies d)
    : preferences_(d.preferences),
      permissions_(d.permissions),
      engines_(d.engines),
      keychain_(d.keychain),
      workspace_(d.workspace),
      costGuard_(d.costGuard),
      record_(std::move(d.record)),
      main_(d.main),
      background_(d.background),
      captureSelection_(std::move(d.captureSelection)),
      onDeviceClient_(std::move(d.onDeviceClient)),
      presentPermissionPreScreen_(std::move(d.presentPermissionPreScreen)),
      kokoroAvailability_(d.kokoroAvailability),
      kokoroDownloadProgress_(std::move(d.kokoroDownloadProgress)),
      kokoroNeedsDownload_(std::move(d.kokoroNeedsDownload)),
      startKokoroDownload_(std::move(d.startKokoroDownload)),
      openReadAloudPreferences_(std::move(d.openReadAloudPreferences)),
      activeEngineKind_(d.preferences.readAloudEngine.get()) {
    // Built directly from the saved preference: there is no old engine to retire yet.
    engine_ = makeEngine(activeEngineKind_);
    // A start never fetches the on-device voice's model: only the user's asking for the voice does.
    if (activeEngineKind_ == ReadAloudEngineKind::kokoro) startKokoroPreparation();
    // Hooks the status callback only when the new engine is the on-device one.
    observeKokoroInitialization();
    // The value at subscription is the engine just made; picking the same one again changes nothing.
    observations_ += preferences_.readAloudEngine.stream().removeDuplicates().dropFirst().subscribe(
        lifetime_.guard([this](ReadAloudEngineKind kind) {
            // Choosing the on-device voice looks again at a voice that could
            // not run here, and starts it from what is on disk. Its model is
            // fetched by Download or the first reading, never by the choice:
            // a click on its card must not cost a metered connection 92 MB.
            if (kind == ReadAloudEngineKind::kokoro && kokoroAvailability_) kokoroAvailability_->forget();
            // swapEngine does nothing when the kind is already active.
            swapEngine(kind);
        }));
    // A new choice of voice tries the on-device voice again after it failed
    // to start (nothing is read meanwhile); the packs are here, so nothing is fetched.
    observations_ += preferences_.kokoroVoiceIdentifier.stream().removeDuplicates().dropFirst().subscribe(
        lifetime_.guard([this](const std::optional<std::string>& voice) {
            // Acts only when the saved engine is the on-device voice, another engine is active
            // (after a fallback), and nothing is being read.
            if (preferences_.readAloudEngine.get() != ReadAloudEngineKind::kokoro ||
                activeEngineKind_ == ReadAloudEngineKind::kokoro || state_ != State::idle)
                return;
            if (kokoroAvailability_) kokoroAvailability_->forget();
            log_.info("read-aloud: the on-device voice is tried again with the new voice");
            swapEngine(ReadAloudEngineKind::kokoro);
            // The store holds the new voice only after telling of it; the
            // engine's start, posted by the swap, reads the voice set here.
            if (auto* kokoro = kokoroEngine(); kokoro && !perAppOverriddenVoice_) kokoro->voiceIdentifier = voice;
        }));
    // The panel follows the download while it shows a reading.
    if (d.watchKokoroDownload)
        observations_ += d.watchKokoroDownload(lifetime_.guard([this] {
            // Republishes only while a reading is shown, so an idle panel is not rebuilt on each
            // progress report.
            if (state_ != State::idle) publish();
        }));
}

// Forgets any cached availability verdict first. A download starts only when the model is needed
// and a starter was given.
void ReadAloudCoordinator::userAsksForOnDeviceVoice() {
    if (kokoroAvailability_) kokoroAvailability_->forget();
    if (kokoroNeedsDownload() && startKokoroDownload_) {
        log_.info("read-aloud: the on-device voice's model is downloaded at the user's request");
        startKokoroDownload_();
    }
}

// When the on-device voice is not the saved engine, this only clears the verdict. Otherwise it may
// start the download and, if idle, swaps to it and prewarms with askedFor set, which skips the
// needs-download check.
void ReadAloudCoordinator::retryOnDeviceVoice() {
    if (preferences_.readAloudEngine.get() != ReadAloudEngineKind::kokoro) {
        if (kokoroAvailability_) kokoroAvailability_->forget();
        return;
    }
    userAsksForOnDeviceVoice();
    // A reading in progress keeps its engine.
    if (state_ != State::idle) return;
    log_.info("read-aloud: the on-device voice is tried again at the user's request");
    swapEngine(ReadAloudEngineKind::kokoro);
    startKokoroPreparation(true);
}

// The lifetime ends first so no guarded callback runs during destruction; the link flag is cleared
// for any engine still holding its callbacks.
ReadAloudCoordinator::~ReadAloudCoordinator() {
    lifetime_.end();
    observations_.clear();
    *engineLink_ = false;
}

// ---- Gestures and controls

void ReadAloudCoordinator::handlePress(bool summarize) {
    // A press during any active reading stops it. While idle it starts one and records whether to
    // summarize. During capture it is ignored.
    switch (state_) {
        case State::summarizing:
        case State::speaking:
        case State::userPaused:
        case State::pausedForArbitration: stop(); return;
        case State::idle:
            summarizeThisSession_ = summarize;
            start();
            return;
        case State::capturing: log_.debug("press ignored: capture in flight"); return;
    }
}

// undoReadingOverrides may swap engines back before the snapshot is published.
void ReadAloudCoordinator::stop() {
    engine_->stop();
    state_ = State::idle;
    lastSpeakText_.reset();
    summarizeThisSession_ = false;
    undoReadingOverrides();
    publish();
}

// Unlike stop, this does nothing at all while idle: no log and no publish.
void ReadAloudCoordinator::cancel() {
    if (state_ == State::idle) return;
    log_.info("read-aloud cancelled");
    stop();
}

// Other states ignore the toggle.
void ReadAloudCoordinator::togglePause() {
    if (state_ == State::speaking) {
        engine_->pause();
        state_ = State::userPaused;
        log_.info("read-aloud user-paused");
        publish();
    } else if (state_ == State::userPaused) {
        engine_->resume();
        state_ = State::speaking;
        log_.info("read-aloud user-resumed");
        publish();
    }
}

// Only a speaking reading is paused here, so a user pause is never turned into one that
// resumeAfterArbitration would end.
void ReadAloudCoordinator::pauseForArbitration() {
    if (state_ != State::speaking) return;
    engine_->pause();
    state_ = State::pausedForArbitration;
    log_.info("read-aloud paused for arbitration");
    publish();
}

void ReadAloudCoordinator::resumeAfterArbitration() {
    if (state_ != State::pausedForArbitration) return;
    engine_->resume();
    state_ = State::speaking;
    log_.info("read-aloud resumed from arbitration");
    publish();
}

// Clearing lastSpeakText_ means an engine error during a preview ends it without falling back,
// since the fallback needs that text.
void ReadAloudCoordinator::previewVoice() {
    if (state_ != State::idle) stop();
    log_.info("read-aloud preview via {}", raw(activeEngineKind_));
    state_ = State::speaking;
    lastSpeakText_.reset();
    engine_->speak(kPreviewText, currentVoiceIdentifier(), preferences_.readAloudRate.get());
}

// ---- Starting a reading

void ReadAloudCoordinator::start() {
    // A reading refused for a missing key, or ended by an engine error
    // without fallback, can leave its overrides behind; left in place, the
    // next override would take the overriding engine for the user's own.
    if (downgradedFromUserEngine_ || perAppOverriddenFromUserEngine_ || perAppOverriddenVoice_)
        undoReadingOverrides();

    // refresh returns the permissions still missing; any missing permission ends the press here.
    if (auto missing = permissions_.refresh(); !missing.empty()) {
        log_.error("read-aloud pressed but permissions incomplete: {}; presenting pre-screen", fmt::join(missing, ", "));
        if (auto kind = permissions_.firstMissingPermission()) {
            if (presentPermissionPreScreen_)
                presentPermissionPreScreen_(*kind);
            else
                log_.info("permission pre-screen is not available in this build");
        }
        return;
    }

    // Applied before the key check so the key checked belongs to the overriding engine.
    applyPerAppOverride();

    // The key is read off the main thread (the keychain may wait for an
    // unlock); the reading counts as capturing meanwhile, so a second press
    // is ignored.
    state_ = State::capturing;
    // A cloud engine first checks its key on the main executor without blocking it; other engines
    // capture at once.
    if (isCloud(activeEngineKind_)) {
        (void)platform::spawn(main_, checkCredentialsThenCapture(this, lifetime_.weak(), activeEngineKind_));
        return;
    }
    beginCapture();
}

platform::Task<void> ReadAloudCoordinator::checkCredentialsThenCapture(ReadAloudCoordinator* self,
                                                                       std::weak_ptr<void> alive,
                                                                       ReadAloudEngineKind kind) {
    // The coordinator may be destroyed, stopped or swapped while this awaits, hence the checks
    // that follow.
    const bool hasKey = co_await self->keychain_.existsAsync(*KeychainStore::Key::of(kind));
    if (alive.expired()) co_return;
    // A stop or a swap during the wait drops this run and leaves the state as the other path set
    // it.
    if (self->state_ != State::capturing || self->activeEngineKind_ != kind) {
        self->log_.info("read-aloud: state changed during capture; discarding");
        co_return;
    }
    if (!hasKey) {
        self->refuseForMissingCredential("credential");
        co_return;
    }
    // The voices that need a voice id would otherwise end the reading at once.
    if (info(kind).voice == ReadAloudVoiceChoice::voiceId) {
        const auto voice = self->currentVoiceIdentifier();
        if (!voice || voice->empty()) {
            self->refuseForMissingCredential("voice id");
            co_return;
        }
    }
    self->beginCapture();
}

// Goes back to idle and opens the preferences when a callback for that was given.
void ReadAloudCoordinator::refuseForMissingCredential(const char* what) {
    state_ = State::idle;
    log_.error("read-aloud pressed but {} is missing its {}; opening prefs", raw(activeEngineKind_), what);
    if (openReadAloudPreferences_)
        openReadAloudPreferences_();
    else
        log_.info("preferences window is not available in this build");
}

// Sets capturing again because this is also reached from the asynchronous key check. The cloud
// warm-up runs on the background executor alongside the capture.
void ReadAloudCoordinator::beginCapture() {
    state_ = State::capturing;
    log_.info("read-aloud start: capturing selection");
    if (isCloud(activeEngineKind_)) (void)platform::spawn(background_, engines_.warmUpConnection(activeEngineKind_));
    (void)platform::spawn(main_, captureAndRead(this, lifetime_.weak()));
}

// Static coroutine taking a raw pointer plus a weak lifetime token; after every await it checks
// the token before touching self.
platform::Task<void> ReadAloudCoordinator::captureAndRead(ReadAloudCoordinator* self, std::weak_ptr<void> alive) {
    std::optional<std::string> captured;
    if (self->captureSelection_) captured = co_await self->captureSelection_();
    if (alive.expired()) co_return;

    // An empty capture is handled before the state check, so it goes idle and calls onNoSelection
    // even if the reading was stopped meanwhile.
    if (!captured || captured->empty()) {
        self->log_.info("read-aloud: no selection captured");
        self->state_ = State::idle;
        self->publish();
        if (self->onNoSelection) self->onNoSelection();
        co_return;
    }
    if (self->state_ != State::capturing) {
        self->log_.info("read-aloud: state changed during capture; discarding");
        co_return;
    }

    // The marks belong to the normalized text only.
    NormalizedSpeech speech = self->normalizer_.normalize(*captured);
    if (speech.text.empty()) {
        self->log_.info("read-aloud: nothing to speak after normalization");
        self->state_ = State::idle;
        self->publish();
        if (self->onNoSelection) self->onNoSelection();
        co_return;
    }

    if (self->summarizeThisSession_) {
        self->state_ = State::summarizing;
        self->publish();
        std::optional<std::string> summary = co_await summarize(self, alive, speech.text);
        if (alive.expired()) co_return;
        if (self->state_ != State::summarizing) {
            self->log_.info("read-aloud: cancelled during summarize; discarding");
            co_return;
        }
        // A summary has no marks of its own, so they are cleared. On failure the full text is read
        // with its marks.
        if (summary) {
            self->spokenMarks_.clear();
            self->guardAndSpeak(*summary);
        } else {
            self->spokenMarks_ = std::move(speech.marks);
            self->guardAndSpeak(speech.text);
        }
        co_return;
    }

    self->spokenMarks_ = std::move(speech.marks);
    self->guardAndSpeak(speech.text);
}

// nullopt means "read the full text". Each failure tells onSummarizeFallback, except a failed
// summary after the reading was stopped.
platform::Task<std::optional<std::string>> ReadAloudCoordinator::summarize(ReadAloudCoordinator* self,
                                                                           std::weak_ptr<void> alive,
                                                                           std::string text) {
    // A missing factory and a null client both lead to the full text.
    std::unique_ptr<RefinementClient> client = self->onDeviceClient_ ? self->onDeviceClient_() : nullptr;
    if (!client) {
        self->log_.info("summarize-read: Apple Intelligence unavailable; reading full text");
        if (self->onSummarizeFallback) self->onSummarizeFallback(kNoOnDeviceModelMessage);
        co_return std::nullopt;
    }
    // Counted before the text is moved into the summarizer.
    const std::int64_t before = charCount(text);
    auto summary = co_await ChunkedSummarizer{}.summarize(std::move(text), SummaryLength::short_,
                                                          modelCallFor(*client), kSummaryBudget,
                                                          kSummaryTimeoutSeconds);
    if (alive.expired()) co_return std::nullopt;
    if (summary) {
        self->log_.info("summarize-read: {} → {} chars on-device", before, charCount(*summary));
        co_return std::move(*summary);
    }
    self->log_.error("summarize-read failed: {}; reading full text", summary.error().description);
    // A reading stopped meanwhile reads nothing, so there is nothing to announce.
    if (self->state_ == State::summarizing && self->onSummarizeFallback)
        self->onSummarizeFallback(kSummaryFailedMessage);
    co_return std::nullopt;
}

// The cost guard picks one outcome: the system voice, the active engine, or ending the reading.
// The outcomes capture the text by reference.
void ReadAloudCoordinator::guardAndSpeak(const std::string& text) {
    const std::int64_t count = charCount(text);
    log_.info("read-aloud: speaking {} chars via {}", count, raw(activeEngineKind_));
    // Resolved with any per-app voice applied.
    const std::string voiceName = engine_->voiceDisplayName(currentVoiceIdentifier());
    ReadAloudCostGuard::Outcomes outcomes{
        .speakWithZoe = [this, &text] { speakWithZoe(text); },
        .speakWithActiveEngine = [this, &text] { speakWithActiveEngine(text); },
        .endReading =
            [this] {
                state_ = State::idle;
                publish();
            },
    };
    costGuard_.guard({.charCount = count, .kind = activeEngineKind_, .voiceDisplayName = voiceName,
                      .autoDowngradeForLargeReads = preferences_.autoDowngradeForLargeReads.get()},
                     outcomes);
}

void ReadAloudCoordinator::speakWithActiveEngine(const std::string& text) {
    // A download of the on-device voice takes minutes; nobody waits for it to hear a selection.
    if (activeEngineKind_ == ReadAloudEngineKind::kokoro) {
        // Any fraction at all means a download is under way.
        if (kokoroDownloadProgress_ && kokoroDownloadProgress_()) {
            log_.info("read-aloud: the on-device voice is still downloading; Apple Speech reads this one");
            speakWithZoe(text);
            return;
        }
        if (kokoroNeedsDownload()) {
            // Reading with the voice is asking for it.
            userAsksForOnDeviceVoice();
            log_.info("read-aloud: the on-device voice's model is not here yet; Apple Speech reads this one");
            speakWithZoe(text);
            return;
        }
    }
    // Resetting the fallback flag lets the first error of this reading fall back.
    state_ = State::speaking;
    if (onSpeakStarted) onSpeakStarted(text);
    lastSpeakText_ = text;
    didFallbackThisSession_ = false;
    engine_->speak(text, currentVoiceIdentifier(), preferences_.readAloudRate.get());
}

// Marks the active engine as downgraded so the reading's end swaps back. If the active engine is
// already the system voice, the mark is ignored later.
void ReadAloudCoordinator::speakWithZoe(const std::string& text) {
    downgradedFromUserEngine_ = activeEngineKind_;
    swapEngine(ReadAloudEngineKind::appleSpeech);
    state_ = State::speaking;
    if (onSpeakStarted) onSpeakStarted(text);
    lastSpeakText_ = text;
    didFallbackThisSession_ = false;
    // The system voice always gets the Zoe identifier and the rate mapped through appleRate.
    engine_->speak(text, std::string(kZoeVoiceIdentifier), appleRate(preferences_.readAloudRate.get()));
}

// ---- Engine callbacks

void ReadAloudCoordinator::handleEngineState(const SpeechSynthesisState& state) {
    // Every state is stored and published; only finished ends the reading.
    engineState_ = state;
    if (state.kind == SpeechSynthesisState::Case::finished) {
        log_.info("read-aloud finished naturally");
        state_ = State::idle;
        lastSpeakText_.reset();
        spokenMarks_.clear();
        summarizeThisSession_ = false;
        // May swap engines; it runs before publish so the snapshot shows the restored engine.
        undoReadingOverrides();
    }
    publish();
}

void ReadAloudCoordinator::handleEngineError(const platform::Error& error) {
    log_.error("read-aloud engine error: {} — engine={} didFallback={}", error.description, raw(activeEngineKind_),
               didFallbackThisSession_);
    record(LookoutClient::Category::readAloudError, "engine error",
                    platform::ReportData{{"engine", raw(activeEngineKind_)},
                                         {"did_fallback", std::string(didFallbackThisSession_ ? "true" : "false")},
                                         {"error", error.description}});

    // Falls back only when the engine is not the system voice, no fallback has happened in this
    // reading, and there is text to speak again. For example, an error on sentence 3 of a cloud
    // reading has the system voice read the whole text from the start.
    if (activeEngineKind_ != ReadAloudEngineKind::appleSpeech && !didFallbackThisSession_ && lastSpeakText_) {
        const ReadAloudEngineKind failed = activeEngineKind_;
        // Copied before the swap, which stops the old engine while its reports can still reach
        // this object.
        const std::string text = *lastSpeakText_;
        didFallbackThisSession_ = true;
        downgradedFromUserEngine_ = failed;
        swapEngine(ReadAloudEngineKind::appleSpeech);
        log_.info("read-aloud auto-fallback: {} → appleSpeech after engine error; re-speaking {} chars", raw(failed),
                  charCount(text));
        state_ = State::speaking;
        lastSpeakText_ = text;
        if (onSpeakStarted) onSpeakStarted(text);
        engine_->speak(text, std::string(kZoeVoiceIdentifier), appleRate(preferences_.readAloudRate.get()));
        return;
    }
    state_ = State::idle;
    // Resetting the engine state keeps the snapshot from still showing loading.
    engineState_ = SpeechSynthesisState::idle();
    lastSpeakText_.reset();
    publish();
}

// ---- The panel's snapshot

void ReadAloudCoordinator::record(LookoutClient::Category category, const std::string& message,
                                  platform::ReportData data) {
    if (record_) record_(category, message, std::move(data));
}

void ReadAloudCoordinator::publish() {
    if (onUIStateChange) onUIStateChange(makeUIState());
}

// A loading engine sets the mode whatever the coordinator state; otherwise idle and capturing hide
// the panel.
ReadAloudUIState ReadAloudCoordinator::makeUIState() const {
    using Mode = ReadAloudUIState::Mode;
    ReadAloudUIState ui;
    if (engineState_.kind == SpeechSynthesisState::Case::loading) {
        ui.mode = Mode::loading;
    } else {
        switch (state_) {
            case State::idle:
            case State::capturing: ui.mode = Mode::hidden; break;
            case State::summarizing: ui.mode = Mode::summarizing; break;
            case State::speaking: ui.mode = Mode::speaking; break;
            case State::userPaused:
            case State::pausedForArbitration: ui.mode = Mode::paused; break;
        }
    }
    if (engineState_.hasSentence()) {
        ui.sentenceIndex = engineState_.sentenceIndex;
        ui.totalSentences = engineState_.totalSentences;
        ui.currentText = engineState_.currentText;
    }
    // Marks are located within lastSpeakText_; with no text there are none.
    ui.currentMarks = marksOfSentence(spokenMarks_, lastSpeakText_.value_or(std::string()), ui.currentText);
    ui.voiceIdentifier = currentVoiceIdentifier();
    ui.voiceName = engine_->voiceDisplayName(ui.voiceIdentifier);
    ui.availableVoices = voicePickerEntries();
    ui.rate = preferences_.readAloudRate.get();
    ui.activeEngine = activeEngineKind_;
    ui.downgradedFromEngine = downgradedFromUserEngine_;
    // The download fraction is shown only while the on-device voice is not started or is
    // downloading.
    if (activeEngineKind_ == ReadAloudEngineKind::kokoro)
        if (auto* kokoro = kokoroEngine()) {
            const auto status = kokoro->initializationStatus();
            ui.kokoroInitializing = status == KokoroEngine::InitializationStatus::notStarted ||
                                    status == KokoroEngine::InitializationStatus::downloading;
            if (ui.kokoroInitializing && kokoroDownloadProgress_)
                ui.kokoroDownloadFraction = kokoroDownloadProgress_();
        }
    ui.isSummary = summarizeThisSession_;
    return ui;
}

// Finds the sentence's first byte occurrence in the text and converts that offset to graphemes. It
// keeps marks lying wholly inside [start, end]. For example, with text "Hi. Yo." and sentence
// "Yo.", start is 4 and end is 7: a mark 4..6 is kept and 2..5 is not. A repeated sentence always
// maps to its first occurrence.
std::vector<SpeechMark> ReadAloudCoordinator::marksOfSentence(const std::vector<SpeechMark>& marks,
                                                              const std::string& text, const std::string& sentence) {
    if (marks.empty() || sentence.empty()) return {};
    const std::size_t at = text.find(sentence);
    if (at == std::string::npos) return {};
    const std::int64_t start = charCount(std::string_view(text).substr(0, at));
    const std::int64_t end = start + charCount(sentence);
    std::vector<SpeechMark> out;
    for (const auto& mark : marks)
        if (mark.range.lowerBound >= start && mark.range.upperBound <= end) out.push_back(mark);
    return out;
}

// ---- Engines

std::shared_ptr<SpeechSynthesisEngine> ReadAloudCoordinator::makeEngine(ReadAloudEngineKind kind) {
    std::shared_ptr<SpeechSynthesisEngine> engine = engines_.makeEngine(kind);
    // The on-device voice starts with the chosen voice's pack, so a new
    // choice is tried with that voice, not with one that failed before.
    if (auto* kokoro = dynamic_cast<KokoroEngine*>(engine.get()))
        kokoro->voiceIdentifier = preferences_.voiceIdentifier(ReadAloudEngineKind::kokoro);
    // Disconnecting flips the link rather than emptying the callbacks: the
    // engine may be inside one of them when it is replaced.
    engineLink_ = std::make_shared<bool>(true);
    engine->onStateChange = lifetime_.guard([this, link = engineLink_](const SpeechSynthesisState& s) {
        if (*link) handleEngineState(s);
    });
    engine->onError = lifetime_.guard([this, link = engineLink_](const platform::Error& e) {
        if (*link) handleEngineError(e);
    });
    return engine;
}

// Stops the old engine and cuts its link, then retires it and makes the new engine. It then resets
// the state, publishes, and prepares the on-device voice if that is the new one.
void ReadAloudCoordinator::swapEngine(ReadAloudEngineKind kind) {
    if (kind == activeEngineKind_) return;
    log_.info("read-aloud engine swap: {} → {}", raw(activeEngineKind_), raw(kind));
    record(LookoutClient::Category::engineSelected, "read-aloud engine swap",
                    platform::ReportData{{"previous_engine", raw(activeEngineKind_)}, {"engine", raw(kind)}});

    std::shared_ptr<SpeechSynthesisEngine> old = engine_;
    old->stop();  // its idle report still arrives
    *engineLink_ = false;
    // Kept alive until a later main-executor turn, because a swap can run from inside the old
    // engine's own callback.
    retired_.push_back(std::move(old));
    main_.post(lifetime_.guard([this] { retired_.clear(); }));

    engine_ = makeEngine(kind);
    activeEngineKind_ = kind;
    // Every swap leaves the coordinator idle; callers that go on speaking set speaking afterwards.
    state_ = State::idle;
    engineState_ = SpeechSynthesisState::idle();
    publish();
    if (kind == ReadAloudEngineKind::kokoro) startKokoroPreparation();
    observeKokoroInitialization();
}

KokoroEngine* ReadAloudCoordinator::kokoroEngine() const { return dynamic_cast<KokoroEngine*>(engine_.get()); }

namespace {
// If the engine is replaced before the task runs, the warm-up is skipped.
platform::Task<void> prewarmIfAlive(std::weak_ptr<KokoroEngine> weak) {
    if (auto engine = weak.lock()) co_await engine->prewarm();
}
}  // namespace

void ReadAloudCoordinator::startKokoroPreparation(bool askedFor) {
    // Needs the on-device engine to be active. Unless asked for, a model still to fetch stops
    // here, so nothing is downloaded at launch or on selection.
    if (!kokoroEngine() || (!askedFor && kokoroNeedsDownload())) return;
    std::weak_ptr<KokoroEngine> weak = std::dynamic_pointer_cast<KokoroEngine>(engine_);
    (void)platform::spawn(main_, prewarmIfAlive(std::move(weak)));
}

void ReadAloudCoordinator::observeKokoroInitialization() {
    auto* kokoro = kokoroEngine();
    if (!kokoro) return;
    // May be called on any thread: only the hop to the main executor happens here.
    kokoro->onInitializationStatusChange = [this, alive = lifetime_.weak(),
                                            &main = main_](KokoroEngine::InitializationStatus status) {
        main.post([this, alive, status] {
            if (!alive.expired()) handleKokoroInitFailure(status);
        });
    };
}

// Every status republishes. Only a failure while the on-device voice is active swaps: "cannot run
// here" swaps quietly, while other failures are logged and reported first. The saved preference is
// left unchanged.
void ReadAloudCoordinator::handleKokoroInitFailure(KokoroEngine::InitializationStatus status) {
    publish();
    if (status != KokoroEngine::InitializationStatus::failed || activeEngineKind_ != ReadAloudEngineKind::kokoro)
        return;
    if (auto* kokoro = kokoroEngine(); kokoro && kokoro->initializationFailure() &&
                                       KokoroEngineError::is(*kokoro->initializationFailure(),
                                                             KokoroEngineError::Case::cannotRunHere)) {
        // The voice said why, once; nothing was unreachable and no retry comes at the next launch.
        log_.debug("read-aloud: the on-device voice cannot run here; the system voice reads aloud");
        swapEngine(ReadAloudEngineKind::appleSpeech);
        return;
    }
    log_.error(
        "read-aloud: kokoro init failed; auto-falling back to Apple Speech for this session (preference unchanged, "
        "retries next launch)");
    record(LookoutClient::Category::kokoroDownloadFailed,
                    "kokoro initialization failed; auto-fallback to Apple Speech",
                    platform::ReportData{{"failure_reason", std::string("huggingface_unreachable")}});
    swapEngine(ReadAloudEngineKind::appleSpeech);
}

// ---- Per-application overrides and moves to the system voice

void ReadAloudCoordinator::applyPerAppOverride() {
    const auto frontmost = workspace_.frontmostApplication();
    const auto rule =
        PerAppRule::lookup(frontmost ? frontmost->bundleIdentifier : std::nullopt, preferences_.perAppRules.get());
    if (!rule) return;
    // Remembers the user's engine for restoring, and swaps only when the rule names a different
    // one.
    if (rule->readAloudEngine && *rule->readAloudEngine != activeEngineKind_) {
        log_.info("read-aloud per-app override: {} wants engine {} (saved is {})", rule->appName,
                  raw(*rule->readAloudEngine), raw(activeEngineKind_));
        perAppOverriddenFromUserEngine_ = activeEngineKind_;
        swapEngine(*rule->readAloudEngine);
    }
    // An empty voice id in a rule is ignored, so the saved voice stays.
    if (rule->readAloudVoiceIdentifier && !rule->readAloudVoiceIdentifier->empty()) {
        log_.info("read-aloud per-app override: {} wants voice {}", rule->appName, *rule->readAloudVoiceIdentifier);
        perAppOverriddenVoice_ = rule->readAloudVoiceIdentifier;
    }
}

// The voice override is always cleared; the engine is restored only if one was recorded and
// differs.
void ReadAloudCoordinator::restorePerAppOverride() {
    perAppOverriddenVoice_.reset();
    if (auto user = perAppOverriddenFromUserEngine_) {
        perAppOverriddenFromUserEngine_.reset();
        if (*user != activeEngineKind_) swapEngine(*user);
    }
}

// The downgrade is undone first, then the per-app rule. Say a rule swapped A to B and an error
// then fell back to the system voice: this swaps to B, then back to A.
void ReadAloudCoordinator::undoReadingOverrides() {
    if (auto user = downgradedFromUserEngine_) {
        downgradedFromUserEngine_.reset();
        if (*user != ReadAloudEngineKind::appleSpeech) swapEngine(*user);
    }
    restorePerAppOverride();
}

// ---- Voices

std::optional<std::string> ReadAloudCoordinator::currentVoiceIdentifier() const {
    // A per-app voice wins over the saved one for any engine.
    if (perAppOverriddenVoice_) return perAppOverriddenVoice_;
    return preferences_.voiceIdentifier(activeEngineKind_);
}

void ReadAloudCoordinator::setCallbacks(ReadAloudCallbacks callbacks) {
    onUIStateChange = std::move(callbacks.onUIStateChange);
    onSpeakStarted = std::move(callbacks.onSpeakStarted);
    onNoSelection = std::move(callbacks.onNoSelection);
    onSummarizeFallback = std::move(callbacks.onSummarizeFallback);
}

void ReadAloudCoordinator::setVoice(const std::string& identifier) {
    // The report is sent even for engines keyed by voice id, which then return without storing or
    // publishing.
    record(LookoutClient::Category::voiceChanged, "read-aloud voice changed",
                    platform::ReportData{{"engine", raw(activeEngineKind_)}, {"voice", identifier}});
    switch (info(activeEngineKind_).voice) {
        case ReadAloudVoiceChoice::systemVoices: preferences_.readAloudVoiceIdentifier.set(identifier); break;
        case ReadAloudVoiceChoice::onDeviceVoices:
            preferences_.kokoroVoiceIdentifier.set(identifier);
            // Pending syntheses are cancelled only when the voice actually changes.
            if (auto* kokoro = kokoroEngine(); kokoro && kokoro->voiceIdentifier != identifier) {
                kokoro->voiceIdentifier = identifier;
                kokoro->cancelPendingSyntheses();
            }
            break;
        case ReadAloudVoiceChoice::namedVoices:
            // An unknown name stores nothing but still publishes.
            if (auto voice = fromRawValue<OpenAITTSVoice>(identifier)) preferences_.openAIVoice.set(*voice);
            break;
        case ReadAloudVoiceChoice::voiceId: return;
    }
    publish();
}

// System voice names kept out of the picker.
const std::vector<std::string>& ReadAloudCoordinator::excludedSystemVoiceNames() {
    static const std::vector<std::string> names{
        "Albert", "Bad News", "Bahh",    "Bells",   "Boing",   "Bubbles", "Cellos",   "Deranged", "Good News",
        "Hysterical", "Jester", "Junior", "Kathy", "Organ", "Pipe Organ", "Princess", "Ralph", "Trinoids",
        "Whisper", "Wobble", "Zarvox", "Grandma", "Grandpa", "Rocko", "Superstar"};
    return names;
}

// Premium first, then enhanced, then the rest; by name within a rank.
bool ReadAloudCoordinator::systemVoiceOrder(const platform::SpeechVoice& a, const platform::SpeechVoice& b) {
    const int qa = qualityRank(a.quality), qb = qualityRank(b.quality);
    return qa != qb ? qa < qb : a.name < b.name;
}

// Keeps voices whose language starts with "en" and whose name is not excluded. The stable sort
// keeps input order for equal rank and name.
std::vector<platform::SpeechVoice> ReadAloudCoordinator::offeredSystemVoices(
    const std::vector<platform::SpeechVoice>& voices) {
    const auto& excluded = excludedSystemVoiceNames();
    std::vector<platform::SpeechVoice> kept;
    for (const auto& v : voices)
        if (v.language.starts_with("en") && std::find(excluded.begin(), excluded.end(), v.name) == excluded.end())
            kept.push_back(v);
    std::stable_sort(kept.begin(), kept.end(), systemVoiceOrder);
    return kept;
}

std::vector<VoicePickerEntry> ReadAloudCoordinator::systemVoiceEntries(
    const std::vector<platform::SpeechVoice>& voices) {
    const auto kept = offeredSystemVoices(voices);
    std::vector<VoicePickerEntry> out;
    for (const auto& v : kept) {
        std::string name = v.name;
        // Only premium and enhanced voices get a quality suffix.
        if (v.quality == "premium")
            name += " (Premium)";
        else if (v.quality == "enhanced")
            name += " (Enhanced)";
        out.push_back({v.identifier, std::move(name)});
    }
    return out;
}

std::vector<VoicePickerEntry> ReadAloudCoordinator::voicePickerEntries() const {
    switch (info(activeEngineKind_).voice) {
        case ReadAloudVoiceChoice::systemVoices:
            // System entries are computed once and cached; the other lists are built on every
            // call.
            if (!systemVoiceEntries_) systemVoiceEntries_ = systemVoiceEntries(engines_.systemVoices());
            return *systemVoiceEntries_;
        case ReadAloudVoiceChoice::onDeviceVoices: {
            std::vector<VoicePickerEntry> out;
            for (const auto& v : KokoroVoiceCatalog::voices())
                out.push_back({std::string(v.id), std::string(v.displayName) +
                                                      (v.accent == KokoroVoiceCatalog::Accent::british ? " (UK)" : "")});
            return out;
        }
        case ReadAloudVoiceChoice::namedVoices: {
            std::vector<VoicePickerEntry> out;
            for (auto voice : allCases<OpenAITTSVoice>())
                out.push_back({std::string(rawValue(voice)), std::string(displayLabel(voice))});
            return out;
        }
        // Engines keyed by voice id offer no picker entries.
        case ReadAloudVoiceChoice::voiceId: return {};
    }
    return {};
}

// Maps a user rate in 0..1 to the system rate, where 0.5 gives the default d. With m = 2·rate:
// below 0.5 gives d/2, up to 1 gives d·m, between 1 and 2 gives d + (m−1)·0.07, and from 2 on
// gives d + 0.07. For example, rate 0.75 gives m = 1.5 and d + 0.035. The result is clamped to the
// platform's limits.
float ReadAloudCoordinator::appleRate(float userRate) {
    const float d = platform::kSpeechDefaultRate;
    const float m = 2 * userRate;
    float rate;
    // Written as a negation so a NaN also takes the slowest branch.
    if (!(m >= 0.5f))
        rate = d * 0.5f;
    else if (m <= 1)
        rate = d * m;
    else if (m < 2)
        rate = d + (m - 1) * 0.07f;
    else
        rate = d + 0.07f;
    return std::clamp(rate, platform::kSpeechMinimumRate, platform::kSpeechMaximumRate);
}

}  // namespace parlowen

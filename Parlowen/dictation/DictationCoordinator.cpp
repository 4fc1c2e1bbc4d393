/*
 * Drives one dictation session at a time, from hotkey gestures to inserted text. A start picks an
 * engine by the frontmost app's rule or the preference, wires its partial and model-loading
 * callbacks, and starts the engine and then the microphone in a background task. A stop moves to
 * Finishing and spawns a finalisation that runs the engine's final text through voice commands and
 * the processor, then inserts it at the captured focus. State goes Idle → Recording (or
 * PendingFinalize after a silent short tap) → Finishing → Idle; gestures that arrive while
 * Finishing are queued and replayed after the finish. Posted closures and tasks check a weak
 * lifetime token, and session-bound ones a session number, so late work for an ended session or a
 * destroyed coordinator does nothing; audio reaches the engine only through the mutex-guarded feed
 * target.
 */
#include "Parlowen/dictation/DictationCoordinator.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "Parlowen/services/audio/AudioCapture.h"
#include "Parlowen/dictation/VoiceCommands.h"
#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/accessibility/Accessibility.h"
#include "platform/log/Log.h"
#include "platform/text/Unicode.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

namespace {

// A function-local static, so the logger is built once on first use, and C++ makes that
// initialisation thread-safe.
const platform::Logger& log() {
    static const platform::Logger logger("com.kelvatrum.Parlowen", "dictation");
    return logger;
}

// The hints first, then the rule's phrases; the first of equal texts keeps its place.
std::vector<std::string> contextualStringsFor(const std::vector<std::string>& hints,
                                              const std::optional<PerAppRule>& rule) {
    // Example: hints {"a","b"} and rule phrases {"b","c"} give {"a","b","c"}; with no rule, only
    // the hints are deduplicated.
    std::vector<std::string> all = hints;
    if (rule) all.insert(all.end(), rule->extraContextualPhrases.begin(), rule->extraContextualPhrases.end());
    std::vector<std::string> out;
    out.reserve(all.size());
    // Each string is searched linearly in the output, so this is quadratic in the phrase count,
    // and an earlier copy always wins.
    for (auto& s : all)
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    return out;
}

// An empty optional is a no-op; resetting afterwards means a second call finds nothing to cancel.
void cancelTask(std::optional<platform::JoinHandle<void>>& task) {
    if (task) task->cancel();
    task.reset();
}

// Finished handles are pruned before each add, so the vector holds only tasks still running, which
// the destructor cancels.
void keepRunning(std::vector<platform::JoinHandle<void>>& tasks, platform::JoinHandle<void> task) {
    std::erase_if(tasks, [](const platform::JoinHandle<void>& t) { return t.done(); });
    tasks.push_back(std::move(task));
}

}  // namespace

// Every EngineResolutionError maps to the same domain with code 0, and start() tests for exactly
// that domain and code to choose the system-engine fallback.
platform::Error toError(EngineResolutionError) {
    return platform::Error::make(
        kEngineResolutionErrorDomain, 0, "groqAPIKeyMissing",
        "The operation couldn’t be completed. (Parlowen.DictationCoordinator.EngineResolutionError error 0.)");
}

// Services are held by reference from the dependencies, while the callables and locale are moved
// in; the vocabulary learner is built over the same preferences store.
DictationCoordinator::DictationCoordinator(Dependencies d)
    : permissions_(d.permissions),
      preferences_(d.preferences),
      hud_(d.hud),
      audio_(d.audio),
      inserter_(d.inserter),
      engines_(d.engines),
      keychain_(d.keychain),
      accessibility_(d.accessibility),
      workspace_(d.workspace),
      main_(d.main),
      locale_(std::move(d.locale)),
      applicationIsActive_(std::move(d.applicationIsActive)),
      keyWindowClassName_(std::move(d.keyWindowClassName)),
      presentPermissionPreScreen_(std::move(d.presentPermissionPreScreen)),
      vocabularyLearner_(d.preferences) {
    // The value current now is skipped; setting the same value again does nothing.
    observations_ += preferences_.dictationEngineMode.stream().removeDuplicates().dropFirst().subscribe(
        [this, weak = lifetime_.weak()](const DictationEngineMode&) {
            // prewarmEngine asserts it runs on the main queue, so the change is posted there, and
            // the weak token drops it if the coordinator has gone by then.
            main_.post([this, weak] {
                if (!weak.expired()) prewarmEngine();
            });
        });
}

DictationCoordinator::~DictationCoordinator() {
    // Ending the lifetime first makes every weak token expire before any member is torn down, so
    // posted closures and suspended tasks return without touching this object.
    lifetime_.end();
    observations_.clear();
    // With the feed target cleared, a buffer arriving now is dropped instead of reaching an
    // engine.
    setFeedTarget(nullptr);
    // The audio callbacks capture this, so they are cleared here, but only if bindAudioCallbacks
    // ran.
    if (audioBound_) {
        audio_.setOnBuffer({});
        audio_.setOnAmplitude({});
    }
    // Stopping waits for a buffer in flight, so nothing reaches this object afterwards.
    audio_.stop();
    // The double-tap timer is cancelled so it never fires into a destroyed object.
    if (auto* pending = std::get_if<PendingFinalize>(&state_)) pending->finalizeWork.cancel();
    if (throttleDetectionTask_) throttleDetectionTask_->cancel();
    if (sessionCapTask_) sessionCapTask_->cancel();
    for (auto& task : backgroundTasks_) task.cancel();
}

// ---- Audio

void DictationCoordinator::bindAudioCallbacks() {
    PARLOWEN_ASSERT_ON(main_);
    audioBound_ = true;
    // Buffers go to onBuffer with no hop to the main queue; feedMutex_ guards the engine pointer
    // read there.
    audio_.setOnBuffer([this](const platform::PcmBuffer& buffer) { onBuffer(buffer); });
    audio_.setOnAmplitude([this, weak = lifetime_.weak()](float level) {
        // The session is read from the atomic at the moment of measurement, so after the hop
        // handleLevel drops a level that belongs to an earlier session.
        const std::int64_t session = audioSession_.load(std::memory_order_relaxed);
        main_.post([this, weak, session, level] {
            if (!weak.expired()) handleLevel(session, level);
        });
    });
}

// The pointer is copied under the lock and the append runs outside it, so setFeedTarget never
// waits on an engine's append.
void DictationCoordinator::onBuffer(const platform::PcmBuffer& buffer) const {
    TranscriptionEngine* engine;
    {
        std::lock_guard lock(feedMutex_);
        engine = feedTarget_;
    }
    if (engine) engine->append(buffer);
}

TranscriptionEngine* DictationCoordinator::feedTarget() const {
    std::lock_guard lock(feedMutex_);
    return feedTarget_;
}

void DictationCoordinator::setFeedTarget(TranscriptionEngine* engine) {
    std::lock_guard lock(feedMutex_);
    feedTarget_ = engine;
}

// Only the current active session's levels reach the panel; one level at or above kAudibleLevel
// marks the session audible, which throttle detection needs.
void DictationCoordinator::handleLevel(std::int64_t session, float level) {
    if (!isActive() || session != sessionNumber_) return;
    hud_.pushAmplitude(level);
    if (level >= kAudibleLevel) audibleAudioDetected_ = true;
}

// ---- Gestures

void DictationCoordinator::handleHotkeyPress(Hotkey key) {
    // While finishing, the press is queued; when idle, it starts a session; a second press of the
    // same key during PendingFinalize is a double tap. Any other press is ignored.
    PARLOWEN_ASSERT_ON(main_);
    if (isFinishing()) {
        queueWhileFinishing({QueuedGesture::Kind::press, key});
        return;
    }
    if (isIdle()) {
        start(key);
        return;
    }
    if (auto* pending = std::get_if<PendingFinalize>(&state_); pending && pending->activeKey == key) {
        pending->finalizeWork.cancel();
        // stop() still finalises the tapped session, so its text is inserted before the notepad is
        // requested.
        stop();
        log().info("double-tap detected (key={}); opening notepad", caseName(key));
        if (onNotepadRequested) onNotepadRequested();
    }
}

void DictationCoordinator::handleHotkeyRelease(Hotkey key) {
    PARLOWEN_ASSERT_ON(main_);
    // The release of a press that waits for the finish goes with it; any
    // other release while finishing (the key of a double tap) is nobody's.
    if (isFinishing()) {
        const bool pressWaits =
            std::any_of(queuedGestures_.begin(), queuedGestures_.end(), [key](const QueuedGesture& g) {
                return g.kind == QueuedGesture::Kind::press && g.key == key;
            });
        if (pressWaits) queueWhileFinishing({QueuedGesture::Kind::release, key});
        return;
    }
    // A toggle session has no active key, so no release ever matches it; only a Recording session
    // of the same key reacts.
    auto* recording = std::get_if<Recording>(&state_);
    if (!recording || recording->activeKey != key) return;
    const std::int64_t held =
        std::chrono::duration_cast<std::chrono::milliseconds>(main_.now() - recording->pressTime).count();
    // A hold longer than kShortTapMilliseconds is a normal push-to-talk end.
    if (held > kShortTapMilliseconds) {
        stop();
        return;
    }
    // A short tap that already produced a partial pastes at once, with no wait for a second tap.
    if (partialsThisSession_ >= 1) {
        log().debug("short tap ({}ms) with speech — eager paste, skipping double-tap window", held);
        stop();
        return;
    }
    // Silent short tap: the engine keeps receiving audio, because the feed target is not cleared,
    // while a second press of the same key is awaited.
    const std::int64_t session = sessionNumber_;
    auto engine = recording->engine;
    // The work item is cancelled by a double tap, a stop or a cancel; the
    // session check keeps a stray one from ending a later session.
    platform::TimerHandle work =
        main_.postAfter(kDoubleTapWindow, [this, weak = lifetime_.weak(), session] {
            if (weak.expired()) return;
            if (isPendingFinalize() && sessionNumber_ == session) stop();
        });
    // The engine moves into PendingFinalize, so activeEngine() still returns it for stop() and
    // cancel().
    state_ = PendingFinalize{key, std::move(engine), work};
    log().debug("short tap ({}ms) silent — waiting {}ms for double-tap", held,
                std::chrono::duration_cast<std::chrono::milliseconds>(kDoubleTapWindow).count());
}

// An active session is stopped, an idle coordinator starts with no key (logged as tap-combo), and
// otherwise the toggle waits for the finish.
void DictationCoordinator::toggle() {
    PARLOWEN_ASSERT_ON(main_);
    if (isActive()) {
        log().debug("toggle: finalizing active session");
        stop();
    } else if (isIdle()) {
        start(std::nullopt);
    } else {
        queueWhileFinishing({QueuedGesture::Kind::toggle});
    }
}

void DictationCoordinator::queueWhileFinishing(QueuedGesture gesture) {
    queuedGestures_.push_back(gesture);
    const char* kind = gesture.kind == QueuedGesture::Kind::press     ? "press"
                       : gesture.kind == QueuedGesture::Kind::release ? "release"
                                                                      : "toggle";
    log().info("{} while session {} finishes; acted on once it has ({} waiting)", kind, sessionNumber_,
               queuedGestures_.size());
}

void DictationCoordinator::replayQueuedGestures() {
    // Each gesture as if given now; one that stops a session leaves the rest for that finish.
    while (!queuedGestures_.empty() && !isFinishing()) {
        const QueuedGesture gesture = queuedGestures_.front();
        queuedGestures_.pop_front();
        switch (gesture.kind) {
        case QueuedGesture::Kind::press: handleHotkeyPress(gesture.key); break;
        case QueuedGesture::Kind::release: handleHotkeyRelease(gesture.key); break;
        case QueuedGesture::Kind::toggle: toggle(); break;
        }
    }
}

void DictationCoordinator::finalizeForModeArbitration() {
    PARLOWEN_ASSERT_ON(main_);
    // Another mode takes over: a dictation waiting to start would fight it.
    queuedGestures_.clear();
    // A session already finishing is left to complete; only an active one is stopped.
    if (!isActive()) return;
    log().info("dictation cancelled by mode arbitration; finalizing");
    stop();
}

// ---- Start

bool DictationCoordinator::applicationIsActive() const { return applicationIsActive_ && applicationIsActive_(); }

std::optional<std::string> DictationCoordinator::frontmostBundleIdentifier() const {
    auto app = workspace_.frontmostApplication();
    return app ? app->bundleIdentifier : std::nullopt;
}

// Every early return below leaves the state as it was, so a refused start stays idle and fires no
// active-state callback.
void DictationCoordinator::start(std::optional<Hotkey> activeKey) {
    // 1. A hold on another key is not the dictation gesture.
    if (activeKey) {
        const Gesture gesture = preferences_.dictationGesture.get();
        // With a hold gesture, only its configured hotkey starts dictation; a toggle passes no key
        // and skips this check.
        if (gesture.isHold() && gesture.hotkey() != activeKey) return;
    }

    // 2. Permissions.
    if (auto missing = permissions_.refresh(); !missing.empty()) {
        log().error("hotkey pressed but permissions incomplete: {}; presenting pre-screen", fmt::join(missing, ", "));
        if (auto kind = permissions_.firstMissingPermission(); kind && presentPermissionPreScreen_)
            presentPermissionPreScreen_(*kind);
        return;
    }

    // 3. The frontmost application's rule.
    const auto frontmost = workspace_.frontmostApplication();
    const std::optional<std::string> bundleId = frontmost ? frontmost->bundleIdentifier : std::nullopt;
    const auto rule = PerAppRule::lookup(bundleId, preferences_.perAppRules.get());
    // A rule's engine mode overrides the global preference for this app only.
    const DictationEngineMode mode =
        rule && rule->engineMode ? *rule->engineMode : preferences_.dictationEngineMode.get();

    // 4. The engine.
    std::shared_ptr<TranscriptionEngine> engine;
    bool systemEngine = false;
    // A missing cloud key is the one recoverable failure: this press uses a freshly made system
    // engine, which is never cached, and the user is told why.
    if (auto resolved = resolveEngine(mode)) {
        engine = std::move(*resolved);
        // The contextual-strings decision follows the kind of the engine actually resolved, not
        // the requested mode.
        systemEngine = cachedEngineKind_ == EngineKind::appleSpeech;
    } else if (resolved.error().is(kEngineResolutionErrorDomain, 0)) {
        log().error("groq selected but no API key in Keychain; falling back to Apple Speech for this press");
        if (onStartError) onStartError(kGroqKeyMissingNotice);
        auto fallback = engines_.makeSystemEngine(locale_);
        if (!fallback) {
            log().error("fallback AppleSpeechEngine also failed: {}", fallback.error().description);
            if (onStartError) onStartError(kFallbackFailedMessage);
            return;
        }
        engine = std::move(*fallback);
        systemEngine = true;
    } else {
        log().error("failed to resolve engine: {}", resolved.error().description);
        if (onStartError) onStartError(kResolveFailedPrefix + resolved.error().description);
        return;
    }

    // 5. Session wiring. Partial results carry the number this session is about to get.
    const LiveDisplayMode liveMode = preferences_.liveDisplayMode.get();
    // The next number is computed before committing, so the callbacks below capture it, and
    // sessionNumber_ only changes in step 6, after which no early return remains.
    const std::int64_t session = sessionNumber_ + 1;
    // The callbacks post to the main queue, which makes the session and lifetime checks in
    // handlePartial and handleModelLoading run there.
    engine->setOnPartial([this, weak = lifetime_.weak(), main = &main_, session, liveMode](const std::string& text) {
        main->post([this, weak, session, liveMode, text] {
            if (!weak.expired()) handlePartial(session, liveMode, text);
        });
    });
    engine->setOnModelLoading([this, weak = lifetime_.weak(), main = &main_, session, liveMode](bool loading) {
        main->post([this, weak, session, liveMode, loading] {
            if (!weak.expired()) handleModelLoading(session, liveMode, loading);
        });
    });
    // Contextual phrases go only to the system engine; cloud engines get none.
    if (systemEngine)
        engines_.setContextualStrings(*engine,
                                      contextualStringsFor(preferences_.dictationContextualPhrases.get(), rule));

    // 6. Session reset.
    lastPartial_.clear();
    partialsThisSession_ = 0;
    audibleAudioDetected_ = false;
    modelLoading_ = false;
    // The previous session's throttle watchdog must not fire a notice into this one.
    cancelTask(throttleDetectionTask_);
    sessionNumber_ = session;
    // The atomic mirror lets the amplitude callback read the session without touching main-queue
    // state.
    audioSession_.store(session, std::memory_order_relaxed);

    // 7. Focus.
    capturedFocus_ = FocusSnapshot::capture(accessibility_, workspace_);

    // 8. From here on microphone buffers reach the engine.
    setFeedTarget(engine.get());

    // 9.
    state_ = Recording{activeKey, engine, main_.now()};
    if (onActiveStateChange) onActiveStateChange(true);

    // 10.
    log().info(
        "recording start session={} (key={}, engine={}, mode={}, liveMode={}, perAppRule={}) frontmost={} "
        "appActive={}",
        session, activeKey ? std::string(caseName(*activeKey)) : std::string("tap-combo"), engine->name(),
        rawValue(mode), rawValue(liveMode), rule ? rule->appName : std::string("none"),
        bundleId.value_or("nil"), applicationIsActive());

    // 11.
    if (liveMode == LiveDisplayMode::hud) {
        hud_.show(engine->name());
        // An empty localized name falls back to "this app" in the throttle notice.
        std::string appName = frontmost && !frontmost->localizedName.empty() ? frontmost->localizedName : "this app";
        startThrottleDetection(session, std::move(appName));
    }

    // 12.
    if (mode == DictationEngineMode::speed) startSessionCap(session);

    // 13.
    keepRunning(backgroundTasks_, platform::spawn(main_, runStartCapture(this, lifetime_.weak(), engine, session)));
}

// Awaits the engine start and then either gives up quietly, tears the session down, cancels the
// engine for a session that has moved on, or starts the microphone.
platform::Task<void> DictationCoordinator::runStartCapture(DictationCoordinator* self, std::weak_ptr<void> alive,
                                                           std::shared_ptr<TranscriptionEngine> engine,
                                                           std::int64_t session) {
    platform::Status started = co_await engine->start();
    if (alive.expired()) co_return;
    // current means the session is still this one and still holds this engine in Recording or
    // PendingFinalize.
    const bool current = self->sessionNumber_ == session && self->activeEngine() == engine;
    // A start the session's own cancel overtook: the engine started nothing.
    if (!started && !current && started.error().isCancellation()) {
        log().info("session {} ended during engine warm-up; not starting audio", session);
        co_return;
    }
    if (!started) {
        log().error("failed to start recording: {}", started.error().description);
        // A session that has ended meanwhile (or a newer one) is not this task's to tear down.
        if (current) self->startFailureTeardown(engine);
        co_return;
    }
    // The engine started but the session stopped, was cancelled or was replaced during the wait.
    if (!self->isRecording() || self->sessionNumber_ != session) {
        log().info("session {} ended during engine warm-up; not starting audio", session);
        // A newer session may be recording with the same cached engine.
        if (self->sessionNumber_ == session || self->activeEngine() != engine) engine->cancel();
        co_return;
    }
    const platform::PcmFormat format = self->audio_.captureFormat();
    // A non-positive sample rate means no usable capture format, and prepare is skipped.
    if (format.sampleRate > 0) engine->prepare(format);
    // A microphone failure ends the session the same way as an engine failure.
    if (auto mic = self->audio_.start(); !mic) {
        log().error("failed to start recording: {}", mic.error().description);
        self->startFailureTeardown(engine);
    }
}

// Only Recording and PendingFinalize own an engine; Idle and Finishing return null.
std::shared_ptr<TranscriptionEngine> DictationCoordinator::activeEngine() const {
    if (auto* r = std::get_if<Recording>(&state_)) return r->engine;
    if (auto* p = std::get_if<PendingFinalize>(&state_)) return p->engine;
    return nullptr;
}

// Tears down a session that never got going: no finalisation runs, the state goes straight to
// Idle, and the user gets the microphone-start message even when the engine start failed.
void DictationCoordinator::startFailureTeardown(const std::shared_ptr<TranscriptionEngine>& engine) {
    setFeedTarget(nullptr);
    audio_.stop();
    engine->cancel();
    hud_.hide();
    cancelTask(sessionCapTask_);
    if (auto* pending = std::get_if<PendingFinalize>(&state_)) pending->finalizeWork.cancel();
    state_ = Idle{};
    capturedFocus_.reset();
    if (onActiveStateChange) onActiveStateChange(false);
    if (onStartError) onStartError(kMicrophoneStartFailedMessage);
}

// Partials for another session, or after the state has left Recording, are dropped.
void DictationCoordinator::handlePartial(std::int64_t session, LiveDisplayMode liveMode, const std::string& text) {
    if (!isRecording() || session != sessionNumber_) return;
    // Identical repeats are not counted, so partialsThisSession_ counts distinct texts, which the
    // eager paste and throttle detection rely on.
    if (text == lastPartial_) return;
    lastPartial_ = text;
    ++partialsThisSession_;
    // Any partial proves recognition works, so the throttle notice is no longer needed.
    cancelTask(throttleDetectionTask_);
    // Voice commands are applied for display only; the final text gets them again in runFinalize.
    std::string shown = applyVoiceCommands(text, preferences_.enabledVoiceCommands.get());
    if (liveMode == LiveDisplayMode::hud) hud_.updatePartial(std::move(shown));
}

void DictationCoordinator::handleModelLoading(std::int64_t session, LiveDisplayMode liveMode, bool loading) {
    // The panel stays up while the session finishes, which waits for the load.
    if (session != sessionNumber_ || isIdle()) return;
    // modelLoading_ suppresses the throttle notice while the model loads.
    modelLoading_ = loading;
    log().info("session {}: {}", session, loading ? "the recogniser is loading its model" : "the recogniser's model is ready");
    if (liveMode == LiveDisplayMode::hud) hud_.showModelLoading(loading);
}

// ---- Stop, finalisation, cancel

void DictationCoordinator::stop() {
    PARLOWEN_ASSERT_ON(main_);
    // Stopping is a no-op from Idle or Finishing, so repeated stops and timers firing late do
    // nothing.
    if (isIdle() || isFinishing()) return;
    if (auto* pending = std::get_if<PendingFinalize>(&state_)) pending->finalizeWork.cancel();
    // The engine is taken before state_ is replaced, because activeEngine() reads it from the
    // state.
    auto engine = activeEngine();
    // The feed is cut before the microphone stops, so no buffer reaches an engine that is already
    // finishing.
    setFeedTarget(nullptr);
    state_ = Finishing{};
    audio_.stop();
    log().info("recording stop — finalizing (engine={})", engine->name());
    // The finalisation keeps the session it belongs to, even when a newer one begins meanwhile.
    FinalizeInput input{engine, sessionNumber_, partialsThisSession_, capturedFocus_};
    keepRunning(backgroundTasks_, platform::spawn(main_, runFinalize(this, lifetime_.weak(), std::move(input))));
}

platform::Task<void> DictationCoordinator::runFinalize(DictationCoordinator* self, std::weak_ptr<void> alive,
                                                       FinalizeInput input) {
    // On failure the error callback fires and the session still ends, so the state never stays in
    // Finishing.
    platform::Result<std::string> finished = co_await input.engine->finish();
    if (alive.expired()) co_return;
    if (!finished) {
        log().error("finalize failed: {}", finished.error().description);
        if (self->onFinalizeError) self->onFinalizeError(kFinalizeFailedMessage);
        self->finishSession(input.session);
        co_return;
    }
    // Voice commands run before the processor; text that comes out empty inserts nothing.
    const std::string text = self->processor_.process(
        applyVoiceCommands(*finished, self->preferences_.enabledVoiceCommands.get()));
    if (text.empty()) {
        log().info("no speech recognized (partials={})", input.partials);
        self->finishSession(input.session);
        co_return;
    }
    log().info("transcribed {} chars (partials={})", platform::text::graphemeCount(text), input.partials);
    const std::optional<std::string> keyWindow =
        self->keyWindowClassName_ ? self->keyWindowClassName_() : std::nullopt;
    log().info("pre-insert session={} ax={} frontmost={} keyWindow={} appActive={}", input.session,
               self->accessibility_.isTrusted(), self->frontmostBundleIdentifier().value_or("nil"),
               keyWindow.value_or("nil"), self->applicationIsActive());
    // The secure flag is read before the focus snapshot is moved into the inserter.
    const bool secure = input.focus && input.focus->isSecureField;
    self->inserter_.insert(text, std::move(input.focus));
    if (secure) {
        log().info("secure field — skipping vocab + history persistence for dictated text");
    } else {
        // Text from a secure field is inserted but never learned or reported to the history
        // callback.
        self->vocabularyLearner_.learn(text);
        if (self->onSessionFinalizedWithText) self->onSessionFinalizedWithText(text);
    }
    self->finishSession(input.session);
}

void DictationCoordinator::finishSession(std::int64_t session) {
    // A newer session began meanwhile (a cancel while finishing, then a
    // press): its panel, focus, watchdogs and state are not ours to end.
    if (session != sessionNumber_) {
        log().debug("session {} finalized after session {} began; leaving the newer session alone", session,
                    sessionNumber_);
        return;
    }
    // Clears the panel, the watchdogs, the focus and the state, then notifies.
    hud_.hide();
    lastPartial_.clear();
    cancelTask(throttleDetectionTask_);
    cancelTask(sessionCapTask_);
    capturedFocus_.reset();
    state_ = Idle{};
    if (onActiveStateChange) onActiveStateChange(false);
    if (onSessionFinalized) onSessionFinalized();
    // Replay comes last, so queued gestures see an idle coordinator and the callbacks have already
    // fired.
    replayQueuedGestures();
}

// Cancel discards the session with no finalisation and no insertion, from any state.
void DictationCoordinator::cancel() {
    PARLOWEN_ASSERT_ON(main_);
    // The user closed the panel, or the program quits: nothing waits to start.
    queuedGestures_.clear();
    setFeedTarget(nullptr);
    audio_.stop();
    // Read before the state is cleared, so the callback fires only when an active session actually
    // ended.
    const bool wasActive = isActive();
    if (auto* recording = std::get_if<Recording>(&state_)) {
        recording->engine->cancel();
    } else if (auto* pending = std::get_if<PendingFinalize>(&state_)) {
        pending->engine->cancel();
        pending->finalizeWork.cancel();
    }
    cancelTask(sessionCapTask_);
    // Clears any countdown the session cap left on the panel.
    hud_.setSessionRemainingSeconds(std::nullopt);
    state_ = Idle{};
    capturedFocus_.reset();
    if (wasActive && onActiveStateChange) onActiveStateChange(false);
}

// ---- Engine choice and warm-up

void DictationCoordinator::dropCachedEngine() {
    // All four fields are cleared together, so both cache checks fail until a new engine is
    // stored.
    cachedEngine_.reset();
    cachedEngineKind_.reset();
    cachedGroqKey_.clear();
    cachedGroqModel_.reset();
}

platform::Result<std::shared_ptr<TranscriptionEngine>> DictationCoordinator::resolveEngine(DictationEngineMode mode) {
    PARLOWEN_ASSERT_ON(main_);
    // Every mode other than groq uses the system engine.
    if (mode != DictationEngineMode::groq) return resolveSystemEngine();
    // The start of a session has no await point, so this read blocks the
    // main thread while a locked keyring shows its unlock prompt; the
    // warm-up reads the key off the main thread instead.
    return resolveCloudEngine(keychain_.read(KeychainStore::Key::groq));
}

platform::Result<std::shared_ptr<TranscriptionEngine>> DictationCoordinator::resolveSystemEngine() {
    // A cached system engine is reused; otherwise any cached cloud engine is cancelled before
    // being replaced.
    if (cachedEngineKind_ == EngineKind::appleSpeech && cachedEngine_) return cachedEngine_;
    if (cachedEngine_) cachedEngine_->cancel();
    dropCachedEngine();
    auto made = engines_.makeSystemEngine(locale_);
    // On failure the cache stays empty, so the next resolution tries again.
    if (!made) return platform::fail(made.error());
    cachedEngine_ = std::move(*made);
    cachedEngineKind_ = EngineKind::appleSpeech;
    return cachedEngine_;
}

platform::Result<std::shared_ptr<TranscriptionEngine>> DictationCoordinator::resolveCloudEngine(
    const platform::Result<std::string>& key) {
    // The key is read at every resolution: a cloud engine built with another
    // key or model than the stored ones is rebuilt.
    const GroqTranscriptionModel model = preferences_.groqModel.get();
    // Example: the same key with a changed model misses the cache, so the old cloud engine is
    // cancelled and a new one is built.
    if (key && !key->empty() && cachedEngineKind_ == EngineKind::groq && cachedEngine_ && cachedGroqKey_ == *key &&
        cachedGroqModel_ == model)
        return cachedEngine_;
    if (cachedEngine_) cachedEngine_->cancel();
    dropCachedEngine();
    // The cache has already been dropped, so a removed key also discards the old cloud engine.
    if (!key || key->empty()) return platform::fail(toError(EngineResolutionError::groqAPIKeyMissing));
    // The cloud factory returns the engine directly; no failure path exists here.
    cachedEngine_ = engines_.makeCloudEngine(*key, model);
    cachedEngineKind_ = EngineKind::groq;
    cachedGroqKey_ = *key;
    cachedGroqModel_ = model;
    return cachedEngine_;
}

void DictationCoordinator::prewarmMicrophone() { audio_.prewarm(); }

// Coordinator callbacks are stored on the object, while the insertion ones are handed straight to
// the inserter.
void DictationCoordinator::setCallbacks(DictationCallbacks callbacks) {
    onActiveStateChange = std::move(callbacks.onActiveStateChange);
    onSessionFinalized = std::move(callbacks.onSessionFinalized);
    onSessionFinalizedWithText = std::move(callbacks.onSessionFinalizedWithText);
    onFinalizeError = std::move(callbacks.onFinalizeError);
    onStartError = std::move(callbacks.onStartError);
    onNotepadRequested = std::move(callbacks.onNotepadRequested);
    inserter_.setOnNoFocusedField(std::move(callbacks.onNoFocusedField));
    inserter_.setOnFocusStolen(std::move(callbacks.onFocusStolen));
    inserter_.setOnPasteFailed(std::move(callbacks.onPasteFailed));
    inserter_.setOnInserted(std::move(callbacks.onTextInserted));
}

// The warm-up is skipped unless idle; the session number it records lets the task detect a session
// that starts meanwhile.
void DictationCoordinator::prewarmEngine() {
    PARLOWEN_ASSERT_ON(main_);
    if (!isIdle()) {
        log().debug("prewarmEngine skipped — session active");
        return;
    }
    keepRunning(backgroundTasks_, platform::spawn(main_, runPrewarm(this, lifetime_.weak(), sessionNumber_)));
}

platform::Task<void> DictationCoordinator::runPrewarm(DictationCoordinator* self, std::weak_ptr<void> alive,
                                                      std::int64_t sessionAtStart) {
    // The mode is read when the task runs, not when the warm-up was asked for.
    const DictationEngineMode mode = self->preferences_.dictationEngineMode.get();
    std::optional<platform::Result<std::string>> groqKey;
    if (mode == DictationEngineMode::groq) {
        groqKey = co_await self->keychain_.readAsync(KeychainStore::Key::groq);
        // The key read suspends, so the lifetime is checked again before anything else is touched.
        if (alive.expired()) co_return;
    }
    // A session that began since the warm-up was asked for records with the
    // cached engine: resolving now could cancel it.
    if (!self->isIdle() || self->sessionNumber_ != sessionAtStart) {
        log().debug("prewarmEngine skipped — session active");
        co_return;
    }
    // Having a key result means groq mode, which selects the cloud engine.
    auto resolved = groqKey ? self->resolveCloudEngine(*groqKey) : self->resolveSystemEngine();
    if (!resolved) {
        log().error("engine prewarm failed: {}", resolved.error().description);
        co_return;
    }
    std::shared_ptr<TranscriptionEngine> engine = std::move(*resolved);
    // Starting and then cancelling warms the engine up without keeping it running.
    platform::Status started = co_await engine->start();
    if (alive.expired()) co_return;
    if (!started) {
        // Overtaken by a session's start or a cancel on the same engine: nothing failed.
        if (started.error().isCancellation()) log().debug("engine prewarm overtaken");
        else log().error("engine prewarm failed: {}", started.error().description);
        co_return;
    }
    // Once a session has begun it records with this same cached engine: the
    // warm-up's cancel would end its recognition.
    if (self->isIdle() && self->sessionNumber_ == sessionAtStart) engine->cancel();
    log().info("prewarmed engine ({})", engine->name());
}

// ---- Watchdogs

void DictationCoordinator::startSessionCap(std::int64_t session) {
    // Only one cap runs at a time; a new session's cap replaces the old one.
    if (sessionCapTask_) sessionCapTask_->cancel();
    sessionCapTask_ = platform::spawn(main_, runSessionCap(this, lifetime_.weak(), session, main_.now()));
}

// Polls until cancelled, until the session stops recording or changes, or until the limit forces a
// stop, updating the panel's countdown on each pass.
platform::Task<void> DictationCoordinator::runSessionCap(DictationCoordinator* self, std::weak_ptr<void> alive,
                                                         std::int64_t session, platform::TimePoint startTime) {
    for (;;) {
        std::stop_token stop = co_await platform::currentStopToken();
        if (stop.stop_requested() || alive.expired()) co_return;
        if (!self->isRecording() || self->sessionNumber_ != session) co_return;
        const double elapsed = std::chrono::duration<double>(self->main_.now() - startTime).count();
        // Example: with a base of 60 s and 12.3 s elapsed, ceil(47.7) shows 48; past the base it
        // stays at 0.
        const int remaining = static_cast<int>(std::max(0.0, std::ceil(kSessionCapBaseSeconds - elapsed)));
        self->hud_.setSessionRemainingSeconds(remaining);
        if (elapsed >= kSessionCapLimitSeconds) {
            log().info("apple-speech cap hit at {:f}s; force-finalizing", elapsed);
            // stop() moves the state to Finishing, so the loop would end on its next pass anyway;
            // the return ends it now.
            self->stop();
            co_return;
        }
        (void)co_await platform::sleepFor(kSessionCapPollInterval);
    }
}

void DictationCoordinator::startThrottleDetection(std::int64_t session, std::string appName) {
    // A one-shot check per session; start() cancels the previous one before a new session begins.
    throttleDetectionTask_ =
        platform::spawn(main_, runThrottleDetection(this, lifetime_.weak(), session, std::move(appName)));
}

platform::Task<void> DictationCoordinator::runThrottleDetection(DictationCoordinator* self, std::weak_ptr<void> alive,
                                                                std::int64_t session, std::string appName) {
    // A failed sleep means cancellation, as does a stop request seen after waking.
    platform::Status slept = co_await platform::sleepFor(kThrottleDetectionDelay);
    if (!slept || alive.expired()) co_return;
    std::stop_token stop = co_await platform::currentStopToken();
    if (stop.stop_requested()) co_return;
    // A recogniser loading its model has no words yet: the panel says so instead.
    if (self->isRecording() && self->sessionNumber_ == session && self->partialsThisSession_ == 0 &&
        self->audibleAudioDetected_ && !self->modelLoading_) {
        log().info("throttle detected: 0 partials in 1.5s with audible audio (frontmost={})", appName);
        self->hud_.showThrottleNotice(appName);
    }
}

}  // namespace parlowen

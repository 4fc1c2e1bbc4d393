/*
 * Exercises the dictation coordinator against fakes, in virtual time on a manual executor:
 * runUntilIdle runs whatever is posted without moving the clock, while advance and
 * advanceUntilIdle step through delays such as the 400 ms double-tap window, the session cap and
 * the throttle delay. The fake engines, the recording panel, the recording inserter and the
 * coordinator's outcome callbacks all append to one shared event list, so a test can assert the
 * order of calls across collaborators. The fixture builds a real audio capture over a fake input
 * engine, a focused element and a frontmost application that share one process id, and a hold
 * gesture on the right Option key. One test drives the buffer path from a real worker thread.
 */
#include "Parlowen/dictation/DictationCoordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "Parlowen/services/audio/AudioCapture.h"
#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/accessibility/testing/FakeAccessibility.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioInputEngine.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "platform/log/CaptureSink.h"
#include "platform/permissions/PermissionSource.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/workspace/Workspace.h"
#include "platform/audio/testing/FakeAudioHardware.h"
#include "platform/audio/testing/FakeAudioInputEngine.h"
#include "platform/permissions/testing/FakePermissionSource.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using ::testing::ElementsAre;

using Events = std::vector<std::string>;

// A transcription engine whose start and finish answer after delays a test
// sets, in virtual time on the executor that awaits them.
class FakeEngine : public TranscriptionEngine {
public:
    // The name prefixes every event this engine records, as "<name>.start"; events is held by
    // reference, so the list must outlive the engine, as the fixture's member does.
    FakeEngine(std::string name, Events& events) : name_(std::move(name)), events_(events) {}

    std::string name() const override { return name_; }
    // The callback is copied under the mutex and returned, so the caller runs it without holding
    // the lock while the coordinator may replace it from the main thread.
    PartialCallback onPartial() const override {
        std::lock_guard lock(mutex_);
        return onPartial_;
    }
    void setOnPartial(PartialCallback callback) override {
        std::lock_guard lock(mutex_);
        onPartial_ = std::move(callback);
    }
    // Keeps the format so a test can check that the engine was prepared with the capture's 48 kHz
    // mono float format.
    void prepare(const platform::PcmFormat& format) override { prepared = format; }
    // The counter and the event are recorded at the call, before any delay, so the event order
    // shows when the coordinator asked for a start, not when the start answered.
    platform::Task<platform::Status> start() override {
        ++starts;
        events_.push_back(name_ + ".start");
        return startImpl(this);
    }
    // Runs on whatever thread delivers the buffer, the worker thread in the threaded test, hence
    // the atomic count; onAppend lets that test act from inside an append.
    void append(const platform::PcmBuffer&) override {
        appends.fetch_add(1);
        if (onAppend) onAppend();
    }
    platform::Task<platform::Result<std::string>> finish() override {
        ++finishes;
        events_.push_back(name_ + ".finish");
        return finishImpl(this);
    }
    // Only records the call: a start or finish already under way still answers with its configured
    // result once its delay has passed.
    void cancel() override {
        ++cancels;
        events_.push_back(name_ + ".cancel");
    }

    // Sends a partial result the way an engine does: through its callback.
    void emitPartial(const std::string& text) const {
        if (auto cb = onPartial()) cb(text);
    }
    void setOnModelLoading(ModelLoadingCallback callback) override {
        std::lock_guard lock(mutex_);
        onModelLoading_ = std::move(callback);
    }
    // Same copy-then-call pattern as the partial path: the lock is released before the callback
    // runs.
    void emitModelLoading(bool loading) const {
        ModelLoadingCallback cb;
        {
            std::lock_guard lock(mutex_);
            cb = onModelLoading_;
        }
        if (cb) cb(loading);
    }

    // Test knobs read by the start and finish coroutines: a zero delay answers without sleeping,
    // and the factory's configure hook sets them on each new engine before the coordinator
    // receives it.
    platform::Duration startDelay{0};
    platform::Status startResult = platform::ok();
    platform::Duration finishDelay{0};
    platform::Result<std::string> finishResult = std::string();
    std::function<void()> onAppend;  // audio thread

    // Main-thread counters; appends is atomic because the buffer path runs on another thread.
    int starts = 0, finishes = 0, cancels = 0;
    std::atomic<int> appends{0};
    std::optional<platform::PcmFormat> prepared;

private:
    // A sleep that reports failure is returned as the start's status in place of startResult.
    static platform::Task<platform::Status> startImpl(FakeEngine* self) {
        if (self->startDelay > platform::Duration{0})
            if (auto slept = co_await platform::sleepFor(self->startDelay); !slept) co_return slept;
        co_return self->startResult;
    }
    // A sleep that reports failure becomes the finish's error, so a finish cut short yields no
    // text.
    static platform::Task<platform::Result<std::string>> finishImpl(FakeEngine* self) {
        if (self->finishDelay > platform::Duration{0})
            if (auto slept = co_await platform::sleepFor(self->finishDelay); !slept)
                co_return platform::fail(slept.error());
        co_return self->finishResult;
    }

    std::string name_;
    Events& events_;
    mutable std::mutex mutex_;
    PartialCallback onPartial_;
    ModelLoadingCallback onModelLoading_;
};

// Records each request and keeps a shared owner of every engine it builds, so tests can reach and
// inspect engines after the coordinator has dropped them. systemFailure makes every system build
// fail; configure runs on each new engine of either kind before it is handed out.
class FakeEngineFactory : public DictationEngineFactory {
public:
    explicit FakeEngineFactory(Events& events) : events_(events) {}

    platform::Result<std::shared_ptr<TranscriptionEngine>> makeSystemEngine(const std::string& locale) override {
        locales.push_back(locale);
        if (systemFailure) return platform::fail(*systemFailure);
        auto engine = std::make_shared<FakeEngine>("Apple Speech", events_);
        if (configure) configure(*engine);
        systemMade.push_back(engine);
        return std::shared_ptr<TranscriptionEngine>(engine);
    }
    std::shared_ptr<TranscriptionEngine> makeCloudEngine(const std::string& apiKey,
                                                         GroqTranscriptionModel model) override {
        cloudArgs.emplace_back(apiKey, model);
        auto engine = std::make_shared<FakeEngine>("Groq", events_);
        if (configure) configure(*engine);
        cloudMade.push_back(engine);
        return engine;
    }
    void setContextualStrings(TranscriptionEngine& engine, std::vector<std::string> strings) override {
        // Keyed by engine address, so a test looks up one engine's hints with &systemEngine().
        hints[&engine] = std::move(strings);
    }

    std::optional<platform::Error> systemFailure;
    std::function<void(FakeEngine&)> configure;
    std::vector<std::string> locales;
    std::vector<std::shared_ptr<FakeEngine>> systemMade, cloudMade;
    std::vector<std::pair<std::string, GroqTranscriptionModel>> cloudArgs;
    std::map<TranscriptionEngine*, std::vector<std::string>> hints;

private:
    Events& events_;
};

// Records what a session does to the panel.
class RecordingHUD : public DictationHUD {
public:
    explicit RecordingHUD(Events& events) : events_(events) {}
    // Only show and hide go to the shared event list, where their order against engine and
    // callback events matters; partials, levels, notices, loading flags and countdown values go to
    // their own vectors, where tests check counts and values.
    void show(std::string engineName) override { events_.push_back("hud.show " + engineName); }
    void updatePartial(std::string partial) override { partials.push_back(std::move(partial)); }
    void pushAmplitude(float level) override { levels.push_back(level); }
    void showThrottleNotice(std::string_view appName) override { throttleNotices.emplace_back(appName); }
    void showModelLoading(bool loading) override { modelLoading.push_back(loading); }
    // Every published remaining-seconds value is kept, nullopt included, so the cap test can count
    // polls and check first and last values.
    void setSessionRemainingSeconds(std::optional<int> seconds) override { countdown.push_back(seconds); }
    void hide() override { events_.push_back("hud.hide"); }
    void setOnSelectInputDevice(std::function<void(std::optional<std::string>)>) override {}
    void setOnCancel(std::function<void()>) override {}

    std::vector<std::string> partials, throttleNotices;
    std::vector<bool> modelLoading;
    std::vector<float> levels;
    std::vector<std::optional<int>> countdown;

private:
    Events& events_;
};

class RecordingInserter : public DictationTextInsertion {
public:
    explicit RecordingInserter(Events& events) : events_(events) {}
    // Records the text with the focus it was given; with confirms set it reports the text as
    // inserted at once, from inside insert.
    void insert(const std::string& text, std::optional<FocusSnapshot> focus) override {
        events_.push_back("insert " + text);
        inserted.emplace_back(text, std::move(focus));
        if (confirms && onInserted_) onInserted_(text);
    }
    void setOnInserted(std::function<void(const std::string&)> callback) override { onInserted_ = std::move(callback); }
    std::vector<std::pair<std::string, std::optional<FocusSnapshot>>> inserted;
    bool confirms = false;  // tells at once that the text is in the field

private:
    Events& events_;
    std::function<void(const std::string&)> onInserted_;
};

// A full tap buffer of 48 kHz mono float samples alternating between +amplitude and −amplitude, so
// every sample has the same magnitude; tests use 0.5 as audible and 0.004 as quiet.
platform::PcmBuffer toneBuffer(float amplitude) {
    platform::PcmBuffer buffer(platform::PcmFormat::float32(48000, 1), AudioCapture::kTapBufferFrames);
    buffer.setFrameLength(AudioCapture::kTapBufferFrames);
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) buffer.setSample(0, i, i % 2 ? amplitude : -amplitude);
    return buffer;
}

class DictationCoordinatorTest : public ::testing::Test {
protected:
    // The capture takes ownership of the fake input engine; the raw pointer stays for delivering
    // buffers and scripting start failures. The focused element and the frontmost application
    // share process id 4242, so captured focus and the frontmost bundle identifier agree, and the
    // right Option hold gesture matches pressAndStart's default key.
    DictationCoordinatorTest() {
        auto inputOwner = std::make_unique<platform::FakeAudioInputEngine>();
        input = inputOwner.get();
        audio = std::make_unique<AudioCapture>(std::move(inputOwner), hardware, defaults, ex);
        element->pid = 4242;
        ax.focused = std::shared_ptr<platform::AccessibleElement>(element);
        workspace.addApplication(
            {.processIdentifier = 4242, .bundleIdentifier = "org.gnome.TextEditor", .localizedName = "Text Editor"});
        workspace.setFrontmost(4242);
        preferences.dictationGesture.set(Gesture::hold(Hotkey::rightOption));
        // Empty global phrases, so the contextual-string test sees only what it sets.
        preferences.dictationContextualPhrases.set({});
        rebuildCoordinator();
    }

    // A fresh coordinator (an empty engine cache) with the recording callbacks.
    void rebuildCoordinator() {
        // The old coordinator is destroyed first: make_unique runs before the assignment, so
        // otherwise two coordinators would exist at once, each with its settings subscription
        // reacting to a mode change.
        coordinator = nullptr;
        // The two absent functions make the application never active and the key window "nil",
        // which the expected log lines contain; the pre-screen hook only records the kind it was
        // asked for.
        coordinator = std::make_unique<DictationCoordinator>(DictationCoordinator::Dependencies{
            .permissions = permissions, .preferences = preferences, .hud = hud, .audio = *audio,
            .inserter = inserter, .engines = factory, .keychain = keychain, .accessibility = ax,
            .workspace = workspace, .main = ex, .locale = "en-US", .applicationIsActive = {},
            .keyWindowClassName = {},
            .presentPermissionPreScreen = [this](PermissionKind kind) { presented.push_back(kind); }});
        // Each outcome callback appends a tagged string, so outcomes land in the same ordered list
        // as engine and panel events.
        coordinator->onActiveStateChange = [this](bool on) { events.push_back(on ? "active" : "inactive"); };
        coordinator->onStartError = [this](const std::string& m) { events.push_back("startError " + m); };
        coordinator->onSessionFinalizedWithText = [this](const std::string& t) { events.push_back("text " + t); };
        coordinator->onFinalizeError = [this](const std::string& m) { events.push_back("finalizeError " + m); };
        coordinator->onSessionFinalized = [this] { events.push_back("finalized"); };
        coordinator->onNotepadRequested = [this] { events.push_back("notepad"); };
        // Without this, microphone buffers reach neither the engine nor the panel meter.
        coordinator->bindAudioCallbacks();
    }

    // at() throws if that system engine was never built, so a test that expects one fails loudly.
    FakeEngine& systemEngine(std::size_t i = 0) { return *factory.systemMade.at(i); }
    // ASSERT_TRUE inside a void helper only returns from the helper; the calling test goes on.
    void storeGroqKey(const std::string& key) { ASSERT_TRUE(keychain.write(KeychainStore::Key::groq, key)); }
    void clearEvents() { events.clear(); }
    // Presses the hold key, lets the engine and the microphone start.
    void pressAndStart(Hotkey key = Hotkey::rightOption) {
        coordinator->handleHotkeyPress(key);
        ex.runUntilIdle();
    }
    // The delivered level is posted to the main executor, which runUntilIdle then runs.
    void deliverLevel(float amplitude) {
        input->deliver(toneBuffer(amplitude));
        ex.runUntilIdle();
    }

    // Declared first, so it captures every log line and is destroyed last.
    platform::ScopedLogCapture log;
    // Members are built in declaration order, so the executor, defaults and hardware exist before
    // the capture made in the constructor, and the coordinator, declared last, is destroyed before
    // every dependency it refers to.
    platform::ManualExecutor ex;
    Events events;
    platform::FakePermissionSource micSource{3}, speechSource{3}, axSource{1}, inputSource{0};
    PermissionsManager permissions{PermissionSources{micSource, speechSource, axSource, inputSource}, ex};
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::FakeAudioHardware hardware;
    platform::FakeAudioInputEngine* input = nullptr;
    std::unique_ptr<AudioCapture> audio;
    RecordingHUD hud{events};
    RecordingInserter inserter{events};
    FakeEngineFactory factory{events};
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, ex};
    std::shared_ptr<platform::FakeAccessibleElement> element = std::make_shared<platform::FakeAccessibleElement>();
    platform::FakeAccessibility ax;
    platform::FakeWorkspace workspace;
    std::vector<PermissionKind> presented;
    std::unique_ptr<DictationCoordinator> coordinator;
};

// ---- Gestures

TEST_F(DictationCoordinatorTest, AReleaseAtMost600MsAfterThePressIsAShortTapAndLaterOneStops) {
    struct Case {
        std::chrono::milliseconds held;
        bool pending;
    };
    // kShortTapMilliseconds is an inclusive bound: 600 ms and 0 ms held are short taps that open
    // the double-tap window, 601 ms stops at once. The 400 ms advance lets the window close for
    // the pending cases, so each pass ends idle and the next reuses the coordinator and its cached
    // engine.
    for (auto c : {Case{600ms, true}, Case{601ms, false}, Case{0ms, true}}) {
        SCOPED_TRACE(c.held.count());
        pressAndStart();
        ex.advance(c.held);
        coordinator->handleHotkeyRelease(Hotkey::rightOption);
        EXPECT_EQ(coordinator->isPendingFinalize(), c.pending);
        EXPECT_EQ(coordinator->isFinishing() || coordinator->isIdle(), !c.pending);
        ex.advance(400ms);
        EXPECT_TRUE(coordinator->isIdle());
    }
}

TEST_F(DictationCoordinatorTest, ASilentShortTapWaits400MsBeforeItStopsWhileTheMicrophoneKeepsRunning) {
    pressAndStart();
    ex.advance(100ms);
    // A 100 ms hold with no partial is a silent short tap: the session waits out the window with
    // audio still flowing to the engine and the meter, and only when the full 400 ms has passed
    // does it finish the engine, stop the microphone and clear the feed target.
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    EXPECT_TRUE(log->contains("short tap (100ms) silent — waiting 400ms for double-tap", LogLevel::debug));
    ex.advance(399ms);
    EXPECT_TRUE(coordinator->isPendingFinalize());
    EXPECT_TRUE(audio->isRunning());
    EXPECT_EQ(coordinator->feedTarget(), &systemEngine());
    deliverLevel(0.5f);
    EXPECT_EQ(hud.levels.size(), 1u);  // the meter keeps moving
    ex.advance(1ms);
    EXPECT_EQ(systemEngine().finishes, 1);
    EXPECT_FALSE(audio->isRunning());
    EXPECT_EQ(coordinator->feedTarget(), nullptr);
}

TEST_F(DictationCoordinatorTest, TheSameKeyInsideTheWindowStopsAndRequestsTheNotepadAnythingElseIsIgnored) {
    pressAndStart();
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    // Another key, a release and a partial result change nothing in the window.
    coordinator->handleHotkeyPress(Hotkey::leftOption);
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    systemEngine().emitPartial("hello");
    ex.runUntilIdle();
    // The partial emitted during the window is neither counted nor shown, so the pending state is
    // all that changed.
    EXPECT_TRUE(coordinator->isPendingFinalize());
    EXPECT_EQ(coordinator->partialsThisSession(), 0);
    EXPECT_TRUE(hud.partials.empty());

    // The same key pressed again inside the window is the double tap: the session goes to
    // finishing straight away and the notepad is requested before the finish completes.
    coordinator->handleHotkeyPress(Hotkey::rightOption);
    EXPECT_TRUE(coordinator->isFinishing());
    EXPECT_EQ(events.back(), "notepad");
    EXPECT_TRUE(log->contains("double-tap detected (key=rightOption); opening notepad", LogLevel::info));
    ex.advanceUntilIdle();
    EXPECT_TRUE(coordinator->isIdle());
    EXPECT_EQ(systemEngine().finishes, 1);  // the 400 ms item never stopped a second time
}

TEST_F(DictationCoordinatorTest, AShortTapWithAPartialResultStopsAtOnce) {
    pressAndStart();
    systemEngine().emitPartial("hello");
    systemEngine().emitPartial("hello");  // a repeat does not count
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->partialsThisSession(), 1);
    EXPECT_THAT(hud.partials, ElementsAre("hello"));
    ex.advance(200ms);
    // Held 200 ms, under the 600 ms bound, but a partial exists, so the release finishes at once
    // instead of opening the 400 ms window.
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    EXPECT_TRUE(coordinator->isFinishing());
    EXPECT_TRUE(log->contains("short tap (200ms) with speech — eager paste, skipping double-tap window"));
}

TEST_F(DictationCoordinatorTest, ACombinationSessionIgnoresReleasesAndPressesAndEndsAtTheNextTrigger) {
    coordinator->toggle();
    ex.runUntilIdle();
    ASSERT_TRUE(coordinator->isRecording());
    ex.advance(2s);
    // A session started by the combination has no active key, so hold-key releases and presses,
    // right Option included, leave it recording; only the next toggle ends it.
    for (Hotkey key : {Hotkey::rightOption, Hotkey::leftCommand}) {
        coordinator->handleHotkeyRelease(key);
        coordinator->handleHotkeyPress(key);
    }
    EXPECT_TRUE(coordinator->isRecording());
    coordinator->toggle();
    EXPECT_TRUE(coordinator->isFinishing());
    EXPECT_TRUE(log->contains("toggle: finalizing active session", LogLevel::debug));
}

// Fault mended: every gesture given while a dictation finished was dropped
// without a sign, so a tap by mistake and a second tap left the second
// ignored, and a quick start-stop-start ended the opposite way. They are
// now acted on in the order given, once the finish is over.
TEST_F(DictationCoordinatorTest, GesturesWhileFinishingAreActedOnInOrderOnceTheFinishIsOver) {
    // Every engine's finish takes 1 s here, so each session stays finishing for a whole second,
    // long enough to queue gestures.
    factory.configure = [](FakeEngine& e) { e.finishDelay = 1s; };
    const auto count = [&](const std::string& event) { return std::count(events.begin(), events.end(), event); };

    // Three taps of the combination during the first finish: start, stop, start.
    coordinator->toggle();
    ex.runUntilIdle();
    coordinator->toggle();
    ASSERT_TRUE(coordinator->isFinishing());
    // On replay the first queued toggle starts session 2 and the second stops it, which puts
    // session 2 into finishing, so the third waits again; after the next 1 s it starts session 3,
    // giving three activations against two deactivations.
    for (int i = 0; i < 3; ++i) coordinator->toggle();
    EXPECT_TRUE(log->contains("toggle while session 1 finishes; acted on once it has (3 waiting)"));
    EXPECT_EQ(systemEngine().starts, 1);
    ex.advance(1s);
    EXPECT_TRUE(coordinator->isFinishing()) << "the second session started and stopped";
    EXPECT_EQ(coordinator->sessionNumber(), 2);
    ex.advance(1s);
    ex.runUntilIdle();
    EXPECT_TRUE(coordinator->isRecording()) << "an odd number of taps ends recording";
    EXPECT_EQ(coordinator->sessionNumber(), 3);
    EXPECT_EQ(count("active"), 3);
    EXPECT_EQ(count("inactive"), 2);
    coordinator->toggle();
    ex.advanceUntilIdle();
    EXPECT_TRUE(coordinator->isIdle());
    EXPECT_EQ(count("active"), count("inactive"));
    EXPECT_EQ(count("hud.show Apple Speech"), count("hud.hide"));

    // A hold given and let go during the finish is a short tap after it; the
    // release of a double tap's key, which began the finish, is nobody's.
    pressAndStart();
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    coordinator->handleHotkeyPress(Hotkey::rightOption);  // double tap
    ASSERT_TRUE(coordinator->isFinishing());
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    coordinator->handleHotkeyPress(Hotkey::rightOption);
    ex.advance(200ms);
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    const auto session = coordinator->sessionNumber();
    // The finish begun by the double tap ends 1 s later (200 + 800 ms); the queued press and
    // release then replay together, so the replayed hold is a short tap with no partial that opens
    // the double-tap window, and closing it finishes that one new session.
    ex.advance(800ms);
    EXPECT_EQ(coordinator->sessionNumber(), session + 1);
    EXPECT_TRUE(coordinator->isPendingFinalize());
    ex.advance(DictationCoordinator::kDoubleTapWindow);
    EXPECT_TRUE(coordinator->isFinishing());
    ex.advanceUntilIdle();
    EXPECT_TRUE(coordinator->isIdle());
    EXPECT_EQ(coordinator->sessionNumber(), session + 1);

    // The user closing the panel, or another mode taking over, leaves nothing to start.
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "panel closed" : "mode arbitration");
        // Each pass starts a session, stops it and queues one toggle; cancelling or handing over
        // to another mode discards that queued toggle, so the session number stays put.
        coordinator->toggle();
        ex.runUntilIdle();
        coordinator->toggle();
        coordinator->toggle();
        const auto before = coordinator->sessionNumber();
        if (closed) coordinator->cancel();
        else coordinator->finalizeForModeArbitration();
        ex.advanceUntilIdle();
        EXPECT_TRUE(coordinator->isIdle());
        EXPECT_EQ(coordinator->sessionNumber(), before);
    }
}

TEST_F(DictationCoordinatorTest, APressOfAnotherHoldKeyThanTheDictationGestureDoesNothing) {
    // The gesture is a hold on right Option, so a left Control press builds no engine and calls
    // nothing.
    coordinator->handleHotkeyPress(Hotkey::leftControl);
    ex.runUntilIdle();
    EXPECT_TRUE(coordinator->isIdle());
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(factory.systemMade.empty());
    // A combination gesture takes a press of any key.
    preferences.dictationGesture.set(Gesture::combo(2, ModifierFlags::command | ModifierFlags::shift));
    pressAndStart(Hotkey::leftControl);
    EXPECT_TRUE(coordinator->isRecording());
}

TEST_F(DictationCoordinatorTest, ModeArbitrationFinalisesAnActiveSessionNormally) {
    // With no active session this changes nothing; with a recording it finalises as a stop does,
    // and the engine's text is inserted.
    coordinator->finalizeForModeArbitration();
    EXPECT_TRUE(coordinator->isIdle());
    pressAndStart();
    systemEngine().finishResult = std::string("kept");
    coordinator->finalizeForModeArbitration();
    EXPECT_TRUE(coordinator->isFinishing());
    EXPECT_TRUE(log->contains("dictation cancelled by mode arbitration; finalizing", LogLevel::info));
    ex.advanceUntilIdle();
    ASSERT_EQ(inserter.inserted.size(), 1u);
    EXPECT_EQ(inserter.inserted[0].first, "kept");
}

// ---- Start

TEST_F(DictationCoordinatorTest, AMissingPermissionPresentsThePreScreenForTheFirstMissingKindOnly) {
    // Two kinds are made missing; only the first checked, speech, gets the pre-screen, though the
    // log lists both, and the press builds no engine and calls no callback.
    speechSource.setRawStatus(1);
    inputSource.setRawStatus(1);
    pressAndStart();
    EXPECT_TRUE(coordinator->isIdle());
    EXPECT_THAT(presented, ElementsAre(PermissionKind::speech));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(factory.systemMade.empty());
    EXPECT_TRUE(log->contains(
        "hotkey pressed but permissions incomplete: speech=denied, inputMonitoring=denied; presenting pre-screen",
        LogLevel::error));
}

TEST_F(DictationCoordinatorTest, CloudModeWithoutAKeyRecordsOnAFreshUncachedSystemEngineWithoutACap) {
    preferences.dictationEngineMode.set(DictationEngineMode::groq);
    ex.runUntilIdle();  // the warm-up finds no key
    EXPECT_TRUE(log->contains("engine prewarm failed: ", LogLevel::error));
    clearEvents();
    // The missing key is reported through onStartError before anything else, yet the press still
    // records, on a system engine built for this press only, leaving the cache empty.
    pressAndStart();
    ASSERT_TRUE(coordinator->isRecording());
    EXPECT_EQ(events.at(0), std::string("startError ") + DictationCoordinator::kGroqKeyMissingNotice);
    EXPECT_TRUE(log->contains("groq selected but no API key in Keychain; falling back to Apple Speech for this press",
                              LogLevel::error));
    EXPECT_EQ(factory.systemMade.size(), 1u);
    EXPECT_EQ(coordinator->cachedEngine(), nullptr);
    EXPECT_EQ(coordinator->feedTarget(), &systemEngine());
    EXPECT_TRUE(log->contains("engine=Apple Speech, mode=groq"));
    // 61 s is past the 59 s cap, yet no countdown was published and recording goes on: this
    // fallback session runs without the cap.
    ex.advance(61s);
    EXPECT_TRUE(hud.countdown.empty());
    EXPECT_TRUE(coordinator->isRecording());
    // The next press builds another fresh one.
    coordinator->toggle();
    ex.advanceUntilIdle();
    pressAndStart();
    EXPECT_EQ(factory.systemMade.size(), 2u);
}

TEST_F(DictationCoordinatorTest, EngineCreationFailuresReportTheirTextAndStartNothing) {
    const auto unavailable = platform::Error::make("AppleSpeechEngine.AppleSpeechError", 0, "recognizerUnavailable",
                                                   "The operation couldn’t be completed. (x error 0.)");
    struct Case {
        DictationEngineMode mode;
        std::string message;
    };
    // Cloud mode whose fallback system engine also fails reports the fixed fallback message;
    // system mode reports the prefix followed by the error's description. In both cases no focus
    // is kept, the cache stays empty and the microphone never starts.
    for (const auto& c : {Case{DictationEngineMode::groq, DictationCoordinator::kFallbackFailedMessage},
                          Case{DictationEngineMode::speed, DictationCoordinator::kResolveFailedPrefix +
                                                               unavailable.description}}) {
        SCOPED_TRACE(rawValue(c.mode));
        clearEvents();
        factory.systemFailure = unavailable;
        preferences.dictationEngineMode.set(c.mode);
        // Lets the mode change's warm-up fail first; its events are cleared before the press.
        ex.runUntilIdle();
        clearEvents();
        pressAndStart();
        EXPECT_TRUE(coordinator->isIdle());
        EXPECT_EQ(events.back(), "startError " + c.message);
        EXPECT_EQ(coordinator->capturedFocus(), std::nullopt);
        EXPECT_EQ(coordinator->cachedEngine(), nullptr);
        EXPECT_EQ(input->startCount(), 0);
    }
    EXPECT_TRUE(log->contains("fallback AppleSpeechEngine also failed: The operation", LogLevel::error));
    EXPECT_TRUE(log->contains("failed to resolve engine: The operation", LogLevel::error));
}

TEST_F(DictationCoordinatorTest, AnEngineOrMicrophoneStartFailureTearsTheSessionDownInOrder) {
    const auto failure = platform::Error::make("test", 1, "busy", "device busy");
    // An engine start failure and a microphone start failure end the same way: engine cancel,
    // panel hide, inactive, then one start error with the microphone message. rebuildCoordinator
    // gives each pass a fresh cache.
    for (bool engineFails : {true, false}) {
        SCOPED_TRACE(engineFails);
        factory.systemMade.clear();
        rebuildCoordinator();
        // Captures engineFails by reference; the hook only runs during this pass's press and is
        // cleared before the loop variable changes.
        factory.configure = [&](FakeEngine& e) {
            if (engineFails) e.startResult = platform::fail(failure);
        };
        input->failStartWith(engineFails ? std::nullopt : std::optional(failure));
        clearEvents();
        pressAndStart();
        EXPECT_THAT(events, ElementsAre("active", "hud.show Apple Speech", "Apple Speech.start", "Apple Speech.cancel",
                                        "hud.hide", "inactive",
                                        std::string("startError ") + DictationCoordinator::kMicrophoneStartFailedMessage));
        EXPECT_TRUE(coordinator->isIdle());
        EXPECT_EQ(coordinator->feedTarget(), nullptr);
        EXPECT_EQ(coordinator->capturedFocus(), std::nullopt);
        EXPECT_FALSE(audio->isRunning());
        EXPECT_TRUE(log->contains("failed to start recording: device busy", LogLevel::error));
        // The failed engine stays cached; the cap is gone.
        EXPECT_NE(coordinator->cachedEngine(), nullptr);
        // Advancing 2 s publishes no further countdown value, so the cap ended with the failed
        // start.
        const auto published = hud.countdown.size();
        ex.advance(2s);
        EXPECT_EQ(hud.countdown.size(), published);
        factory.configure = {};
    }
    input->failStartWith(std::nullopt);
}

TEST_F(DictationCoordinatorTest, AStopBeforeTheEngineStartedNeverStartsTheMicrophoneAndCancelsTheEngine) {
    // The start takes 1 s and the stop comes at 100 ms, so the session is already finishing when
    // the start answers; the start step sees its session ended, cancels the engine and never
    // starts the microphone.
    factory.configure = [](FakeEngine& e) { e.startDelay = 1s; };
    coordinator->toggle();
    ex.advance(100ms);
    coordinator->toggle();
    EXPECT_TRUE(coordinator->isFinishing());
    ex.advanceUntilIdle();
    EXPECT_EQ(input->startCount(), 0);
    EXPECT_EQ(systemEngine().cancels, 1);
    EXPECT_TRUE(log->contains("session 1 ended during engine warm-up; not starting audio", LogLevel::info));
}

TEST_F(DictationCoordinatorTest, AnEngineStartThatFailsAfterTheSessionEndedTearsNothingDown) {
    // The start fails at 1.1 s while the 2 s finish begun at 100 ms is still running: the failure
    // is only logged, with no cancel, hide or start error, and the finish ends the session
    // normally at 2.1 s.
    factory.configure = [](FakeEngine& e) {
        e.startDelay = 1s;
        e.startResult = platform::fail(platform::Error::make("test", 1, "busy", "busy"));
        e.finishDelay = 2s;
    };
    coordinator->toggle();
    ex.advance(100ms);
    coordinator->toggle();
    clearEvents();
    ex.advance(1s);  // the start fails while the session is finishing
    EXPECT_TRUE(log->contains("failed to start recording: busy", LogLevel::error));
    EXPECT_TRUE(coordinator->isFinishing());
    EXPECT_THAT(events, ElementsAre("Apple Speech.finish"));
    ex.advanceUntilIdle();
    EXPECT_THAT(events, ElementsAre("Apple Speech.finish", "hud.hide", "inactive", "finalized"));
}

// The system engine answers a start that its cancel overtook with a
// cancellation: the session ended, nothing failed.
TEST_F(DictationCoordinatorTest, AStartThatTheSessionsCancelOvertookIsNoFailure) {
    factory.configure = [](FakeEngine& e) {
        e.startDelay = 1s;
        e.startResult = platform::fail(platform::Error::cancelled());
    };
    coordinator->toggle();
    ex.advance(100ms);
    // The cancel at 100 ms ends the session before the 1 s start answers; the cancelled status it
    // then returns is treated as the end of a session and not logged as a start failure.
    coordinator->cancel();
    ex.advanceUntilIdle();
    EXPECT_FALSE(log->contains("failed to start recording", LogLevel::error));
    EXPECT_TRUE(log->contains("ended during engine warm-up; not starting audio"));
}

TEST_F(DictationCoordinatorTest, WithTheLivePanelOffNothingIsShownNoThrottleRunsAndLevelsStillArrive) {
    // With the live display off the panel is never shown and partials never reach it, yet levels
    // still reach the meter and mark the audio as audible.
    preferences.liveDisplayMode.set(LiveDisplayMode::off);
    pressAndStart();
    deliverLevel(0.5f);
    systemEngine().emitPartial("hi");
    ex.runUntilIdle();
    ex.advance(2s);
    EXPECT_EQ(hud.levels.size(), 1u);
    EXPECT_TRUE(coordinator->audibleAudioDetected());
    EXPECT_TRUE(hud.partials.empty());
    EXPECT_TRUE(hud.throttleNotices.empty());
    EXPECT_EQ(std::count(events.begin(), events.end(), "hud.show Apple Speech"), 0);
    EXPECT_TRUE(log->contains("liveMode=off"));
}

TEST_F(DictationCoordinatorTest, ContextualStringsAreTheHintsThenTheRulesPhrasesWithoutExactRepeats) {
    // Global phrases come first, then the matching rule's phrases, with exact repeats dropped and
    // first positions kept: "quon" stays beside "Quon" because the comparison is case-sensitive,
    // while the rule's "Parlowen" and second "Kelvatrum" go. The rule applies because its bundle
    // identifier is the frontmost application's.
    preferences.dictationContextualPhrases.set({"Parlowen", "Quon", "quon"});
    PerAppRule rule;
    rule.bundleId = "org.gnome.TextEditor";
    rule.appName = "Text Editor";
    rule.extraContextualPhrases = {"Quon", "Kelvatrum", "Parlowen", "Kelvatrum"};
    preferences.perAppRules.set({rule});
    pressAndStart();
    EXPECT_THAT(factory.hints[&systemEngine()], ElementsAre("Parlowen", "Quon", "quon", "Kelvatrum"));
    EXPECT_TRUE(log->contains("perAppRule=Text Editor) frontmost=org.gnome.TextEditor"));
}

TEST_F(DictationCoordinatorTest, TheRecordingStartLineNamesATapComboNoRuleAndNoFrontmostApplication) {
    // With no frontmost application the start line shows "nil" for it, "tap-combo" for a
    // combination start, the default mode and live display, no rule and appActive=false from the
    // absent activity function; focus still comes from the accessibility element, hence process id
    // 4242.
    workspace.setFrontmost(std::nullopt);
    coordinator->toggle();
    ex.runUntilIdle();
    EXPECT_TRUE(log->contains("recording start session=1 (key=tap-combo, engine=Apple Speech, mode=speed, "
                              "liveMode=hud, perAppRule=none) frontmost=nil appActive=false",
                              LogLevel::info));
    EXPECT_EQ(systemEngine().prepared, platform::PcmFormat::float32(48000, 1));
    EXPECT_EQ(coordinator->capturedFocus()->processIdentifier, 4242);
}

TEST_F(DictationCoordinatorTest, APerApplicationRuleChoosesTheEngineMode) {
    // The rule's cloud mode overrides the global system mode for this application; the cloud
    // engine is built with the stored key and no hints are set on it.
    storeGroqKey("gsk-1");
    PerAppRule rule;
    rule.bundleId = "org.gnome.TextEditor";
    rule.appName = "Text Editor";
    rule.engineMode = DictationEngineMode::groq;
    preferences.perAppRules.set({rule});
    pressAndStart();
    ASSERT_EQ(factory.cloudMade.size(), 1u);
    EXPECT_EQ(coordinator->feedTarget(), factory.cloudMade[0].get());
    EXPECT_TRUE(factory.hints.empty());
    EXPECT_TRUE(log->contains("engine=Groq, mode=groq"));
}

// ---- Finalisation

TEST_F(DictationCoordinatorTest, AFinishedTextIsCleanedInsertedLearnedAndReportedInOrder) {
    preferences.learnFromDictation.set(true);
    pressAndStart();
    // The result carries extra spaces and a spoken "period"; the inserted text is "hello world.",
    // 12 characters, the count the transcribed log line reports.
    systemEngine().finishResult = std::string("  hello   world period ");
    ex.advance(1s);
    clearEvents();
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    ex.advanceUntilIdle();
    // Insert precedes the text callback, which precedes hide, inactive and finalised; the focus
    // captured at start goes to the inserter and is cleared afterwards.
    EXPECT_THAT(events, ElementsAre("Apple Speech.finish", "insert hello world.", "text hello world.", "hud.hide",
                                    "inactive", "finalized"));
    ASSERT_EQ(inserter.inserted.size(), 1u);
    EXPECT_EQ(inserter.inserted[0].second->processIdentifier, 4242);
    EXPECT_TRUE(log->contains("recording stop — finalizing (engine=Apple Speech)", LogLevel::info));
    EXPECT_TRUE(log->contains("transcribed 12 chars (partials=0)", LogLevel::info));
    EXPECT_TRUE(log->contains(
        "pre-insert session=1 ax=true frontmost=org.gnome.TextEditor keyWindow=nil appActive=false", LogLevel::info));
    EXPECT_EQ(coordinator->capturedFocus(), std::nullopt);
    EXPECT_FALSE(coordinator->vocabularyLearner().suggestions(10).empty());
}

// Finished text is only queued for the field: the application hears that it
// is in the field from the inserter, once the inserter knows.
TEST_F(DictationCoordinatorTest, TheTextIsReportedInsertedOnlyWhenTheInserterSaysSo) {
    Events reported;
    DictationCallbacks callbacks;
    callbacks.onSessionFinalizedWithText = [&](const std::string& t) { reported.push_back("text " + t); };
    callbacks.onTextInserted = [&](const std::string& t) { reported.push_back("inserted " + t); };
    coordinator->setCallbacks(std::move(callbacks));
    // Without confirmation only the finalised-text callback fires; with it the inserter reports
    // from inside insert, so the inserted notice comes before the text callback.
    for (bool confirms : {false, true}) {
        SCOPED_TRACE(confirms);
        reported.clear();
        inserter.confirms = confirms;
        pressAndStart();
        systemEngine().finishResult = std::string("hello world");
        ex.advance(1s);
        coordinator->handleHotkeyRelease(Hotkey::rightOption);
        ex.advanceUntilIdle();
        Events expected{"text hello world"};
        if (confirms) expected.insert(expected.begin(), "inserted hello world");
        EXPECT_EQ(reported, expected);
    }
}

TEST_F(DictationCoordinatorTest, FinalisationOutcomesTable) {
    struct Case {
        std::string name;
        platform::Result<std::string> finished;
        bool secure;
        Events expected;
        std::string logLine;
    };
    const std::string failed = std::string("finalizeError ") + DictationCoordinator::kFinalizeFailedMessage;
    // An outcome with no text skips the insert but still hides, deactivates and finalises; a
    // secure field is inserted but not persisted; a failed finish reports the fixed failure
    // message before the usual end.
    std::vector<Case> cases = {
        {"commands empty the text", std::string("hello scratch that"), false,
         {"hud.hide", "inactive", "finalized"}, "no speech recognized (partials=0)"},
        {"silence", std::string(""), false, {"hud.hide", "inactive", "finalized"}, "no speech recognized (partials=0)"},
        {"secure field", std::string("hunter two"), true, {"insert hunter two", "hud.hide", "inactive", "finalized"},
         "secure field — skipping vocab + history persistence for dictated text"},
        {"finish fails", platform::fail(platform::Error::make("Groq", 1, "api", "Groq error 500: down")), false,
         {failed, "hud.hide", "inactive", "finalized"}, "finalize failed: Groq error 500: down"},
    };
    // With scratchThat enabled, "hello scratch that" leaves no text to insert.
    preferences.enabledVoiceCommands.set({VoiceCommand::scratchThat});
    preferences.learnFromDictation.set(true);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        element->role = std::string(c.secure ? platform::kPasswordTextRole : "text");
        // Captures the case by reference; the engine is built and finished within the same pass.
        factory.configure = [&](FakeEngine& e) { e.finishResult = c.finished; };
        factory.systemMade.clear();
        coordinator->cancel();
        rebuildCoordinator();  // a fresh cache, so the engine takes this case's result
        pressAndStart();
        ex.advance(1s);
        coordinator->handleHotkeyRelease(Hotkey::rightOption);
        clearEvents();
        ex.advanceUntilIdle();
        // Drops the engine's finish event, so each expected list holds only outcomes.
        std::erase_if(events, [](const std::string& e) { return e.ends_with(".finish"); });
        EXPECT_EQ(events, c.expected);
        EXPECT_TRUE(log->contains(c.logLine));
    }
    EXPECT_TRUE(coordinator->vocabularyLearner().suggestions(10).empty());  // the password was not learned
}

TEST_F(DictationCoordinatorTest, CancelCallsNothingWhenIdleAndStopsAWaitingDoubleTapItem) {
    // Cancel with nothing to cancel calls no callback but still clears the countdown by publishing
    // nullopt.
    coordinator->cancel();
    EXPECT_TRUE(events.empty());
    EXPECT_THAT(hud.countdown, ElementsAre(std::nullopt));

    pressAndStart();
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    ASSERT_TRUE(coordinator->isPendingFinalize());
    clearEvents();
    // Cancelling a pending finalise cancels the engine, reports inactive, stops the microphone and
    // clears the feed target; the later 1 s shows the waiting item never ran, so no finish, hide
    // or finalised follows.
    coordinator->cancel();
    EXPECT_THAT(events, ElementsAre("Apple Speech.cancel", "inactive"));
    EXPECT_EQ(coordinator->feedTarget(), nullptr);
    EXPECT_FALSE(audio->isRunning());
    ex.advance(1s);
    EXPECT_EQ(systemEngine().finishes, 0);
    EXPECT_THAT(events, ElementsAre("Apple Speech.cancel", "inactive"));  // no hide, no finalised
}

TEST_F(DictationCoordinatorTest, CancelWhileFinishingStillInsertsAndLeavesANewerSessionAlone) {
    storeGroqKey("gsk-1");
    preferences.dictationEngineMode.set(DictationEngineMode::groq);
    ex.runUntilIdle();
    // The warm-up cached the cloud engine, so these settings apply to the engine the session will
    // use: its finish answers 3 s after the stop.
    factory.cloudMade.at(0)->finishDelay = 3s;
    factory.cloudMade.at(0)->finishResult = std::string("first text");
    pressAndStart();
    ex.advance(1s);
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    ASSERT_TRUE(coordinator->isFinishing());
    // Cancel during finishing makes the coordinator idle at once while the engine's finish keeps
    // running.
    coordinator->cancel();
    EXPECT_TRUE(coordinator->isIdle());

    // A newer session begins while the first is still being transcribed.
    pressAndStart();
    ASSERT_TRUE(coordinator->isRecording());
    EXPECT_EQ(coordinator->sessionNumber(), 2);
    clearEvents();
    // When the first finish answers during session 2, its text is still inserted and reported, but
    // no hide, inactive or finalised fires, and session 2's focus and feed target stay.
    ex.advance(3s);
    EXPECT_THAT(events, ElementsAre("insert first text", "text first text"));
    EXPECT_TRUE(coordinator->isRecording());
    EXPECT_NE(coordinator->capturedFocus(), std::nullopt);
    EXPECT_NE(coordinator->feedTarget(), nullptr);
}

TEST_F(DictationCoordinatorTest, CancelWhileFinishingWithNoNewerSessionStillEndsTheFirst) {
    pressAndStart();
    systemEngine().finishDelay = 1s;
    systemEngine().finishResult = std::string("kept");
    // A toggle also stops a hold session; the cancel that follows comes while it is finishing.
    coordinator->toggle();
    coordinator->cancel();
    clearEvents();
    // With no newer session the late finish ends session 1 completely: insert, text, hide,
    // inactive, finalised.
    ex.advanceUntilIdle();
    EXPECT_THAT(events,
                ElementsAre("Apple Speech.finish", "insert kept", "text kept", "hud.hide", "inactive", "finalized"));
}

// ---- Engine cache and warm-up

TEST_F(DictationCoordinatorTest, TheCachedEngineServesSessionAfterSession) {
    // Three full sessions in system mode build one engine and start it three times, since the
    // cache serves each press.
    for (int i = 0; i < 3; ++i) {
        pressAndStart();
        ex.advance(1s);
        coordinator->handleHotkeyRelease(Hotkey::rightOption);
        ex.advanceUntilIdle();
    }
    EXPECT_EQ(factory.systemMade.size(), 1u);
    EXPECT_EQ(systemEngine().starts, 3);
}

TEST_F(DictationCoordinatorTest, SwitchingTheModeWarmsTheNewEngineUpAndCancelsTheOld) {
    storeGroqKey("gsk-1");
    // Setting the value it already has fires no change, so no engine is built or warmed.
    preferences.dictationEngineMode.set(DictationEngineMode::speed);  // equal to the current value
    ex.runUntilIdle();
    EXPECT_TRUE(factory.systemMade.empty());
    EXPECT_FALSE(log->contains("prewarmed engine"));

    // A warm-up builds the engine, starts it and cancels it once the start answers, as the events
    // of the next switch show.
    coordinator->prewarmEngine();
    ex.runUntilIdle();
    EXPECT_TRUE(log->contains("prewarmed engine (Apple Speech)", LogLevel::info));
    clearEvents();
    // Switching modes cancels the cached engine, then builds and warms the new one; the key
    // reaches the factory but never the log.
    preferences.dictationEngineMode.set(DictationEngineMode::groq);
    ex.runUntilIdle();
    EXPECT_THAT(events, ElementsAre("Apple Speech.cancel", "Groq.start", "Groq.cancel"));
    EXPECT_EQ(coordinator->cachedEngineKind(), EngineKind::groq);
    ASSERT_EQ(factory.cloudArgs.size(), 1u);
    EXPECT_EQ(factory.cloudArgs[0].first, "gsk-1");
    EXPECT_TRUE(log->contains("prewarmed engine (Groq)"));
    EXPECT_FALSE(log->contains("gsk-1"));
    clearEvents();
    // The cache holds one engine, so returning to system mode builds a second system engine rather
    // than reviving the first.
    preferences.dictationEngineMode.set(DictationEngineMode::speed);
    ex.runUntilIdle();
    EXPECT_THAT(events, ElementsAre("Groq.cancel", "Apple Speech.start", "Apple Speech.cancel"));
    EXPECT_EQ(factory.systemMade.size(), 2u);
}

TEST_F(DictationCoordinatorTest, AWarmUpIsSkippedDuringASessionAndAFailedOneKeepsOrEmptiesTheCache) {
    pressAndStart();
    // A warm-up asked for during a session is skipped.
    coordinator->prewarmEngine();
    EXPECT_TRUE(log->contains("prewarmEngine skipped — session active", LogLevel::debug));
    coordinator->cancel();

    // A failed start keeps the engine; a failed resolution leaves the cache empty.
    systemEngine().startResult = platform::fail(platform::Error::make("test", 1, "busy", "busy"));
    coordinator->prewarmEngine();
    ex.runUntilIdle();
    EXPECT_TRUE(log->contains("engine prewarm failed: busy", LogLevel::error));
    EXPECT_EQ(coordinator->cachedEngine().get(), &systemEngine());
    // A resolution failure, cloud mode with no key, empties both the cache and its kind.
    preferences.dictationEngineMode.set(DictationEngineMode::groq);  // no key stored
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->cachedEngine(), nullptr);
    EXPECT_EQ(coordinator->cachedEngineKind(), std::nullopt);
}

TEST_F(DictationCoordinatorTest, AWarmUpInFlightDoesNotCancelTheEngineASessionRecordsWith) {
    // Each start takes 500 ms: runUntilIdle leaves the warm-up's start pending, the press starts
    // the same cached engine again, and when the warm-up's start answers it does not cancel the
    // engine the session records with.
    factory.configure = [](FakeEngine& e) { e.startDelay = 500ms; };
    coordinator->prewarmEngine();
    ex.runUntilIdle();
    pressAndStart();
    ex.advance(2s);
    EXPECT_EQ(systemEngine().cancels, 0);
    EXPECT_TRUE(coordinator->isRecording());
    EXPECT_TRUE(audio->isRunning());
    EXPECT_TRUE(log->contains("prewarmed engine (Apple Speech)"));
}

// The warm-up reads the cloud key off the main thread; a session that began
// meanwhile, on another engine, keeps recording with it.
TEST_F(DictationCoordinatorTest, AWarmUpWhoseKeyReadEndsAfterASessionBeganLeavesTheSessionsEngineAlone) {
    storeGroqKey("gsk-1");
    preferences.dictationEngineMode.set(DictationEngineMode::groq);
    ex.runUntilIdle();
    ASSERT_EQ(factory.cloudMade.size(), 1u);
    // The rule sends the frontmost application to system mode while the global mode and the cached
    // engine are cloud.
    PerAppRule rule;
    rule.bundleId = "org.gnome.TextEditor";
    rule.appName = "Text Editor";
    rule.engineMode = DictationEngineMode::speed;
    preferences.perAppRules.set({rule});
    // The press comes before the warm-up's key read is done; by then a session is active, so the
    // warm-up gives up without cancelling the session's system engine or rebuilding the cloud one,
    // and the cache now holds the system engine.
    coordinator->prewarmEngine();
    pressAndStart();
    EXPECT_TRUE(log->contains("prewarmEngine skipped — session active", LogLevel::debug));
    EXPECT_EQ(systemEngine().cancels, 0);
    EXPECT_EQ(factory.cloudMade.size(), 1u);
    EXPECT_EQ(coordinator->cachedEngine().get(), &systemEngine());
    EXPECT_TRUE(coordinator->isRecording());
    EXPECT_TRUE(audio->isRunning());
}

TEST_F(DictationCoordinatorTest, AStaleStartTaskDoesNotCancelTheEngineOfANewerSession) {
    factory.configure = [](FakeEngine& e) { e.startDelay = 1s; };
    pressAndStart();
    // Session 1 is cancelled at 300 ms and session 2 starts the same engine at once.
    ex.advance(300ms);
    coordinator->cancel();
    pressAndStart();
    const int cancels = systemEngine().cancels;
    ex.advance(800ms);  // the first start completes: its session is gone
    EXPECT_TRUE(log->contains("session 1 ended during engine warm-up; not starting audio"));
    EXPECT_EQ(systemEngine().cancels, cancels);
    // Session 2's start, asked for at 300 ms, answers at 1.3 s, after which the microphone runs.
    ex.advance(1s);
    EXPECT_TRUE(audio->isRunning());
    EXPECT_TRUE(coordinator->isRecording());
}

TEST_F(DictationCoordinatorTest, AChangedKeyOrModelRebuildsTheCloudEngine) {
    storeGroqKey("gsk-1");
    preferences.dictationEngineMode.set(DictationEngineMode::groq);
    ex.runUntilIdle();
    ASSERT_EQ(factory.cloudMade.size(), 1u);
    coordinator->prewarmEngine();
    ex.runUntilIdle();
    EXPECT_EQ(factory.cloudMade.size(), 1u);  // same key and model: reused
    // The next press reads the new key, finds it differs from the one the cached engine was built
    // with, cancels that engine and builds another.
    storeGroqKey("gsk-2");
    pressAndStart();
    ASSERT_EQ(factory.cloudMade.size(), 2u);
    EXPECT_EQ(factory.cloudArgs[1].first, "gsk-2");
    EXPECT_EQ(factory.cloudMade[0]->cancels, 3);  // two warm-ups', then the rebuild's
    EXPECT_EQ(coordinator->feedTarget(), factory.cloudMade[1].get());
    coordinator->cancel();
    // A model change rebuilds the engine too, with the new model.
    preferences.groqModel.set(GroqTranscriptionModel::largeV3);
    ex.runUntilIdle();
    pressAndStart();
    ASSERT_EQ(factory.cloudMade.size(), 3u);
    EXPECT_EQ(factory.cloudArgs[2].second, GroqTranscriptionModel::largeV3);
}

// ---- Watchdogs

TEST_F(DictationCoordinatorTest, TheSessionCapCountsDownAndEndsASystemSessionAt59Seconds) {
    // The countdown starts at the 60 s base and each 250 ms poll publishes the rounded-up rest:
    // 59.75 shows as 60, at 58.75 s 1.25 shows as 2, and at the 59 s limit 1 is published and the
    // session finalised. One value at start plus four polls a second for 59 s makes 237 values.
    pressAndStart();
    systemEngine().finishResult = std::string("a long dictation");
    ASSERT_FALSE(hud.countdown.empty());
    EXPECT_EQ(hud.countdown.front(), 60);
    ex.advance(250ms);
    EXPECT_EQ(hud.countdown.back(), 60);  // ceil(59.75)
    ex.advance(750ms);
    EXPECT_EQ(hud.countdown.back(), 59);
    ex.advance(57750ms);  // 58.75 s
    EXPECT_TRUE(coordinator->isRecording());
    EXPECT_EQ(hud.countdown.back(), 2);
    ex.advance(250ms);
    EXPECT_EQ(hud.countdown.back(), 1);
    EXPECT_TRUE(log->contains("apple-speech cap hit at 59.000000s; force-finalizing", LogLevel::info));
    ex.advanceUntilIdle();
    EXPECT_TRUE(coordinator->isIdle());
    ASSERT_EQ(inserter.inserted.size(), 1u);
    EXPECT_EQ(inserter.inserted[0].first, "a long dictation");
    EXPECT_EQ(hud.countdown.size(), 4u * 59 + 1);
}

TEST_F(DictationCoordinatorTest, ACloudSessionHasNoCountdown) {
    storeGroqKey("gsk-1");
    preferences.dictationEngineMode.set(DictationEngineMode::groq);
    ex.runUntilIdle();
    pressAndStart();
    // 70 s is past the 59 s cap, yet a cloud session keeps recording and publishes no countdown.
    ex.advance(70s);
    EXPECT_TRUE(coordinator->isRecording());
    EXPECT_TRUE(hud.countdown.empty());
}

TEST_F(DictationCoordinatorTest, TheThrottleNoticeNeedsAudibleAudioAndNoPartialAfterOneAndAHalfSeconds) {
    struct Case {
        std::string name;
        float amplitude;
        std::optional<std::chrono::milliseconds> partialAt;
        bool notice;
    };
    // The notice needs audible audio and no partial by 1.5 s: a partial at 1.4 s prevents it, one
    // at 1.6 s comes too late, and 0.004 amplitude never counts as audible. It names the frontmost
    // application by its display name.
    for (const auto& c : {Case{"audible, no partial", 0.5f, std::nullopt, true},
                          Case{"partial at 1.4 s", 0.5f, 1400ms, false},
                          Case{"quiet audio", 0.004f, std::nullopt, false},
                          Case{"partial at 1.6 s", 0.5f, 1600ms, true}}) {
        SCOPED_TRACE(c.name);
        hud.throttleNotices.clear();
        pressAndStart();
        deliverLevel(c.amplitude);
        if (c.partialAt) {
            ex.advance(*c.partialAt);
            systemEngine().emitPartial("text");
            ex.runUntilIdle();
        }
        ex.advance(2s);
        if (c.notice) {
            EXPECT_THAT(hud.throttleNotices, ElementsAre("Text Editor"));
            EXPECT_TRUE(log->contains(
                "throttle detected: 0 partials in 1.5s with audible audio (frontmost=Text Editor)"));
        } else {
            EXPECT_TRUE(hud.throttleNotices.empty());
        }
        // Cancel ends each case, so the next starts a fresh session on the cached engine.
        coordinator->cancel();
        ex.runUntilIdle();
    }
}

// While the recogniser loads its model the panel says so, also through the
// finish that waits for it, and no throttle notice blames the application.
TEST_F(DictationCoordinatorTest, ThePanelSaysTheModelLoadsUntilItHasLoaded) {
    pressAndStart();
    deliverLevel(0.5f);
    systemEngine().emitModelLoading(true);
    // While loading, 2 s of audible audio with no partial raises no throttle notice.
    ex.advance(2s);
    EXPECT_THAT(hud.modelLoading, ElementsAre(true));
    EXPECT_TRUE(hud.throttleNotices.empty());
    // The finish takes 10 s, so the loaded report arrives while the session is finishing and still
    // reaches the panel.
    systemEngine().finishDelay = 10s;
    systemEngine().finishResult = std::string("words said while it loaded");
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    ex.runUntilIdle();
    ASSERT_FALSE(coordinator->isIdle());
    systemEngine().emitModelLoading(false);
    ex.runUntilIdle();
    EXPECT_THAT(hud.modelLoading, ElementsAre(true, false));
    ex.advance(10s);
    EXPECT_EQ(inserter.inserted.at(0).first, "words said while it loaded");
    // A report after the session ended, or of another session, reaches no panel.
    systemEngine().emitModelLoading(true);
    ex.runUntilIdle();
    EXPECT_THAT(hud.modelLoading, ElementsAre(true, false));
}

// ---- Late results of an ended session

TEST_F(DictationCoordinatorTest, PartialsAndLevelsOfAnEndedSessionAreDropped) {
    pressAndStart();
    // Keeps the callback session 1 installed, to call it once session 2 has begun.
    auto firstSessionPartial = systemEngine().onPartial();
    systemEngine().emitPartial("early");  // posted, not yet run
    input->deliver(toneBuffer(0.5f));
    coordinator->cancel();
    pressAndStart();  // the posted partial and level now run in session 2
    firstSessionPartial("late");
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->sessionNumber(), 2);
    // Both late items carry session 1, so running them in session 2 moves no counter, flag or
    // panel.
    EXPECT_EQ(coordinator->partialsThisSession(), 0);
    EXPECT_FALSE(coordinator->audibleAudioDetected());
    EXPECT_TRUE(hud.partials.empty());
    EXPECT_TRUE(hud.levels.empty());
    // A silent short tap of session 2 still waits for the double tap.
    coordinator->handleHotkeyRelease(Hotkey::rightOption);
    EXPECT_TRUE(coordinator->isPendingFinalize());
}

// ---- The buffer path on a real audio thread

TEST_F(DictationCoordinatorTest, NoBufferReachesTheEngineAfterStopAndTheLockIsFreeDuringAppend) {
    pressAndStart();
    FakeEngine& engine = systemEngine();
    // stopped is set once stop returns; an append that sees it counts as a buffer after the stop.
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    engine.onAppend = [&] {
        // Would deadlock if the feed lock were held across append.
        (void)coordinator->feedTarget();
        if (stopped.load()) afterStop.fetch_add(1);
    };
    // 400 buffers pushed from a real worker thread, so appends run while the main thread stops the
    // session.
    std::vector<platform::PcmBuffer> buffers(400, toneBuffer(0.2f));
    input->pushFromWorker(std::move(buffers));
    while (engine.appends.load() < 20) std::this_thread::yield();
    coordinator->stop();
    stopped.store(true);
    input->joinWorker();
    EXPECT_EQ(afterStop.load(), 0);
    EXPECT_EQ(coordinator->feedTarget(), nullptr);
    ex.runUntilIdle();
}

}  // namespace
}  // namespace parlowen

/*
 * Exercises the read-aloud coordinator end to end on one manual executor. Each test sets
 * preferences, keychain entries, the frontmost application and the selection, then calls build()
 * to wire a coordinator to recording test doubles, and drives it with presses, engine reports and
 * preference changes. Main and background work both run on the fixture's ManualExecutor, so
 * runUntilIdle settles the work due now, while advanceUntilIdle also lets timed waits elapse:
 * capture delays, summary replies and model start-ups. Results are read back from the events the
 * fake engines log, the recorded analytics, captured log lines, alerts shown and published UI
 * snapshots. build() must follow the preferences a test needs at start, and calling it again
 * models a fresh launch.
 */
#include "Parlowen/readaloud/ReadAloudCoordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

#include "Parlowen/kokoro/testing/KokoroEngineFixture.h"
#include "Parlowen/notepad/ModelChoice.h"
#include "Parlowen/readaloud/testing/FakeSpeechEngine.h"
#include "Parlowen/notepad/Summarizer.h"
#include "Parlowen/readaloud/ReadAloudCostGuard.h"
#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/keychain/SecretStore.h"
#include "platform/languagemodel/testing/FakeLanguageModel.h"
#include "platform/log/CaptureSink.h"
#include "platform/permissions/PermissionSource.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/workspace/Workspace.h"
#include "platform/audio/testing/FakeAudioFilePlayer.h"
#include "platform/permissions/testing/FakePermissionSource.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using platform::LogLevel;
using ::testing::ElementsAre;
using Kind = ReadAloudEngineKind;
using Mode = ReadAloudUIState::Mode;
using State = ReadAloudCoordinator::State;
using Events = std::vector<std::string>;

// Converts an engine kind to its raw name. This is the form the analytics data and the fake
// engines' event prefixes use, so Kind::appleSpeech yields the "appleSpeech" in
// "appleSpeech.stop".
std::string kindName(Kind kind) { return std::string(rawValue(kind)); }

// Plain words, at least `n` characters (a long run of one letter would be read as an opaque token).
std::string words(std::size_t n) {
    std::string out;
    while (out.size() < n) out += "Word ";
    return out;
}

using FakeEngine = FakeSpeechEngine;

// The on-device voice on a machine without its models: the start-up fails at once.
class TestKokoroEngine : public KokoroEngine {
public:
    using KokoroEngine::KokoroEngine;
    using KokoroEngine::setInitializationStatus;
};

// Bundles the services a KokoroEngine needs, with its model factory scripted to fail start-up. By
// default the factory's kokoro engine therefore never becomes ready. Tests clear startUpFailure,
// set startUpTime or list unreadablePacks to model a working, slow or partly broken voice.
struct KokoroWithoutModels {
    explicit KokoroWithoutModels(platform::Executor& main) : main(main), clock(main), players(main) {
        models.script->startUpFailure = platform::Error::make("ml", 1, "noRuntime", "no runtime");
    }
    // Passes main as both the main and the worker executor, so the engine's start-up also runs
    // under the test's manual executor. availability is read from the pointer each time this is
    // called, so a test must set it before build() creates the engine.
    KokoroEngineServices services() {
        return {.main = main, .workers = main, .models = models, .phonemizer = phonemes, .players = players,
                .clock = clock, .voicePacks = staging, .availability = availability};
    }
    platform::Executor& main;
    // Null unless a test supplies a KokoroVoiceAvailability record. The same pointer is handed to
    // the coordinator as kokoroAvailability.
    KokoroVoiceAvailability* availability = nullptr;
    ExecutorClock clock;
    kokorotest::FakeVoiceModelFactory models;
    kokorotest::FakePhonemes phonemes;
    platform::FakeAudioFilePlayerFactory players;
    KokoroVoicePackStaging staging{{}, {}};
};

// Hands the coordinator a FakeSpeechEngine named after the kind for every kind but kokoro, which
// gets a real KokoroEngine over KokoroWithoutModels. It records each kind made and each warm-up
// asked for.
class FakeEngineFactory : public ReadAloudEngineFactory {
public:
    FakeEngineFactory(platform::Executor& main, Events& events) : main_(main), events_(events), kokoro_(main) {}

    // Each call appends to made. Every fake engine shares the fixture's events vector, so stops,
    // pauses, resumes and destructions from successive engines appear in one ordered log.
    std::unique_ptr<SpeechSynthesisEngine> makeEngine(Kind kind) override {
        made.push_back(kind);
        if (kind == Kind::kokoro) return std::make_unique<TestKokoroEngine>(kokoro_.services());
        return std::make_unique<FakeEngine>(kindName(kind), &events_);
    }
    // Records the kind and returns a task that completes at once. The tests expect a warm-up for
    // the cloud kind openai and none for the system voice.
    platform::Task<void> warmUpConnection(Kind kind) override {
        warmUps.push_back(kind);
        return nothing();
    }
    // Counts calls, so a test can show that the coordinator asks for the system voice list once
    // and then reuses it.
    std::vector<platform::SpeechVoice> systemVoices() override {
        ++voiceListings;
        return voices;
    }

    KokoroWithoutModels& kokoro() { return kokoro_; }

    std::vector<Kind> made, warmUps;
    // Incremented by each systemVoices() call.
    int voiceListings = 0;
    // One English and one French voice. The picker keeps only the English one, as the system voice
    // list test checks.
    std::vector<platform::SpeechVoice> voices{{"gmw/en-US", "English (America)", "en-US", "default"},
                                              {"roa/fr", "French", "fr-FR", "default"}};

private:
    static platform::Task<void> nothing() { co_return; }
    platform::Executor& main_;
    Events& events_;
    KokoroWithoutModels kokoro_;
};

// Answers the cost alerts from a script and notes the reading's state while one is open.
class ObservingAlerts : public platform::ui::AlertPresenter {
public:
    // Records the alert, then runs the whileOpen probe while the coordinator is still waiting for
    // the answer, then pops the next scripted answer. With the queue empty it returns 1.
    int run(const platform::ui::Alert& alert) override {
        shown.push_back(alert);
        if (whileOpen) whileOpen();
        if (answers.empty()) return 1;
        int a = answers.front();
        answers.pop_front();
        return a;
    }
    // Scripted answers, consumed front first, one per alert shown.
    std::deque<int> answers;
    // Optional probe called while each alert is open; tests use it to capture the coordinator's
    // state at that moment.
    std::function<void()> whileOpen;
    std::vector<platform::ui::Alert> shown;
};

// One call of the coordinator's record dependency: the analytics category, its message and its
// key/value data.
struct Recorded {
    LookoutClient::Category category;
    std::string message;
    platform::ReportData data;
};

// Reads a report value that must hold a string. std::get throws std::bad_variant_access otherwise,
// which fails the test.
std::string text(const platform::ReportValue& v) { return std::get<std::string>(v); }

class ReadAloudCoordinatorTest : public ::testing::Test {
protected:
    // Two applications are registered, with Text Editor (pid 10) frontmost. No per-app rules
    // apply, the system voice is chosen, and the rate is 0.5, which appleRate maps to exactly
    // kSpeechDefaultRate.
    ReadAloudCoordinatorTest() {
        workspace.addApplication({.processIdentifier = 10, .bundleIdentifier = "org.gnome.TextEditor",
                                  .localizedName = "Text Editor"});
        workspace.addApplication({.processIdentifier = 20, .bundleIdentifier = "org.example.Mail",
                                  .localizedName = "Mail"});
        workspace.setFrontmost(10);
        preferences.perAppRules.set({});
        preferences.readAloudEngine.set(Kind::appleSpeech);
        preferences.readAloudRate.set(0.5f);
    }

    // Creates a fresh coordinator from the fixture's current state and replaces any earlier one.
    // Every dependency callback appends to a fixture vector or bumps a counter that the tests
    // inspect afterwards.
    void build() {
        coordinator = std::make_unique<ReadAloudCoordinator>(ReadAloudCoordinator::Dependencies{
            .preferences = preferences, .permissions = permissions, .engines = factory, .keychain = keychain,
            .workspace = workspace, .costGuard = guard,
            .record = [this](LookoutClient::Category c, const std::string& m,
                             platform::ReportData d) { recorded.push_back({c, m, std::move(d)}); },
            .main = ex, .background = ex,
            .captureSelection = [this] { return capture(this); },
            .onDeviceClient = [this] { return onDeviceClient(RefinementServices{lm, keychain, http}); },
            .presentPermissionPreScreen = [this](PermissionKind k) { preScreens.push_back(k); },
            .openReadAloudPreferences = [this] { ++preferencesOpened; },
            .kokoroAvailability = factory.kokoro().availability,
            .kokoroDownloadProgress = [this] { return kokoroDownload; },
            .watchKokoroDownload = [this](std::function<void()> changed) {
                // Each downloadReaches() send calls changed, which is how the coordinator learns
                // that the download fraction moved. Keeping the returned subscription ties the
                // watch to the coordinator's lifetime.
                return kokoroDownloadChanged.subscribe([changed = std::move(changed)](const int&) { changed(); });
            },
            .kokoroNeedsDownload = [this] { return kokoroModelMissing; },
            .startKokoroDownload = [this] { ++kokoroDownloadsStarted; }});
        // The callbacks are set after construction, so nothing the constructor publishes
        // synchronously reaches these vectors. Work that the executor runs later is seen.
        coordinator->onUIStateChange = [this](const ReadAloudUIState& s) { snapshots.push_back(s); };
        coordinator->onSpeakStarted = [this](const std::string& t) { started.push_back(t); };
        coordinator->onNoSelection = [this] { events.push_back("noSelection"); };
        coordinator->onSummarizeFallback = [this](const std::string& m) { toasts.push_back(m); };
    }

    // Counts every capture attempt and optionally waits captureDelay of virtual time, so a press
    // can be caught in the capturing state. It then returns the selection as it stands when the
    // wait ends.
    static platform::Task<std::optional<std::string>> capture(ReadAloudCoordinatorTest* self) {
        ++self->captures;
        if (self->captureDelay > 0s) (void)co_await platform::sleepFor(self->captureDelay);
        co_return self->selection;
    }

    // Casts the active engine to the fake. A std::bad_cast is thrown if kokoro is active, so tests
    // call this only when a fallback, downgrade or choice has made a fake kind active.
    FakeEngine& engine() { return dynamic_cast<FakeEngine&>(coordinator->engine()); }
    // How much of the on-device voice's model has arrived while it downloads.
    std::optional<double> kokoroDownload;
    // Whether its model is still to be fetched, and how often its download was started.
    bool kokoroModelMissing = false;
    int kokoroDownloadsStarted = 0;
    platform::Signal<int> kokoroDownloadChanged;
    // Sets the fraction before signalling, so the coordinator's callback reads the new value
    // through kokoroDownloadProgress.
    void downloadReaches(std::optional<double> fraction) {
        kokoroDownload = fraction;
        kokoroDownloadChanged.send(0);
    }
    // The on-device voice chosen; its start-up (a download) takes minutes.
    void buildWithTheOnDeviceVoicePreparing() {
        auto& kokoro = factory.kokoro();
        // Clearing the failure and giving a five-minute start-up leaves the voice still
        // initialising after runUntilIdle, since that call lets no virtual time pass.
        kokoro.models.script->startUpFailure.reset();
        kokoro.models.script->startUpTime = std::chrono::minutes(5);
        preferences.readAloudEngine.set(Kind::kokoro);
        build();
        ex.runUntilIdle();
    }
    // ASSERT inside a void helper returns only from this helper, so the calling test carries on
    // after a failed write.
    void storeKey(KeychainStore::Key key) { ASSERT_TRUE(keychain.write(key, "sk-test")); }
    // A press that runs until the reading has been handed to the engine (or refused).
    void press(bool summarize = false) {
        // runUntilIdle settles the work due now without advancing time. A capture delay or a slow
        // summary therefore leaves the coordinator mid-flight after this returns.
        coordinator->handlePress(summarize);
        ex.runUntilIdle();
    }
    // Turns each engineSelected record into "previous→engine". A downgrade from openai gives
    // "openai→appleSpeech", so tests can assert the exact order of engine swaps.
    std::vector<std::string> swaps() const {
        std::vector<std::string> out;
        for (const auto& r : recorded)
            if (r.category == LookoutClient::Category::engineSelected)
                out.push_back(text(r.data.at("previous_engine")) + "→" + text(r.data.at("engine")));
        return out;
    }
    // Counts exact matches of one event string, such as "appleSpeech.stop".
    std::size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }

    // Captures log lines for the whole test, so assertions can match messages and their levels.
    platform::ScopedLogCapture log;
    // Declared before everything that takes it. Members are destroyed in reverse order, so the
    // executor outlives them.
    platform::ManualExecutor ex;
    Events events;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    // Raw statuses chosen so that a default build passes the permission check, as every reading
    // test shows.
    platform::FakePermissionSource micSource{3}, speechSource{3}, axSource{1}, inputSource{0};
    PermissionsManager permissions{PermissionSources{micSource, speechSource, axSource, inputSource}, ex};
    FakeEngineFactory factory{ex, events};
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, ex};
    platform::FakeWorkspace workspace;
    ObservingAlerts alerts;
    // The cost guard asks its questions through alerts and is given the en_US locale string.
    ReadAloudCostGuard guard{alerts, "en_US"};
    platform::FakeLanguageModel lm;
    platform::FakeHttpClient http;
    std::vector<Recorded> recorded;
    std::vector<PermissionKind> preScreens;
    int preferencesOpened = 0;
    // 28 characters after normalisation, the length the fallback log line reports.
    std::optional<std::string> selection = std::string("Hello there. This is a test.");
    platform::Duration captureDelay{0};
    int captures = 0;
    std::vector<ReadAloudUIState> snapshots;
    std::vector<std::string> started, toasts;
    // Declared last, so it is destroyed first, before the fakes and stores it refers to.
    std::unique_ptr<ReadAloudCoordinator> coordinator;
};

// ---- A reading

TEST_F(ReadAloudCoordinatorTest, APressReadsTheNormalisedSelectionWithTheStoredVoiceAndRateUntilItFinishes) {
    preferences.readAloudVoiceIdentifier.set("gmw/en-GB");
    preferences.readAloudRate.set(0.75f);
    selection = "See https://example.com/docs now. Bye.";
    build();
    press();
    EXPECT_EQ(coordinator->state(), State::speaking);
    ASSERT_EQ(engine().spoken.size(), 1u);
    EXPECT_EQ(engine().spoken[0].text, "See example.com slash docs now. Bye.");
    EXPECT_EQ(engine().spoken[0].voice, "gmw/en-GB");
    EXPECT_EQ(engine().spoken[0].rate, 0.75f);  // unchanged: the engine maps it
    EXPECT_THAT(started, ElementsAre("See example.com slash docs now. Bye."));
    // One mark, matching the one link rewritten in the text.
    ASSERT_EQ(coordinator->spokenMarks().size(), 1u);
    EXPECT_TRUE(log->contains("read-aloud start: capturing selection"));
    EXPECT_TRUE(log->contains("read-aloud: speaking 36 chars via appleSpeech"));
    // The system voice needs no connection warm-up.
    EXPECT_TRUE(factory.warmUps.empty());

    // A speaking report for sentence 0 publishes a snapshot carrying that sentence's mark.
    engine().report(SpeechSynthesisState::speaking(0, 2, "See example.com slash docs now."));
    EXPECT_EQ(snapshots.back().mode, Mode::speaking);
    EXPECT_EQ(snapshots.back().currentMarks.size(), 1u);
    // A natural finish returns to idle, clears the last text and the marks, and hides the panel.
    engine().report(SpeechSynthesisState::finished());
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_FALSE(coordinator->lastSpeakText());
    EXPECT_TRUE(coordinator->spokenMarks().empty());
    EXPECT_EQ(snapshots.back().mode, Mode::hidden);
    EXPECT_TRUE(log->contains("read-aloud finished naturally"));
}

TEST_F(ReadAloudCoordinatorTest, APressPerStateIgnoresStopsOrStarts) {
    build();
    // capturing: ignored
    captureDelay = 1s;
    // A one-second capture delay keeps the first press in capturing. A second press there is
    // dropped, and no second capture starts.
    coordinator->handlePress(false);
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->state(), State::capturing);
    coordinator->handlePress(false);
    EXPECT_TRUE(log->contains("press ignored: capture in flight", LogLevel::debug));
    ex.advanceUntilIdle();
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(coordinator->state(), State::speaking);

    // userPaused and pausedForArbitration: a press stops, never resumes
    for (auto pauseIt : {+[](ReadAloudCoordinator& c) { c.togglePause(); },
                         +[](ReadAloudCoordinator& c) { c.pauseForArbitration(); }}) {
        // The first pass starts from the reading still speaking. The second pass needs a new
        // reading, because the press at the end of the first pass stopped it.
        if (coordinator->state() == State::idle) {
            coordinator->handlePress(false);
            ex.advanceUntilIdle();
        }
        pauseIt(*coordinator);
        EXPECT_NE(coordinator->state(), State::speaking);
        // A press in either paused state must stop rather than resume, so the resume count must
        // not change.
        const auto resumes = count("appleSpeech.resume");
        coordinator->handlePress(false);
        EXPECT_EQ(coordinator->state(), State::idle);
        EXPECT_EQ(count("appleSpeech.resume"), resumes);
        EXPECT_EQ(snapshots.back().mode, Mode::hidden);
    }
    // One stop per loop pass.
    EXPECT_EQ(count("appleSpeech.stop"), 2u);
}

TEST_F(ReadAloudCoordinatorTest, PauseAndArbitrationMoveOnlyFromTheirStates) {
    build();
    press();
    coordinator->resumeAfterArbitration();  // not paused: nothing
    coordinator->togglePause();
    EXPECT_EQ(coordinator->state(), State::userPaused);
    coordinator->pauseForArbitration();  // only from speaking
    EXPECT_EQ(coordinator->state(), State::userPaused);
    coordinator->togglePause();
    EXPECT_EQ(coordinator->state(), State::speaking);
    coordinator->pauseForArbitration();
    EXPECT_EQ(coordinator->state(), State::pausedForArbitration);
    coordinator->togglePause();  // nothing in this state
    coordinator->resumeAfterArbitration();
    EXPECT_EQ(coordinator->state(), State::speaking);
    // Skips the first event, which was logged before these calls. What remains are the four
    // transitions that took effect; the calls that do nothing add no events.
    EXPECT_THAT(std::vector<std::string>(events.begin() + 1, events.end()),
                ElementsAre("appleSpeech.pause", "appleSpeech.resume", "appleSpeech.pause", "appleSpeech.resume"));
    for (auto line : {"read-aloud user-paused", "read-aloud user-resumed", "read-aloud paused for arbitration",
                      "read-aloud resumed from arbitration"})
        EXPECT_TRUE(log->contains(line)) << line;
}

TEST_F(ReadAloudCoordinatorTest, AMissingPermissionPresentsThePreScreenForTheFirstMissingKind) {
    // Two sources report a missing permission. Only the first missing kind in the coordinator's
    // order, speech, gets a pre-screen, while the error log names both.
    speechSource.setRawStatus(1);
    inputSource.setRawStatus(1);
    build();
    press();
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_THAT(preScreens, ElementsAre(PermissionKind::speech));
    // The permission check comes before capture, so the selection is never read.
    EXPECT_EQ(captures, 0);
    EXPECT_TRUE(log->contains(
        "read-aloud pressed but permissions incomplete: speech=denied, inputMonitoring=denied; presenting pre-screen",
        LogLevel::error));
}

TEST_F(ReadAloudCoordinatorTest, AMissingCloudKeyOrVoiceIdOpensTheReadAloudPreferencesInsteadOfReading) {
    struct Case {
        Kind kind;
        bool storeKey;
        std::string line;
    };
    // Keys stored in one case stay in the keychain for later cases. build() runs again each time
    // so the coordinator sees the new engine.
    for (const auto& c : {Case{Kind::openai, false, "read-aloud pressed but openai is missing its credential; opening prefs"},
                          Case{Kind::cartesia, false, "read-aloud pressed but cartesia is missing its credential; opening prefs"},
                          Case{Kind::cartesia, true, "read-aloud pressed but cartesia is missing its voice id; opening prefs"},
                          Case{Kind::elevenlabs, true, "read-aloud pressed but elevenlabs is missing its voice id; opening prefs"}}) {
        SCOPED_TRACE(c.line);
        preferencesOpened = 0;
        captures = 0;
        preferences.readAloudEngine.set(c.kind);
        // With the key present, the check moves past the credential and refuses on the missing
        // voice id instead.
        if (c.storeKey) {
            storeKey(KeychainStore::Key::cartesia);
            storeKey(KeychainStore::Key::elevenLabs);
        }
        build();
        press();
        EXPECT_EQ(coordinator->state(), State::idle);
        EXPECT_EQ(preferencesOpened, 1);
        EXPECT_EQ(captures, 0);
        EXPECT_TRUE(log->contains(c.line, LogLevel::error));
    }
}

TEST_F(ReadAloudCoordinatorTest, ACloudReadingWithItsKeyWarmsTheConnectionUpAndReads) {
    preferences.readAloudEngine.set(Kind::openai);
    preferences.openAIVoice.set(OpenAITTSVoice::coral);
    storeKey(KeychainStore::Key::openAI);
    build();
    press();
    // The cloud engine's connection is warmed up for its kind before it reads.
    EXPECT_THAT(factory.warmUps, ElementsAre(Kind::openai));
    ASSERT_EQ(engine().spoken.size(), 1u);
    // The stored voice enum reaches the engine as its raw name.
    EXPECT_EQ(engine().spoken[0].voice, "coral");
}

TEST_F(ReadAloudCoordinatorTest, NothingToReadShowsTheNoSelectionToast) {
    struct Case {
        std::optional<std::string> selection;
        std::string line;
    };
    build();
    // Null and empty selections fail at capture. Whitespace and a run of dashes survive capture
    // but normalise to nothing. All four end in the same noSelection callback with the panel
    // hidden.
    for (const auto& c : {Case{std::nullopt, "read-aloud: no selection captured"},
                          Case{std::string(), "read-aloud: no selection captured"},
                          Case{std::string("  \n\t "), "read-aloud: nothing to speak after normalization"},
                          Case{std::string("---"), "read-aloud: nothing to speak after normalization"}}) {
        SCOPED_TRACE(c.line);
        events.clear();
        selection = c.selection;
        press();
        EXPECT_EQ(coordinator->state(), State::idle);
        EXPECT_THAT(events, ElementsAre("noSelection"));
        EXPECT_TRUE(log->contains(c.line));
        EXPECT_EQ(snapshots.back().mode, Mode::hidden);
    }
}

TEST_F(ReadAloudCoordinatorTest, ACaptureThatReturnsAfterACancelIsDiscarded) {
    build();
    captureDelay = 2s;
    // A two-second capture is cancelled while it is pending. advanceUntilIdle then lets the
    // capture return, and the coordinator must see that its state changed and drop the text.
    coordinator->handlePress(false);
    ex.runUntilIdle();
    coordinator->cancel();
    EXPECT_TRUE(log->contains("read-aloud cancelled"));
    ex.advanceUntilIdle();
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_TRUE(engine().spoken.empty());
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(log->contains("read-aloud: state changed during capture; discarding"));
}

// ---- Summaries

TEST_F(ReadAloudCoordinatorTest, WithoutTheOnDeviceModelTheFullTextIsReadWithItsMarksAfterTheToast) {
    // With the language model unavailable, the summary falls back before any request: a toast,
    // then the normalised full text with its link mark. The UI state still marks the reading as a
    // summary.
    lm.setAvailability(platform::LanguageModelAvailability::deviceNotEligible);
    selection = "Read https://example.com/a please.";
    build();
    press(true);
    EXPECT_THAT(toasts, ElementsAre("Summarize & Read needs an on-device model, which this desktop doesn't have — reading the full selection."));
    EXPECT_TRUE(log->contains("summarize-read: Apple Intelligence unavailable; reading full text"));
    ASSERT_EQ(engine().spoken.size(), 1u);
    EXPECT_EQ(engine().spoken[0].text, "Read example.com slash a please.");
    EXPECT_EQ(coordinator->spokenMarks().size(), 1u);
    EXPECT_TRUE(snapshots.back().isSummary);
}

TEST_F(ReadAloudCoordinatorTest, ASummarisedReadingAsksForAShortSummaryAndHasNoMarks) {
    lm.setAvailability(platform::LanguageModelAvailability::available);
    // A 59-second reply stays under the sixty-second limit. After runUntilIdle the coordinator is
    // still summarizing, because the reply's virtual time has not passed.
    lm.replyNext(platform::FakeReply::text("A short summary.", 59s));
    selection = "Read https://example.com/a please.";
    build();
    coordinator->handlePress(true);
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->state(), State::summarizing);
    EXPECT_EQ(snapshots.back().mode, Mode::summarizing);
    ex.advanceUntilIdle();
    ASSERT_EQ(lm.calls().size(), 1u);
    // The request's instructions are exactly the short-length summary prompt.
    EXPECT_EQ(lm.calls()[0].instructions, systemPrompt(SummaryLength::short_));
    ASSERT_EQ(engine().spoken.size(), 1u);
    EXPECT_EQ(engine().spoken[0].text, "A short summary.");
    // A summary is new text, so no marks from the selection apply to it.
    EXPECT_TRUE(coordinator->spokenMarks().empty());
    EXPECT_TRUE(toasts.empty());
    // The log compares the normalised input, 32 characters, with the 16-character summary.
    EXPECT_TRUE(log->contains("summarize-read: 32 → 16 chars on-device"));
}

TEST_F(ReadAloudCoordinatorTest, ASummaryFailsPastSixtySecondsPerRequestAndTheFullTextIsRead) {
    lm.setAvailability(platform::LanguageModelAvailability::available);
    // Sixty-one seconds exceeds the per-request limit. The reading falls back to the unsummarised
    // selection with an error-level log and a toast.
    lm.replyNext(platform::FakeReply::text("Too late.", 61s));
    build();
    press(true);
    ex.advanceUntilIdle();
    EXPECT_THAT(toasts, ElementsAre("Couldn't summarize that — reading the full selection."));
    ASSERT_EQ(engine().spoken.size(), 1u);
    EXPECT_EQ(engine().spoken[0].text, "Hello there. This is a test.");
    EXPECT_TRUE(log->contains("reading full text", LogLevel::error));
}

TEST_F(ReadAloudCoordinatorTest, TextsOverSixThousandCharactersAreSummarisedInChunks) {
    lm.setAvailability(platform::LanguageModelAvailability::available);
    lm.setDefaultReply(platform::FakeReply::text("Part."));
    std::string paragraph;
    while (paragraph.size() < 4000) paragraph += "This sentence is about nothing at all. ";
    selection = paragraph + "\n\n" + paragraph;
    build();
    press(true);
    ex.advanceUntilIdle();
    EXPECT_EQ(lm.calls().size(), 3u);  // two chunks, then the joined summaries
    EXPECT_EQ(engine().spoken.at(0).text, "Part.");
}

TEST_F(ReadAloudCoordinatorTest, APressWhileSummarisingStopsAndTheLateSummaryIsDiscarded) {
    lm.setAvailability(platform::LanguageModelAvailability::available);
    lm.replyNext(platform::FakeReply::text("Summary.", 5s));
    build();
    press(true);
    // The second press arrives while the 5-second summary is pending and stops at once. The reply
    // that lands later is dropped, and the session's summarize flag is cleared.
    coordinator->handlePress(true);
    EXPECT_EQ(coordinator->state(), State::idle);
    ex.advanceUntilIdle();
    EXPECT_TRUE(log->contains("read-aloud: cancelled during summarize; discarding"));
    EXPECT_TRUE(engine().spoken.empty());
    EXPECT_FALSE(coordinator->summarizeThisSession());
}

// ---- The cost guard

TEST_F(ReadAloudCoordinatorTest, RefusedOrCancelledReadingsEndIdleWithOneSnapshot) {
    struct Case {
        std::string name;
        std::size_t length;
    };
    preferences.readAloudEngine.set(Kind::openai);
    storeKey(KeychainStore::Key::openAI);
    // One scripted answer; any later alert gets the presenter's default answer.
    alerts.answers = {2};  // the cost question: cancel
    build();
    // At 6000 characters the cost question appears and the scripted answer cancels it. 500,010
    // characters is refused as too large. Either way exactly one snapshot is published and nothing
    // is spoken.
    for (const auto& c : {Case{"cancelled", 6000}, Case{"too large", 500'010}}) {
        SCOPED_TRACE(c.name);
        selection = words(c.length);
        snapshots.clear();
        press();
        EXPECT_EQ(coordinator->state(), State::idle);
        EXPECT_EQ(snapshots.size(), 1u);
        EXPECT_TRUE(engine().spoken.empty());
    }
    EXPECT_EQ(alerts.shown.back().messageText, "That's a lot of text");
}

TEST_F(ReadAloudCoordinatorTest, TheCostAlertIsAnsweredWhileTheReadingIsStillCapturing) {
    preferences.readAloudEngine.set(Kind::openai);
    storeKey(KeychainStore::Key::openAI);
    std::vector<State> whileOpen;
    // The probe runs inside the alert, so it records the state the coordinator holds while it
    // waits for the answer.
    alerts.whileOpen = [&] { whileOpen.push_back(coordinator->state()); };
    alerts.answers = {1};  // keep the chosen voice
    selection = words(6000);
    build();
    press();
    EXPECT_THAT(whileOpen, ElementsAre(State::capturing));
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::openai);
    EXPECT_EQ(engine().spoken.size(), 1u);
}

TEST_F(ReadAloudCoordinatorTest, ALargeCloudReadMovesToTheSystemVoiceWithTheConvertedRateAndComesBackAtTheEnd) {
    preferences.readAloudEngine.set(Kind::openai);
    // With auto-downgrade on, 30,010 characters moves the reading from the cloud voice to the
    // system voice.
    preferences.autoDowngradeForLargeReads.set(true);
    // A user rate of 1.0 becomes appleRate's top value, kSpeechDefaultRate plus 0.07, which is
    // 0.57 here.
    preferences.readAloudRate.set(1.0f);
    storeKey(KeychainStore::Key::openAI);
    selection = words(30'010);
    build();
    snapshots.clear();
    press();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    ASSERT_EQ(engine().spoken.size(), 1u);
    // No system voice is stored, so the coordinator's default system voice identifier is used.
    EXPECT_EQ(engine().spoken[0].voice, "com.apple.voice.premium.en-US.Zoe");
    EXPECT_FLOAT_EQ(engine().spoken[0].rate, 0.57f);
    EXPECT_EQ(started.size(), 1u);
    // The swap's snapshot first (hidden), then the system voice's own.
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(snapshots.front().mode, Mode::hidden);
    EXPECT_EQ(snapshots.front().activeEngine, Kind::appleSpeech);
    // Once the system voice speaks, the snapshots name the engine the reading was downgraded from.
    engine().report(SpeechSynthesisState::speaking(0, 1, "Word Word"));
    EXPECT_EQ(snapshots.back().mode, Mode::speaking);
    EXPECT_EQ(snapshots.back().downgradedFromEngine, Kind::openai);
    // The finish undoes the downgrade. runUntilIdle lets the swap back settle before the
    // assertions.
    engine().report(SpeechSynthesisState::finished());
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::openai);
    EXPECT_FALSE(coordinator->downgradedFromUserEngine());
    EXPECT_THAT(swaps(), ElementsAre("openai→appleSpeech", "appleSpeech→openai"));
}

// ---- Fallback after an engine error

TEST_F(ReadAloudCoordinatorTest, ACloudErrorFallsBackOnceToTheSystemVoiceAndASecondErrorEndsTheReading) {
    preferences.readAloudEngine.set(Kind::openai);
    preferences.readAloudRate.set(0.75f);
    storeKey(KeychainStore::Key::openAI);
    build();
    press();
    // The first engine has reached sentence index 1 when it fails.
    engine().report(SpeechSynthesisState::speaking(1, 2, "This is a test."));
    engine().fail("HTTP 500: boom");

    // One error triggers a single automatic move to the system voice. The state stays speaking,
    // and onSpeakStarted fires a second time for the restarted text.
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    EXPECT_EQ(coordinator->state(), State::speaking);
    ASSERT_EQ(engine().spoken.size(), 1u);
    EXPECT_EQ(engine().spoken[0].text, "Hello there. This is a test.");  // from its first sentence
    EXPECT_EQ(engine().spoken[0].voice, "com.apple.voice.premium.en-US.Zoe");
    // 0.75 maps to kSpeechDefaultRate plus 0.035.
    EXPECT_FLOAT_EQ(engine().spoken[0].rate, 0.535f);
    EXPECT_EQ(started.size(), 2u);
    EXPECT_TRUE(coordinator->didFallbackThisSession());
    EXPECT_TRUE(log->contains("read-aloud engine error: HTTP 500: boom — engine=openai didFallback=false",
                              LogLevel::error));
    EXPECT_TRUE(log->contains("read-aloud auto-fallback: openai → appleSpeech after engine error; re-speaking 28 chars"));
    // The failed engine outlived the callback that replaced it.
    auto returned = std::find(events.begin(), events.end(), "openai.errorReturned");
    auto destroyed = std::find(events.begin(), events.end(), "openai.destroyed");
    // The error callback returned before destruction, and the destruction itself waits for the
    // runUntilIdle below.
    EXPECT_LT(returned, destroyed);
    ex.runUntilIdle();
    EXPECT_NE(std::find(events.begin(), events.end(), "openai.destroyed"), events.end());

    // A second error in the same session does not fall back again. The reading ends idle, the last
    // text is cleared, and no third start is reported.
    engine().fail("no audio output");
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    EXPECT_FALSE(coordinator->lastSpeakText());
    EXPECT_EQ(started.size(), 2u);

    // Collects engine, did_fallback and error from each error record, checking that both carry the
    // message "engine error".
    std::vector<std::tuple<std::string, std::string, std::string>> errors;
    for (const auto& r : recorded)
        if (r.category == LookoutClient::Category::readAloudError) {
            EXPECT_EQ(r.message, "engine error");
            errors.emplace_back(text(r.data.at("engine")), text(r.data.at("did_fallback")), text(r.data.at("error")));
        }
    EXPECT_THAT(errors, ElementsAre(std::tuple("openai", "false", "HTTP 500: boom"),
                                    std::tuple("appleSpeech", "true", "no audio output")));
    // The undo waits for the end of the reading.
    EXPECT_EQ(coordinator->downgradedFromUserEngine(), Kind::openai);
}

TEST_F(ReadAloudCoordinatorTest, AnErrorDuringAPreviewNeverFallsBack) {
    preferences.readAloudEngine.set(Kind::openai);
    build();
    // With no key stored, the preview still speaks the fixed preview text through the active
    // engine, with coral as its voice, and fires no onSpeakStarted.
    coordinator->previewVoice();
    EXPECT_EQ(coordinator->state(), State::speaking);
    ASSERT_EQ(engine().spoken.size(), 1u);
    EXPECT_EQ(engine().spoken[0].text, "Hello. This is what I sound like reading text aloud.");
    EXPECT_EQ(engine().spoken[0].voice, "coral");
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(log->contains("read-aloud preview via openai"));
    // The error ends the preview without any fallback and leaves openai active.
    engine().fail("HTTP 401: nope");
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::openai);
}

TEST_F(ReadAloudCoordinatorTest, APreviewStopsTheReadingInProgressFirst) {
    build();
    press();
    // The reading is stopped once before the preview text is spoken, and the reading's text is
    // forgotten.
    coordinator->previewVoice();
    EXPECT_EQ(count("appleSpeech.stop"), 1u);
    EXPECT_EQ(engine().spoken.back().text, ReadAloudCoordinator::kPreviewText);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_FALSE(coordinator->lastSpeakText());
}

// ---- Per-application overrides

TEST_F(ReadAloudCoordinatorTest, AnOverrideAndADowngradeAreUndoneInOrderEndingOnTheUsersEngine) {
    // The saved engine is cartesia, Mail's rule wants openai, and 30,010 characters then
    // downgrades openai to the system voice.
    preferences.readAloudEngine.set(Kind::cartesia);
    preferences.autoDowngradeForLargeReads.set(true);
    PerAppRule rule;
    rule.bundleId = "org.example.Mail";
    rule.appName = "Mail";
    rule.readAloudEngine = Kind::openai;
    preferences.perAppRules.set({rule});
    storeKey(KeychainStore::Key::openAI);
    workspace.setFrontmost(20);
    selection = words(30'010);
    build();
    press();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    EXPECT_EQ(coordinator->perAppOverriddenFromUserEngine(), Kind::cartesia);
    EXPECT_TRUE(log->contains("read-aloud per-app override: Mail wants engine openai (saved is cartesia)"));
    // Stopping undoes both in reverse order, first the downgrade back to openai and then the
    // override back to cartesia, as the four recorded swaps show.
    coordinator->stop();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::cartesia);
    EXPECT_THAT(swaps(), ElementsAre("cartesia→openai", "openai→appleSpeech", "appleSpeech→openai", "openai→cartesia"));
}

TEST_F(ReadAloudCoordinatorTest, ARuleNamingTheActiveEngineAppliesOnlyItsVoiceWhichWinsOverSetVoiceUntilTheEnd) {
    PerAppRule rule;
    rule.bundleId = "org.gnome.TextEditor";
    rule.appName = "Text Editor";
    rule.readAloudEngine = Kind::appleSpeech;
    // The rule names the engine already active, so no swap happens and only its voice applies.
    rule.readAloudVoiceIdentifier = "gmw/en-GB";
    preferences.perAppRules.set({rule});
    build();
    press();
    EXPECT_TRUE(swaps().empty());
    EXPECT_EQ(engine().spoken.at(0).voice, "gmw/en-GB");
    EXPECT_TRUE(log->contains("read-aloud per-app override: Text Editor wants voice gmw/en-GB"));
    // setVoice stores the new voice in preferences, but the rule's voice stays in use until the
    // reading finishes.
    coordinator->setVoice("gmw/en-US");
    EXPECT_EQ(preferences.readAloudVoiceIdentifier(), "gmw/en-US");
    EXPECT_EQ(coordinator->currentVoiceIdentifier(), "gmw/en-GB");
    EXPECT_EQ(snapshots.back().voiceIdentifier, "gmw/en-GB");
    engine().report(SpeechSynthesisState::finished());
    EXPECT_EQ(coordinator->currentVoiceIdentifier(), "gmw/en-US");
}

TEST_F(ReadAloudCoordinatorTest, AnOverrideLeftByARefusedReadingIsUndoneAtTheNextStart) {
    PerAppRule rule;
    rule.bundleId = "org.example.Mail";
    rule.appName = "Mail";
    rule.readAloudEngine = Kind::openai;  // no key stored
    preferences.perAppRules.set({rule});
    build();
    workspace.setFrontmost(20);
    // The override is applied before the credential check refuses the reading, so openai remains
    // active afterwards.
    press();
    EXPECT_EQ(preferencesOpened, 1);
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::openai);  // stays until the next reading

    // Another application's rule: the user's own engine is still the one to return to.
    PerAppRule editorRule;
    editorRule.bundleId = "org.gnome.TextEditor";
    editorRule.appName = "Text Editor";
    editorRule.readAloudEngine = Kind::elevenlabs;  // no key either
    preferences.perAppRules.set({rule, editorRule});
    workspace.setFrontmost(10);
    press();
    EXPECT_EQ(preferencesOpened, 2);
    // perAppOverriddenFromUserEngine still reports appleSpeech, even though openai was active when
    // this press began.
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::elevenlabs);
    EXPECT_EQ(coordinator->perAppOverriddenFromUserEngine(), Kind::appleSpeech);

    // An application without a rule: the user's engine reads.
    workspace.addApplication({.processIdentifier = 30, .bundleIdentifier = "org.example.Notes", .localizedName = "Notes"});
    workspace.setFrontmost(30);
    // Notes has no rule, so the leftover override is undone and the system voice reads.
    press();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    EXPECT_EQ(engine().spoken.size(), 1u);
}

// ---- Engine setting and the on-device voice

TEST_F(ReadAloudCoordinatorTest, ChangingTheEngineSettingStopsTheReadingAndTheSameValueDoesNothing) {
    build();
    press();
    // Setting the value already held publishes no swap and leaves the reading running.
    preferences.readAloudEngine.set(Kind::appleSpeech);
    EXPECT_EQ(coordinator->state(), State::speaking);
    EXPECT_TRUE(swaps().empty());
    // A real change stops the reading with one stop event, swaps engines and hides the panel.
    preferences.readAloudEngine.set(Kind::openai);
    EXPECT_EQ(coordinator->state(), State::idle);
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::openai);
    EXPECT_EQ(count("appleSpeech.stop"), 1u);
    EXPECT_THAT(swaps(), ElementsAre("appleSpeech→openai"));
    EXPECT_TRUE(log->contains("read-aloud engine swap: appleSpeech → openai"));
    EXPECT_EQ(snapshots.back().mode, Mode::hidden);
}

TEST_F(ReadAloudCoordinatorTest, ANewInstallsOnDeviceVoiceFailsOnceAndReadingsMoveToTheSystemVoice) {
    preferences.readAloudEngine.set(Kind::kokoro);
    build();
    // Right after build the engine is still initialising, because its scripted start-up failure
    // has not run yet.
    EXPECT_TRUE(coordinator->makeUIState().kokoroInitializing);
    // Once the start-up fails, the session swaps to the system voice while the saved preference
    // stays kokoro.
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    EXPECT_EQ(preferences.readAloudEngine(), Kind::kokoro);  // retried at the next launch
    EXPECT_THAT(swaps(), ElementsAre("kokoro→appleSpeech"));
    auto failure = std::find_if(recorded.begin(), recorded.end(), [](const Recorded& r) {
        return r.category == LookoutClient::Category::kokoroDownloadFailed;
    });
    // The failure is recorded once under its own category, with a reason field.
    ASSERT_NE(failure, recorded.end());
    EXPECT_EQ(failure->message, "kokoro initialization failed; auto-fallback to Apple Speech");
    EXPECT_EQ(text(failure->data.at("failure_reason")), "huggingface_unreachable");
    EXPECT_TRUE(log->contains("read-aloud: kokoro init failed; auto-falling back to Apple Speech for this session "
                              "(preference unchanged, retries next launch)",
                              LogLevel::error));
    // The next press reads through the system voice.
    press();
    EXPECT_EQ(engine().spoken.size(), 1u);
}

// While the on-device voice's model downloads (minutes), a selection is read
// by the system voice at once; the on-device voice is back for the next one.
TEST_F(ReadAloudCoordinatorTest, TheSystemVoiceReadsWhileTheOnDeviceVoiceDownloads) {
    buildWithTheOnDeviceVoicePreparing();
    // The fraction is set without a signal; only the press observes it.
    kokoroDownload = 0.3;
    press();
    // While the model is downloading, this reading uses the system voice only. After stop and
    // runUntilIdle the coordinator returns to kokoro.
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    ASSERT_EQ(engine().spoken.size(), 1u) << "the system voice reads";
    EXPECT_TRUE(log->contains("read-aloud: the on-device voice is still downloading; Apple Speech reads this one"));
    EXPECT_EQ(preferences.readAloudEngine(), Kind::kokoro);
    coordinator->stop();
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::kokoro) << "the reading's stand-in ends with the reading";
}

// A reading the on-device voice took before its download was under way waits
// for it: the panel says the voice is downloading and follows how much has
// arrived, and stops following once nothing is read.
TEST_F(ReadAloudCoordinatorTest, ThePanelFollowsTheVoicesDownloadWhileAReadingWaitsForIt) {
    buildWithTheOnDeviceVoicePreparing();
    // No fraction is set yet, so the waiting reading shows loading with the voice initialising and
    // no fraction.
    press();
    ASSERT_EQ(coordinator->activeEngineKind(), Kind::kokoro);
    ASSERT_EQ(snapshots.back().mode, Mode::loading);
    EXPECT_TRUE(snapshots.back().kokoroInitializing);
    EXPECT_EQ(snapshots.back().kokoroDownloadFraction, std::nullopt);

    // Each signal publishes exactly one snapshot while the reading waits, and that snapshot
    // carries the new fraction.
    for (double arrived : {0.0, 0.42, 0.9}) {
        const auto before = snapshots.size();
        downloadReaches(arrived);
        ASSERT_EQ(snapshots.size(), before + 1) << arrived;
        EXPECT_EQ(snapshots.back().mode, Mode::loading);
        EXPECT_EQ(snapshots.back().kokoroDownloadFraction, arrived);
    }
    downloadReaches(std::nullopt);  // downloaded; the voice loads
    EXPECT_EQ(snapshots.back().kokoroDownloadFraction, std::nullopt);
    EXPECT_TRUE(snapshots.back().kokoroInitializing);

    coordinator->stop();
    const auto stopped = snapshots.size();
    // After stop a signal publishes nothing. makeUIState still reports the fraction while kokoro
    // is the chosen engine.
    downloadReaches(0.95);
    EXPECT_EQ(snapshots.size(), stopped) << "nothing shown, nothing published";
    // Only the voice's preparation carries the measure.
    EXPECT_EQ(coordinator->makeUIState().kokoroDownloadFraction, 0.95);
    preferences.readAloudEngine.set(Kind::appleSpeech);
    EXPECT_EQ(coordinator->makeUIState().kokoroDownloadFraction, std::nullopt);
}

// Models no runtime here can run: said once by the voice (not as an
// unreachable hub), remembered, and not tried at the next launch until the
// user asks for the voice, by "Try Again" or by choosing it again.
TEST_F(ReadAloudCoordinatorTest, AnOnDeviceVoiceThatCannotRunHereIsNotTriedAgainUntilTheUserAsks) {
    testsupport::TempDir dir;
    // An availability record in a temporary directory, with a Models folder beside it, lets the
    // coordinator remember across builds that the models cannot run.
    KokoroVoiceAvailability availability(dir / "record.json", dir / "Models");
    auto& kokoro = factory.kokoro();
    kokoro.availability = &availability;
    // A runtime-unavailable error, unlike the default start-up failure, is remembered in
    // availability and is not reported as a download failure.
    kokoro.models.script->startUpFailure =
        platform::ml::mlError(platform::ml::MLErrorCode::runtimeUnavailable, "bundles compiled for another platform");
    // Counts model start-ups through the factory's made counter.
    const auto startUps = [&] { return kokoro.models.made; };
    preferences.readAloudEngine.set(Kind::kokoro);

    build();
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    EXPECT_EQ(preferences.readAloudEngine(), Kind::kokoro);
    EXPECT_EQ(startUps(), 1);
    // After the failure the availability record holds a status.
    EXPECT_TRUE(availability.status());
    // The fixture's voice packs have no folder to go to; that aside, one error line: the voice's own.
    const auto lines = log->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) {
                                return l.level >= LogLevel::error &&
                                       !l.message.starts_with("kokoro: failed to create voice-pack cache dir");
                            }),
              1)
        << ::testing::PrintToString(log->messages());
    EXPECT_TRUE(log->contains("kokoro: the voice's models cannot run on this computer (bundles compiled for another "
                              "platform)",
                              LogLevel::error));
    for (const auto& r : recorded) EXPECT_NE(r.category, LookoutClient::Category::kokoroDownloadFailed);
    press();
    EXPECT_EQ(engine().spoken.size(), 1u) << "the system voice reads";
    coordinator->stop();
    ex.runUntilIdle();

    // The next launch: nothing is started, nothing more is said.
    log->clear();
    // A rebuild models the next launch. With the verdict stored, no start-up is attempted and
    // nothing at notice level or above is logged.
    build();
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    EXPECT_EQ(startUps(), 1);
    for (const auto& l : log->lines()) EXPECT_LT(l.level, LogLevel::notice) << l.message;

    // "Try Again".
    coordinator->retryOnDeviceVoice();
    ex.runUntilIdle();
    EXPECT_EQ(startUps(), 2);
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    EXPECT_TRUE(availability.status());

    // Choosing the voice again.
    preferences.readAloudEngine.set(Kind::appleSpeech);
    preferences.readAloudEngine.set(Kind::kokoro);
    ex.runUntilIdle();
    EXPECT_EQ(startUps(), 3);

    // Models put in the folder by hand.
    std::filesystem::create_directories(dir / "Models/kokoro-82m-coreml/ANE/KokoroAlbert.mlmodelc");
    build();
    ex.runUntilIdle();
    EXPECT_EQ(startUps(), 4);
}

// A new profile starts on the on-device voice without its model: the start
// fetches nothing; reading with the voice, and Download or Try Again, each
// ask for it. Choosing the voice, or one of its voices, asks for nothing: a
// choice only starts the model once it is here.
TEST_F(ReadAloudCoordinatorTest, OnlyTheUsersAskingFetchesTheOnDeviceVoicesModel) {
    auto& kokoro = factory.kokoro();
    kokoro.models.script->startUpFailure.reset();
    kokoro.models.script->startUpTime = std::chrono::minutes(5);  // a download
    // kokoroModelMissing answers kokoroNeedsDownload, and startKokoroDownload only counts
    // requests. The download itself is modelled by the five-minute start-up.
    kokoroModelMissing = true;
    preferences.readAloudEngine.set(Kind::kokoro);
    build();
    ex.runUntilIdle();
    EXPECT_EQ(kokoroDownloadsStarted, 0);
    EXPECT_EQ(kokoro.models.made, 0) << "nothing started at the start";
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::kokoro);

    // Picking a voice while the model is missing starts nothing.
    preferences.kokoroVoiceIdentifier.set("bf_emma");
    ex.runUntilIdle();
    EXPECT_EQ(kokoroDownloadsStarted, 0);
    EXPECT_EQ(kokoro.models.made, 0);

    // Choosing it on its card, from another engine.
    preferences.readAloudEngine.set(Kind::appleSpeech);
    ex.runUntilIdle();
    preferences.readAloudEngine.set(Kind::kokoro);
    ex.runUntilIdle();
    EXPECT_EQ(kokoroDownloadsStarted, 0) << "choosing the voice fetched its model";
    EXPECT_EQ(kokoro.models.made, 0) << "a start would fetch the model itself";
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::kokoro);

    // Reading with it: its model is fetched, and the system voice reads this selection now.
    press();
    EXPECT_EQ(kokoroDownloadsStarted, 1);
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    ASSERT_EQ(engine().spoken.size(), 1u);
    EXPECT_TRUE(log->contains("read-aloud: the on-device voice's model is not here yet; Apple Speech reads this one"));
    coordinator->stop();
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::kokoro);

    // Download (or Try Again): fetched, and the voice starts once it is here.
    coordinator->retryOnDeviceVoice();
    ex.runUntilIdle();
    EXPECT_EQ(kokoroDownloadsStarted, 2);
    EXPECT_EQ(kokoro.models.made, 1);

    // With the model here, choosing the voice starts it, fetching nothing.
    kokoroModelMissing = false;
    preferences.readAloudEngine.set(Kind::appleSpeech);
    ex.runUntilIdle();
    preferences.readAloudEngine.set(Kind::kokoro);
    ex.runUntilIdle();
    EXPECT_EQ(kokoroDownloadsStarted, 2);
    EXPECT_EQ(kokoro.models.made, 2);

    // And a start opens it at once.
    build();
    ex.runUntilIdle();
    EXPECT_EQ(kokoroDownloadsStarted, 2);
    EXPECT_EQ(kokoro.models.made, 3);
}

// A voice whose model did not start is tried again when the user picks
// another of its voices, without a restart; while a reading is under way, or
// while another engine is chosen, a pick only stores the voice.
TEST_F(ReadAloudCoordinatorTest, ANewChoiceOfVoiceTriesAnOnDeviceVoiceThatFailedAgain) {
    auto& kokoro = factory.kokoro();
    preferences.readAloudEngine.set(Kind::kokoro);
    // The default scripted failure makes the first start-up fail, and the session falls back to
    // appleSpeech.
    build();
    ex.runUntilIdle();
    ASSERT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
    EXPECT_EQ(kokoro.models.made, 1);

    // A new kokoro voice retries the start-up, which fails again.
    preferences.kokoroVoiceIdentifier.set("bf_emma");
    ex.runUntilIdle();
    EXPECT_EQ(kokoro.models.made, 2);
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech) << "it failed again";

    kokoro.models.script->startUpFailure.reset();  // its files mended meanwhile
    press();
    ASSERT_EQ(coordinator->state(), State::speaking);
    // A pick while the system voice is speaking only stores the voice; no start-up follows.
    preferences.kokoroVoiceIdentifier.set("am_adam");
    ex.runUntilIdle();
    EXPECT_EQ(kokoro.models.made, 2) << "a reading is under way";
    coordinator->stop();
    ex.runUntilIdle();

    // Once idle, a pick retries, the start-up now succeeds, and kokoro becomes active.
    preferences.kokoroVoiceIdentifier.set("af_bella");
    ex.runUntilIdle();
    EXPECT_EQ(kokoro.models.made, 3);
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::kokoro);
    EXPECT_EQ(preferences.readAloudEngine(), Kind::kokoro);
}

// One voice's pack cannot be read: the voice starts with the chosen voice's
// pack, so choosing another voice starts it, and it reads with that voice.
TEST_F(ReadAloudCoordinatorTest, ANewChoiceStartsTheOnDeviceVoiceWithTheChosenVoicesPack) {
    auto& kokoro = factory.kokoro();
    kokoro.models.script->startUpFailure.reset();
    // Only the af_heart pack is unreadable. The first start is given no voice, and the default
    // voice's pack then fails.
    kokoro.models.script->unreadablePacks = {"af_heart"};
    preferences.readAloudEngine.set(Kind::kokoro);
    build();
    ex.runUntilIdle();
    ASSERT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech) << "the default voice's pack cannot be read";
    // Records the voice each start-up was given; the first had none.
    EXPECT_EQ(kokoro.models.script->startVoices, (std::vector<std::optional<std::string>>{std::nullopt}));

    // Choosing af_bella retries with that voice's pack, which reads, so kokoro becomes ready and
    // active.
    preferences.kokoroVoiceIdentifier.set("af_bella");
    ex.runUntilIdle();
    EXPECT_TRUE(log->contains("read-aloud: the on-device voice is tried again with the new voice"));
    EXPECT_EQ(kokoro.models.script->startVoices.back(), "af_bella");
    ASSERT_EQ(coordinator->activeEngineKind(), Kind::kokoro);
    EXPECT_EQ(dynamic_cast<KokoroEngine&>(coordinator->engine()).initializationStatus(),
              KokoroEngine::InitializationStatus::ready);

    // Back to the voice that cannot be read: tried with it, and it fails again.
    coordinator->stop();
    // Storing af_heart while switching away and then choosing kokoro again starts it with
    // af_heart, which fails again.
    preferences.kokoroVoiceIdentifier.set("af_heart");
    preferences.readAloudEngine.set(Kind::appleSpeech);
    ex.runUntilIdle();
    preferences.readAloudEngine.set(Kind::kokoro);
    ex.runUntilIdle();
    EXPECT_EQ(kokoro.models.script->startVoices.back(), "af_heart");
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::appleSpeech);
}

TEST_F(ReadAloudCoordinatorTest, AnOnDeviceFailureWhileAnotherEngineIsActiveOnlyPublishes) {
    preferences.readAloudEngine.set(Kind::kokoro);
    build();
    // Switching engines before runUntilIdle means kokoro's failing start-up completes after openai
    // is already active.
    preferences.readAloudEngine.set(Kind::openai);  // before the preparation runs
    snapshots.clear();
    ex.runUntilIdle();
    EXPECT_EQ(coordinator->activeEngineKind(), Kind::openai);
    EXPECT_THAT(swaps(), ElementsAre("kokoro→openai"));
    // The retired engine's start-up ends without it; whatever it reports only publishes.
    for (const auto& snapshot : snapshots) EXPECT_EQ(snapshot.activeEngine, Kind::openai);
}

// ---- Voices

TEST_F(ReadAloudCoordinatorTest, SetVoiceStoresPerKindAndPublishesOnlyForPickerKinds) {
    struct Case {
        Kind kind;
        std::string id;
        bool publishes;
    };
    // Each case rebuilds with one engine kind and sets a voice. Every kind records voiceChanged,
    // the picker kinds publish one snapshot, and the voice-id kinds publish none.
    for (const auto& c : {Case{Kind::appleSpeech, "gmw/en-GB", true}, Case{Kind::kokoro, "bf_emma", true},
                          Case{Kind::openai, "sage", true}, Case{Kind::openai, "robot", true},
                          Case{Kind::cartesia, "c-123", false}, Case{Kind::elevenlabs, "e-456", false}}) {
        SCOPED_TRACE(c.id);
        preferences.readAloudEngine.set(c.kind);
        recorded.clear();
        build();
        snapshots.clear();
        coordinator->setVoice(c.id);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].category, LookoutClient::Category::voiceChanged);
        EXPECT_EQ(text(recorded[0].data.at("engine")), kindName(c.kind));
        EXPECT_EQ(text(recorded[0].data.at("voice")), c.id);
        EXPECT_EQ(snapshots.size(), c.publishes ? 1u : 0u);
    }
    // Preferences keep each kind's voice separately, so later cases did not overwrite the earlier
    // kinds' stored voices.
    EXPECT_EQ(preferences.readAloudVoiceIdentifier(), "gmw/en-GB");
    EXPECT_EQ(preferences.kokoroVoiceIdentifier(), "bf_emma");
    EXPECT_EQ(preferences.openAIVoice(), OpenAITTSVoice::sage);  // "robot" stored nothing
    // The cartesia id was recorded in analytics but did not land in cartesiaVoiceId.
    EXPECT_EQ(preferences.cartesiaVoiceId(), std::nullopt);
}

TEST_F(ReadAloudCoordinatorTest, TheOnDeviceVoiceTakesANewVoiceAtOnce) {
    preferences.readAloudEngine.set(Kind::kokoro);
    build();
    // setVoice updates the kokoro engine's voiceIdentifier immediately, before its start-up has
    // run.
    coordinator->setVoice("bm_lewis");
    auto& kokoro = dynamic_cast<KokoroEngine&>(coordinator->engine());
    EXPECT_EQ(kokoro.voiceIdentifier, "bm_lewis");
    auto entries = coordinator->voicePickerEntries();
    // The kokoro picker lists 28 voices, from af_heart first to bm_lewis last.
    ASSERT_EQ(entries.size(), 28u);
    EXPECT_EQ(entries.front(), (VoicePickerEntry{"af_heart", "Heart (Recommended)"}));
    EXPECT_EQ(entries.back(), (VoicePickerEntry{"bm_lewis", "Lewis (UK)"}));
}

TEST_F(ReadAloudCoordinatorTest, TheSystemVoiceListIsEnglishNotExcludedBestQualityFirstThenByName) {
    std::vector<platform::SpeechVoice> voices{
        {"v1", "Samantha", "en-US", "default"}, {"v2", "Ava", "en-US", "enhanced"},
        {"v3", "Zoe", "en-US", "premium"},      {"v4", "Amélie", "fr-CA", "premium"},
        {"v5", "Zarvox", "en-US", "default"},   {"v6", "Bad News", "en-US", "default"},
        {"v7", "Daniel", "en-GB", "default"},   {"v8", "Whisper", "en-US", "default"},
        {"v9", "Allison", "en-US", "enhanced"},
    };
    // Order: the premium voice, then the two enhanced voices by name (Allison before Ava), then
    // the default voices by name. Amélie is dropped as not English. Zarvox, Bad News and Whisper
    // are English but excluded by name.
    EXPECT_THAT(ReadAloudCoordinator::systemVoiceEntries(voices),
                ElementsAre(VoicePickerEntry{"v3", "Zoe (Premium)"}, VoicePickerEntry{"v9", "Allison (Enhanced)"},
                            VoicePickerEntry{"v2", "Ava (Enhanced)"}, VoicePickerEntry{"v7", "Daniel"},
                            VoicePickerEntry{"v1", "Samantha"}));
    EXPECT_EQ(ReadAloudCoordinator::excludedSystemVoiceNames().size(), 25u);

    build();
    // The factory's two default voices reduce to the one English entry.
    EXPECT_THAT(coordinator->voicePickerEntries(), ElementsAre(VoicePickerEntry{"gmw/en-US", "English (America)"}));
    (void)coordinator->voicePickerEntries();
    EXPECT_EQ(factory.voiceListings, 1);  // built once and kept
}

TEST_F(ReadAloudCoordinatorTest, TheOpenAIPickerListsTheElevenVoicesAndCloudIdVoicesNone) {
    preferences.readAloudEngine.set(Kind::openai);
    build();
    auto entries = coordinator->voicePickerEntries();
    // The openai kind offers eleven fixed voices, with alloy first under its display label.
    // cartesia, which takes a typed voice id, offers none.
    ASSERT_EQ(entries.size(), 11u);
    EXPECT_EQ(entries[0].id, "alloy");
    EXPECT_EQ(entries[0].displayName, std::string(displayLabel(OpenAITTSVoice::alloy)));
    preferences.readAloudEngine.set(Kind::cartesia);
    EXPECT_TRUE(coordinator->voicePickerEntries().empty());
}

TEST(ReadAloudRates, AppleRateFollowsTheSpeedMultipleWithinTheSynthesiserRange) {
    const float d = platform::kSpeechDefaultRate;
    struct Case {
        float user;
        float expected;
    };
    // 0.5 gives kSpeechDefaultRate, 0.75 adds 0.035, 1.0 adds 0.07, and higher values add no more.
    // 0.25 and below give half the default, and so does NaN.
    for (auto c : {Case{0.25f, d * 0.5f}, Case{0.1f, d * 0.5f}, Case{0.5f, d}, Case{0.75f, d + 0.035f},
                   Case{1.0f, d + 0.07f}, Case{1.5f, d + 0.07f}, Case{std::nanf(""), d * 0.5f}}) {
        SCOPED_TRACE(c.user);
        EXPECT_NEAR(ReadAloudCoordinator::appleRate(c.user), c.expected, 1e-6);
    }
}

// ---- Snapshots

TEST(ReadAloudMarks, ASentenceThatOccursTwiceTakesItsMarksFromTheFirstOccurrence) {
    // Builds a link mark with fixed text fields over a grapheme range.
    auto mark = [](std::int64_t lo, std::int64_t hi) {
        return SpeechMark{SpeechMark::Kind::link, "x", "y", {lo, hi}};
    };
    // "Go é.com now. Go é.com now." — graphemes: the second sentence starts at 14.
    const std::string text = "Go é.com now. Go é.com now.";
    // mark(3, 8) spans "é.com" in the first sentence, and mark(17, 22) is the same span 14
    // graphemes later. é is one grapheme but two UTF-8 bytes, so byte offsets would not line up.
    const std::vector<SpeechMark> marks{mark(3, 8), mark(17, 22)};
    // The sentence is found at its first occurrence, offset 0, and only marks inside that range
    // are returned. The second sentence's own mark is never returned.
    EXPECT_THAT(ReadAloudCoordinator::marksOfSentence(marks, text, "Go é.com now."), ElementsAre(mark(3, 8)));
    // A suffix found at offset 3 still covers mark(3, 8).
    EXPECT_THAT(ReadAloudCoordinator::marksOfSentence(marks, text, "é.com now."), ElementsAre(mark(3, 8)));
    // Absent or empty sentences and an empty mark list all give no marks.
    EXPECT_TRUE(ReadAloudCoordinator::marksOfSentence(marks, text, "absent").empty());
    EXPECT_TRUE(ReadAloudCoordinator::marksOfSentence(marks, text, "").empty());
    EXPECT_TRUE(ReadAloudCoordinator::marksOfSentence({}, text, "Go é.com now.").empty());
}

TEST_F(ReadAloudCoordinatorTest, TheSnapshotModeFollowsTheStateAndTheEngineState) {
    build();
    auto ui = [&] { return coordinator->makeUIState(); };
    EXPECT_EQ(ui().mode, Mode::hidden);
    // The voice name joins the engine kind and the default system voice identifier with a colon.
    EXPECT_EQ(ui().voiceName, "appleSpeech:com.apple.voice.premium.en-US.Zoe");
    press();
    EXPECT_EQ(ui().mode, Mode::speaking);
    // A loading report switches the mode to loading and publishes its sentence index, count and
    // text.
    engine().report(SpeechSynthesisState::loading(1, 3, "This is a test."));
    EXPECT_EQ(ui().mode, Mode::loading);
    EXPECT_EQ(ui().sentenceIndex, 1);
    EXPECT_EQ(ui().totalSentences, 3);
    EXPECT_EQ(ui().currentText, "This is a test.");
    // The engine's paused report plus togglePause show as paused, and arbitration also shows as
    // paused.
    engine().report(SpeechSynthesisState::paused(1, 3, "This is a test."));
    coordinator->togglePause();
    EXPECT_EQ(ui().mode, Mode::paused);
    coordinator->togglePause();
    coordinator->pauseForArbitration();
    EXPECT_EQ(ui().mode, Mode::paused);
    EXPECT_EQ(ui().rate, 0.5f);
    EXPECT_EQ(ui().activeEngine, Kind::appleSpeech);
    EXPECT_FALSE(ui().kokoroInitializing);
    EXPECT_FALSE(ui().isSummary);
    // A finish resets the mode, sentence index and text.
    engine().report(SpeechSynthesisState::finished());
    EXPECT_EQ(ui().mode, Mode::hidden);
    EXPECT_EQ(ui().sentenceIndex, 0);
    EXPECT_EQ(ui().currentText, "");
}

TEST_F(ReadAloudCoordinatorTest, DestroyingTheCoordinatorDuringACaptureLeavesTheCaptureHarmless) {
    build();
    captureDelay = 1s;
    coordinator->handlePress(false);
    ex.runUntilIdle();
    // The coordinator is reset while its capture waits. advanceUntilIdle then completes the
    // capture, which must not start a reading.
    coordinator.reset();
    ex.advanceUntilIdle();
    EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace parlowen

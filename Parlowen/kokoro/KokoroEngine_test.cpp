// The engine's reading on fakes: a voice model and phonemizer that compute
// their WAVs from the sentence, the player double, virtual time.

#include "Parlowen/kokoro/KokoroEngine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "Parlowen/kokoro/testing/KokoroEngineFixture.h"
#include "platform/log/CaptureSink.h"
#include "platform/testsupport/TempHome.h"
#include "platform/audio/testing/FakeAudioFilePlayer.h"

namespace parlowen {
namespace {

using namespace kokorotest;
using State = SpeechSynthesisState;
using ::testing::ElementsAre;

// Each test builds a fresh temporary folder, a rig of fakes staged under it, a captured log and an
// engine made from the rig's services. Members start in the order they are declared, so the rig
// exists before the engine copies its services.
class KokoroEngineTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    EngineRig rig{dir.path() / "staging"};
    platform::ScopedLogCapture log;
    // The engine is held by pointer so that ADestroyedEngineLeavesItsTasksHarmless can destroy it
    // while its tasks are still queued.
    std::unique_ptr<KokoroEngine> engine = std::make_unique<KokoroEngine>(rig.services());
    std::vector<State> states;
    std::vector<platform::Error> errors;

    // Every state change and every reported error is recorded in order, so tests can compare whole
    // sequences and not just the last value.
    void SetUp() override {
        engine->onStateChange = [this](const State& s) { states.push_back(s); };
        engine->onError = [this](const platform::Error& e) { errors.push_back(e); };
    }
    // Tests that give the fake model a synthesis or start-up time move the clock with advance or
    // advanceUntilIdle instead of this.
    void settle() { rig.ex.runUntilIdle(); }
    // The player made most recently; players made earlier belong to sentences that have since been
    // replaced.
    platform::FakeAudioFilePlayer& player() { return *rig.players.last(); }
    // Ends the sentence playing now.
    void finishSentence() {
        player().finish(true);
        settle();
    }
    // The sentence each player played, read back from its WAV.
    std::vector<std::string> played() const {
        std::vector<std::string> out;
        for (const auto& wav : rig.players.openedData()) out.push_back(phonemesOf(wav));
        return out;
    }
    // One entry for each call the fake model received, so a sentence that is requested again
    // appears twice.
    std::vector<std::string> synthesised() const {
        std::vector<std::string> out;
        for (const auto& c : rig.models.script->calls) out.push_back(c.phonemes);
        return out;
    }
    static platform::Error ane(auralith::KokoroAneError e) { return auralith::toError(e); }
};

// The blank line puts "Three." in paragraph 1. Each sentence goes from loading to speaking, and
// only the third finish produces finished.
TEST_F(KokoroEngineTest, SentencesLoadSpeakAndFinishInOrder) {
    engine->speak("One. Two.\n\nThree.", "af_bella", 0.5f);
    settle();
    finishSentence();
    finishSentence();
    finishSentence();
    EXPECT_THAT(states, ElementsAre(State::loading(0, 3, "One."), State::speaking(0, 3, "One."),
                                    State::loading(1, 3, "Two."), State::speaking(1, 3, "Two."),
                                    State::loading(2, 3, "Three."), State::speaking(2, 3, "Three."),
                                    State::finished()));
    EXPECT_THAT(played(), ElementsAre("One.", "Two.", "Three."));
    EXPECT_EQ(engine->sentences()[2].paragraphIndex, 1);
    EXPECT_TRUE(errors.empty());
    // The log lines are matched word for word, so any change to their wording breaks these checks.
    EXPECT_TRUE(log->contains("kokoro: synthesis ready (sentence=0 bytes=52); transitioning to .speaking + playing"));
    EXPECT_TRUE(log->contains("kokoro: audioPlayerDidFinishPlaying fired (success=true, currentIndex=2)"));
}

// Whitespace-only text goes from idle straight to finished, and the model never sees it:
// synthesised() still holds only the first reading's sentence.
TEST_F(KokoroEngineTest, WhiteSpaceOnlyFinishesWithoutSynthesis) {
    engine->speak("One.", std::nullopt, 0.5f);
    settle();
    states.clear();
    engine->speak(" \n\n \t", std::nullopt, 0.5f);
    settle();
    EXPECT_THAT(states, ElementsAre(State::idle(), State::finished()));
    EXPECT_THAT(synthesised(), ElementsAre("One."));
}

// With a 200 ms synthesis, the pause during loading has no effect, because sentence 0 is speaking
// once the clock runs. A skip while paused loads sentence 1 and then plays it.
TEST_F(KokoroEngineTest, PauseWhileLoadingIsIgnoredAndASkipFromPausedLoadsTheNewSentence) {
    rig.models.script->synthesisTime = std::chrono::milliseconds(200);
    engine->speak("One. Two. Three.", std::nullopt, 0.5f);
    engine->pause();
    rig.ex.advanceUntilIdle();
    EXPECT_EQ(engine->state(), State::speaking(0, 3, "One."));
    engine->pause();
    EXPECT_EQ(engine->state(), State::paused(0, 3, "One."));
    EXPECT_FALSE(player().isPlaying());
    engine->resume();
    EXPECT_EQ(engine->state(), State::speaking(0, 3, "One."));
    engine->pause();
    engine->skipForwardSentence();
    EXPECT_EQ(engine->state(), State::loading(1, 3, "Two."));
    rig.ex.advanceUntilIdle();
    EXPECT_EQ(engine->state(), State::speaking(1, 3, "Two."));
    EXPECT_TRUE(player().isPlaying());
}

// Trace: the three finishes move 0→1, 1→2 and 2→3. Sentence 3 ("Four.") fails with a recoverable
// error, is skipped and logged, and the reading lands on sentence 4 with nothing reported.
TEST_F(KokoroEngineTest, ARecoverableErrorSkipsTheSentenceExceptTheFirst) {
    rig.models.script->failures.emplace("Four", ane(auralith::KokoroAneError::acousticFramesExceedCap(2400, 2000)));
    engine->speak("One. Two. Three. Four. Five.", std::nullopt, 0.5f);
    settle();
    for (int i = 0; i < 3; ++i) finishSentence();
    EXPECT_EQ(engine->state(), State::speaking(4, 5, "Five."));
    EXPECT_TRUE(log->contains("kokoro: skipping sentence 3 after recoverable per-sentence error; continuing in Kokoro",
                              platform::LogLevel::error));
    EXPECT_TRUE(log->contains("kokoro synthesize/play failed (sentence=3): ", platform::LogLevel::error));
    EXPECT_TRUE(errors.empty());

    // The same error on the first sentence stops the reading and reports it.
    states.clear();
    // The new speak first resets to idle. The failing sentence is index 0, so the reading returns
    // to idle and reports the error exactly once.
    rig.models.script->failures.emplace("Alpha", ane(auralith::KokoroAneError::phonemeSequenceTooLong(600)));
    engine->speak("Alpha. Beta.", std::nullopt, 0.5f);
    settle();
    EXPECT_THAT(states, ElementsAre(State::idle(), State::loading(0, 2, "Alpha."), State::idle()));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(auralith::isKokoroAneError(errors[0], auralith::KokoroAneError::Case::phonemeSequenceTooLong));
}

// Each case runs on its own rig and engine in a fresh home. It must report exactly one error, emit
// idle just before that error, and leave no sentences.
TEST_F(KokoroEngineTest, UnrecoverableFailuresStopAndReportOnce) {
    struct Case {
        const char* name;
        std::function<void(EngineRig&)> arrange;
        std::function<bool(const platform::Error&)> expected;
    };
    const std::vector<Case> cases{
        {"uncreatable player", [](EngineRig& r) { r.players.failNextData("not a WAV"); },
         [](const platform::Error& e) { return e.description == "not a WAV"; }},
        {"play refused", [](EngineRig& r) { r.players.setPlayRefused(true); },
         [](const platform::Error& e) {
             return KokoroEngineError::is(e, KokoroEngineError::Case::audioInitFailed) &&
                    e.description == "AVAudioPlayer.play() returned false on synthesized WAV";
         }},
        {"voice pack missing",
         [](EngineRig& r) {
             r.models.script->failures.emplace("Two", auralith::toError(auralith::KokoroAneError::voicePackMissing("x")));
         },
         [](const platform::Error& e) {
             return auralith::isKokoroAneError(e, auralith::KokoroAneError::Case::voicePackMissing);
         }},
        {"start-up deadline", [](EngineRig& r) { r.models.script->startUpTime = std::chrono::seconds(900); },
         [](const platform::Error& e) {
             return KokoroEngineError::is(e, KokoroEngineError::Case::downloadTimedOut) &&
                    e.description == "Kokoro model download from HuggingFace exceeded the 10-minute deadline";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        EngineRig r{home.path()};
        c.arrange(r);
        KokoroEngine e(r.services());
        std::vector<std::string> events;
        e.onStateChange = [&](const State& s) { events.push_back(std::string(caseName(s.kind))); };
        std::optional<platform::Error> reported;
        int reports = 0;
        e.onError = [&](const platform::Error& error) {
            events.push_back("error");
            reported = error;
            ++reports;
        };
        e.speak("Two words. Three more.", std::nullopt, 0.5f);
        r.ex.advanceUntilIdle();
        ASSERT_EQ(reports, 1);
        EXPECT_TRUE(c.expected(*reported)) << reported->description;
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[events.size() - 2], "idle");
        EXPECT_EQ(events.back(), "error");
        EXPECT_TRUE(e.sentences().empty());
    }
}

// skipForward(10) from sentence 0, while it is still loading, lands on the last sentence (index
// 3). The consumer of sentence 0 is cancelled and logged, not reported, and only "Four." is ever
// played.
TEST_F(KokoroEngineTest, AReplacedConsumerEndsSilently) {
    rig.models.script->synthesisTime = std::chrono::milliseconds(200);
    engine->speak("One. Two. Three. Four.", std::nullopt, 0.5f);
    settle();
    engine->skipForward(10);  // to the last sentence while the first still loads
    rig.ex.advanceUntilIdle();
    EXPECT_TRUE(log->contains("kokoro: consumer task cancelled (sentence=0)"));
    EXPECT_EQ(engine->state(), State::speaking(3, 4, "Four."));
    EXPECT_TRUE(errors.empty());
    EXPECT_THAT(played(), ElementsAre("Four."));
}

// Once sentence 0 is consumed, only sentences 1 and 2 are pending. The skip lands on 5 and prunes
// the pending set to {5}, and 6 is prefetched after that.
TEST_F(KokoroEngineTest, OnlyTheNextTwoSynthesiseAheadAndASkipPrunesTheRest) {
    engine->speak("S0. S1. S2. S3. S4. S5. S6.", std::nullopt, 0.5f);
    settle();
    EXPECT_THAT(synthesised(), ElementsAre("S0.", "S1.", "S2."));
    EXPECT_THAT(engine->pendingSyntheses(), ElementsAre(1, 2));
    // 3 characters at 13 per second: 1 second reaches sentence 5.
    rig.models.script->synthesisTime = std::chrono::milliseconds(100);
    engine->skipForward(1.0);
    EXPECT_EQ(engine->state(), State::loading(5, 7, "S5."));
    EXPECT_THAT(engine->pendingSyntheses(), ElementsAre(5));
    rig.ex.advanceUntilIdle();
    EXPECT_THAT(synthesised(), ElementsAre("S0.", "S1.", "S2.", "S5.", "S6."));
    // Back one: sentence 4 is new, 5 and 6 stay within [4, 6].
    finishSentence();
    // The finish and the two steps back end on sentence 4. This is a new request, while 5 and 6
    // stay pending because they lie within the next-two window.
    engine->skipBackSentence();
    engine->skipBackSentence();
    EXPECT_EQ(engine->state(), State::loading(4, 7, "S4."));
    rig.ex.advanceUntilIdle();
    EXPECT_EQ(engine->state(), State::speaking(4, 7, "S4."));
    EXPECT_THAT(engine->pendingSyntheses(), ElementsAre(5, 6));
}

TEST_F(KokoroEngineTest, RateIsClampedAndOnlyARealChangeDropsSynthesesMadeAhead) {
    struct Case {
        float in;
        float stored;
    };
    // 1.5 is clamped to 1, NaN becomes 1, −1 is clamped to 0, and 0.25 is kept as it is.
    for (const Case c : {Case{1.5f, 1.0f}, Case{NAN, 1.0f}, Case{-1.0f, 0.0f}, Case{0.25f, 0.25f}}) {
        engine->setRate(c.in);
        EXPECT_EQ(engine->rate(), c.stored) << c.in;
    }
    engine->setRate(0.5f);
    engine->speak("S0. S1. S2.", "am_adam", 0.5f);
    settle();
    EXPECT_THAT(engine->pendingSyntheses(), ElementsAre(1, 2));
    // 0.5004 differs from 0.5 by 0.0004, within 0.001, so both prefetched syntheses stay. 0.502
    // differs by 0.002 and drops both.
    engine->setRate(0.5004f);
    EXPECT_THAT(engine->pendingSyntheses(), ElementsAre(1, 2));
    engine->setRate(0.502f);
    EXPECT_TRUE(engine->pendingSyntheses().empty());
    engine->setRate(0.9f);
    // Finishing sentence 0 requests S1 and S2 again at rate 0.9. The speed passed is 0.9 × 2 =
    // 1.8, while rate 0.5 gave 1.0, and the voice is still the one given to speak.
    finishSentence();  // sentence 1 again, at the new speed
    engine->speak("Slow.", "bf_emma", 0.1f);
    settle();
    const auto& calls = rig.models.script->calls;
    ASSERT_EQ(calls.size(), 6u);
    for (int i : {0, 1, 2}) EXPECT_EQ(calls[i].speed, 1.0f);
    EXPECT_EQ(calls[3].phonemes, "S1.");
    EXPECT_EQ(calls[4].phonemes, "S2.");
    for (int i : {3, 4}) {
        EXPECT_FLOAT_EQ(calls[i].speed, 1.8f);
        EXPECT_EQ(calls[i].voice, "am_adam");
    }
    EXPECT_EQ(calls[5].speed, 0.5f);  // 0.1 × 2 is below the floor
    EXPECT_EQ(calls[5].voice, "bf_emma");
}

// After 100 ms of a 300 ms synthesis, sentence 0 is still loading. Changing the voice and
// cancelling makes the engine request it again with bm_george, and it plays only once, with no
// error.
TEST_F(KokoroEngineTest, AVoiceChangeWhileLoadingRequestsTheSentenceAgain) {
    rig.models.script->synthesisTime = std::chrono::milliseconds(300);
    engine->speak("One. Two.", "af_heart", 0.5f);
    rig.ex.advance(std::chrono::milliseconds(100));
    ASSERT_EQ(engine->state(), State::loading(0, 2, "One."));
    engine->voiceIdentifier = "bm_george";
    engine->cancelPendingSyntheses();
    rig.ex.advanceUntilIdle();
    EXPECT_EQ(engine->state(), State::speaking(0, 2, "One."));
    EXPECT_TRUE(errors.empty());
    const auto& calls = rig.models.script->calls;
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].voice, "af_heart");
    EXPECT_EQ(calls[1].phonemes, "One.");
    EXPECT_EQ(calls[1].voice, "bm_george");
    EXPECT_THAT(played(), ElementsAre("One."));
}

// The first player's finish handler is kept past the skip. Calling it late leaves sentence 1
// speaking, because ends from a replaced player are ignored.
TEST_F(KokoroEngineTest, TheEndOfAReplacedPlayerIsIgnored) {
    engine->speak("One. Two. Three.", std::nullopt, 0.5f);
    settle();
    auto lateReport = player().finishHandler();
    engine->skipForwardSentence();
    settle();
    ASSERT_EQ(engine->state(), State::speaking(1, 3, "Two."));
    lateReport(true);
    settle();
    EXPECT_EQ(engine->state(), State::speaking(1, 3, "Two."));
    finishSentence();
    EXPECT_EQ(engine->state(), State::speaking(2, 3, "Three."));
}

// A finish reported as unsuccessful is logged as an error, and the reading still moves on to the
// next sentence.
TEST_F(KokoroEngineTest, AFailedReadIsLoggedAndMovesOn) {
    engine->speak("One. Two.", std::nullopt, 0.5f);
    settle();
    player().finish(false);
    settle();
    EXPECT_TRUE(log->contains("kokoro: AVAudioPlayer decode error: ", platform::LogLevel::error));
    EXPECT_EQ(engine->state(), State::speaking(1, 2, "Two."));
}

// Four newlines give "Second." paragraph index 2. A sentence skip past the last sentence goes
// idle, then finished, and clears the sentences.
TEST_F(KokoroEngineTest, NavigationFollowsTheSentenceModel) {
    engine->speak("First.\n\n\n\nSecond.", std::nullopt, 0.5f);
    settle();
    EXPECT_EQ(engine->sentences()[1].paragraphIndex, 2);
    // At index 0 the back-skip neither changes the state nor starts loading.
    engine->skipBackSentence();  // at 0: nothing
    EXPECT_EQ(engine->state(), State::speaking(0, 2, "First."));
    engine->skipForwardParagraph();
    EXPECT_EQ(engine->state(), State::loading(1, 2, "Second."));
    settle();
    engine->skipBackParagraph();  // no paragraph 1: the sentence restarts
    EXPECT_EQ(engine->state(), State::loading(1, 2, "Second."));
    settle();
    states.clear();
    engine->skipForwardSentence();
    EXPECT_THAT(states, ElementsAre(State::idle(), State::finished()));
    EXPECT_TRUE(engine->sentences().empty());
}

// "AF_HEART" is not in the catalogue as written, so it falls back to "Heart" like an absent voice.
TEST_F(KokoroEngineTest, VoiceNamesComeFromTheCatalogue) {
    EXPECT_EQ(engine->voiceDisplayName(std::nullopt), "Heart");
    EXPECT_EQ(engine->voiceDisplayName("af_heart"), "Heart (Recommended)");
    EXPECT_EQ(engine->voiceDisplayName("bm_lewis"), "Lewis");
    EXPECT_EQ(engine->voiceDisplayName("AF_HEART"), "Heart");
}

// The engine is destroyed 10 ms into a 100 ms synthesis. When the remaining work runs, nothing is
// reported and no player is opened.
TEST_F(KokoroEngineTest, ADestroyedEngineLeavesItsTasksHarmless) {
    rig.models.script->synthesisTime = std::chrono::milliseconds(100);
    engine->speak("One. Two.", std::nullopt, 0.5f);
    rig.ex.advance(std::chrono::milliseconds(10));
    engine.reset();
    rig.ex.advanceUntilIdle();
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(rig.players.openedData().empty());
}

}  // namespace
}  // namespace parlowen

/*
 * Tests the sentence-by-sentence speech engine against a scripted synthesiser and, where a private
 * sound server can start, the real espeak-ng voice. The fixture keeps a raw pointer to the fake
 * synthesiser it hands to the engine, finishes or fails utterances from another thread and then
 * runs the manual main executor, so each synthesiser event takes effect only after that executor
 * runs. Every state change is recorded together with whether it arrived on the main executor. The
 * live tests also measure silences in recorded audio, to show that sentences follow each other
 * without a long gap and over one playback stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "Parlowen/readaloud/AppleSpeechSynthesisEngine.h"
#include "platform/audio/PulseAudio.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/speechsynth/testing/FakeSpeechSynthesizer.h"
#include "platform/testsupport/Services.h"

namespace parlowen {
namespace {

using State = SpeechSynthesisState;
using platform::FakeSpeechSynthesizer;

// Paragraphs 0 and 2: the empty piece between four line feeds keeps its index.
const char* kThree = "One fish. Two fish.\n\n\n\nRed fish.";

class AppleEngineTest : public ::testing::Test {
protected:
    AppleEngineTest() {
        auto synth = std::make_unique<FakeSpeechSynthesizer>();
        // The pointer stays valid only while engine_ owns the synthesiser; after engine_.reset()
        // it must not be used.
        synth_ = synth.get();
        engine_ = std::make_unique<AppleSpeechSynthesisEngine>(main_, std::move(synth));
        engine_->onStateChange = [this](const State& s) {
            states_.push_back(s);
            // Once any state change arrives off the main executor, the flag stays false for the
            // rest of the test.
            onMain_ = onMain_ && main_.isCurrent();
        };
    }

    // The synthesiser finishes its current utterance on its own thread.
    void finishOnSynthThread() {
        // join makes the finish complete before the test goes on, so whatever the engine posts is
        // already queued on main_ when the next line runs.
        std::thread([this] { synth_->finishCurrent(); }).join();
    }
    std::size_t spokenCount() const { return synth_->spoken().size(); }
    std::string lastSpokenText() const { return synth_->spoken().back().utterance.text; }

    platform::ManualExecutor main_;
    FakeSpeechSynthesizer* synth_ = nullptr;
    std::unique_ptr<AppleSpeechSynthesisEngine> engine_;
    std::vector<State> states_;
    bool onMain_ = true;
};

TEST_F(AppleEngineTest, SpeaksSentenceBySentenceUntilFinished) {
    EXPECT_EQ(engine_->name(), "Apple TTS");
    // kThree yields three sentences over paragraphs 0 and 2; the first goes to the synthesiser at
    // once, with the given voice and rate passed through unchanged.
    engine_->speak(kThree, "gmw/en-US", 0.5f);
    EXPECT_EQ(engine_->state(), State::speaking(0, 3, "One fish."));
    ASSERT_EQ(spokenCount(), 1u);
    EXPECT_EQ(synth_->spoken()[0].utterance.voiceIdentifier, "gmw/en-US");
    EXPECT_EQ(synth_->spoken()[0].utterance.rate, 0.5f);

    finishOnSynthThread();
    EXPECT_EQ(engine_->state(), State::speaking(0, 3, "One fish.")) << "applied only on the main executor";
    main_.runUntilIdle();
    EXPECT_EQ(engine_->state(), State::speaking(1, 3, "Two fish."));
    finishOnSynthThread();
    main_.runUntilIdle();
    finishOnSynthThread();
    main_.runUntilIdle();
    // Three finishes take sentence 0 to 1, 1 to 2, and 2 past the end to finished; each state
    // appears once.
    EXPECT_EQ(states_, (std::vector<State>{State::speaking(0, 3, "One fish."), State::speaking(1, 3, "Two fish."),
                                           State::speaking(2, 3, "Red fish."), State::finished()}));
    EXPECT_TRUE(onMain_);
    EXPECT_EQ(synth_->stopCount(), 0) << "a natural advance stops nothing: no gap between sentences";

    // A new reading starts over.
    engine_->speak("Again.", std::nullopt, 0.5f);
    EXPECT_EQ(engine_->state(), State::speaking(0, 1, "Again."));
}

TEST_F(AppleEngineTest, BlankTextFinishesWithoutSpeaking) {
    // Whitespace and line feeds alone give no sentences, so the engine goes straight to finished
    // and never calls the synthesiser.
    engine_->speak("\n\n  \n\n\t", std::nullopt, 0.5f);
    EXPECT_EQ(states_, std::vector<State>{State::finished()});
    EXPECT_EQ(spokenCount(), 0u);
}

TEST_F(AppleEngineTest, TheSameStateTwiceIsReportedOnce) {
    engine_->speak(kThree, std::nullopt, 0.5f);
    engine_->setRate(0.6f);  // restarts the sentence: speaking(0) again
    EXPECT_EQ(spokenCount(), 2u);
    EXPECT_EQ(synth_->spoken()[1].utterance.rate, 0.6f);
    // The second stop finds the engine already idle and reports nothing, and the restart from
    // setRate produced the same speaking state, so the list holds just two entries.
    engine_->stop();
    engine_->stop();
    EXPECT_EQ(states_, (std::vector<State>{State::speaking(0, 3, "One fish."), State::idle()}));
}

TEST_F(AppleEngineTest, AnUnknownVoiceFallsBackAndItsNameAgrees) {
    const std::string zoe = "com.apple.voice.premium.en-US.Zoe";
    engine_->speak("Hi.", zoe, 0.5f);
    // The fake knows no voice with that id, so the engine substitutes gmw/en-US, and
    // voiceDisplayName names the substitute rather than the requested voice.
    EXPECT_EQ(synth_->spoken().back().utterance.voiceIdentifier, "gmw/en-US");
    EXPECT_EQ(engine_->voiceDisplayName(zoe), "English (America)");
    EXPECT_EQ(engine_->voiceDisplayName(std::nullopt), "English (America)");
    EXPECT_EQ(engine_->voiceDisplayName("gmw/en"), "English (Great Britain)");
    engine_->speak("Hi.", "roa/fr", 0.5f);
    // A voice the synthesiser knows is passed through unchanged.
    EXPECT_EQ(synth_->spoken().back().utterance.voiceIdentifier, "roa/fr");

    // No voice at all: the synthesiser's own default, and "System".
    auto bare = std::make_unique<FakeSpeechSynthesizer>(std::vector<platform::SpeechVoice>{}, "en-US");
    auto* bareSynth = bare.get();
    AppleSpeechSynthesisEngine engine(main_, std::move(bare));
    engine.speak("Hi.", zoe, 0.5f);
    // With an empty voice list there is nothing to fall back to, so no identifier is sent and the
    // synthesiser uses its own default.
    EXPECT_EQ(bareSynth->spoken().back().utterance.voiceIdentifier, std::nullopt);
    EXPECT_EQ(engine.voiceDisplayName(zoe), "System");
}

TEST_F(AppleEngineTest, RatesAreClampedAndTheEstimateUsesTheClampedRate) {
    // Four 13-character sentences: 0.5 s each at the maximum rate 1.0.
    const char* text = "Sentence aaa. Sentence bbb. Sentence ccc. Sentence ddd.";
    engine_->speak(text, std::nullopt, 7.0f);
    // 7.0 is clamped to the maximum before it is stored and before it reaches the synthesiser.
    EXPECT_EQ(engine_->rate(), platform::kSpeechMaximumRate);
    EXPECT_EQ(synth_->spoken().back().utterance.rate, platform::kSpeechMaximumRate);
    // The estimate uses the stored clamped rate, not the 7.0 given, so the 1.0 s skip is measured
    // in 0.5 s sentences.
    engine_->skipForward(1.0);
    EXPECT_EQ(engine_->state().sentenceIndex, 2) << "two sentences of 0.5 s";
    engine_->setRate(-1.0f);
    EXPECT_EQ(engine_->rate(), platform::kSpeechMinimumRate);
    EXPECT_EQ(synth_->spoken().back().utterance.rate, platform::kSpeechMinimumRate);

    // NaN never reaches the synthesiser: it counts as the default rate.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN fails every comparison, so it is replaced by the default rate instead of being clamped.
    engine_->setRate(nan);
    EXPECT_EQ(engine_->rate(), platform::kSpeechDefaultRate);
    engine_->speak(text, std::nullopt, nan);
    EXPECT_EQ(engine_->rate(), platform::kSpeechDefaultRate);
    EXPECT_EQ(synth_->spoken().back().utterance.rate, platform::kSpeechDefaultRate);
    engine_->skipForward(1.0);
    // At the default rate each sentence is estimated at 1 s, half the speed of the maximum, so the
    // same skip moves one sentence.
    EXPECT_EQ(engine_->state().sentenceIndex, 1) << "one sentence of 1 s at the default rate";
}

TEST_F(AppleEngineTest, SpeechThatCannotBePlayedIsAnErrorAndStopsTheReading) {
    std::vector<platform::Error> errors;
    engine_->onError = [&](const platform::Error& e) {
        errors.push_back(e);
        EXPECT_TRUE(main_.isCurrent());
    };
    engine_->speak(kThree, std::nullopt, 0.5f);
    const platform::Error noOutput = platform::Error::make("speechsynth", 4, "noAudioOutput",
                                                           "No audio output is available.");
    // The failure is raised on another thread; the engine must hop to main_ before calling
    // onError, which checks main_.isCurrent().
    std::thread([&] { synth_->failCurrent(noOutput); }).join();
    EXPECT_TRUE(errors.empty()) << "delivered on the main executor";
    main_.runUntilIdle();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].description, "No audio output is available.");
    EXPECT_EQ(engine_->state(), State::idle());
    EXPECT_EQ(spokenCount(), 1u) << "no race through the other sentences";
    EXPECT_EQ(states_, (std::vector<State>{State::speaking(0, 3, "One fish."), State::idle()}));

    // A failure of an utterance a skip has replaced is stale.
    engine_->speak(kThree, std::nullopt, 0.5f);
    // Keeps the id of sentence 0's utterance; once the skip has replaced it, a failure carrying
    // this id must be ignored.
    auto first = synth_->spoken().back().id;
    engine_->skipForwardSentence();
    // send injects a raw failure event for the older utterance id, as a late report from the
    // synthesiser would arrive.
    synth_->send({platform::SpeechEvent::Kind::failed, first, {}, noOutput});
    main_.runUntilIdle();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(engine_->state(), State::speaking(1, 3, "Two fish."));
}

TEST_F(AppleEngineTest, PauseAndResumeOnlyWhenTheyApply) {
    engine_->pause();
    engine_->resume();
    EXPECT_TRUE(states_.empty()) << "nothing while idle";
    EXPECT_FALSE(synth_->isPaused());

    engine_->speak(kThree, std::nullopt, 0.5f);
    // resume acts only from paused, so the state stays speaking and nothing new is spoken.
    engine_->resume();  // not paused
    EXPECT_EQ(engine_->state(), State::speaking(0, 3, "One fish."));
    engine_->pause();
    // pause reaches the synthesiser, which holds the current utterance instead of stopping it.
    EXPECT_TRUE(synth_->isPaused());
    EXPECT_EQ(engine_->state(), State::paused(0, 3, "One fish."));

    // A rate change while paused does not restart; the next sentence gets it.
    engine_->setRate(0.7f);
    EXPECT_EQ(spokenCount(), 1u);
    EXPECT_EQ(engine_->state(), State::paused(0, 3, "One fish."));
    engine_->resume();
    EXPECT_EQ(engine_->state(), State::speaking(0, 3, "One fish."));
    finishOnSynthThread();
    main_.runUntilIdle();
    // The sentence after the resumed one is the first spoken at the new rate of 0.7.
    EXPECT_EQ(synth_->spoken().back().utterance.rate, 0.7f);
}

TEST_F(AppleEngineTest, SkippingWhilePausedSpeaksTheTarget) {
    engine_->speak(kThree, std::nullopt, 0.5f);
    engine_->pause();
    // Paragraph 1 is empty, so a paragraph skip from 0 lands on paragraph 2; a skip made while
    // paused unpauses and speaks the target.
    engine_->skipForwardParagraph();
    EXPECT_EQ(engine_->state(), State::speaking(2, 3, "Red fish."));
    EXPECT_FALSE(synth_->isPaused());
    EXPECT_EQ(lastSpokenText(), "Red fish.");
    engine_->skipBackParagraph();  // first of paragraph 2; paragraph 1 is empty: restart it
    EXPECT_EQ(engine_->state(), State::speaking(2, 3, "Red fish."));
    // Three utterances so far: the original, the forward skip and the restart.
    EXPECT_EQ(spokenCount(), 3u);
    engine_->skipBackSentence();
    EXPECT_EQ(engine_->state(), State::speaking(1, 3, "Two fish."));
    engine_->skipForwardSentence();
    // The second forward skip goes past the last sentence, so the engine first stops (idle) and
    // then reports finished.
    engine_->skipForwardSentence();
    EXPECT_EQ(states_.back(), State::finished());
    EXPECT_EQ(states_[states_.size() - 2], State::idle()) << "a skip past the end stops first";
    EXPECT_FALSE(synth_->isSpeaking());
}

TEST_F(AppleEngineTest, LateFinishesAreIgnored) {
    engine_->speak(kThree, std::nullopt, 0.5f);
    engine_->stop();
    EXPECT_EQ(engine_->state(), State::idle());
    // A finish for utterance 0 arrives after stop; the engine no longer waits on it, so it must
    // not advance.
    synth_->send({platform::SpeechEvent::Kind::finished, synth_->spoken()[0].id, {}});
    main_.runUntilIdle();
    EXPECT_EQ(engine_->state(), State::idle()) << "a finish after stop does not advance";
    EXPECT_EQ(spokenCount(), 1u);

    // A finish of a sentence that a skip has already replaced does not skip again.
    engine_->speak(kThree, std::nullopt, 0.5f);
    auto first = synth_->spoken().back().id;
    engine_->skipForwardSentence();
    // The stale finish comes from another thread, as real synthesiser events do, and is then
    // applied on main_.
    std::thread([&] { synth_->send({platform::SpeechEvent::Kind::finished, first, {}}); }).join();
    main_.runUntilIdle();
    EXPECT_EQ(engine_->state(), State::speaking(1, 3, "Two fish."));
}

TEST_F(AppleEngineTest, AFinishPostedBeforeTheEngineIsGoneDoesNothing) {
    engine_->speak(kThree, std::nullopt, 0.5f);
    // Called on the test thread, this queues the engine's advance on main_ before the engine is
    // destroyed.
    synth_->finishCurrent();
    engine_.reset();
    // The queued task still runs, so the count is 1, and it must not touch the destroyed engine.
    EXPECT_EQ(main_.runUntilIdle(), 1u);
}

// The real system voice: espeak-ng through a private PulseAudio server.
TEST(AppleEngineLive, SpeaksHelloWorldThroughTheSoundServer) {
    testsupport::PulseAudioServer server;
    PARLOWEN_REQUIRE_OR_SKIP(server.start());
    ASSERT_TRUE(platform::EspeakSpeechSynthesizer::available());
    platform::PulseAudio pulse(server.environment());
    platform::ManualExecutor main;
    AppleSpeechSynthesisEngine engine(main,
                                      std::make_unique<platform::EspeakSpeechSynthesizer>(pulse, server.environment()));
    std::vector<State> states;
    engine.onStateChange = [&](const State& s) { states.push_back(s); };
    engine.speak("Hello. World.", std::nullopt, 0.5f);
    // runUntil runs main_'s tasks as the real synthesiser reports each sentence, until the engine
    // finishes or 15 s pass.
    ASSERT_TRUE(main.runUntil([&] { return engine.state() == State::finished(); }, std::chrono::seconds(15)));
    EXPECT_EQ(states, (std::vector<State>{State::speaking(0, 2, "Hello."), State::speaking(1, 2, "World."),
                                          State::finished()}));
}

// ---- Gaps in what the listener hears -----------------------------------------------

constexpr double kRate = 22050;

// Silent stretches (every 10 ms window below a small peak) between the first
// and the last sound of 16-bit mono samples, in seconds, longest first.
std::vector<double> silences(const std::vector<std::int16_t>& samples) {
    // 22050 / 100 gives 220 samples per 10 ms window; a trailing part shorter than a window is not
    // examined.
    const std::size_t window = static_cast<std::size_t>(kRate / 100);
    std::vector<bool> loud;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        int peak = 0;
        for (std::size_t i = at; i < at + window; ++i) peak = std::max(peak, std::abs(int(samples[i])));
        // A window counts as sound when its largest absolute sample exceeds 200.
        loud.push_back(peak > 200);
    }
    std::vector<double> out;
    auto first = std::find(loud.begin(), loud.end(), true);
    // base() of the reverse iterator points one past the last loud window; with no loud window,
    // first is end and last is begin, so the loop below does nothing.
    auto last = std::find(loud.rbegin(), loud.rend(), true).base();
    std::size_t run = 0;
    for (auto it = first; it < last; ++it) {
        if (!*it) {
            ++run;
        } else if (run > 0) {
            // Each window is 10 ms, so a run of 30 silent windows is recorded as 0.3 s; silence
            // before the first sound and after the last never closes a run, so it is left out.
            out.push_back(run / 100.0);
            run = 0;
        }
    }
    // Sorting through reverse iterators puts the longest silence first.
    std::sort(out.rbegin(), out.rend());
    return out;
}

// The whole text as one utterance, synthesised without playing: the voice's own pauses.
std::vector<std::int16_t> synthesised(platform::SpeechSynthesizer& synth, const std::string& text) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::int16_t> out;
    bool done = false;
    // Each non-empty buffer's frames are appended; an error or an empty buffer ends the synthesis
    // and wakes the waiting thread.
    synth.write({text, std::nullopt, 0.5f}, [&](platform::Result<platform::PcmBuffer> b) {
        std::lock_guard lock(m);
        if (b && !b->empty()) {
            const auto* data = reinterpret_cast<const std::int16_t*>(b->data());
            out.insert(out.end(), data, data + b->frameLength());
        } else {
            done = true;
            cv.notify_all();
        }
    });
    std::unique_lock lock(m);
    // Waits up to 20 s and on timeout returns whatever samples have arrived.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    return out;
}

std::vector<std::int16_t> readSamples(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two bytes per 16-bit sample; an odd trailing byte is dropped by the integer division.
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Three sentences with the system voice into the fixture's null sink, read
// back from its monitor: the silence between two sentences is close to the
// voice's own pause between sentences inside one utterance.
TEST(AppleEngineLive, SentencesFollowEachOtherWithoutALongSilence) {
    testsupport::PulseAudioServer server;
    PARLOWEN_REQUIRE_OR_SKIP(server.start());
    ASSERT_TRUE(platform::EspeakSpeechSynthesizer::available());
    const std::string text = "The first sentence is here. The second one follows it. And this is the third.";
    platform::PulseAudio pulse(server.environment());
    auto synth = std::make_unique<platform::EspeakSpeechSynthesizer>(pulse, server.environment());
    auto* synthesiser = synth.get();

    const auto recording = server.sandbox().root() / "monitor.raw";
    // parec records the null sink's monitor as raw 16-bit mono at 22050 Hz, the rate silences
    // assumes.
    auto recorder = server.spawn({"parec", "--device=ci_null.monitor", "--format=s16le", "--rate=22050",
                                  "--channels=1", "--latency-msec=20", "--raw", recording.string()});
    ASSERT_TRUE(recorder) << recorder.error().description;
    platform::ManualExecutor main;
    auto recorded = [&] {
        std::error_code ec;
        auto size = std::filesystem::file_size(recording, ec);
        return ec ? std::uintmax_t(0) : size;
    };
    // The recorder runs once the monitor's silence arrives.
    ASSERT_TRUE(main.runUntil([&] { return recorded() > 4410; }, std::chrono::seconds(10)));

    AppleSpeechSynthesisEngine engine(main, std::move(synth));
    engine.speak(text, std::nullopt, 0.5f);
    ASSERT_TRUE(main.runUntil([&] { return engine.state() == State::finished(); }, std::chrono::seconds(30)));
    // A little more of the monitor, so the last sound is surely in the file.
    const auto atFinish = recorded();
    // 2 * 22050 / 2 is 22050 bytes, half a second of samples beyond the finish.
    ASSERT_TRUE(main.runUntil([&] { return recorded() > atFinish + 2 * 22050 / 2; }, std::chrono::seconds(10)));
    recorder->stop();
    // The reference is the whole text spoken as one utterance, so its longest inner silence is the
    // voice's own pause between sentences.
    const auto reference = silences(synthesised(*synthesiser, text));
    ASSERT_GE(reference.size(), 2u) << "the voice pauses between its sentences";
    const double voicePause = reference[0];

    const auto gaps = silences(readSamples(recording));
    // A recording with no inner silence gives 0, which passes.
    const double longest = gaps.empty() ? 0.0 : gaps[0];
    // Reported before: about 1.8 s between sentences against the voice's 0.3 s.
    EXPECT_LT(longest, 2.0 * voicePause + 0.1) << "longest silence " << longest << " s, the voice's own pause "
                                               << voicePause << " s";

    // One playback stream served the whole reading (the server numbers them
    // from 0): it was never torn down and reconnected between sentences.
    auto inputs = server.run({"pactl", "list", "short", "sink-inputs"});
    ASSERT_TRUE(inputs.ok()) << inputs.describe();
    // The index is the first tab-separated field of the first line of the list.
    EXPECT_EQ(inputs.out.substr(0, inputs.out.find('\t')), "0") << inputs.out;
}

// With the sound server gone, the reading ends with an error instead of a silent "finished".
TEST(AppleEngineLive, WithoutASoundServerTheReadingFailsWithAClearError) {
    testsupport::PulseAudioServer server;
    PARLOWEN_REQUIRE_OR_SKIP(server.start());
    ASSERT_TRUE(platform::EspeakSpeechSynthesizer::available());
    const auto environment = server.environment();
    // The environment is copied before the server stops, so the synthesiser is pointed at a sound
    // server that no longer answers.
    server.stop();
    platform::PulseAudio pulse(environment);
    platform::ManualExecutor main;
    AppleSpeechSynthesisEngine engine(main, std::make_unique<platform::EspeakSpeechSynthesizer>(pulse, environment));
    std::vector<State> states;
    std::vector<platform::Error> errors;
    engine.onStateChange = [&](const State& s) { states.push_back(s); };
    engine.onError = [&](const platform::Error& e) { errors.push_back(e); };
    engine.speak("Nobody hears this. Nor this. Nor this one.", std::nullopt, 0.5f);
    ASSERT_TRUE(main.runUntil([&] { return !errors.empty(); }, std::chrono::seconds(15)));
    main.runUntilIdle();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].description, "No audio output is available.");
    ASSERT_TRUE(errors[0].underlying);
    EXPECT_FALSE(errors[0].underlying->description.empty());
    // Only the first sentence is attempted; the failure returns the engine to idle, not to
    // finished.
    EXPECT_EQ(states, (std::vector<State>{State::speaking(0, 3, "Nobody hears this."), State::idle()}));
}

}  // namespace
}  // namespace parlowen

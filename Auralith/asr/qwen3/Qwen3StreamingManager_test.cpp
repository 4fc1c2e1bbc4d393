/*
 * Drives Qwen3StreamingManager against a recogniser loaded from fake models on a ManualExecutor.
 * runToEnd runs each coroutine to completion, so every step is deterministic. Silence is fed in
 * pieces of a given number of seconds. The expected transcripts are built from qwen3Words, and
 * counts of encoder predictions show whether the recogniser ran at all.
 */
#include "Auralith/asr/qwen3/Qwen3StreamingManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Auralith/asr/qwen3/testing/Qwen3Models.h"
#include "Auralith/asr/streaming/TestRun.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace ml = platform::ml;
using auralith::testing::qwen3Words;
using auralith::testing::runToEnd;
using auralith::testing::silence;
using Language = Qwen3AsrConfig::Language;

std::string joinedPair(const std::string& a, const std::string& b) { return a + " " + b; }

// Joins `times` copies with single spaces; 0 copies give an empty string.
std::string repeated(const std::string& words, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += (text.empty() ? "" : " ") + words;
    return text;
}

class Qwen3StreamingManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::registerQwen3Fakes(*runtime);
        ASSERT_TRUE(testing::writeQwen3TestFolder(dir / "set"));
        ASSERT_TRUE(runToEnd(executor, asr->loadModels(dir / "set", ml::ComputeUnits::cpuOnly)));
        // Forgets the loading calls, so encoderCalls counts only what each test causes.
        runtime->clearRecords();
    }

    std::shared_ptr<Qwen3StreamingManager> make(Qwen3StreamingConfig config = {}) {
        auto created = Qwen3StreamingManager::create(asr, config, executor);
        EXPECT_TRUE(created);
        return created ? *created : nullptr;
    }

    // Each call runs addAudio to completion on the fixture's executor before returning.
    platform::Result<std::optional<Qwen3StreamingResult>> add(Qwen3StreamingManager& stream, double seconds) {
        return runToEnd(executor, stream.addAudio(silence(seconds)));
    }

    std::size_t encoderCalls() const { return runtime->predictions(testing::kQwen3FakeEncoder).size(); }

    platform::ManualExecutor executor;
    std::shared_ptr<ml::TestModelRuntime> runtime = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration{runtime};
    testsupport::TempDir dir;
    // Members are built in declaration order, so the fake runtime is already registered when asr
    // is created.
    std::shared_ptr<Qwen3AsrManager> asr = Qwen3AsrManager::create(executor);
};

TEST_F(Qwen3StreamingManagerTest, HalfSecondPiecesGiveAResultEveryTwoSeconds) {
    auto stream = make();
    for (int call = 1; call <= 8; ++call) {
        auto result = add(*stream, 0.5);
        ASSERT_TRUE(result) << result.error().description;
        // The defaults need 2 s of new audio. Calls 4 and 8 reach it, at 2.0 s and 4.0 s buffered.
        if (call % 4 != 0) {
            EXPECT_FALSE(*result) << call;
            continue;
        }
        ASSERT_TRUE(*result) << call;
        EXPECT_EQ((*result)->audioDuration, call * 0.5);
        EXPECT_FALSE((*result)->isFinal);
        // call / 2 gives 2 at call 4 and 4 at call 8: one group of the expected text per 2 s
        // piece.
        EXPECT_EQ((*result)->transcript, repeated(qwen3Words('q', 13), call / 2));
    }
    EXPECT_EQ(runToEnd(executor, stream->currentTranscript()), repeated(qwen3Words('q', 13), 4));
    EXPECT_EQ(runToEnd(executor, stream->bufferedDuration()), 4.0);
}

TEST_F(Qwen3StreamingManagerTest, TheBufferIsCutToTheLatestThirtySeconds) {
    // Every second would do; the minimum holds the transcriptions back to the one that matters.
    Qwen3StreamingConfig config;
    config.chunkSeconds = 1.0;
    config.minAudioSeconds = 30.5;
    auto stream = make(config);
    // 30 s buffered is still under the 30.5 s minimum, so no call returns a result.
    for (int call = 1; call <= 30; ++call) {
        auto result = add(*stream, 1.0);
        ASSERT_TRUE(result && !*result) << call;
    }
    platform::ScopedLogCapture log;
    // At 31 s the minimum is met, and trimming to 30 s removes one second, 16000 samples.
    auto result = add(*stream, 1.0);
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->audioDuration, 30.0);
    EXPECT_TRUE(log->contains("Trimmed 16000 samples to stay under 30.000000s limit"));
    EXPECT_TRUE(log->contains("Streaming update: 30.0s audio -> \"q0 q1"));
    // The recogniser's cache leaves 107 new tokens for 390 audio vectors.
    EXPECT_EQ((*result)->transcript,
              repeated(qwen3Words('q', 13), 8) + " " + qwen3Words('q', 3));
}

TEST_F(Qwen3StreamingManagerTest, FinishReusesTheLatestUpdateOrTranscribesWhatIsLeft) {
    auto stream = make();
    // 2 s with the defaults transcribes, so no audio is new when finish runs.
    ASSERT_TRUE(add(*stream, 2.0));
    const auto before = encoderCalls();
    auto final = runToEnd(executor, stream->finish());
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, (Qwen3StreamingResult{repeated(qwen3Words('q', 13), 2), 2.0, true}));
    EXPECT_EQ(encoderCalls(), before) << "no new audio, no recogniser call";
    EXPECT_EQ(runToEnd(executor, stream->bufferedDuration()), 0.0);
    EXPECT_EQ(runToEnd(executor, stream->currentTranscript()), "");

    // 0.5 s is below minAudioSeconds, so finish does not transcribe and returns the transcript the
    // last finish emptied.
    ASSERT_TRUE(add(*stream, 0.5));
    final = runToEnd(executor, stream->finish());
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, (Qwen3StreamingResult{"", 0.5, true}));

    // New audio since the update and enough of it: transcribed once more.
    ASSERT_TRUE(add(*stream, 1.0));
    // 1 s met the minimum but not chunkSeconds inside addAudio, so it still counts as new here.
    final = runToEnd(executor, stream->finish());
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, (Qwen3StreamingResult{qwen3Words('q', 13), 1.0, true}));

    ASSERT_TRUE(add(*stream, 1.5));
    runToEnd(executor, stream->reset());
    EXPECT_EQ(runToEnd(executor, stream->bufferedDuration()), 0.0);
}

TEST_F(Qwen3StreamingManagerTest, UpdateConfigForcesTheLanguageOfLaterTranscriptions) {
    auto stream = make();
    // 1 s with the defaults gives no result and leaves 1 s counted as new.
    ASSERT_TRUE(add(*stream, 1.0));
    Qwen3StreamingConfig german;
    german.language = Language::german;
    ASSERT_TRUE(runToEnd(executor, stream->updateConfig(german)));
    EXPECT_EQ(runToEnd(executor, stream->bufferedDuration()), 1.0) << "the buffer is kept";
    // Now 2 s are new, so this call transcribes under the German setting.
    auto result = add(*stream, 1.0);
    ASSERT_TRUE(result && *result);
    // Records were cleared in SetUp and the first add did not transcribe, so the front call
    // belongs to this transcription.
    const auto calls = runtime->predictions(testing::kQwen3FakeDecoder);
    const auto prompt = *calls.front().inputs.at("hidden_states").multiArrayValue();
    ASSERT_EQ(prompt.shape()[1], 23 + 26);
    // Position 8 holds German's own instruction id, 6581 = 6 * 1024 + 437.
    EXPECT_EQ(prompt.getAt({0, 8, 3}), 6.0);
    EXPECT_EQ(prompt.getAt({0, 8, 4}), 437.0);
}

TEST_F(Qwen3StreamingManagerTest, DurationsMustBeFiniteNotNegativeAndCountable) {
    // 1e300 is finite but past the limit that can be counted in samples.
    const double bad[] = {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300};
    for (const double value : bad) {
        for (int field = 0; field < 3; ++field) {
            Qwen3StreamingConfig config;
            (field == 0 ? config.minAudioSeconds : field == 1 ? config.chunkSeconds : config.maxAudioSeconds) = value;
            EXPECT_FALSE(Qwen3StreamingManager::create(asr, config, executor)) << value << " in " << field;
        }
    }
    auto stream = make();
    Qwen3StreamingConfig config;
    config.chunkSeconds = -2;
    // Refused, so the defaults set at creation stay in force.
    EXPECT_FALSE(runToEnd(executor, stream->updateConfig(config)));
    // The defaults still hold: 1 s is not enough new audio.
    auto result = add(*stream, 1.0);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

TEST_F(Qwen3StreamingManagerTest, AFailedTranscriptionKeepsTheBufferAndTheCountForTheNextCall) {
    // Never loaded, so its transcription fails.
    auto bare = Qwen3AsrManager::create(executor);
    auto stream = *Qwen3StreamingManager::create(bare, {}, executor);
    auto result = add(*stream, 2.0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Generation failed: Models not loaded");
    EXPECT_EQ(runToEnd(executor, stream->bufferedDuration()), 2.0);
    ASSERT_TRUE(runToEnd(executor, bare->loadModels(dir / "set", ml::ComputeUnits::cpuOnly)));
    // No samples are added; the 2 s kept from the failed call still meet both thresholds.
    result = runToEnd(executor, stream->addAudio({}));
    ASSERT_TRUE(result && *result) << "the two seconds still count as new";
    EXPECT_EQ((*result)->transcript, repeated(qwen3Words('q', 13), 2));
}

// The recogniser on an executor of its own, run only when the test says:
// a transcription waits there while the wrapper takes more audio.
TEST_F(Qwen3StreamingManagerTest, AudioAddedWhileATranscriptionWaitsJoinsTheBufferButNotTheSnapshot) {
    // Work here runs only when the test drains this executor, which holds the recogniser back.
    platform::ManualExecutor recogniserExecutor;
    auto gated = Qwen3AsrManager::create(recogniserExecutor);
    {
        auto loading = platform::spawn(recogniserExecutor, gated->loadModels(dir / "set", ml::ComputeUnits::cpuOnly));
        recogniserExecutor.runUntilIdle();
        ASSERT_TRUE(loading.done() && loading.value());
    }
    auto stream = *Qwen3StreamingManager::create(gated, {}, executor);
    auto first = platform::spawn(executor, stream->addAudio(silence(2.0)));
    executor.runUntilIdle();
    ASSERT_FALSE(first.done()) << "waiting for the recogniser";

    // The first call has not yet reset the count, so 2.5 s is new and this call transcribes a 2.5
    // s snapshot.
    auto second = platform::spawn(executor, stream->addAudio(silence(0.5)));
    executor.runUntilIdle();
    ASSERT_FALSE(second.done()) << "2.5 s of new audio: it transcribes too";
    EXPECT_EQ(runToEnd(executor, stream->bufferedDuration()), 2.5);

    // Alternates the two executors, since each transcription hops between them until it completes.
    while (!first.done() || !second.done()) {
        recogniserExecutor.runUntilIdle();
        executor.runUntilIdle();
    }
    auto a = first.value();
    auto b = second.value();
    ASSERT_TRUE(a && *a && b && *b);
    // The first saw its 2 s snapshot and reports the buffer as it stands when it returns.
    EXPECT_EQ((*a)->transcript, repeated(qwen3Words('q', 13), 2));
    EXPECT_EQ((*a)->audioDuration, 2.5);
    EXPECT_EQ((*b)->transcript, joinedPair(repeated(qwen3Words('q', 13), 2), qwen3Words('q', 7)));
    EXPECT_EQ((*b)->audioDuration, 2.5);
    // Both reset the count: half a second more is not enough.
    auto third = platform::spawn(executor, stream->addAudio(silence(0.5)));
    // Both calls reset the count to 0, so 0.5 s falls short of chunkSeconds and the call completes
    // without the recogniser.
    executor.runUntilIdle();
    ASSERT_TRUE(third.done());
    EXPECT_FALSE(*third.value());
}

}  // namespace
}  // namespace auralith

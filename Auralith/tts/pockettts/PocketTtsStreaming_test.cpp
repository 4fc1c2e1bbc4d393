// The streaming generator, sessions and the synthesis entry points on the
// fake pack: the fakes' outputs follow from their inputs, so frame counts,
// indices and carried state show how the loop was wired.

#include "Auralith/tts/pockettts/PocketTtsStreaming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/AudioPostProcessor.h"
#include "Auralith/tts/pockettts/PocketTtsSession.h"
#include "Auralith/tts/pockettts/PocketTtsSynthesis.h"
#include "Auralith/tts/pockettts/testing/PocketTtsFixture.h"
#include "platform/log/CaptureSink.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace S = PocketTtsSynthesizer;
using Case = PocketTTSError::Case;
using testing::drain;
using testing::Drained;
using testing::samplesOf;

// Name of the behaviour registered in SetUp; the bundle written as failing.mlmodelc is tied to it,
// so every prediction on that model runs the registered lambda.
constexpr const char* kFailingFlow = "pockettts-flow-decoder-failing";

// The store's items, some reported missing, and the flow decoder replaceable.
class TestLookup : public PocketTtsModelLookup {
public:
    // Keeps a reference to the fixture's loaded store, so that store must outlive the lookup.
    explicit TestLookup(PocketTtsModelStore& store) : store_(store) {}
    // Item names for which gap() reports modelNotFound: "constants", "cond", "flowlm", "flow",
    // "mimi", "condKeys", "flowlmKeys", "mimiKeys" and "directory".
    std::set<std::string> missing;
    std::optional<ml::Model> flowDecoderOverride;

    platform::Result<std::shared_ptr<const PocketTtsConstantsBundle>> constants() const override {
        return gap("constants", store_.constants(), "PocketTTS constants not loaded");
    }
    platform::Result<ml::Model> condStep() const override {
        return gap("cond", store_.condStep(), "PocketTTS cond_step model not loaded");
    }
    platform::Result<ml::Model> flowlmStep() const override {
        return gap("flowlm", store_.flowlmStep(), "PocketTTS flowlm_step model not loaded");
    }
    platform::Result<ml::Model> flowDecoder() const override {
        // The override is returned before gap() runs, so "flow" in `missing` has no effect while
        // an override is set.
        if (flowDecoderOverride) return *flowDecoderOverride;
        return gap("flow", store_.flowDecoder(), "PocketTTS flow_decoder model not loaded");
    }
    platform::Result<ml::Model> mimiDecoder() const override {
        return gap("mimi", store_.mimiDecoder(), "PocketTTS mimi_decoder model not loaded");
    }
    platform::Result<PocketTtsLayerKeys> condLayerKeys() const override {
        return gap("condKeys", store_.condLayerKeys(), "PocketTTS cond_step layer keys not discovered");
    }
    platform::Result<PocketTtsLayerKeys> flowlmLayerKeys() const override {
        return gap("flowlmKeys", store_.flowlmLayerKeys(), "PocketTTS flowlm_step layer keys not discovered");
    }
    platform::Result<PocketTtsMimiKeys> mimiKeys() const override {
        return gap("mimiKeys", store_.mimiKeys(), "PocketTTS mimi_decoder keys not discovered");
    }
    platform::Result<fs::path> repositoryDirectory() const override {
        return gap("directory", store_.repositoryDirectory(), "PocketTTS repository not loaded");
    }
    platform::Task<platform::Result<PocketTtsVoiceData>> voiceData(std::string name) override {
        // voiceData is never gated by `missing`. The count shows whether an entry point looked up
        // a voice before checking its context.
        ++voiceLookups;
        return store_.voiceData(std::move(name));
    }
    int voiceLookups = 0;

private:
    template <class T>
    platform::Result<T> gap(const std::string& item, platform::Result<T> value, const char* message) const {
        if (missing.contains(item)) return platform::fail(toError(PocketTTSError::modelNotFound(message)));
        return value;
    }
    PocketTtsModelStore& store_;
};

class PocketTtsStreamingTest : public testing::PocketTtsPackTest {
protected:
    void SetUp() override {
        PocketTtsPackTest::SetUp();
        // Counts every call and returns a 1 × 32 "velocity" until flowCallsBeforeFailure_ calls
        // have been made. After that it returns an empty map, which surfaces as "The runtime
        // returned no output \"velocity\"".
        runtime_->registerBehaviour(kFailingFlow, [this](const ml::TestPrediction&) -> platform::Result<ml::FeatureMap> {
            // With a threshold of 80, calls 0 to 79 succeed and call 80 is the first to fail.
            if (flowCalls_++ >= flowCallsBeforeFailure_) return ml::FeatureMap{};  // no velocity
            auto v = ml::MultiArray::make({1, 32}, ml::DataType::float32);
            if (!v) return platform::fail(v.error());
            return ml::FeatureMap{{"velocity", *v}};
        });
        // The flow decoder's description paired with the failing behaviour, so it can stand in for
        // the real flow decoder.
        ASSERT_TRUE(ml::writeTestModelBundle(dir_.path() / "failing.mlmodelc", testmodels::flowDecoderDescription(),
                                             kFailingFlow));
        lookup_ = std::make_unique<TestLookup>(loadedStore());
        stopRecordingSteps();
    }

    // Fails the flow decoder from its n-th call on.
    void failFlowAfter(int calls) {
        flowCallsBeforeFailure_ = calls;
        // Only look-ups through lookup_ see this override; a generator built by generator() needs
        // it copied into its models.
        lookup_->flowDecoderOverride = *ml::Model::load(dir_.path() / "failing.mlmodelc");
    }

    // Builds the generator straight from the loaded store, bypassing lookup_ and its `missing`
    // set. The chunks are used as given, without chunking, and chunkCount is their number.
    S::StreamingGenerator generator(std::vector<std::string> chunks, std::uint64_t seed = 1) {
        auto& store = loadedStore();
        auto models = *store.models();
        auto constants = *store.constants();
        auto voice = run(store.voiceData("alba"));
        EXPECT_TRUE(voice);
        const int count = static_cast<int>(chunks.size());
        return S::StreamingGenerator{constants,
                                     *voice,
                                     std::move(chunks),
                                     models,
                                     *S::loadMimiInitialState(pack(), models.mimiKeys.stateShapes),
                                     *S::bosEmbeddingArray(*constants),
                                     SeededRNG(seed),
                                     count,
                                     0.7f};
    }

    // Goes through makeSession with lookup_, so failFlowAfter's override applies; the seed
    // defaults to 3.
    std::shared_ptr<PocketTtsSession> session(std::optional<std::uint64_t> seed = 3) {
        auto voice = run(loadedStore().voiceData("alba"));
        auto made = run(S::makeSession(lookup_.get(), *voice, 0.7f, seed));
        EXPECT_TRUE(made) << made.error().description;
        return *made;
    }

    std::atomic<int> flowCalls_{0};
    // 2^30 calls, far more than any test makes, so by default the decoder never fails.
    int flowCallsBeforeFailure_ = 1 << 30;
    std::unique_ptr<TestLookup> lookup_;
    testing::Unredacted unredacted_;
};

// Reads one frame, then tells the producer it is no longer wanted.
platform::Task<Drained> readOneThenStop(const S::AudioFrameStream& stream) {
    auto out = co_await drain(stream, 1);
    // Later drains then find the stream ended.
    stream.stop();
    co_return out;
}

// ---- The streaming generator ----

TEST_F(PocketTtsStreamingTest, AnEmptyChunkListEndsAtOnce) {
    resetCalls();
    auto stream = S::makeFrameStream(ex_, generator({}));
    const auto out = run(drain(stream));
    EXPECT_TRUE(out.ended);
    EXPECT_TRUE(out.end);
    EXPECT_TRUE(out.frames.empty());
    // No chunks means no LM step is run.
    EXPECT_EQ(controls_->lmCalls, 0);
}

TEST_F(PocketTtsStreamingTest, ChunksYieldTheirFramesInOrderWithIndices) {
    // End of speech at step 5 of the first chunk (calls 0 ... 10) and step 7 of
    // the second (its calls start at 11): with the short-text guess of 3, 10 and 12 frames.
    resetCalls();
    // The run ends when step ≥ EOS step + guess + extra frames. With a short guess of 3, the 10
    // frames of chunk one fix the extra frames at 2: 5 + 5 = 10. In chunk two, call 18 is step 7,
    // so it ends at 7 + 5 = 12.
    controls_->eosLogit = [](int call) { return (call >= 5 && call <= 10) || call >= 18 ? 0.0f : -10.0f; };
    platform::ScopedLogCapture log;
    auto stream = S::makeFrameStream(ex_, generator({"hello", "world"}));
    const auto out = run(drain(stream));
    ASSERT_TRUE(out.end) << out.end.error().description;
    ASSERT_EQ(out.frames.size(), 22u);
    for (std::size_t k = 0; k < out.frames.size(); ++k) {
        const auto& f = out.frames[k];
        EXPECT_EQ(f.chunkIndex, k < 10 ? 0 : 1);
        EXPECT_EQ(f.frameIndex, static_cast<int>(k < 10 ? k : k - 10));
        EXPECT_EQ(f.chunkCount, 2);
        EXPECT_FALSE(f.utteranceIndex);
        EXPECT_EQ(f.samples.size(), 1920u);
        // The Mimi state runs on across chunks.
        EXPECT_EQ(f.samples[1], static_cast<float>(k));
    }
    // The short-text prompt as prepared: eight spaces, a capital letter and a final period.
    EXPECT_TRUE(log->contains("Stream chunk 1/2: '        Hello.'", platform::LogLevel::info));
    EXPECT_TRUE(log->contains("Stream chunk 1 EOS at step 5", platform::LogLevel::info));
    EXPECT_TRUE(log->contains("Stream chunk 2 EOS at step 7", platform::LogLevel::info));

    // The generator's random sequence runs on across chunks too: the same seed, the same samples.
    resetCalls();
    auto again = S::makeFrameStream(ex_, generator({"hello", "world"}));
    // Both runs use seed 1, so equal samples show the RNG continues in the same way across chunks.
    EXPECT_EQ(samplesOf(run(drain(again)).frames), samplesOf(out.frames));
}

TEST_F(PocketTtsStreamingTest, AConsumerThatStopsCancelsGenerationWithoutError) {
    resetCalls();
    controls_->eosLogit = [](int) { return -10.0f; };
    // Budgets: 8 words give (8 + 2) × 12.5 = 125; "more" gives 3 × 12.5 = 37.5, truncated to 37.
    auto stream = S::makeFrameStream(ex_, generator({"a b c d e f g h", "more"}));
    const auto first = run(readOneThenStop(stream));
    ASSERT_EQ(first.frames.size(), 1u);
    const auto rest = run(drain(stream));
    EXPECT_TRUE(rest.ended);
    EXPECT_TRUE(rest.end);  // ended, and not with an error
    EXPECT_TRUE(rest.frames.empty());
    ex_.runUntilIdle();
    // The loop checks cancellation before each LM step and gives way after each frame, so only a
    // few steps run after one frame is read.
    EXPECT_LT(controls_->lmCalls, 5);  // of a budget of 125 + 37

    // Dropping the stream is stopping it.
    resetCalls();
    {
        auto dropped = S::makeFrameStream(ex_, generator({"a b c d e f g h"}));
    }
    ex_.runUntilIdle();
    // A stream dropped before it is read runs no LM step at all.
    EXPECT_EQ(controls_->lmCalls, 0);
}

TEST_F(PocketTtsStreamingTest, AnErrorInTheSecondChunkEndsTheStreamAfterTheFirstChunksFrames) {
    resetCalls();
    controls_->eosLogit = [](int call) { return call >= 5 ? 0.0f : -10.0f; };  // chunk 1: 10 frames
    // Chunk one's 10 frames use 8 flow calls each, 80 in all, so the first flow call of chunk two
    // fails.
    failFlowAfter(10 * 8);
    auto g = generator({"hello", "world", "again"});
    // generator() does not go through lookup_, so the failing decoder is put into the models by
    // hand.
    g.models.flowDecoder = *lookup_->flowDecoder();
    auto stream = S::makeFrameStream(ex_, std::move(g));
    const auto out = run(drain(stream));
    ASSERT_TRUE(out.ended);
    ASSERT_FALSE(out.end);
    EXPECT_EQ(out.end.error().description, "The runtime returned no output \"velocity\"");
    ASSERT_EQ(out.frames.size(), 10u);
    for (const auto& f : out.frames) EXPECT_EQ(f.chunkIndex, 0);
}

// ---- Sessions ----

TEST_F(PocketTtsStreamingTest, SessionNumbersUtterancesAndSkipsBlankTexts) {
    resetCalls();
    // EOS at step 0 gives framesAfterEos 3 + 2 = 5, so steps 0 to 4 make frames and step 5 ends
    // the chunk.
    controls_->eosLogit = [](int) { return 0.0f; };  // every chunk: end of speech at step 0, 5 frames
    platform::ScopedLogCapture log;
    auto s = session();
    // Whitespace-only text is skipped without using an utterance index, which is why "hello" is
    // utterance 0.
    s->enqueue("  \n ");
    s->enqueue("hello");
    s->enqueue("  world  ");
    s->finish();
    // Text enqueued after finish() is dropped and never logged.
    s->enqueue("ignored");
    const auto out = run(drain(s->frames()));
    ASSERT_TRUE(out.end) << out.end.error().description;
    ASSERT_EQ(out.frames.size(), 10u);
    for (std::size_t k = 0; k < out.frames.size(); ++k) {
        EXPECT_EQ(out.frames[k].utteranceIndex, std::optional<int>(k < 5 ? 0 : 1));
        EXPECT_EQ(out.frames[k].chunkIndex, 0);
        EXPECT_EQ(out.frames[k].chunkCount, 1);
        EXPECT_EQ(out.frames[k].frameIndex, static_cast<int>(k % 5));
        // samples[1] keeps counting across utterances, which shows one Mimi state is carried
        // through.
        EXPECT_EQ(out.frames[k].samples[1], static_cast<float>(k));  // one Mimi state across texts
    }
    EXPECT_TRUE(log->contains("Session enqueued 'world', 1 chunk(s)", platform::LogLevel::info));
    EXPECT_TRUE(log->contains("Session chunk 0: '        World.'", platform::LogLevel::info));
    EXPECT_TRUE(log->contains("Session chunk 0 EOS at step 0", platform::LogLevel::info));
    EXPECT_FALSE(log->contains("ignored"));
    // The voice prefill leaves the cache at position 1.
    EXPECT_TRUE(log->contains("Session voice prefill at position 1", platform::LogLevel::info));
}

TEST_F(PocketTtsStreamingTest, SessionChunksStopByTheEndOfSpeechRuleOrTheirBudget) {
    struct Row {
        std::string text;
        std::optional<int> crossAt;
        // Frame counts follow EOS step + guess + 2: 20 + 3 + 2 = 25 and 20 + 1 + 2 = 23.
        std::size_t frames;
    } rows[] = {
        {"hello world", 20, 25u},           // short: guess 3
        {"one two three four five", 20, 23u},  // long: guess 1
        {"one two three four", std::nullopt, 75u},  // never crosses: (4 + 2) x 12.5
    };
    for (const auto& row : rows) {
        resetCalls();
        if (row.crossAt)
            controls_->crossAt(*row.crossAt);
        else
            controls_->eosLogit = [](int) { return -4.0f; };  // exactly the threshold is not the end
        auto s = session();
        s->enqueue(row.text);
        s->finish();
        const auto out = run(drain(s->frames()));
        ASSERT_TRUE(out.end);
        EXPECT_EQ(out.frames.size(), row.frames) << row.text;
    }
}

TEST_F(PocketTtsStreamingTest, EveryChunkStartsFromTheVoiceAlone) {
    resetCalls();
    controls_->eosLogit = [](int) { return 0.0f; };
    auto s = session();
    s->enqueue("hello");
    s->enqueue("hello");
    s->finish();
    ASSERT_TRUE(run(drain(s->frames())).end);
    // The LM step's first call of each chunk sees the voice (1) plus the text's tokens, never more.
    const auto& lm = controls_->lmPositions;
    // EOS at step 0 means 5 frame steps plus 1 ending step, so 6 LM calls per chunk.
    ASSERT_EQ(lm.size(), 12u);  // 6 calls per chunk: frames of steps 0 ... 4, then step 5 ends it
    // The second chunk's first call sees the same position as the first chunk's, so its cache was
    // rebuilt from the voice alone.
    EXPECT_EQ(lm[6], lm[0]);
    // Each step advances the position by one.
    EXPECT_EQ(lm[1], lm[0] + 1);
}

// Reads one frame, cancels, and notes the language-model calls when cancel returned.
platform::Task<int> readOneThenCancel(std::shared_ptr<PocketTtsSession> session,
                                      std::shared_ptr<testmodels::PackControls> controls) {
    auto first = co_await drain(session->frames(), 1);
    EXPECT_EQ(first.frames.size(), 1u);
    co_await session->cancel();
    co_return controls->lmCalls.load();
}

TEST_F(PocketTtsStreamingTest, SessionCancelReturnsAfterTheLoopEnded) {
    resetCalls();
    controls_->eosLogit = [](int) { return -10.0f; };
    auto s = session();
    s->enqueue("a b c d e f g h");
    s->enqueue("never spoken");
    // The LM call count is read right after cancel() returns.
    const int callsAtReturn = run(readOneThenCancel(s, controls_));
    ex_.runUntilIdle();
    // No LM call happens after cancel() returned, so cancel waited for the loop to end.
    EXPECT_EQ(controls_->lmCalls, callsAtReturn);  // nothing ran after cancel returned
    EXPECT_LT(callsAtReturn, 5);
    const auto rest = run(drain(s->frames()));
    EXPECT_TRUE(rest.ended);
    EXPECT_TRUE(rest.end);  // cancelled is not failed
    // Any frames still buffered belong to the first utterance; "never spoken" produced none.
    for (const auto& f : rest.frames) EXPECT_EQ(f.utteranceIndex, 0);
    // A cancelled session ignores new text.
    s->enqueue("after cancel");
    ex_.runUntilIdle();
    EXPECT_EQ(controls_->lmCalls, callsAtReturn);
}

TEST_F(PocketTtsStreamingTest, StoppingTheSessionsFramesCancelsIt) {
    resetCalls();
    controls_->eosLogit = [](int) { return -10.0f; };
    auto s = session();
    s->enqueue("a b c d e f g h");
    // Stopping the frames stream has the same effect as cancel(): the stream ends without error
    // and generation halts early.
    const auto first = run(readOneThenStop(s->frames()));
    ASSERT_EQ(first.frames.size(), 1u);
    const auto rest = run(drain(s->frames()));
    EXPECT_TRUE(rest.ended);
    EXPECT_TRUE(rest.end);
    ex_.runUntilIdle();
    EXPECT_LT(controls_->lmCalls, 5);
}

TEST_F(PocketTtsStreamingTest, SessionsWithTheSameSeedSpeakAlike) {
    auto speak = [&](std::optional<std::uint64_t> seed) {
        resetCalls();
        // Crossing at call 3 and later gives each chunk a short run, so the comparison is quick.
        controls_->eosLogit = [](int call) { return call >= 3 ? 0.0f : -10.0f; };
        auto s = session(seed);
        s->enqueue("hello");
        s->enqueue("world");
        s->finish();
        auto out = run(drain(s->frames()));
        EXPECT_TRUE(out.end);
        return samplesOf(out.frames);
    };
    const auto a = speak(42);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(speak(42), a);
    // A different seed gives different noise and therefore different samples.
    EXPECT_NE(speak(43), a);
}

TEST_F(PocketTtsStreamingTest, AChunkErrorEndsTheSessionsFramesWithIt) {
    resetCalls();
    controls_->eosLogit = [](int) { return 0.0f; };  // 5 frames a chunk
    // Chunk one's 5 frames use 5 × 8 = 40 flow calls, so the first frame of chunk two fails.
    failFlowAfter(5 * 8);
    auto s = session();
    s->enqueue("hello");
    s->enqueue("world");
    s->enqueue("again");
    const auto out = run(drain(s->frames()));
    ASSERT_TRUE(out.ended);
    ASSERT_FALSE(out.end);
    EXPECT_EQ(out.end.error().description, "The runtime returned no output \"velocity\"");
    EXPECT_EQ(out.frames.size(), 5u);
    ex_.runUntilIdle();
    // Chunk one makes 6 LM calls and chunk two makes 1 before its first flow call fails.
    EXPECT_EQ(controls_->lmCalls, 6 + 1);  // chunk 1's six calls, the failing step's call, then nothing more
}

// ---- Entry points ----

TEST_F(PocketTtsStreamingTest, EveryEntryPointWantsTheContextFirst) {
    const auto check = [](const platform::Error& e) {
        EXPECT_TRUE(isPocketTTSError(e, Case::processingFailed));
        EXPECT_EQ(e.description, "Processing failed: PocketTtsSynthesizer requires a model store context.");
    };
    // Every overload fails with the same processingFailed message when given a null context.
    check(run(S::synthesize(nullptr, "hi", std::string("alba"), 0.7f, 1, true)).error());
    check(run(S::synthesize(nullptr, "hi", PocketTtsVoiceData{}, 0.7f, 1, true)).error());
    check(run(S::synthesizeStreaming(nullptr, "hi", std::string("alba"), 0.7f, 1)).error());
    check(run(S::synthesizeStreaming(nullptr, "hi", PocketTtsVoiceData{}, 0.7f, 1)).error());
    check(run(S::makeSession(nullptr, PocketTtsVoiceData{}, 0.7f, 1)).error());
    // The overloads that take a voice name check the context before looking up the voice.
    EXPECT_EQ(lookup_->voiceLookups, 0);
}

// Items are read in the order constants, cond, flowlm, flow, mimi, condKeys, flowlmKeys, mimiKeys,
// directory, so each row's expected message names the earliest of its missing items.
TEST_F(PocketTtsStreamingTest, TheFirstMissingStoreItemNamesTheError) {
    struct Row {
        std::set<std::string> missing;
        std::string message;
    } rows[] = {
        {{"flow", "mimi", "condKeys", "directory"}, "PocketTTS flow_decoder model not loaded"},
        {{"constants", "cond"}, "PocketTTS constants not loaded"},
        {{"mimiKeys", "directory"}, "PocketTTS mimi_decoder keys not discovered"},
        {{"directory"}, "PocketTTS repository not loaded"},
    };
    for (const auto& row : rows) {
        lookup_->missing = row.missing;
        // makeSession with empty voice data still fails on the look-up, because look-ups come
        // before the voice prefill.
        for (auto error : {run(S::synthesizeStreaming(lookup_.get(), "hi", std::string("alba"), 0.7f, 1)).error(),
                           run(S::makeSession(lookup_.get(), PocketTtsVoiceData{}, 0.7f, 1)).error()}) {
            EXPECT_TRUE(isPocketTTSError(error, Case::modelNotFound));
            // modelNotFound wraps the store's message as "Model … not found".
            EXPECT_EQ(error.description, "Model " + row.message + " not found");
        }
    }
}

TEST_F(PocketTtsStreamingTest, ABlankStreamingTextIsOneShortChunk) {
    resetCalls();
    controls_->eosLogit = [](int) { return -10.0f; };
    // Blank text is trimmed to nothing: 0 words gives a budget of (0 + 2) × 12.5 = 25 frames, in a
    // single chunk.
    auto stream = run(S::synthesizeStreaming(lookup_.get(), "     ", std::string("alba"), 0.7f, 5));
    ASSERT_TRUE(stream);
    const auto out = run(drain(*stream));
    ASSERT_TRUE(out.end);
    EXPECT_EQ(out.frames.size(), 25u);
    for (const auto& f : out.frames) EXPECT_EQ(f.chunkCount, 1);
}

TEST_F(PocketTtsStreamingTest, WholeTextSynthesisSeedsDurationAndPostFilter) {
    // "hello world" is 2 words, so the budget is (2 + 2) × 12.5 = 50 frames.
    controls_->eosLogit = [](int) { return -10.0f; };  // "hello world": its budget of 50 frames
    platform::ScopedLogCapture log;
    auto synth = [&](std::optional<std::uint64_t> seed, bool postFilter) {
        resetCalls();
        auto result = run(S::synthesize(lookup_.get(), "hello world", std::string("alba"), 0.7f, seed, postFilter));
        EXPECT_TRUE(result) << result.error().description;
        return *result;
    };
    const auto plain = synth(9, false);
    EXPECT_EQ(plain.frameCount, 50);
    // 50 frames × 1920 samples gives 96000 samples, which is 4.00s at 24000 Hz.
    EXPECT_EQ(plain.samples.size(), 96000u);
    // Whole-text synthesis never fills eosStep.
    EXPECT_FALSE(plain.eosStep);
    EXPECT_TRUE(log->contains("Audio duration: 4.00s", platform::LogLevel::info));
    EXPECT_TRUE(log->contains("Generated 50 frames in", platform::LogLevel::info));
    EXPECT_TRUE(log->contains("PocketTTS synthesizing with custom voice: 'hello world'"));
    // synthesize goes through synthesizeStreaming, so both log lines appear.
    EXPECT_TRUE(log->contains("PocketTTS streaming synthesis with custom voice: 'hello world'"));
    auto wav = AudioWAV::data(plain.samples, 24000);
    // With the post-filter off, the audio is exactly the WAV of the samples.
    EXPECT_EQ(plain.audio, *wav);

    // Off: the frames' samples unchanged, frame after frame.
    resetCalls();
    auto stream = run(S::synthesizeStreaming(lookup_.get(), "hello world", std::string("alba"), 0.7f, 9));
    // The streamed frames, joined in order, match the whole-text samples for the same seed.
    EXPECT_EQ(samplesOf(run(drain(*stream)).frames), plain.samples);

    // On: the same samples through the filter.
    const auto filtered = synth(9, true);
    auto expected = plain.samples;
    // The post-filter is applied with the same arguments synthesize uses.
    AudioPostProcessor::apply(expected, 24000.0f, -3.0f, false);
    EXPECT_EQ(filtered.samples, expected);
    EXPECT_NE(filtered.samples, plain.samples);

    // No seed: a new draw each time.
    EXPECT_EQ(synth(9, false).samples, plain.samples);
    // Without a seed, each call draws a fresh random seed.
    EXPECT_NE(synth(std::nullopt, false).samples, synth(std::nullopt, false).samples);
}

}  // namespace
}  // namespace auralith

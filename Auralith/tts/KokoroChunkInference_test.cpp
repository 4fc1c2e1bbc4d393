/*
 * Tests KokoroSynthesizer::synthesizeChunk against the fixture's scripted kokoro runtime, and also
 * tests the MultiArrayPool it rents from. The fixture connects a model cache and a pool to a
 * shared executor. synthesize() runs one chunk to completion, by default with a four-wide style
 * embedding and an 8-token target. The tests read back the inputs of the newest prediction and the
 * pool's idle counts to check truncation, padding, clearing, length trimming and the return of
 * arrays after success and failure.
 */
#include <gtest/gtest.h>

#include "Auralith/tts/KokoroChunker.h"
#include "Auralith/tts/testing/KokoroWholeModelFixture.h"
#include "Auralith/tts/TtsCore.h"

namespace auralith {
namespace {

namespace ml = platform::ml;
using testmodels::kokoroFakeSample;
using V = TtsVariant;

class KokoroChunkInferenceTest : public testmodels::KokoroWholeModelFixture {
protected:
    void SetUp() override {
        KokoroWholeModelFixture::SetUp();
        chunk_.words = {"hello", "world"};
        chunk_.text = "hello world";
    }
    // Each call gets a fresh context that points at the shared cache and pool, so arrays recycled
    // by one call are rented again by the next.
    KokoroSynthesisContext context() {
        KokoroSynthesisContext c;
        c.modelCache = &cache_;
        c.arrayPool = &pool_;
        return c;
    }
    // The embedding is four copies of style, which matches bundles written with width 4.
    platform::Result<KokoroSynthesizer::ChunkSynthesis> synthesize(std::vector<std::int32_t> ids, V variant,
                                                                   int target = 8, float style = 0.25f) {
        return run(KokoroSynthesizer::synthesizeChunk(context(), chunk_, std::move(ids), variant, target,
                                                      std::vector<float>(4, style)));
    }
    // Inputs of the newest prediction made on the kokoro model.
    ml::FeatureMap lastInputs() { return runtime_->predictions("kokoro").back().inputs; }
    // Number of idle arrays the pool holds for this shape and type.
    std::size_t pooled(ml::Shape shape, ml::DataType type) { return run(pool_.pooledCount(std::move(shape), type)); }

    TextChunk chunk_;
    KokoroModelCache cache_{ex_, services(), std::nullopt, ml::ComputeUnits::all};
    MultiArrayPool pool_{ex_};
};

TEST_F(KokoroChunkInferenceTest, IdsAreCutOrPaddedToTheTargetWithAMatchingMask) {
    writeBundle(V::fifteenSecond, {.tokens = 8, .width = 4});
    script_->audioLength = 50;

    // Ten ids against a target of 8 lose their last two, and every mask position is 1. The bundle
    // declares no source-noise input, so none is sent.
    auto longer = synthesize({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, V::fifteenSecond);
    ASSERT_TRUE(longer) << longer.error().description;
    auto inputs = lastInputs();
    EXPECT_EQ(inputs.at("input_ids").multiArrayValue()->toFloats(), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(inputs.at("attention_mask").multiArrayValue()->toFloats(), std::vector<float>(8, 1));
    EXPECT_TRUE(log_->contains(
        "input_ids length (10) exceeds targetTokens=8 for chunk 'hello world' \u2014 truncating"));
    EXPECT_FALSE(inputs.contains("source_noise"));
    // The fifteen-second variant has no tail trim, so all 50 scripted samples come back.
    EXPECT_EQ(longer->samples.size(), 50u);
    EXPECT_EQ(longer->samples[7], kokoroFakeSample(8, 1, 0.25f, 7));

    // The pooled arrays still hold the previous chunk: they must be cleared.
    auto shorter = synthesize({9, 8, 7, 6, 5}, V::fifteenSecond, 8, 0.5f);
    ASSERT_TRUE(shorter);
    inputs = lastInputs();
    // Without clearing, the first call's 6, 7, 8 would still show in the padded positions; the
    // mask covers only the five real ids.
    EXPECT_EQ(inputs.at("input_ids").multiArrayValue()->toFloats(), (std::vector<float>{9, 8, 7, 6, 5, 0, 0, 0}));
    EXPECT_EQ(inputs.at("attention_mask").multiArrayValue()->toFloats(),
              (std::vector<float>{1, 1, 1, 1, 1, 0, 0, 0}));
    // random_phases is rented and cleared on each call, so it is always zeros.
    EXPECT_EQ(inputs.at("random_phases").multiArrayValue()->toFloats(), std::vector<float>(9, 0));
    EXPECT_TRUE(log_->contains("input_ids length (5) below targetTokens=8 for chunk 'hello world' \u2014 padding with zeros"));
    EXPECT_EQ(shorter->samples[3], kokoroFakeSample(5, 9, 0.5f, 3));
}

TEST_F(KokoroChunkInferenceTest, ValidLengthFollowsDurationsAndTheFiveSecondTailTrim) {
    writeBundle(V::fiveSecond, {.tokens = 8, .width = 4});
    writeBundle(V::fifteenSecond, {.tokens = 8, .width = 4});
    struct Case {
        V variant;
        std::int64_t audio;
        std::optional<float> durations;
        std::size_t expected;
    } cases[] = {
        {V::fiveSecond, 120000, 10.0f, 3600},   {V::fifteenSecond, 120000, 10.0f, 6000},
        {V::fiveSecond, 120000, std::nullopt, 120000}, {V::fiveSecond, 120000, 0.0f, 120000},
        {V::fiveSecond, 107999, std::nullopt, 105599}, {V::fiveSecond, 2400, std::nullopt, 2400},
        {V::fiveSecond, 2401, std::nullopt, 1},        {V::fifteenSecond, 107999, std::nullopt, 107999},
        {V::fiveSecond, 5000, 100.0f, 2600},
    };
    // Each case follows the 600-frames-per-unit cap and the five-second trim. 10 units give 6000
    // frames, which the five-second variant trims to 3600 and fifteen-second keeps. No durations
    // or a zero sum keep 120000, above the trim range. 107999 is the top of that range and gives
    // 105599; 2400 lies below it; 2401 gives 1. 100 units give 60000 frames, so the 5000-sample
    // audio stays the cap and is trimmed to 2600.
    for (const auto& c : cases) {
        script_->audioLength = c.audio;
        script_->predDurSum = c.durations;
        auto result = synthesize({1, 2, 3}, c.variant);
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(result->samples.size(), c.expected) << c.audio;
    }
}

TEST_F(KokoroChunkInferenceTest, ArraysGoBackToThePoolAfterSuccessAndFailure) {
    writeBundle(V::fiveSecond, {.tokens = 8, .width = 4, .sourceNoise = true});
    script_->audioLength = 100;
    auto ok = synthesize({1, 2}, V::fiveSecond);
    ASSERT_TRUE(ok) << ok.error().description;
    const auto noise = lastInputs().at("source_noise").multiArrayValue();
    // The five-second variant's noise has 120000 frames and is float16.
    EXPECT_EQ(noise->shape(), (ml::Shape{1, 120000, 9}));
    EXPECT_EQ(noise->dataType(), ml::DataType::float16);

    // The next kokoro prediction fails once, and its error reaches the caller unchanged.
    runtime_->failPredictions("kokoro", ml::mlError(ml::MLErrorCode::generic, "engine down"), 1);
    auto failed = synthesize({1, 2}, V::fiveSecond);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "engine down");

    // Empty audio fails after the prediction, so the error lists the output names; pred_dur is set
    // so that it appears among them.
    script_->emptyAudio = true;
    script_->predDurSum = 1.0f;
    auto silent = synthesize({1, 2}, V::fiveSecond);
    ASSERT_FALSE(silent);
    // The names come in no particular order.
    const auto& text = silent.error().description;
    EXPECT_TRUE(text == "Processing failed: Failed to extract 'audio' output. Features: [\"audio\", \"pred_dur\"]" ||
                text == "Processing failed: Failed to extract 'audio' output. Features: [\"pred_dur\", \"audio\"]")
        << text;

    // After three calls, each shape holds exactly as many idle arrays as one call rents, so
    // success, prediction failure and missing audio all returned theirs. ids and mask share one
    // count because both are int32 here.
    EXPECT_EQ(pooled({1, 8}, ml::DataType::int32), 2u);  // ids and mask
    EXPECT_EQ(pooled({1, 4}, ml::DataType::float32), 1u);
    EXPECT_EQ(pooled({1, 9}, ml::DataType::float32), 1u);
    EXPECT_EQ(pooled({1, 120000, 9}, ml::DataType::float16), 1u);
}

TEST_F(KokoroChunkInferenceTest, BadArgumentsStopBeforeAnyModelOrPoolAccess) {
    auto empty = synthesize({}, V::fiveSecond);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().description, "Processing failed: No input IDs generated for chunk: hello world");
    auto target = synthesize({1}, V::fiveSecond, 0);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().description, "Processing failed: Invalid targetTokens (0) for chunk: hello world");
    // Neither bad call loaded a model.
    EXPECT_TRUE(loaderCalls_.empty());
}

TEST_F(KokoroChunkInferenceTest, AConstantSignalOnlyWarns) {
    writeBundle(V::fifteenSecond, {.tokens = 8, .width = 4});
    // Returns only a freshly made [1,30] float32 audio with no pred_dur, which the test expects to
    // be all zeros.
    runtime_->registerBehaviour("kokoro", [](const ml::TestPrediction&) -> platform::Result<ml::FeatureMap> {
        auto audio = ml::MultiArray::make({1, 30}, ml::DataType::float32);
        return ml::FeatureMap{{"audio", *audio}};
    });
    auto result = synthesize({1}, V::fifteenSecond);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->samples, std::vector<float>(30, 0));
    // The flat signal still succeeds, and the warning prints the value in shortest form.
    EXPECT_TRUE(log_->contains("Prediction produced constant signal (min=max=0.0)."));
}

TEST_F(KokoroChunkInferenceTest, PoolHandsBackTheLastArrayClearedAndTopsUpOnlyWhatIsMissing) {
    // Rents without clearing and dirties element 3. After recycling, a clearing rent gets the same
    // array back with element 3 at 0, and leaves the pool empty.
    auto first = run(pool_.rent({1, 9}, ml::DataType::float32, false));
    ASSERT_TRUE(first);
    first->set(3, 7);
    run(pool_.recycle(*first, false));
    auto again = run(pool_.rent({1, 9}, ml::DataType::float32, true));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isSameArray(*first));
    EXPECT_EQ(again->get(3), 0);
    EXPECT_EQ(pooled({1, 9}, ml::DataType::float32), 0u);
    // With the idle array taken, another rent of this shape makes a new one.
    auto fresh = run(pool_.rent({1, 9}, ml::DataType::float32, true));
    EXPECT_FALSE(fresh->isSameArray(*first));

    // preallocate fills the pool up to the count rather than adding to it: 5 then 3 leaves 5, and
    // 0 creates none.
    ASSERT_TRUE(run(pool_.preallocate({2, 2}, ml::DataType::float16, 5, true)));
    ASSERT_TRUE(run(pool_.preallocate({2, 2}, ml::DataType::float16, 3, true)));
    EXPECT_EQ(pooled({2, 2}, ml::DataType::float16), 5u);
    ASSERT_TRUE(run(pool_.preallocate({2, 2}, ml::DataType::int32, 0, true)));
    EXPECT_EQ(pooled({2, 2}, ml::DataType::int32), 0u);
}


// Chunks run at once, finishing in another order than they began: each
// keeps its own arrays, so each gets the audio of its own ids.
TEST_F(KokoroChunkInferenceTest, ConcurrentChunksEachPredictFromTheirOwnArrays) {
    writeBundle(V::fifteenSecond, {.tokens = 8, .width = 4});
    script_->audioLength = 20;
    // Latency is 50 − 10 × first id ms, so ids of 4 finish after 10 ms and ids of 1 after 40 ms,
    // the reverse of the start order.
    runtime_->setLatency("kokoro", [](const ml::FeatureProvider& inputs) {
        const auto ids = ml::multiArrayFeature(inputs, "input_ids");
        return std::chrono::duration_cast<platform::Duration>(std::chrono::milliseconds(50 - 10 * (int)ids->get(0)));
    });
    std::vector<platform::JoinHandle<platform::Result<KokoroSynthesizer::ChunkSynthesis>>> handles;
    // Chunk k sends k copies of k, padded to 8, with style 0.1 × k.
    for (int first = 1; first <= 4; ++first)
        handles.push_back(platform::spawn(
            ex_, KokoroSynthesizer::synthesizeChunk(context(), chunk_, std::vector<std::int32_t>(first, first),
                                                    V::fifteenSecond, 8, std::vector<float>(4, 0.1f * first))));
    const auto allDone = [&] {
        return std::all_of(handles.begin(), handles.end(), [](auto& h) { return h.done(); });
    };
    // Runs the executor in short bursts and advances simulated time by 1 ms between them; the
    // 4000-step bound makes a stall fail the assertion instead of hanging.
    for (int i = 0; i < 4000 && !allDone(); ++i) {
        ex_.runUntil(allDone, std::chrono::milliseconds(5));
        if (!allDone()) ex_.advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(allDone());
    for (int first = 1; first <= 4; ++first) {
        auto result = handles[first - 1].value();
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(result->samples[2], kokoroFakeSample(first, first, 0.1f * first, 2)) << first;
    }
    // The calls held their ids and masks at the same time, so the pool made eight int32 arrays,
    // and all eight came back.
    EXPECT_EQ(pooled({1, 8}, ml::DataType::int32), 8u);  // every call's ids and mask came back
}

}  // namespace
}  // namespace auralith

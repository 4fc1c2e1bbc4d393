/*
 * Tests synthesize end to end against fake stage models whose outputs follow simple formulas, so
 * the expected samples can be recomputed here. Each test loads the English model folder into a
 * fresh store, then checks the result, the error text and the inputs each fake recorded.
 * setDurations and the withoutTEn flag change the fakes under their mutex. clearRecords resets the
 * recorded predictions between synthesize calls within one test.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneSynthesizer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/tts/kokoro-ane/testing/KokoroAneFixture.h"
#include "platform/accel/Half.h"

namespace auralith {
namespace {

using platform::ml::DataType;
using Case = KokoroAneError::Case;
using S = KokoroAneStage;

// Rounds x through float16 and back, matching each place the pipeline passes a value in half
// precision.
float h(double x) { return platform::accel::halfToFloat(platform::accel::floatToHalf(static_cast<float>(x))); }

// What the fakes make of these inputs, computed here from their formulas.
std::vector<float> expectedSamples(const std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& frames,
                                   float styleS0, const std::vector<float>& timbre, float speed) {
    // Repeats each token id once per frame and rounds with h wherever the vocoder receives a value
    // as float16. x0 and x1 are formed in float32 first, because noise gets F0 and timbre as
    // float32.
    std::vector<float> xPre;
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::int32_t k = 0; k < frames[i]; ++k) {
            const double t = ids[i];
            const float asr = static_cast<float>(t + h(speed));
            const float f0 = static_cast<float>(t + h(styleS0));
            const float n = static_cast<float>(t * 0.5);
            const float x0 = static_cast<float>(f0 + static_cast<double>(timbre[0]));
            const float x1 = static_cast<float>(f0 - static_cast<double>(timbre[1]));
            // The six half-precision vocoder inputs are summed in double and rounded to float
            // once.
            xPre.push_back(static_cast<float>(static_cast<double>(h(x0)) + h(x1) + h(n) - h(f0) + h(asr) + h(timbre[2])));
        }
    // kokoroTone turns the per-frame x_pre values into the expected samples.
    return testmodels::kokoroTone(xPre);
}

class KokoroAneSynthesizerTest : public testmodels::KokoroAneFixture {
protected:
    // Only styleS_[0] and timbre_[0..2] are nonzero, the elements the expected-sample formula
    // reads.
    void SetUp() override {
        KokoroAneFixture::SetUp();
        testmodels::writeKokoroAneFolder(englishFolder());
        store_ = makeStore();
        ASSERT_TRUE(run(store_->loadModels()));
        styleS_.assign(128, 0.0f);
        styleS_[0] = 0.3f;
        timbre_.assign(128, 0.0f);
        timbre_[0] = 0.1f, timbre_[1] = 0.2f, timbre_[2] = 0.7f;
    }
    platform::Result<KokoroAneSynthesisResult> synthesize(std::vector<std::int32_t> ids, float speed = 1.0f) {
        return run(KokoroAneSynthesizer::synthesize(std::move(ids), styleS_, timbre_, speed, store_));
    }
    // Returns the named input of the most recent prediction made by the fake for that stage.
    platform::ml::MultiArray recordedInput(S stage, const std::string& name) {
        const auto calls = runtime_->predictions(testmodels::KokoroAneFakes::behaviour(stage));
        EXPECT_FALSE(calls.empty());
        return *calls.back().inputs.at(name).multiArrayValue();
    }
    // Replaces the durations the fake postAlbert returns, holding the same mutex as the fakes.
    void setDurations(std::vector<float> d) {
        std::lock_guard lock(fakes_.mutex);
        fakes_.durations = std::move(d);
    }

    std::shared_ptr<KokoroAneModelStore> store_;
    std::vector<float> styleS_, timbre_;
};

TEST_F(KokoroAneSynthesizerTest, SamplesFollowFromEveryInputThroughTheSevenStages) {
    const std::vector<std::int32_t> ids{0, 1, 2, 3, 0};
    auto result = synthesize(ids, 1.1f);
    ASSERT_TRUE(result) << result.error().description;
    // Default durations are 1 + id mod 3.
    const std::vector<std::int32_t> frames{1, 2, 3, 1, 1};
    const auto expected = expectedSamples(ids, frames, styleS_[0], timbre_, 1.1f);
    ASSERT_EQ(result->samples.size(), 8u * 600u);
    double worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(result->samples[i]) - expected[i]));
    // A 1e-6 bound leaves room only for float rounding differences between the pipeline and the
    // recomputed formula.
    EXPECT_LT(worst, 1e-6);
    EXPECT_EQ(result->sampleRate, 24000);
    EXPECT_EQ(result->encoderTokens, 5);
    EXPECT_EQ(result->acousticFrames, 8);
    // 4800 samples at 24000 Hz is 0.2 seconds.
    EXPECT_DOUBLE_EQ(result->durationSeconds(), 4800.0 / 24000.0);
    EXPECT_GT(result->timings.total(), 0.0);

    const auto speed = recordedInput(S::postAlbert, "speed");
    EXPECT_EQ(speed.dataType(), DataType::float16);
    // 1.1 rounded to float16 is 1.099609375, so exact equality shows that speed was sent in half
    // precision.
    EXPECT_EQ(speed.getAt({0}), 1.099609375);
    EXPECT_EQ(recordedInput(S::noise, "style_timbre").dataType(), DataType::float32);
    EXPECT_EQ(recordedInput(S::noise, "F0_curve").dataType(), DataType::float32);
    EXPECT_EQ(recordedInput(S::vocoder, "style_timbre").dataType(), DataType::float16);
    EXPECT_EQ(recordedInput(S::vocoder, "F0_curve").dataType(), DataType::float16);
    EXPECT_EQ(recordedInput(S::tail, "x_pre").dataType(), DataType::float32);
    // The same timbre element differs by stage: vocoder sees 0.7 rounded to half, while noise sees
    // the float32 0.7.
    EXPECT_EQ(recordedInput(S::vocoder, "style_timbre").getAt({0, 2}), h(0.7f));
    EXPECT_EQ(recordedInput(S::noise, "style_timbre").getAt({0, 2}), 0.7f);
}

TEST_F(KokoroAneSynthesizerTest, DurationsRoundHalfAwayFromZeroWithOneFrameAtLeast) {
    // Rounding gives 0, 1, 1, 3 and -3; raising each to at least 1 gives 1, 1, 1, 3, 1, which sums
    // to 7.
    setDurations({0.2f, 0.5f, 1.49f, 2.5f, -3.0f});
    auto result = synthesize({0, 4, 5, 6, 0});
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(recordedInput(S::alignment, "pred_dur").toFloats(), (std::vector<float>{1, 1, 1, 3, 1}));
    EXPECT_EQ(recordedInput(S::alignment, "pred_dur").dataType(), DataType::int32);
    EXPECT_EQ(result->acousticFrames, 7);
    EXPECT_EQ(result->samples.size(), 7u * 600u);
}

TEST_F(KokoroAneSynthesizerTest, TheFrameCapIsCheckedBeforeTheOtherOutputsAreRead) {
    setDurations({1000.0f, 1000.0f});
    auto atCap = synthesize({0, 0});
    ASSERT_TRUE(atCap) << atCap.error().description;
    EXPECT_EQ(atCap->acousticFrames, 2000);

    {
        std::lock_guard lock(fakes_.mutex);
        fakes_.withoutTEn = true;  // reading "t_en" would fail differently
    }
    setDurations({1000.0f, 1001.0f});
    // Clearing records makes the empty-alignment check below refer only to the over-cap call.
    runtime_->clearRecords();
    auto over = synthesize({0, 0});
    ASSERT_FALSE(over);
    EXPECT_TRUE(isKokoroAneError(over.error(), Case::acousticFramesExceedCap));
    EXPECT_EQ(over.error().description, "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
    // No alignment prediction was made, so the cap stopped synthesis before alignment.
    EXPECT_TRUE(runtime_->predictions(testmodels::KokoroAneFakes::behaviour(S::alignment)).empty());
}

TEST_F(KokoroAneSynthesizerTest, DurationsThatAreNotFiniteOrTooLargeFailInOrder) {
    // NaN and infinity fail isfinite, while 1e12 and -1e12 fall outside the int32 range; each must
    // fail with the same unexpectedOutputShape prefix.
    for (const float bad : {std::nanf(""), 1e12f, -1e12f, INFINITY}) {
        setDurations({1.0f, bad});
        auto r = synthesize({0, 0});
        ASSERT_FALSE(r);
        EXPECT_TRUE(isKokoroAneError(r.error(), Case::unexpectedOutputShape));
        // Comparing rfind with 0 checks only the prefix, because the got part prints the bad
        // value.
        EXPECT_EQ(r.error().description.rfind("KokoroAne stage 'postAlbert' returned unexpected shape (expected finite "
                                              "'duration' values, got ", 0),
                  0u)
            << r.error().description;
    }
}

TEST_F(KokoroAneSynthesizerTest, MissingOutputsModelsAndFailedPredictions) {
    {
        std::lock_guard lock(fakes_.mutex);
        fakes_.withoutTEn = true;
    }
    // Without t_en, postAlbert fails when that output is read, after the frame cap check has
    // passed.
    auto noTEn = synthesize({0, 1, 0});
    ASSERT_FALSE(noTEn);
    EXPECT_EQ(noTEn.error().description,
              "KokoroAne stage 'postAlbert' returned unexpected shape (expected MLMultiArray for 't_en', got nil).");
    {
        std::lock_guard lock(fakes_.mutex);
        fakes_.withoutTEn = false;
    }

    const auto cause = platform::Error::make("ml", 0, "generic", "vocoder blew up");
    // Makes vocoder predictions fail with cause, which synthesize should wrap as predictionFailed
    // while keeping cause as the underlying error.
    runtime_->failPredictions(testmodels::KokoroAneFakes::behaviour(S::vocoder), cause, 1);
    auto failed = synthesize({0, 1, 0});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(isKokoroAneError(failed.error(), Case::predictionFailed));
    EXPECT_EQ(failed.error().description, "KokoroAne stage 'vocoder' failed: vocoder blew up");
    ASSERT_TRUE(failed.error().underlying);
    EXPECT_EQ(failed.error().underlying->description, "vocoder blew up");

    // After unloadAll the albert fetch fails first, so no stage predicts at all.
    run(store_->unloadAll());
    runtime_->clearRecords();
    auto unloaded = synthesize({0, 1, 0});
    ASSERT_FALSE(unloaded);
    EXPECT_EQ(unloaded.error().description,
              "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_TRUE(runtime_->predictions().empty());
}

}  // namespace
}  // namespace auralith

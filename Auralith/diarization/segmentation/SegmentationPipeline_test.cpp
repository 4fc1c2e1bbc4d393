/*
 * Tests the segmentation pipeline's parts: AudioValidation's ordered issue list and embedding
 * checks, SegmentationProcessor's powerset decoding and the shapes it refuses, and
 * EmbeddingExtractor's input preparation. Tone models record each prediction, so tests read back
 * the exact waveform and mask arrays the extractor sent. Several tests follow values through the
 * extractor's repeat and clear logic with concrete sample and frame counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Auralith/diarization/DiarizerError.h"
#include "Auralith/diarization/segmentation/AudioValidation.h"
#include "Auralith/diarization/segmentation/EmbeddingExtractor.h"
#include "Auralith/diarization/segmentation/SegmentationProcessor.h"
#include "Auralith/diarization/segmentation/testing/ToneModels.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace ml = platform::ml;

TEST(AudioValidation, ReportsItsIssuesInOrder) {
    AudioValidation v;
    // Empty audio gets all three issues, in this order, and a duration of zero.
    auto empty = v.validateAudio({});
    EXPECT_FALSE(empty.isValid);
    EXPECT_EQ(empty.durationSeconds, 0);
    EXPECT_EQ(empty.issues, (std::vector<std::string>{"Audio too short (minimum 1 second)", "No audio data",
                                                      "Audio too quiet or silent"}));
    auto tone = testing::toneAudio({{0, 0, 1}}, 1.0, 0.5f * std::sqrt(2.0f));
    auto ok = v.validateAudio(tone);
    EXPECT_TRUE(ok.isValid);
    EXPECT_EQ(ok.durationSeconds, 1.0f);
    // One sample under one second (16000 samples, as 160000 make the extractor's 10 s) is too
    // short and raises no other issue.
    auto shortTone = v.validateAudio(std::span(tone).first(15999));
    EXPECT_EQ(shortTone.issues, std::vector<std::string>{"Audio too short (minimum 1 second)"});
}

// A norm of exactly 0.1 fails and 0.1001 passes, so the bound is strict. Empty, NaN-holding and
// all-zero vectors all fail.
TEST(AudioValidation, EmbeddingsNeedFiniteValuesAndANormAboveOneTenth) {
    AudioValidation v;
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{}));
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{0.1f}));
    EXPECT_TRUE(v.validateEmbedding(std::vector<float>{0.1001f}));
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>{5.0f, std::numeric_limits<float>::quiet_NaN()}));
    EXPECT_FALSE(v.validateEmbedding(std::vector<float>(256, 0.0f)));
}

// Builds a [1, frames, classes] float array filled element by element, so its layout is the
// array's own default.
ml::MultiArray scores(std::vector<std::vector<float>> frames, std::int64_t classes = 7) {
    auto a = ml::MultiArray::make({1, static_cast<std::int64_t>(frames.size()), classes}, ml::DataType::float32).value();
    for (std::size_t f = 0; f < frames.size(); ++f)
        for (std::int64_t c = 0; c < classes; ++c) a.setAt({0, static_cast<std::int64_t>(f), c}, frames[f][c]);
    return a;
}

TEST(SegmentationProcessor, DecodesThePowersetArgMax) {
    SegmentationProcessor p;
    // The first row is a tie and decodes to class 0, no speakers. Class 5 decodes to speakers 0
    // and 2, class 4 to speakers 0 and 1, and class 3 to speaker 2 alone.
    auto decoded = p.decodeSegmentationOutput(scores({{1, 1, 1, 1, 1, 1, 1},
                                                      {0, 0, 0, 0, 0, 9, 0},
                                                      {0, 0, 0, 0, 3, 0, 0},
                                                      {0, 0, 0, 2, 0, 0, 0}}));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ((*decoded)[0], (std::vector<std::vector<float>>{{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {0, 0, 1}}));
}

TEST(SegmentationProcessor, RefusesMoreThanSevenClassesAndAStridedLayout) {
    SegmentationProcessor p;
    auto eight = p.decodeSegmentationOutput(scores({{0, 0, 0, 0, 0, 0, 0, 1}}, 8));
    ASSERT_FALSE(eight.has_value());
    EXPECT_TRUE(isDiarizerError(eight.error(), DiarizerError::Case::processingFailed));
    // The aligned array is created with its padding flag set, and the decoder refuses that layout
    // just as it refuses eight classes.
    auto padded = ANEMemoryUtils::createAlignedArray({1, 2, 7}, ml::DataType::float32, true).value();
    auto strided = p.decodeSegmentationOutput(padded);
    ASSERT_FALSE(strided.has_value());
    EXPECT_TRUE(isDiarizerError(strided.error(), DiarizerError::Case::processingFailed));
}

class EmbeddingExtractorTest : public ::testing::Test {
protected:
    ::testsupport::TempDir dir_;
    testing::ToneModelFixture fakes_{dir_.path()};
    // Members are built in declaration order: the directory, then the tone bundles in it, then the
    // extractor on their embedding model.
    EmbeddingExtractor extractor_{fakes_.models().embeddingModel};

    // Reads a named input of the most recent embedding prediction the fake runtime recorded.
    ml::MultiArray lastInput(const std::string& name) {
        auto calls = fakes_.runtime->predictions("tone-embedding");
        return *calls.back().inputs.at(name).multiArrayValue();
    }
};

TEST_F(EmbeddingExtractorTest, ShortAudioRepeatsAndItsMaskFollows) {
    std::vector<float> audio(40000);
    // Each sample holds its position plus one, so any value shows where in the source it came
    // from.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i + 1);
    std::vector<float> mask(589, 0.0f);
    // 40000 samples give covered = (589·40000 + 80000) / 160000 = 147 frames; those frames repeat
    // to fill 589.
    for (int f = 0; f < 147; ++f) mask[f] = static_cast<float>(f % 2);
    mask[500] = 1;  // past the covered frames: replaced by the repeat
    auto result = extractor_.getEmbeddings(audio, {mask}, 10);
    ASSERT_TRUE(result.has_value());
    auto waveform = lastInput("waveform");
    for (std::int64_t i : {0, 39999, 40000, 119999, 159999})
        EXPECT_EQ(waveform.getAt({0, i}), static_cast<double>(i % 40000 + 1)) << i;
    EXPECT_EQ(waveform.getAt({1, 0}), 0.0);
    auto maskIn = lastInput("mask");
    // Frame 147 reads frame 0 and frame 148 reads frame 1, showing the repeat starts right after
    // the covered frames.
    for (std::int64_t f : {0, 1, 146, 147, 148, 500, 588})
        EXPECT_EQ(maskIn.getAt({0, f}), mask[f % 147]) << f;
}

TEST_F(EmbeddingExtractorTest, FullLengthAudioIsNotRepeated) {
    // A full 10 s gives covered = 589, so the mask is copied as is and its final 0 survives.
    std::vector<float> audio(160000, 0.25f);
    std::vector<float> mask(589, 1.0f);
    mask[588] = 0;
    ASSERT_TRUE(extractor_.getEmbeddings(audio, {mask}, 10).has_value());
    auto maskIn = lastInput("mask");
    EXPECT_EQ(maskIn.getAt({0, 587}), 1.0);
    EXPECT_EQ(maskIn.getAt({0, 588}), 0.0);
}

// The waveform array is reused from call to call: whatever a longer recording
// wrote into rows 1 and 2, or a repeat wrote into row 0, is gone next time.
TEST_F(EmbeddingExtractorTest, EachCallSeesOnlyItsOwnAudio) {
    // A mask of all ones sums to 589, well above the threshold, so every call runs the model.
    const std::vector<float> mask(589, 1.0f);
    // Each length follows one that wrote more. After 400000, the empty call must clear all 400000
    // values; after 330000, the 40000 call repeats to 160000 and clears the rest.
    for (const std::size_t samples : {500000, 160000, 400000, 0, 330000, 40000}) {
        ASSERT_TRUE(extractor_.getEmbeddings(std::vector<float>(samples, 0.5f), {mask}, 10).has_value());
        const auto values = lastInput("waveform").toFloats();
        ASSERT_EQ(values.size(), 480000u);
        // Short audio is repeated to 10 s; long audio fills at most the three rows.
        const auto written = static_cast<std::ptrdiff_t>(samples > 0 && samples < 160000 ? 160000
                                                                                      : std::min<std::size_t>(samples, 480000));
        EXPECT_EQ(std::count(values.begin(), values.begin() + written, 0.5f), written) << samples;
        EXPECT_EQ(std::count(values.begin() + written, values.end(), 0.0f), 480000 - written) << samples;
    }
}

TEST_F(EmbeddingExtractorTest, MinimumActivityDecidesWhetherTheModelRuns) {
    auto audio = testing::toneAudio({{2, 0, 10}}, 10.0);
    std::vector<float> low(589, 0.0f), exact(589, 0.0f);
    // Nineteen halves sum to 9.5, below 10, so that mask gets zeros and no model run.
    for (int f = 0; f < 19; ++f) low[f] = 0.5f;   // 9.5
    // Twenty halves sum to exactly 10, which is not below the threshold, so the model runs.
    for (int f = 0; f < 20; ++f) exact[f] = 0.5f;  // 10
    auto result = extractor_.getEmbeddings(audio, {low, exact}, 10);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)[0], std::vector<float>(256, 0.0f));
    EXPECT_FLOAT_EQ((*result)[1][2], 1.0f);
    // Only the mask at the threshold reached the model.
    EXPECT_EQ(fakes_.runtime->predictions("tone-embedding").size(), 1u);
    // No masks means an empty result, with nothing else checked.
    EXPECT_TRUE(extractor_.getEmbeddings(audio, {}, 10)->empty());
}

TEST_F(EmbeddingExtractorTest, RefusesMasksOfDifferentLengths) {
    // 589 and 588 frames differ, so the call is refused before any buffer is taken.
    auto result = extractor_.getEmbeddings(std::vector<float>(16000, 0.1f),
                                           {std::vector<float>(589, 1.0f), std::vector<float>(588, 1.0f)}, 10);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(isDiarizerError(result.error(), DiarizerError::Case::processingFailed));
}

TEST(EmbeddingExtractorOutputs, MissingOutputGivesZerosAndAShortOneIsRefused) {
    ::testsupport::TempDir dir;
    auto runtime = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration(runtime);
    // A behaviour that returns no features at all stands for a model with no "embedding" output.
    runtime->registerBehaviour("none", [](const ml::TestPrediction&) -> platform::Result<ml::FeatureMap> {
        return ml::FeatureMap{};
    });
    runtime->registerBehaviour("short", [](const ml::TestPrediction&) -> platform::Result<ml::FeatureMap> {
        ml::FeatureMap map;
        map.emplace("embedding", ml::MultiArray::make({1, 100}, ml::DataType::float32).value());
        return map;
    });
    auto description = [](ml::Shape out) {
        auto d = testing::embeddingDescription();
        // Marking the output optional lets a prediction without it be accepted.
        d.outputs[0].isOptional = true;
        d.outputs[0].multiArrayConstraint->shape = std::move(out);
        return d;
    };
    ASSERT_TRUE(ml::writeTestModelBundle(dir / "none.mlmodelc", description({3, 256}), "none").has_value());
    ASSERT_TRUE(ml::writeTestModelBundle(dir / "short.mlmodelc", description({1, 100}), "short").has_value());
    const std::vector<std::vector<float>> masks{std::vector<float>(589, 1.0f)};
    const std::vector<float> audio(160000, 0.1f);

    EmbeddingExtractor none(ml::Model::load(dir / "none.mlmodelc").value());
    auto zeros = none.getEmbeddings(audio, masks, 10);
    ASSERT_TRUE(zeros.has_value()) << zeros.error().description;
    EXPECT_EQ((*zeros)[0], std::vector<float>(256, 0.0f));

    EmbeddingExtractor shortOne(ml::Model::load(dir / "short.mlmodelc").value());
    // One hundred values are fewer than 256, so the call fails instead of padding.
    auto refused = shortOne.getEmbeddings(audio, masks, 10);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(isDiarizerError(refused.error(), DiarizerError::Case::processingFailed));
}

}  // namespace
}  // namespace auralith

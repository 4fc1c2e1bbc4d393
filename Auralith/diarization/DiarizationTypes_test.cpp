/*
 * Tests the derived totals, stage shares and bottleneck choice of PipelineTimings, its JSON round
 * trip with stored totals, the fresh identity and unclamped duration of TimedSpeakerSegment, and
 * the defaults of DiarizerConfig.
 */
#include "Auralith/diarization/DiarizationTypes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace auralith {
namespace {

TEST(PipelineTimingsTest, TotalsSharesAndBottleneck) {
    // With a zero total there are no shares, and the bottleneck falls back to the first stage.
    const PipelineTimings zero(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(zero.totalInferenceSeconds, 0);
    EXPECT_EQ(zero.totalProcessingSeconds, 0);
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");

    // 1 + 2 + 3 + 3 + 0.5 + 0.5 = 10 seconds of processing and 3 + 3 + 0.5 = 6.5 of inference;
    // each share is its stage over 10, times 100.
    const PipelineTimings t(1, 2, 3, 3, 0.5, 0.5);
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, 6.5);
    EXPECT_DOUBLE_EQ(t.totalProcessingSeconds, 10);
    EXPECT_EQ(t.bottleneckStage(), "Segmentation");  // tie with embedding extraction: the earlier wins
    const auto shares = t.stagePercentages();
    ASSERT_EQ(shares.size(), 6u);
    EXPECT_DOUBLE_EQ(shares.at("Model Compilation"), 10);
    EXPECT_DOUBLE_EQ(shares.at("Audio Loading"), 20);
    EXPECT_DOUBLE_EQ(shares.at("Segmentation"), 30);
    EXPECT_DOUBLE_EQ(shares.at("Embedding Extraction"), 30);
    EXPECT_DOUBLE_EQ(shares.at("Speaker Clustering"), 5);
    EXPECT_DOUBLE_EQ(shares.at("Post Processing"), 5);

    // Only the last stage is non-zero, so the scan must reach the end of the table.
    EXPECT_EQ(PipelineTimings(0, 0, 0, 0, 0, 2).bottleneckStage(), "Post Processing");
}

TEST(PipelineTimingsTest, JsonFormKeepsOrderAndStoredTotals) {
    const PipelineTimings t(1, 2, 3, 4, 5, 6);
    // Keys come in table order, whole numbers encode with ".0", and the totals are 3 + 4 + 5 = 12
    // and 1 + … + 6 = 21.
    EXPECT_EQ(platform::encodeJson(t.toJson()).value(),
              R"({"modelCompilationSeconds":1.0,"audioLoadingSeconds":2.0,"segmentationSeconds":3.0,)"
              R"("embeddingExtractionSeconds":4.0,"speakerClusteringSeconds":5.0,"postProcessingSeconds":6.0,)"
              R"("totalInferenceSeconds":12.0,"totalProcessingSeconds":21.0})");

    // Totals that disagree with the stages are kept as read; other keys are ignored.
    auto json = t.toJson();
    json["totalProcessingSeconds"] = 99;
    json["extra"] = "ignored";
    const auto decoded = PipelineTimings::fromJson(json);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->totalProcessingSeconds, 99);
    EXPECT_EQ(decoded->totalInferenceSeconds, 12);
    EXPECT_EQ(decoded->postProcessingSeconds, 6);

    // A missing key, or a string in place of a number, refuses the whole object.
    auto missing = t.toJson();
    missing.erase("totalInferenceSeconds");
    EXPECT_FALSE(PipelineTimings::fromJson(missing).has_value());
    auto wrongType = t.toJson();
    wrongType["segmentationSeconds"] = "3";
    EXPECT_FALSE(PipelineTimings::fromJson(wrongType).has_value());
}

TEST(TimedSpeakerSegmentTest, FreshIdentityAndUnclampedDuration) {
    const TimedSpeakerSegment a("1", {0.5f}, 1.0f, 2.5f, 0.9f);
    const TimedSpeakerSegment b("1", {0.5f}, 1.0f, 2.5f, 0.9f);
    // Equal arguments still give different ids.
    EXPECT_NE(a.id(), b.id());
    EXPECT_FLOAT_EQ(a.durationSeconds(), 1.5f);
    const TimedSpeakerSegment reversed("2", {}, 3.0f, 1.0f, 0);
    // 1.0 - 3.0 = -2.0 is kept negative.
    EXPECT_FLOAT_EQ(reversed.durationSeconds(), -2.0f);
}

TEST(DiarizerConfigTest, Defaults) {
    const auto c = DiarizerConfig::defaultValue();
    EXPECT_FLOAT_EQ(c.clusteringThreshold, 0.7f);
    EXPECT_FLOAT_EQ(c.minSpeechDuration, 1.0f);
    EXPECT_FLOAT_EQ(c.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_FLOAT_EQ(c.minSilenceGap, 0.5f);
    EXPECT_EQ(c.numClusters, -1);
    EXPECT_FLOAT_EQ(c.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(c.debugMode);
    EXPECT_FLOAT_EQ(c.chunkDuration, 10.0f);
    EXPECT_FLOAT_EQ(c.chunkOverlap, 0.0f);
}

}  // namespace
}  // namespace auralith

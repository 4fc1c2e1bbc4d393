/*
 * Tests OfflineDiarizerConfig and OfflineDiarizationError through their public members only. One
 * test checks the community defaults, the derived sample counts, where each flat constructor
 * argument lands, and writes through the accessors. A table-driven test applies one change per row
 * to a fresh default configuration and compares validate()'s error case and full description text.
 * The remaining tests check that withSpeakers switches between the range and exact forms, and
 * check the fixed description prefixes and case name of errors.
 */
#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace auralith {
namespace {

using Config = OfflineDiarizerConfig;
using Case = OfflineDiarizationError::Case;

TEST(OfflineDiarizerConfigTest, DefaultsAndDerivedSampleCounts) {
    const Config c = Config::defaultValue();
    EXPECT_TRUE(c.validate().has_value());
    // 10 s × 16000 Hz gives 160000 samples; a 0.2 step ratio of that gives 32000.
    EXPECT_EQ(c.samplesPerWindow(), 160000);
    EXPECT_EQ(c.samplesPerStep(), 32000);
    EXPECT_EQ(c.clusteringThreshold(), 0.6);
    EXPECT_EQ(c.Fa(), 0.07);
    EXPECT_EQ(c.Fb(), 0.8);
    EXPECT_EQ(c.embeddingBatchSize(), 32);
    EXPECT_TRUE(c.embeddingExcludeOverlap());
    EXPECT_EQ(c.embeddingSkipStrategy().kind, EmbeddingSkipStrategy::Kind::none);
    EXPECT_EQ(c.maxVBxIterations(), 20);
    EXPECT_EQ(c.convergenceTolerance(), 0.0001);
    EXPECT_EQ(c.minGapDuration(), 0.1);
    EXPECT_TRUE(c.exclusiveSegments());
    EXPECT_EQ(c.speechOnsetThreshold(), 0.5f);
    EXPECT_FALSE(c.embeddingExportPath().has_value());
    EXPECT_FALSE(c.clustering.minSpeakers || c.clustering.maxSpeakers || c.clustering.numSpeakers);

    // The flat form lands every setting in its section field.
    const Config flat(0.5, 0.1, 0.9, 5.0, 8000, 0.5, 16, false, EmbeddingSkipStrategy::maskSimilarity(0.95f), 0.5,
                      0.2, false, 0.6f, 0.4f, 0.05, 0.15, 7, 0.01, std::string("/tmp/e.json"));
    // Each flat argument differs from its community default, so a value that lands in the wrong
    // field fails one of these checks.
    EXPECT_EQ(flat.clustering.threshold, 0.5);
    EXPECT_EQ(flat.clustering.warmStartFa, 0.1);
    EXPECT_EQ(flat.clustering.warmStartFb, 0.9);
    EXPECT_EQ(flat.segmentation.windowDurationSeconds, 5.0);
    EXPECT_EQ(flat.segmentation.sampleRate, 8000);
    EXPECT_EQ(flat.segmentation.stepRatio, 0.5);
    EXPECT_EQ(flat.embedding.batchSize, 16);
    EXPECT_FALSE(flat.embedding.excludeOverlap);
    EXPECT_EQ(flat.embedding.skipStrategy.kind, EmbeddingSkipStrategy::Kind::maskSimilarity);
    EXPECT_EQ(flat.embedding.skipStrategy.threshold, 0.95f);
    EXPECT_EQ(flat.embedding.minSegmentDurationSeconds, 0.5);
    EXPECT_EQ(flat.postProcessing.minGapDurationSeconds, 0.2);
    EXPECT_FALSE(flat.postProcessing.exclusiveSegments);
    EXPECT_EQ(flat.segmentation.speechOnsetThreshold, 0.6f);
    EXPECT_EQ(flat.segmentation.speechOffsetThreshold, 0.4f);
    EXPECT_EQ(flat.segmentation.minDurationOn, 0.05);
    EXPECT_EQ(flat.segmentation.minDurationOff, 0.15);
    EXPECT_EQ(flat.vbx.maxIterations, 7);
    EXPECT_EQ(flat.vbx.convergenceTolerance, 0.01);
    EXPECT_EQ(flat.export_.embeddingsPath, "/tmp/e.json");
    // 5 s × 8000 Hz gives 40000 samples, and a 0.5 step ratio halves that to 20000.
    EXPECT_EQ(flat.samplesPerWindow(), 40000);
    EXPECT_EQ(flat.samplesPerStep(), 20000);

    // The accessors write through.
    Config w = c;
    // w is a copy, so writing through its accessors leaves c at its defaults.
    w.windowDuration() = 2.5;
    w.embeddingExportPath() = "x";
    EXPECT_EQ(w.segmentation.windowDurationSeconds, 2.5);
    EXPECT_EQ(w.export_.embeddingsPath, "x");
}

TEST(OfflineDiarizerConfigTest, ValidationReportsTheFirstViolatedRule) {
    // A row without a kind must validate. Otherwise text is the complete expected description,
    // prefix included.
    struct Row {
        const char* name;
        std::function<void(Config&)> change;
        std::optional<Case> kind;  // nothing: passes
        const char* text;
    };
    // NaN fails the threshold and minimum-gap checks; the threshold message prints it as nan.
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Each row starts from defaultValue(), so a message shows default values for the fields the
    // row leaves alone, such as Fa=0.07 next to the zeroed Fb. The threshold bound is inclusive at
    // 1.4142135623730951, and the slightly larger value fails.
    const Row rows[] = {
        {"sqrt2", [](Config& c) { c.clustering.threshold = 1.4142135623730951; }, std::nullopt, ""},
        {"aboveSqrt2", [](Config& c) { c.clustering.threshold = 1.4142135623730954; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.4142135623730954"},
        {"zeroThreshold", [](Config& c) { c.clustering.threshold = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {"nanThreshold", [&](Config& c) { c.clustering.threshold = nan; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
        {"zeroFb", [](Config& c) { c.clustering.warmStartFb = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
        {"zeroWindow", [](Config& c) { c.segmentation.windowDurationSeconds = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"sampleRateBeforeStep",
         [](Config& c) {
             // Both values are invalid, but only the sample rate is named, which pins it as the
             // earlier check.
             c.segmentation.sampleRate = 0;
             c.segmentation.stepRatio = 2.0;
         },
         Case::invalidConfiguration, "Invalid configuration: sampleRate must be positive"},
        {"stepOne", [](Config& c) { c.segmentation.stepRatio = 1.0; }, std::nullopt, ""},
        {"stepZero", [](Config& c) { c.segmentation.stepRatio = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
        {"stepTiny", [](Config& c) { c.segmentation.stepRatio = 1e-9; }, std::nullopt, ""},
        {"batch32", [](Config& c) { c.embedding.batchSize = 32; }, std::nullopt, ""},
        {"batch33", [](Config& c) { c.embedding.batchSize = 33; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"batch0", [](Config& c) { c.embedding.batchSize = 0; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"iterations0", [](Config& c) { c.vbx.maxIterations = 0; }, Case::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance0", [](Config& c) { c.vbx.convergenceTolerance = 0; }, Case::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"minSegmentNegative", [](Config& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
         Case::invalidConfiguration, "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"minGapNan", [&](Config& c) { c.postProcessing.minGapDurationSeconds = nan; }, Case::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"minOnNegativeZero", [](Config& c) { c.segmentation.minDurationOn = -0.0; }, std::nullopt, ""},
        {"minOnNegative", [](Config& c) { c.segmentation.minDurationOn = -1.0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"minOffNegative", [](Config& c) { c.segmentation.minDurationOff = -1.0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"offsetEqualsOnset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, std::nullopt, ""},
        {"offsetAboveOnset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.6f; },
         Case::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"onsetBeforeOffset",
         [](Config& c) {
             // Both thresholds are out of range, but the onset is reported, so the onset is
             // checked before the offset is compared with it.
             c.segmentation.speechOnsetThreshold = 1.5f;
             c.segmentation.speechOffsetThreshold = 2.0f;
         },
         Case::invalidConfiguration, "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"infiniteWindow", [&](Config& c) { c.segmentation.windowDurationSeconds = inf; }, Case::invalidConfiguration,
         "Invalid configuration: samplesPerWindow must be a finite sample count within the 64-bit integer range "
         "(windowDurationSeconds=inf, sampleRate=16000)"},
        {"hugeWindow", [](Config& c) { c.segmentation.windowDurationSeconds = 1e15; }, Case::invalidConfiguration,
         "Invalid configuration: samplesPerWindow must be a finite sample count within the 64-bit integer range "
         "(windowDurationSeconds=1000000000000000.0, sampleRate=16000)"},
    };
    // SCOPED_TRACE tags each failure with the row name, since every row shares these assertions.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Config c = Config::defaultValue();
        row.change(c);
        const auto result = c.validate();
        if (!row.kind) {
            // On an unexpected failure, the streamed description shows which rule fired.
            EXPECT_TRUE(result.has_value()) << result.error().description;
            continue;
        }
        // A row that wrongly passes ends the whole test here, since ASSERT returns from the test
        // function; reading error() on a success would otherwise follow.
        ASSERT_FALSE(result.has_value());
        // The produced case name is printed when the kind does not match.
        EXPECT_TRUE(isOfflineDiarizationError(result.error(), *row.kind)) << result.error().caseName;
        EXPECT_EQ(result.error().description, row.text);
    }

    // 1e-9 × 160000 truncates to 0, so the floor of 1 in samplesPerStep applies. The stepTiny row
    // shows that such a ratio still validates.
    Config tiny = Config::defaultValue();
    tiny.segmentation.stepRatio = 1e-9;
    EXPECT_EQ(tiny.samplesPerStep(), 1);
}

TEST(OfflineDiarizerConfigTest, WithSpeakersReplacesTheOtherForm) {
    // Starting from a range checks that the exact form clears both bounds. Going back checks that
    // numSpeakers is cleared while other settings, such as the threshold, survive.
    const Config ranged = Config::defaultValue().withSpeakers(2, 5);
    const Config exact = ranged.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers.has_value());
    EXPECT_FALSE(exact.clustering.maxSpeakers.has_value());
    const Config back = exact.withSpeakers(2, std::nullopt);
    EXPECT_EQ(back.clustering.minSpeakers, 2);
    EXPECT_FALSE(back.clustering.maxSpeakers.has_value());
    EXPECT_FALSE(back.clustering.numSpeakers.has_value());
    EXPECT_EQ(back.clustering.threshold, 0.6);
}

TEST(OfflineDiarizationErrorTest, Descriptions) {
    // noSpeechDetected has no message, so its description is the fixed phrase alone. The other
    // cases append their message to a fixed prefix.
    EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().errorDescription(), "No speech detected in audio");
    EXPECT_EQ(OfflineDiarizationError::modelNotLoaded("Segmentation").errorDescription(),
              "Model not loaded: Segmentation");
    EXPECT_EQ(OfflineDiarizationError::processingFailed("x").errorDescription(), "Processing failed: x");
    EXPECT_EQ(OfflineDiarizationError::exportFailed("disk").errorDescription(), "Failed to export data: disk");
    // toError records the case name, and isOfflineDiarizationError matches the error against
    // exactly one case.
    const auto e = toError(OfflineDiarizationError::noSpeechDetected());
    EXPECT_EQ(e.caseName, "noSpeechDetected");
    EXPECT_TRUE(isOfflineDiarizationError(e, Case::noSpeechDetected));
    EXPECT_FALSE(isOfflineDiarizationError(e, Case::exportFailed));
}

}  // namespace
}  // namespace auralith

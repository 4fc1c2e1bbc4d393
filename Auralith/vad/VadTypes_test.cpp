// Settings, threshold pairs, segment sample queries and error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Auralith/vad/VadTypes.h"

namespace auralith {
namespace {

// The infinite and NaN inputs used by the refusal table below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row calls fromValues when the table is built, positionally, with the defaults filling the
// arguments it leaves out. Zeros and thresholds of exactly 1 are accepted, so those bounds are
// inclusive; maxSpeechDuration alone must be strictly above 0.
TEST(VadSegmentationConfigTest, TheConstructorRefusesValuesOutsideTheirRanges) {
    using C = VadSegmentationConfig;
    struct Row {
        const char* name;
        platform::Result<C> made;
        bool accepted;
    };
    // A float NaN, for the threshold and offset parameters, which are float rather than double.
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Row> rows{
        {"defaults", C::fromValues(), true},
        {"infinite max speech", C::fromValues(0.15, 0.75, kInf), true},
        {"zero durations", C::fromValues(0, 0, 0.001, 0, 0, 0.0f, 0, 0), true},
        {"thresholds at 1", C::fromValues(0.15, 0.75, 14, 0.1, 1.0f, 1.0f), true},
        {"max speech 0", C::fromValues(0.15, 0.75, 0), false},
        {"max speech negative", C::fromValues(0.15, 0.75, -1), false},
        {"negative min speech", C::fromValues(-0.01), false},
        {"negative min silence", C::fromValues(0.15, -1), false},
        {"negative padding", C::fromValues(0.15, 0.75, 14, -0.1), false},
        {"split threshold above 1", C::fromValues(0.15, 0.75, 14, 0.1, 1.01f), false},
        {"negative threshold below 0", C::fromValues(0.15, 0.75, 14, 0.1, 0.3f, -0.1f), false},
        {"negative offset", C::fromValues(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, -0.15f), false},
        {"negative silence at max", C::fromValues(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, -0.1), false},
        {"NaN min speech", C::fromValues(kNaN), false},
        {"NaN max speech", C::fromValues(0.15, 0.75, kNaN), false},
        {"NaN split threshold", C::fromValues(0.15, 0.75, 14, 0.1, nanf), false},
        {"NaN negative threshold", C::fromValues(0.15, 0.75, 14, 0.1, 0.3f, nanf), false},
        {"NaN offset", C::fromValues(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, nanf), false},
        // Sample counts beyond a signed 64-bit integer could not be counted.
        {"infinite min silence", C::fromValues(0.15, kInf), false},
        {"huge padding", C::fromValues(0.15, 0.75, 14, 1e300), false},
        {"huge finite max speech", C::fromValues(0.15, 0.75, 1e300), false},
    };
    // SCOPED_TRACE tags any failure with the row's name, since one loop checks all the rows.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.made.has_value(), r.accepted);
        if (!r.made) {
            // Every refused row must carry the invalidConfiguration case, whichever field was
            // wrong.
            EXPECT_TRUE(isVadError(r.made.error(), VadError::Case::invalidConfiguration));
        }
    }
    // Beyond being accepted, the defaults must match the struct's own initial values;
    // negativeThreshold stays absent, so the end threshold is derived from the speech threshold.
    auto defaults = C::fromValues();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->minSilenceDuration, 0.75);
    EXPECT_EQ(defaults->minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(defaults->useMaxPossibleSilenceAtMaxSpeech);
    EXPECT_FALSE(defaults->negativeThreshold);
}

// Rows give the expected pair. Without a negativeThreshold, speech is the default threshold and
// end is that minus the 0.15 offset: 0.85 gives 0.70. With one, end is that value and speech is it
// plus the offset capped at 1: 0.5 gives 0.65, and 0.9 gives 1.05, capped to 1.0.
TEST(VadSegmentationConfigTest, TheThresholdPairFollowsTheNegativeThresholdOrTheSpeechThreshold) {
    struct Row {
        std::optional<float> negative;
        float defaultThreshold;
        float speech, end;
    };
    // The last row reaches the floor: 0.1 − 0.15 = −0.05, raised to 0.01.
    const std::vector<Row> rows{
        {std::nullopt, 0.85f, 0.85f, 0.70f},
        {0.9f, 0.85f, 1.0f, 0.9f},  // the sum is capped at 1
        {0.5f, 0.85f, 0.65f, 0.5f},
        {std::nullopt, 0.1f, 0.1f, 0.01f},  // never below 0.01
    };
    for (const auto& r : rows) {
        // negativeThreshold is set on the field directly, so fromValues's range checks are not
        // involved here.
        VadSegmentationConfig segmentation;
        segmentation.negativeThreshold = r.negative;
        VadConfig config;
        config.defaultThreshold = r.defaultThreshold;
        const auto pair = VadThresholds::derive(segmentation, config);
        EXPECT_FLOAT_EQ(pair.speech, r.speech);
        EXPECT_FLOAT_EQ(pair.negative, r.end);
        // The resolved end threshold must equal the pair's end: the explicit value when present,
        // else the derived one.
        EXPECT_FLOAT_EQ(segmentation.resolvedNegativeThreshold(r.defaultThreshold), r.negative.value_or(r.end));
    }
}

// Sample indices are seconds times the rate: 1.5 s × 16000 = 24000 and 2.25 s × 16000 = 36000, a
// count of 12000. The same 0.75 s at 8000 Hz gives 6000.
TEST(VadTypesTest, SegmentsCountTheirSamplesAndStatesStartAtZero) {
    const VadSegment segment{1.5, 2.25};
    EXPECT_EQ(segment.startSampleIndex(16000), 24000);
    EXPECT_EQ(segment.endSampleIndex(16000), 36000);
    EXPECT_EQ(segment.sampleCount(16000), 12000);
    EXPECT_DOUBLE_EQ(segment.duration(), 0.75);
    EXPECT_EQ(segment.sampleCount(8000), 6000);

    const auto zero = VadState::zero();
    // Zero state sizes follow VadConstants: 128 floats each for the hidden and cell states, 64 for
    // the context.
    EXPECT_EQ(zero.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(zero.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(zero.context, std::vector<float>(64, 0.0f));
    const auto fresh = VadStreamState::fresh();
    // A fresh stream starts from the zero model state, untriggered, with no pending end and no
    // samples counted.
    EXPECT_EQ(fresh.modelState, zero);
    EXPECT_FALSE(fresh.triggered);
    EXPECT_FALSE(fresh.tempEndSample);
    EXPECT_EQ(fresh.processedSamples, 0);

    const VadConfig config = VadConfig::defaultValue();
    EXPECT_FLOAT_EQ(config.defaultThreshold, 0.85f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
}

TEST(VadTypesTest, ErrorsKeepTheirTexts) {
    // toError must carry description()'s texts; the processing failure appends its message after
    // "Model processing failed: ".
    EXPECT_EQ(toError(VadError::modelProcessingFailed("No output")).description, "Model processing failed: No output");
    EXPECT_EQ(toError(VadError::notInitialized()).description, "VAD system not initialized");
    EXPECT_EQ(toError(VadError::modelLoadingFailed()).description, "Failed to load VAD model");
    // isVadError matches only the case it is asked for, not any error of the family.
    EXPECT_TRUE(isVadError(toError(VadError::notInitialized()), VadError::Case::notInitialized));
    EXPECT_FALSE(isVadError(toError(VadError::notInitialized()), VadError::Case::modelLoadingFailed));
    const VadStreamEvent start{VadStreamEvent::Kind::speechStart, 0, std::nullopt};
    EXPECT_TRUE(start.isSpeechStart());
    EXPECT_FALSE(start.isSpeechEnd());
}

}  // namespace
}  // namespace auralith

/*
 * Checks the index and weight tables that LinearResamplingPlan builds for a 2 → 4 upsample, the
 * values produced when upsampling, downsampling and spreading a single value, the empty-source
 * result, and refusal of lengths below 1 or of a source shorter than the plan reads. The resample
 * helper builds and applies a plan, recording a failure and returning an empty vector on any
 * error.
 */
#include "Auralith/diarization/offline/LinearResamplingPlan.h"

#include <gtest/gtest.h>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"

namespace auralith {
namespace {

std::vector<float> resample(std::int64_t s, std::int64_t t, const std::vector<float>& x) {
    auto plan = LinearResamplingPlan::create(s, t);
    EXPECT_TRUE(plan.has_value());
    auto out = plan->apply(x);
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::vector<float>{});
}

TEST(LinearResamplingPlanTest, InterpolatesWithCentresAlignedAndHoldsTheEnds) {
    const auto up = LinearResamplingPlan::create(2, 4).value();
    EXPECT_EQ(up.lowerIndices, (std::vector<std::int64_t>{0, 0, 0, 1}));
    EXPECT_EQ(up.upperIndices, (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(up.upperWeights, (std::vector<float>{0.0f, 0.25f, 0.75f, 0.0f}));
    EXPECT_EQ(up.maxIndex, 1);
    EXPECT_EQ(up.targetCount, 4);
    // x0 and x1 held at the ends, never extrapolated past them.
    EXPECT_EQ(resample(2, 4, {4.0f, 8.0f}), (std::vector<float>{4.0f, 5.0f, 7.0f, 8.0f}));
    // 4 → 2 gives a ratio of 0.5. Cell 0 sits at 0.5, blending 1 and 3 into 2. Cell 1 sits at 2.5,
    // blending 10 and 20 into 15.
    EXPECT_EQ(resample(4, 2, {1.0f, 3.0f, 10.0f, 20.0f}), (std::vector<float>{2.0f, 15.0f}));
    EXPECT_EQ(resample(1, 3, {7.0f}), (std::vector<float>{7.0f, 7.0f, 7.0f}));
    const auto single = LinearResamplingPlan::create(1, 3).value();
    EXPECT_EQ(single.maxIndex, 0);
    EXPECT_EQ(single.lowerWeights, (std::vector<float>{1.0f, 1.0f, 1.0f}));
    // An empty source gives an empty result.
    EXPECT_EQ(resample(2, 4, {}), std::vector<float>{});
}

TEST(LinearResamplingPlanTest, RefusesLengthsBelowOneAndShortSources) {
    // Both a zero and a negative length are refused, whichever side they appear on.
    for (auto [s, t] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-1, 2}}) {
        const auto plan = LinearResamplingPlan::create(s, t);
        ASSERT_FALSE(plan.has_value());
        EXPECT_TRUE(isOfflineDiarizationError(plan.error(), OfflineDiarizationError::Case::invalidConfiguration));
    }
    // In the 4 → 8 plan, cell 7 sits at 7.5 / 2 - 0.5 = 3.25. That is held at 3, so maxIndex is 3
    // and a three-value source is one value short.
    const auto plan = LinearResamplingPlan::create(4, 8).value();
    const std::vector<float> shortSource{1.0f, 2.0f, 3.0f};
    const auto out = plan.apply(shortSource);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().description,
              "Invalid configuration: resampling plan reads index 3 of a sequence of 3 values");
}

}  // namespace
}  // namespace auralith

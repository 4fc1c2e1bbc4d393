#include "Auralith/diarization/DiarizationDER.h"

#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>
#include <vector>

#include "Auralith/diarization/DiarizerError.h"

namespace auralith {
namespace {

using Segments = std::vector<DERSpeakerSegment>;

DERResult der(const Segments& ref, const Segments& hyp, double step, double collar = 0) {
    auto result = DiarizationDER::compute(ref, hyp, step, collar);
    EXPECT_TRUE(result.has_value());
    return result.value_or(DERResult{});
}

TEST(DiarizationDER, EmptyReferenceOrHypothesis) {
    EXPECT_EQ(der({}, {}, 0.01), DERResult{});

    auto refOnly = der({{"A", 0, 2}}, {}, 0.5);
    EXPECT_DOUBLE_EQ(refOnly.totalRefSpeech, 2.0);
    EXPECT_DOUBLE_EQ(refOnly.miss, refOnly.totalRefSpeech);
    EXPECT_DOUBLE_EQ(refOnly.der, 1.0);
    EXPECT_TRUE(refOnly.mapping.empty());

    auto hypOnly = der({}, {{"S1", 0, 2}}, 0.5);
    EXPECT_DOUBLE_EQ(hypOnly.totalRefSpeech, 0.0);
    EXPECT_DOUBLE_EQ(hypOnly.der, 0.0);
    EXPECT_DOUBLE_EQ(hypOnly.falseAlarm, 2.0);
    EXPECT_TRUE(hypOnly.mapping.empty());
}

TEST(DiarizationDER, PermutedLabelsScoreZeroAndReportTheMapping) {
    Segments ref{{"A", 0, 3}, {"B", 3, 5}, {"A", 5, 8}};
    Segments hyp{{"S2", 0, 3}, {"S1", 3, 5}, {"S2", 5, 8}};
    auto r = der(ref, hyp, 0.01);
    EXPECT_DOUBLE_EQ(r.der, 0.0);
    EXPECT_NEAR(r.totalRefSpeech, 8.0, 1e-9);
    EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"S2", "A"}, {"S1", "B"}}));
}

TEST(DiarizationDER, FramesRoundToTheNearestWithHalvesGoingDown) {
    // 0.25 / 0.5 - 0.5 = 0 and 1.25 / 0.5 - 0.5 = 2: frames 0 and 1.
    auto r = der({{"A", 0.25, 1.25}}, {}, 0.5);
    EXPECT_DOUBLE_EQ(r.totalRefSpeech, 1.0);
    // A hypothesis on frame 1 only (0.75 .. 1.0 rounds to 1 .. 2) leaves frame 0 missed.
    auto half = der({{"A", 0.25, 1.25}}, {{"S", 0.75, 1.0}}, 0.5);
    EXPECT_DOUBLE_EQ(half.miss, 0.5);
    EXPECT_DOUBLE_EQ(half.der, 0.5);
}

TEST(DiarizationDER, CollarExcludesFramesAroundEveryReferenceBoundary) {
    // Reference 1.0 .. 3.0 at step 0.1; collar 0.5 around 1.0 excludes frames 7..12,
    // around 3.0 frames 27..32. The hypothesis is silent, so every scored reference
    // frame is a miss: frames 10..29 minus 10, 11, 12, 27, 28, 29 = 14 frames.
    auto r = der({{"A", 1.0, 3.0}}, {}, 0.1, 0.5);
    EXPECT_NEAR(r.totalRefSpeech, 1.4, 1e-9);
    EXPECT_NEAR(r.miss, 1.4, 1e-9);
    // A false alarm inside the collar (frames 7..9) goes unscored; frame 6 is scored.
    auto fa = der({{"A", 1.0, 3.0}}, {{"A", 1.0, 3.0}, {"X", 0.6, 1.0}}, 0.1, 0.5);
    EXPECT_NEAR(fa.falseAlarm, 0.1, 1e-9);
    EXPECT_NEAR(fa.miss, 0.0, 1e-9);
}

TEST(DiarizationDER, TiedHypothesisSpeakersMapTheFirstAndCountConfusionAndFalseAlarm) {
    // Reference A on frames 0..5. S1 on 0..1 and 4, S2 on 2..4: three frames each.
    // Frame 4 has both on (one false alarm, no confusion); frames 2, 3 have only
    // the unmapped S2 (two confusion frames); frame 5 nothing (one miss).
    Segments ref{{"A", 0, 6}};
    Segments hyp{{"S1", 0, 2}, {"S2", 2, 5}, {"S1", 4, 5}};
    auto r = der(ref, hyp, 1.0);
    EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"S1", "A"}}));
    EXPECT_DOUBLE_EQ(r.confusion, 2.0);
    EXPECT_DOUBLE_EQ(r.falseAlarm, 1.0);
    EXPECT_DOUBLE_EQ(r.miss, 1.0);
    EXPECT_DOUBLE_EQ(r.totalRefSpeech, 6.0);
    EXPECT_DOUBLE_EQ(r.der, 4.0 / 6.0);

    // The same with the hypothesis order swapped maps S2 instead.
    Segments swapped{{"S2", 2, 5}, {"S1", 0, 2}, {"S1", 4, 5}};
    EXPECT_EQ(der(ref, swapped, 1.0).mapping, (std::map<std::string, std::string>{{"S2", "A"}}));
}

TEST(DiarizationDER, MatchingIsOptimalNotGreedy) {
    // Greedy would give S1 to A (overlap 5) and leave B with S2 (overlap 0);
    // the optimum is S1 -> B (4) and S2 -> A (4).
    Segments ref{{"A", 0, 5}, {"B", 5, 9}};
    Segments hyp{{"S1", 1, 9}, {"S2", 0, 4}};
    auto r = der(ref, hyp, 1.0);
    EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"S1", "B"}, {"S2", "A"}}));
}

TEST(DiarizationDER, OverlappingReferenceSpeakersCountTwiceAndEmptySegmentsOnlyExtendTheGrid) {
    auto r = der({{"A", 0, 2}, {"B", 1, 2}, {"C", 5, 5}}, {{"S", 0, 2}}, 1.0);
    EXPECT_DOUBLE_EQ(r.totalRefSpeech, 3.0);
    EXPECT_DOUBLE_EQ(r.miss, 1.0);
    EXPECT_EQ(r.mapping.at("S"), "A");
}

TEST(DiarizationDER, RefusesAStepOfZeroOrLessAndANegativeCollar) {
    Segments ref{{"A", 0, 1}};
    for (double step : {0.0, -0.1}) {
        auto r = DiarizationDER::compute(ref, ref, step, 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(isDiarizerError(r.error(), DiarizerError::Case::processingFailed));
    }
    auto r = DiarizationDER::compute(ref, ref, 0.1, -0.01);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(isDiarizerError(r.error(), DiarizerError::Case::processingFailed));
    // An endless segment would need an endless grid.
    Segments endless{{"A", 0, std::numeric_limits<double>::infinity()}};
    auto infinite = DiarizationDER::compute(endless, {}, 0.1, 0);
    ASSERT_FALSE(infinite.has_value());
    EXPECT_TRUE(isDiarizerError(infinite.error(), DiarizerError::Case::processingFailed));
}

TEST(DiarizationDER, SegmentsHashAndCompareOnAllFields) {
    std::unordered_set<DERSpeakerSegment> set{{"A", 0, 1}, {"A", 0, 1}, {"A", 0, 2}, {"B", 0, 1}};
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace auralith

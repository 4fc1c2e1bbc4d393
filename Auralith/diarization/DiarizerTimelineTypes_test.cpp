/*
 * Checks the plain value types one at a time: settings built from defaults, frames and seconds;
 * refusal of durations that have no frame count; segment equality, ordering, merging and time
 * views; chunk lookups that stay inside their part; the logit transform; and the error texts. Each
 * expectation is a worked number, so any change to rounding or clamping shows up here.
 */
#include "Auralith/diarization/DiarizerTimelineTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace auralith {
namespace {

using Case = DiarizerTimelineError::Case;

TEST(DiarizerTimelineConfigTest, InitialisersFillTheDocumentedValues) {
    EXPECT_EQ(DiarizerTimelineConfig(), DiarizerTimelineConfig::defaultValue);
    const DiarizerTimelineConfig d;
    EXPECT_EQ(d.numSpeakers, 4);
    EXPECT_FLOAT_EQ(d.frameDurationSeconds, 0.08f);
    EXPECT_EQ(d.maxStoredFrames, std::nullopt);
    EXPECT_EQ(d.activityType, DiarizerActivityType::sigmoids);
    EXPECT_TRUE(d.storeSegments);

    const DiarizerTimelineConfig two(2, 0.1f);
    EXPECT_EQ(two.numSpeakers, 2);
    EXPECT_FLOAT_EQ(two.frameDurationSeconds, 0.1f);
    EXPECT_EQ(two.onsetThreshold, 0.5f);
    EXPECT_EQ(two.offsetThreshold, 0.5f);
    EXPECT_TRUE(two.storeSegments);

    const auto frames = DiarizerTimelineConfig::fromFrames({.onsetPadFrames = 2, .maxStoredFrames = 9});
    EXPECT_EQ(frames.numSpeakers, 1);
    EXPECT_FLOAT_EQ(frames.frameDurationSeconds, 0.08f);
    EXPECT_EQ(frames.onsetPadFrames, 2);
    EXPECT_EQ(frames.maxStoredFrames, 9);

    // With 0.1 s frames the quotients are 2, 2.5, -2.5 and 0.4. Halves round away from zero, so
    // 2.5 gives 3 and -2.5 gives -3, and a negative duration is taken as it comes.
    auto seconds = DiarizerTimelineConfig::fromSeconds({.frameDurationSeconds = 0.1f,
                                                        .onsetPadSeconds = 0.2f,
                                                        .offsetPadSeconds = 0.25f,
                                                        .minDurationOn = -0.25f,
                                                        .minDurationOff = 0.04f});
    ASSERT_TRUE(seconds.has_value());
    EXPECT_EQ(seconds->numSpeakers, 1);
    EXPECT_EQ(seconds->onsetPadFrames, 2);
    EXPECT_EQ(seconds->offsetPadFrames, 3);  // 2.5: halves away from zero
    EXPECT_EQ(seconds->minFramesOn, -3);
    EXPECT_EQ(seconds->minFramesOff, 0);
}

TEST(DiarizerTimelineConfigTest, SecondsViewsRoundToFrames) {
    DiarizerTimelineConfig config;
    // At the default 0.08 s, 0.2 s is 2.5 frames and becomes 3, so reading it back gives 0.24 s: a
    // seconds view does not return what was written.
    ASSERT_TRUE(config.setOnsetPadSeconds(0.2f));
    EXPECT_EQ(config.onsetPadFrames, 3);
    EXPECT_NEAR(config.onsetPadSeconds(), 0.24f, 1e-6);
    ASSERT_TRUE(config.setMinDurationOff(0.16f));
    EXPECT_EQ(config.minFramesOff, 2);
    EXPECT_NEAR(config.minDurationOff(), 0.16f, 1e-6);

    // Values with no frame count are refused and leave the setting alone.
    for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
        // Infinity and NaN have no integer, and 1e30 s over 0.08 s is about 1.25e31 frames, which
        // is beyond the 64-bit range.
        auto refused = config.setOnsetPadSeconds(bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(isDiarizerTimelineError(refused.error(), Case::secondsWithoutFrameCount));
        EXPECT_EQ(config.onsetPadFrames, 3);
    }
    // A zero frame duration makes any non-zero quotient infinite, so the setter, the seconds form
    // and the segment factory all refuse it.
    DiarizerTimelineConfig zero(1, 0.0f);
    auto refused = zero.setOffsetPadSeconds(0.5f);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().description, "0.5 seconds can't be counted in frames of 0.0 seconds.");
    EXPECT_FALSE(DiarizerTimelineConfig::fromSeconds({.frameDurationSeconds = 0.0f, .minDurationOn = 1.0f}));
    EXPECT_FALSE(DiarizerSegment::fromSeconds(0, 0.0f, 1.0f, true, 0.0f, 1.0f).has_value());
}

TEST(DiarizerSegmentTest, ComparesByFramesAndSlot) {
    const DiarizerSegment a(1, 2, 5, true, 0.08f, 0.9f);
    const DiarizerSegment b(1, 2, 5, false, 0.08f, 0.1f);
    // Equality ignores finalization, activity and id, so segments with different ids compare equal
    // and neither is less than the other.
    EXPECT_EQ(a, b);
    EXPECT_NE(a.id(), b.id());
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(a <= b);

    std::vector<DiarizerSegment> segments{{1, 2, 5, true, 0.08f, 0}, {0, 2, 5, true, 0.08f, 0},
                                          {3, 2, 4, true, 0.08f, 0}, {2, 1, 9, true, 0.08f, 0}};
    // Segments sort by start, then end, then slot. The span starting at 1 comes first, the span
    // ending at 4 comes before those ending at 5, and the slot breaks the last tie.
    std::sort(segments.begin(), segments.end());
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> order;
    for (const auto& s : segments) order.emplace_back(s.startFrame, s.endFrame, s.speakerIndex);
    EXPECT_EQ(order, (std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>{
                         {1, 9, 2}, {2, 4, 3}, {2, 5, 0}, {2, 5, 1}}));

    // Ends are exclusive, yet overlaps uses >=, so [0,5) and [5,8) count as overlapping while a
    // one-frame gap does not.
    EXPECT_TRUE(DiarizerSegment(0, 0, 5, true, 0.08f, 0).overlaps(DiarizerSegment(0, 5, 8, true, 0.08f, 0)));
    EXPECT_FALSE(DiarizerSegment(0, 0, 5, true, 0.08f, 0).overlaps(DiarizerSegment(0, 6, 8, true, 0.08f, 0)));
}

TEST(DiarizerSegmentTest, MergesAndDerivesTimes) {
    DiarizerSegment a(3, 0, 4, true, 0.08f, 1.0f);
    const auto id = a.id();
    // The merge is length-weighted: 4 frames at 1.0 and 6 frames at 0.5 give 7 / 10 = 0.7. The id,
    // slot and finalization stay those of the receiving segment.
    a.merge(DiarizerSegment(5, 4, 10, false, 0.08f, 0.5f));
    EXPECT_EQ(a.startFrame, 0);
    EXPECT_EQ(a.endFrame, 10);
    EXPECT_NEAR(a.activity, 0.7f, 1e-6);
    EXPECT_EQ(a.id(), id);
    EXPECT_EQ(a.speakerIndex, 3);
    EXPECT_TRUE(a.isFinalized);

    DiarizerSegment empty(0, 3, 3, true, 0.08f, 0.9f);
    empty.merge(DiarizerSegment(0, 3, 3, true, 0.08f, 0.9f));
    EXPECT_EQ(empty.activity, 0.0f);

    EXPECT_NEAR(a.durationSeconds(), 0.8f, 1e-6);
    EXPECT_NEAR(a.endTimeSeconds(), 0.8f, 1e-6);
    EXPECT_EQ(a.frameCount(), 10);
    EXPECT_EQ(a.speakerLabel(), "Speaker 3");
    a.extendEnd(8);
    a.extendStart(-2);
    EXPECT_EQ(a.endFrame, 10);
    EXPECT_EQ(a.startFrame, -2);

    // 0.2 / 0.08 = 2.5 and 0.44 / 0.08 = 5.5, rounded away from zero to 3 and 6.
    auto timed = DiarizerSegment::fromSeconds(1, 0.2f, 0.44f, false, 0.08f, 0.5f);
    ASSERT_TRUE(timed.has_value());
    EXPECT_EQ(timed->startFrame, 3);  // 2.5 rounds away from zero
    EXPECT_EQ(timed->endFrame, 6);
}

TEST(DiarizerChunkResultTest, LookupsStayInsideTheirPart) {
    // The values are frame-major with two speakers, so the index is frame * 2 + speaker: speaker 1
    // of frame 1 is index 3, which is 0.4. Frames are counted from the part's start, not from 10.
    const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
    EXPECT_EQ(chunk.finalizedEndFrame(), 12);
    EXPECT_EQ(chunk.finalizedPrediction(1, 1, 2), 0.4f);
    EXPECT_EQ(chunk.tentativePrediction(0, 0, 2), 0.5f);
    // Frame 2 is past the two finalized frames, speaker 2 is past the speaker count, and negative
    // values are outside too; each reads 0.
    for (auto [speaker, frame] : {std::pair{0, 2}, {2, 0}, {-1, 0}, {0, -1}})
        EXPECT_EQ(chunk.finalizedPrediction(speaker, frame, 2), 0.0f);
    EXPECT_EQ(chunk.tentativePrediction(0, 1, 2), 0.0f);
    // A frame count larger than the array never reads past it.
    const DiarizerChunkResult claimsMore(0, {0.1f, 0.2f}, 5, {}, 0);
    EXPECT_EQ(claimsMore.finalizedPrediction(0, 3, 2), 0.0f);
}

TEST(DiarizerActivityTest, LogitsClampThenTakeTheLogOdds) {
    EXPECT_EQ(diarizerActivity(DiarizerActivityType::sigmoids, 0.3f), 0.3f);
    // At 0.5 the log odds are log(1) = 0. Inputs of 1.0 and 0.0 are clamped before the log, so
    // neither gives an infinite result.
    EXPECT_EQ(diarizerActivity(DiarizerActivityType::logits, 0.5f), 0.0f);
    const float high = 0.999999f, low = 1e-6f;
    EXPECT_EQ(diarizerActivity(DiarizerActivityType::logits, 1.0f), std::log(high / (1.0f - high)));
    EXPECT_EQ(diarizerActivity(DiarizerActivityType::logits, 0.0f), std::log(low / (1.0f - low)));
    EXPECT_EQ(diarizerActivity(DiarizerActivityType::logits, std::numeric_limits<float>::quiet_NaN()),
              std::log(low / (1.0f - low)));
}

TEST(DiarizerTimelineErrorTest, DescriptionsCarryTheNumbers) {
    EXPECT_EQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 2).description(),
              "The number of finalized predictions (7) isn't a multiple of the speaker count (2).");
    EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(5, 4).description(),
              "The number of tentative predictions (5) isn't a multiple of the speaker count (4).");
    const auto error = toError(DiarizerTimelineError::misalignedTentativePredictions(5, 4));
    EXPECT_EQ(error.domain, "DiarizerTimelineError");
    EXPECT_EQ(error.caseName, "misalignedTentativePredictions");
}

}  // namespace
}  // namespace auralith

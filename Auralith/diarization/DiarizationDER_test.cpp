/*
 * Tests DiarizationDER::compute on hand-worked cases: empty inputs, frame rounding, collars, tied
 * speakers, optimal matching, overlapping speakers and refused arguments. It also checks random
 * annotations against plainScore, a frame-by-frame recount that reuses the mapping compute chose.
 * When speakers are few, the random rounds try every one-to-one mapping and require that none
 * keeps more overlap than compute's. Times become frames by rounding seconds / step to the nearest
 * frame, with halves going down, and seconds come back as frames times step.
 */
#include "Auralith/diarization/DiarizationDER.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <array>
#include <random>
#include <unordered_set>
#include <vector>

#include "Auralith/diarization/DiarizerError.h"

namespace auralith {
namespace {

using Segments = std::vector<DERSpeakerSegment>;

// Expects success, but on failure returns an all-zero DERResult instead of calling value(), so a
// refused call fails the test once and the later expectations still run, on zeros.
DERResult der(const Segments& ref, const Segments& hyp, double step, double collar = 0) {
    auto result = DiarizationDER::compute(ref, hyp, step, collar);
    EXPECT_TRUE(result.has_value());
    return result.value_or(DERResult{});
}

TEST(DiarizationDER, EmptyReferenceOrHypothesis) {
    EXPECT_EQ(der({}, {}, 0.01), DERResult{});

    // Two seconds of reference with no hypothesis: all of it is miss, so der is 1.
    auto refOnly = der({{"A", 0, 2}}, {}, 0.5);
    EXPECT_DOUBLE_EQ(refOnly.totalRefSpeech, 2.0);
    EXPECT_DOUBLE_EQ(refOnly.miss, refOnly.totalRefSpeech);
    EXPECT_DOUBLE_EQ(refOnly.der, 1.0);
    EXPECT_TRUE(refOnly.mapping.empty());

    // Without reference speech der stays 0 even though both seconds of hypothesis count as false
    // alarm, and there is no reference speaker to map to.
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
    // S2 covers all of A and S1 all of B, so the matching pairs them and every frame is correct.
    EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"S2", "A"}, {"S1", "B"}}));
}

TEST(DiarizationDER, FramesRoundToTheNearestWithHalvesGoingDown) {
    // 0.25 / 0.5 - 0.5 = 0 and 1.25 / 0.5 - 0.5 = 2: frames 0 and 1.
    auto r = der({{"A", 0.25, 1.25}}, {}, 0.5);
    EXPECT_DOUBLE_EQ(r.totalRefSpeech, 1.0);
    // A hypothesis on frame 1 only (0.75 .. 1.0 rounds to 1 .. 2) leaves frame 0 missed.
    auto half = der({{"A", 0.25, 1.25}}, {{"S", 0.75, 1.0}}, 0.5);
    EXPECT_DOUBLE_EQ(half.miss, 0.5);
    // 0.5 seconds missed over 1.0 second of reference.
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
    // X spans 0.6 / 0.1 - 0.5 = 5.5, which rounds to 6, up to 1.0 / 0.1 - 0.5 = 9.5, which rounds
    // to 10, so it covers frames 6..9; hypothesis A covers every reference frame, so nothing is
    // missed.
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
    // S1 and S2 each overlap A on three frames; the tie goes to the label met first in the
    // hypothesis list.
    EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"S1", "A"}}));
    EXPECT_DOUBLE_EQ(r.confusion, 2.0);
    EXPECT_DOUBLE_EQ(r.falseAlarm, 1.0);
    EXPECT_DOUBLE_EQ(r.miss, 1.0);
    EXPECT_DOUBLE_EQ(r.totalRefSpeech, 6.0);
    // (2 confusion + 1 false alarm + 1 miss) / 6 reference seconds.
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
    // The optimal matching keeps 4 + 4 = 8 frames of overlap, against 5 for greedy.
    EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"S1", "B"}, {"S2", "A"}}));
}

TEST(DiarizationDER, OverlappingReferenceSpeakersCountTwiceAndEmptySegmentsOnlyExtendTheGrid) {
    // A is on frames 0 and 1 and B on frame 1, while C is empty (start equals end) and adds no
    // speech: 2 + 1 = 3 reference frames. S covers frames 0 and 1, so frame 1 has two reference
    // speakers against one hypothesis speaker, giving one miss. S overlaps A twice and B once, so
    // it maps to A.
    auto r = der({{"A", 0, 2}, {"B", 1, 2}, {"C", 5, 5}}, {{"S", 0, 2}}, 1.0);
    EXPECT_DOUBLE_EQ(r.totalRefSpeech, 3.0);
    EXPECT_DOUBLE_EQ(r.miss, 1.0);
    EXPECT_EQ(r.mapping.at("S"), "A");
}

TEST(DiarizationDER, RefusesAStepOfZeroOrLessAndANegativeCollar) {
    Segments ref{{"A", 0, 1}};
    // A zero step and a negative step get the same refusal.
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

// The frame accounting done the plain way, frame by frame on flag grids,
// with the mapping the computation chose; and the overlap that mapping keeps.
struct PlainScore {
    // Counts are in frames; keptOverlap counts, on every frame including collar frames, the
    // hypothesis labels whose mapped reference speaker is also on.
    std::int64_t miss = 0, falseAlarm = 0, confusion = 0, refFrames = 0, keptOverlap = 0;
};

PlainScore plainScore(const Segments& ref, const Segments& hyp, double step, double collar,
                      const std::map<std::string, std::string>& mapping) {
    // Starting at 0 keeps a grid from frame 0 even when every segment ends before zero; the grid
    // has ceil(latest / step) + 1 frames.
    double latest = 0;
    for (const auto* list : {&ref, &hyp})
        for (const auto& s : *list) latest = std::max(latest, s.end);
    const auto T = static_cast<std::int64_t>(std::ceil(latest / step)) + 1;
    // Nearest frame with halves going down: 0.25 / 0.5 - 0.5 = 0 gives frame 0, and 0.75 / 0.5 -
    // 0.5 = 1 gives frame 1.
    auto frame = [&](double seconds) { return static_cast<std::int64_t>(std::ceil(seconds / step - 0.5)); };
    // A segment covers frames frame(start) up to but excluding frame(end), clamped to the grid, so
    // a start before 0 begins at frame 0 and an empty or reversed segment covers nothing; the set
    // holds each label once however many of its segments cover t.
    auto onAt = [&](const Segments& list, std::int64_t t) {
        std::set<std::string> on;
        for (const auto& s : list)
            if (s.start < s.end && std::max<std::int64_t>(frame(s.start), 0) <= t && t < std::min(T, frame(s.end)))
                on.insert(s.speaker);
        return on;
    };
    std::vector<bool> scored(static_cast<std::size_t>(T), true);
    // Each boundary b of a non-empty reference segment unscores frames from floor((b - collar/2) /
    // step) up to but excluding ceil((b + collar/2) / step): b = 1.0, collar 0.5 and step 0.1 give
    // 7.5, which floors to 7, up to 12.5, which rounds up to 13, so frames 7..12.
    if (collar > 0)
        for (const auto& s : ref) {
            // Empty or reversed reference segments place no collar.
            if (!(s.start < s.end)) continue;
            for (double b : {s.start, s.end})
                for (auto t = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor((b - collar / 2) / step)));
                     t < std::min<std::int64_t>(T, static_cast<std::int64_t>(std::ceil((b + collar / 2) / step))); ++t)
                    scored[static_cast<std::size_t>(t)] = false;
        }
    PlainScore p;
    for (std::int64_t t = 0; t < T; ++t) {
        const auto r = onAt(ref, t), h = onAt(hyp, t);
        std::int64_t correct = 0;
        for (const auto& label : h)
            if (auto m = mapping.find(label); m != mapping.end() && r.count(m->second)) ++correct;
        // Overlap is added before the collar check, so it includes unscored frames.
        p.keptOverlap += correct;
        if (!scored[static_cast<std::size_t>(t)]) continue;
        const auto nr = static_cast<std::int64_t>(r.size()), nh = static_cast<std::int64_t>(h.size());
        // Extra reference speakers are misses, extra hypothesis speakers are false alarms, and
        // paired speakers that are not correct are confusion: A against S1 and S2, with S1 mapped
        // to A, gives miss 0, false alarm 1, confusion 0.
        p.miss += std::max<std::int64_t>(nr - nh, 0);
        p.falseAlarm += std::max<std::int64_t>(nh - nr, 0);
        p.confusion += std::min(nr, nh) - correct;
        p.refFrames += nr;
    }
    return p;
}

TEST(DiarizationDER, RandomAnnotationsScoreAsFrameByFrameCounting) {
    // The fixed seed makes every round repeatable.
    std::mt19937 rng(5);
    for (int round = 0; round < 40; ++round) {
        // Past 64 speakers a row takes two words; a few rounds go there.
        const int speakers = round % 8 == 7 ? 70 : 1 + round % 4;
        // Step and collar share the index, giving the pairs (0.1, 0), (0.25, 0.3) and (0.01,
        // 0.25).
        const double step = std::array{0.1, 0.25, 0.01}[static_cast<std::size_t>(round % 3)];
        const double collar = std::array{0.0, 0.3, 0.25}[static_cast<std::size_t>(round % 3)];
        // Starts below 0 put segments partly before the grid, and negative lengths make empty or
        // reversed segments.
        std::uniform_real_distribution<double> at(-1.0, 12.0), length(-0.5, 3.0);
        std::uniform_int_distribution<int> who(0, speakers - 1);
        Segments ref, hyp;
        for (int i = 0; i < 12; ++i) {
            const double a = at(rng), b = at(rng);
            ref.push_back({"r" + std::to_string(who(rng)), a, a + length(rng)});
            hyp.push_back({"h" + std::to_string(who(rng)), b, b + length(rng)});
        }
        SCOPED_TRACE(round);
        const auto r = der(ref, hyp, step, collar);
        const auto plain = plainScore(ref, hyp, step, collar, r.mapping);
        // Seconds from compute must equal the plain frame counts times step.
        EXPECT_NEAR(r.miss, static_cast<double>(plain.miss) * step, 1e-9);
        EXPECT_NEAR(r.falseAlarm, static_cast<double>(plain.falseAlarm) * step, 1e-9);
        EXPECT_NEAR(r.confusion, static_cast<double>(plain.confusion) * step, 1e-9);
        EXPECT_NEAR(r.totalRefSpeech, static_cast<double>(plain.refFrames) * step, 1e-9);
        if (speakers > 3) continue;
        // With few speakers every one-to-one mapping can be tried: none keeps more overlap.
        std::vector<std::string> refLabels, hypLabels;
        for (const auto& s : ref)
            if (std::find(refLabels.begin(), refLabels.end(), s.speaker) == refLabels.end()) refLabels.push_back(s.speaker);
        for (const auto& s : hyp)
            if (std::find(hypLabels.begin(), hypLabels.end(), s.speaker) == hypLabels.end()) hypLabels.push_back(s.speaker);
        // Permuting indices up to the larger label count tries every one-to-one assignment; a
        // hypothesis label whose index falls past the reference labels stays unmapped.
        std::vector<std::size_t> order(std::max(refLabels.size(), hypLabels.size()));
        std::iota(order.begin(), order.end(), 0);
        do {
            std::map<std::string, std::string> other;
            for (std::size_t h = 0; h < hypLabels.size(); ++h)
                if (order[h] < refLabels.size()) other[hypLabels[h]] = refLabels[order[h]];
            EXPECT_LE(plainScore(ref, hyp, step, collar, other).keptOverlap, plain.keptOverlap);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(DiarizationDER, AStartFarBeforeZeroCountsFromTheFirstFrame) {
    // A from -1e300 clamps to frame 0 and covers frames 0 and 1, and B from -infinity to 0.5
    // covers frame 0 only: 3 frames × 0.5 = 1.5. S covers frames 0 and 1 and maps to A, so frame 0
    // misses B.
    auto r = der({{"A", -1e300, 1.0}, {"B", -std::numeric_limits<double>::infinity(), 0.5}}, {{"S", 0, 1.0}}, 0.5);
    EXPECT_DOUBLE_EQ(r.totalRefSpeech, 1.5);
    EXPECT_DOUBLE_EQ(r.miss, 0.5);
}

TEST(DiarizationDER, SegmentsHashAndCompareOnAllFields) {
    // The two identical {"A", 0, 1} collapse into one, and each of the others differs in one
    // field.
    std::unordered_set<DERSpeakerSegment> set{{"A", 0, 1}, {"A", 0, 1}, {"A", 0, 2}, {"B", 0, 1}};
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace auralith

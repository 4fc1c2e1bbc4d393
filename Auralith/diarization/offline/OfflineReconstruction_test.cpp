/*
 * Checks OfflineReconstruction end to end on small hand-built segmentations whose expected
 * segments can be worked out frame by frame. It also checks the post-processing steps (gap
 * merging, minimum duration, exclusive trimming, per-speaker embeddings) on hand-made segments.
 * Results are compared as Span values, speaker plus float start and end, so a failing check prints
 * the whole list. A seeded generator of varied recordings feeds both reconstruct overloads, and
 * the packed-weight path must give bit-identical segments and the same log lines as the row path.
 */
#include "Auralith/diarization/offline/OfflineReconstruction.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <limits>
#include <random>

#include "platform/log/CaptureSink.h"

namespace auralith {
namespace {

using Segments = std::vector<TimedSpeakerSegment>;
using Map = std::vector<std::vector<std::int64_t>>;

// Speaker id and times of one segment; the defaulted == lets EXPECT_EQ compare whole lists, and
// the operator<< below makes gtest print them readably.
struct Span {
    std::string speaker;
    float start;
    float end;
    bool operator==(const Span&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Span& s) {
    return out << s.speaker << " [" << s.start << ", " << s.end << "]";
}

std::vector<Span> spans(const Segments& segments) {
    std::vector<Span> out;
    for (const auto& s : segments) out.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
    return out;
}

// Every helper segment carries the embedding {1, 0}; only speaker, times and quality vary between
// them.
TimedSpeakerSegment segment(const char* speaker, float start, float end, float quality = 1.0f) {
    return TimedSpeakerSegment(speaker, {1, 0}, start, end, quality);
}

// Every duration and gap setting 0, no exclusive trimming.
OfflineReconstruction permissive() {
    OfflineReconstruction r;
    r.config.postProcessing.minGapDurationSeconds = 0;
    r.config.segmentation.minDurationOff = 0;
    r.config.segmentation.minDurationOn = 0;
    r.config.embedding.minSegmentDurationSeconds = 0;
    r.config.postProcessing.exclusiveSegments = false;
    return r;
}

// One chunk at offset 0 of 0.5 s frames; `frames` rows of local weights.
SegmentationOutput oneChunk(FrameRows frames, std::int64_t numSpeakers) {
    const auto count = static_cast<std::int64_t>(frames.size());
    return SegmentationOutput({}, {std::move(frames)}, 1, count, numSpeakers, {0.0}, 0.5);
}

// The rows give per-frame speaker counts 1, 1, 0, 1, hence a histogram of one frame with no
// speaker and three with one. Frames 0 and 1 form S1 [0, 1.0] (two 0.5 s frames), frame 2 breaks
// it, and frame 3 gives S1 [1.5, 2.0]. The embedding is cluster 0's centroid narrowed to float,
// and the quality is the mean activity of 1.
TEST(OfflineReconstructionTest, FourFrameExample) {
    // Private log fields are shown so the histogram text can be matched; redaction is switched
    // back on before the default-config checks.
    platform::setRedactPrivate(false);
    platform::ScopedLogCapture capture;
    const auto seg = oneChunk({{1, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}}, 3);
    const Map map{{0, -2, -2}};
    const std::vector<std::vector<double>> centroids{{0.25, 0.5}};
    const auto segments = permissive().reconstruct(seg, map, centroids);
    EXPECT_EQ(spans(segments), (std::vector<Span>{{"S1", 0, 1.0f}, {"S1", 1.5f, 2.0f}}));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].qualityScore(), 1.0f);
    EXPECT_EQ(segments[0].embedding(), (std::vector<float>{0.25f, 0.5f}));
    EXPECT_TRUE(capture->contains("Speaker-count histogram 0:1, 1:3"));
    platform::setRedactPrivate(true);

    // Defaults: gap 0.1 s keeps them apart, the 1.0 s minimum drops the second.
    EXPECT_EQ(spans(OfflineReconstruction().reconstruct(seg, map, centroids)), (std::vector<Span>{{"S1", 0, 1.0f}}));
    // Degenerate input gives nothing.
    EXPECT_TRUE(permissive().reconstruct(SegmentationOutput({}, {}, 0, 4, 3, {}, 0.5), map, centroids).empty());
    // One chunk of one frame, but with a frame duration of 0, also yields no segments.
    EXPECT_TRUE(permissive().reconstruct(SegmentationOutput({}, {{{1}}}, 1, 1, 1, {0}, 0), map, centroids).empty());
}

TEST(OfflineReconstructionTest, SpeakerCountRoundsHalvesToEven) {
    // Two chunks at offset 0 put two chunk frames on the one global frame.
    const std::vector<Span> twoSpeakers{{"S1", 0, 0.5f}, {"S2", 0, 0.5f}};
    // 1.5: frame totals 1 and 2.
    {
        // Chunk 0 maps local speaker 0 to cluster 0, and chunk 1 maps locals 0 and 1 to clusters 0
        // and 1. The cluster sums are therefore 2 and 1, and the rounded count of 2 keeps both
        // clusters.
        const SegmentationOutput seg({}, {{{1, 0, 0}}, {{1, 1, 0}}}, 2, 1, 3, {0.0, 0.0}, 0.5);
        const auto segments = permissive().reconstruct(seg, Map{{0, 1, -2}, {0, 1, -2}}, {{1, 0}, {0, 1}, {1, 1}});
        EXPECT_EQ(spans(segments), twoSpeakers);
    }
    // 2.5: totals 2 and 3 with three clusters: two stay.
    {
        const SegmentationOutput seg({}, {{{1, 1, 0}}, {{1, 1, 1}}}, 2, 1, 3, {0.0, 0.0}, 0.5);
        // Cluster sums are 2, 2 and 1, so a count of 2 keeps clusters 0 and 1 (S1 and S2) and
        // drops cluster 2.
        const auto segments = permissive().reconstruct(seg, Map{{0, 1, 2}, {0, 1, 2}}, {{1, 0}, {0, 1}, {1, 1}});
        EXPECT_EQ(spans(segments), twoSpeakers);
    }
}

TEST(OfflineReconstructionTest, StrongestClustersWinAndTiesGoLow) {
    // Count 2 with three active clusters: cluster 2 has the largest sum,
    // clusters 0 and 1 tie and the lower index wins.
    const SegmentationOutput seg({}, {{{0.5f, 0.5f, 1}}}, 1, 1, 3, {0.0}, 0.5);
    // The frame total 0.5 + 0.5 + 1 = 2 gives a count of 2.
    const auto segments = permissive().reconstruct(seg, Map{{0, 1, 2}}, {{1, 0}, {0, 1}, {1, 1}});
    EXPECT_EQ(spans(segments), (std::vector<Span>{{"S3", 0, 0.5f}, {"S1", 0, 0.5f}}));
    // The kept cluster 0 had activity 0.5 on its only frame, and that becomes its quality.
    EXPECT_EQ(segments[1].qualityScore(), 0.5f);
}

TEST(OfflineReconstructionTest, DropOutSplitsAndNoCentroidsGiveEmptyEmbeddings) {
    // Activity 1, 1, 0, 1, 1 on 0.5 s frames gives two runs of 1.0 s, split by a 0.5 s gap.
    const auto seg = oneChunk({{1, 0}, {1, 0}, {0, 0}, {1, 0}, {1, 0}}, 2);
    const Map map{{0, -2}};
    EXPECT_EQ(spans(permissive().reconstruct(seg, map, {{1}})),
              (std::vector<Span>{{"S1", 0, 1.0f}, {"S1", 1.5f, 2.5f}}));
    auto merging = permissive();
    // A gap limit equal to the 0.5 s gap joins the runs, which shows the limit is inclusive.
    merging.config.postProcessing.minGapDurationSeconds = 0.5;
    EXPECT_EQ(spans(merging.reconstruct(seg, map, {{1}})), (std::vector<Span>{{"S1", 0, 2.5f}}));

    // With no centroids, segments still come out, but their embeddings are empty.
    const auto without = permissive().reconstruct(seg, map, {});
    ASSERT_EQ(without.size(), 2u);
    EXPECT_EQ(without[0].speakerId(), "S1");
    EXPECT_TRUE(without[0].embedding().empty());
    // Without a map row, or mapped outside the clusters, a speaker still
    // counts: the frame keeps a cluster whose activity is 0.
    for (const Map& unmapped : {Map{}, Map{{3, -2}}}) {
        const auto counted = permissive().reconstruct(seg, unmapped, {{1}});
        ASSERT_EQ(counted.size(), 2u);
        EXPECT_EQ(counted[0].qualityScore(), 0.0f);
    }
}

// Chunks of every kind the packed weights keep: 0/1 rows of widths 2, 3 and
// 8 (packed), rows with other values, a negative zero, nine speakers or one
// short row (kept as they are), empty chunks, chunks shorter and longer than
// the frame count; maps with unmapped, shared and out-of-range clusters, and
// chunks past the last map row and the last offset.
struct VariedRecording {
    // Chunk weights, 24 chunks, 40 frames, 4 speakers, offsets and 0.05 s frames, as built below.
    SegmentationOutput segmentation;
    // Cluster map rows; only the first 22 chunks get one.
    Map map;
};

// The same seed always yields the same recording, so a failing seed reproduces.
VariedRecording variedRecording(unsigned seed) {
    std::mt19937 random(seed);
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    constexpr int kChunks = 24, kFrames = 40, kClusters = 4;
    std::vector<FrameRows> weights;
    Map map;
    std::vector<double> offsets;
    for (int j = 0; j < kChunks; ++j) {
        // kind picks the chunk's shape: 1 gives width 2, 2 gives width 8, 5 gives width 9, 6 gives
        // no frames, 3 puts stray values in column 0, and 4 puts in a negative zero and one short
        // row; 0 is plain width 3.
        const int kind = below(7);
        const std::size_t width = kind == 1 ? 2 : kind == 2 ? 8 : kind == 5 ? 9 : 3;
        // Non-empty chunks have 35 to 45 frames, around the declared 40.
        const int frames = kind == 6 ? 0 : kFrames - 5 + below(11);
        FrameRows rows;
        std::vector<float> row(width, 0.0f);
        for (int k = 0; k < frames; ++k) {
            // Speakers turn on and off in runs.
            for (auto& value : row)
                if (below(6) == 0) value = value == 0.0f ? 1.0f : 0.0f;
            auto written = row;
            if (kind == 3 && below(4) == 0) written[0] = std::array{0.25f, 0.75f, 2.0f, 1e-30f}[below(4)];
            if (kind == 4 && k == frames / 2) written[1] = -0.0f;
            if (kind == 4 && k == frames / 3) written.pop_back();
            rows.push_back(written);
        }
        weights.push_back(std::move(rows));
        std::vector<std::int64_t> speakers;
        // Each map row has 1 to width + 1 entries, so some rows are shorter or longer than the
        // chunk's speakers. Each entry is -2 with chance 1/4, else a cluster 0 to 4, where 4 has
        // no centroid.
        for (std::size_t l = 0; l < 1 + static_cast<std::size_t>(below(static_cast<int>(width) + 1)); ++l)
            speakers.push_back(below(4) == 0 ? -2 : below(kClusters + 1));
        if (j < kChunks - 2) map.push_back(std::move(speakers));
        // Offsets advance 17 frames (0.85 s) per chunk plus 0 to 2 frames, and are sometimes 0.013
        // s off the grid; the last three chunks get no offset.
        if (j < kChunks - 3) offsets.push_back(0.05 * 17 * j + 0.05 * below(3) + (below(5) == 0 ? 0.013 : 0.0));
    }
    return {SegmentationOutput({}, std::move(weights), kChunks, kFrames, 4, std::move(offsets), 0.05), map};
}

TEST(OfflineReconstructionTest, PackedWeightsGiveTheSegmentsOfTheRows) {
    auto merging = permissive();
    merging.config.postProcessing.minGapDurationSeconds = 0.2;
    // Default post-processing, exclusive trimming included, with both minimum durations lowered to
    // 0.3 s so that short random runs survive.
    OfflineReconstruction shortDefaults;
    shortDefaults.config.embedding.minSegmentDurationSeconds = 0.3;
    shortDefaults.config.segmentation.minDurationOn = 0.3;
    const std::vector<std::vector<double>> centroids{{0.1, 0.2}, {-1, 1e-9}, {3, 0}, {0.5, 0.25}};
    std::size_t packed = 0, asTheyAre = 0, segmentCount = 0;
    for (unsigned seed = 1; seed <= 30; ++seed) {
        const auto recording = variedRecording(seed);
        std::vector<PackedFrameRows> packedWeights;
        for (const auto& rows : recording.segmentation.speakerWeights()) {
            packedWeights.emplace_back(rows);
            // A non-empty chunk counts as packed only when packed() reports it; empty chunks and
            // unpacked ones count as kept as they are.
            ++(packedWeights.back().packed() && !rows.empty() ? packed : asTheyAre);
        }
        const auto& s = recording.segmentation;
        // The packed overload reads none of the segmentation's own weights.
        const SegmentationOutput shape({}, {}, s.numChunks(), s.numFrames(), s.numSpeakers(), s.chunkOffsets(),
                                       s.frameDuration());
        // Each configuration runs both overloads, each under its own log capture, so their
        // messages can be compared line for line.
        for (const auto& reconstruction : {permissive(), merging, shortDefaults}) {
            platform::ScopedLogCapture fromRows;
            const auto expected = reconstruction.reconstruct(s, recording.map, centroids);
            const auto expectedLines = fromRows->messages();
            platform::ScopedLogCapture fromPacked;
            const auto actual = reconstruction.reconstruct(shape, packedWeights, recording.map, centroids);
            EXPECT_EQ(fromPacked->messages(), expectedLines) << "seed " << seed;
            ASSERT_EQ(actual.size(), expected.size()) << "seed " << seed;
            segmentCount += expected.size();
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(actual[i].speakerId(), expected[i].speakerId()) << "seed " << seed << " segment " << i;
                // Times and quality are compared by bit pattern, so even a negative zero or a
                // last-bit rounding difference between the two paths fails the check.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i].startTimeSeconds()),
                          std::bit_cast<std::uint32_t>(expected[i].startTimeSeconds()));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i].endTimeSeconds()),
                          std::bit_cast<std::uint32_t>(expected[i].endTimeSeconds()));
                EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i].qualityScore()),
                          std::bit_cast<std::uint32_t>(expected[i].qualityScore()));
                EXPECT_EQ(actual[i].embedding(), expected[i].embedding());
            }
        }
    }
    // The fixture reaches both ways of keeping rows, and segments come out.
    EXPECT_GT(packed, 100u);
    EXPECT_GT(asTheyAre, 100u);
    EXPECT_GT(segmentCount, 500u);
}

TEST(OfflineReconstructionTest, ChunkFramesRoundHalvesAwayFromZero) {
    // Frames of 0.5 s whose chunk starts half a frame off the grid; halves to
    // even would leave frames empty and split the segment.
    struct Case {
        double offset;
        std::vector<Span> expected;
    };
    for (const auto& [offset, expected] : {Case{0.25, {{"S1", 0.5f, 2.5f}}},    // 0.5 1.5 2.5 3.5 -> 1 2 3 4
                                           Case{-0.75, {{"S1", 0, 1.5f}}}}) {  // -1.5 -0.5 0.5 1.5 -> 0 0 1 2
        // A segment ends one frame after its last frame: frames 1 to 4 end at 5 × 0.5 = 2.5 s, and
        // frames 0 to 2 end at 1.5 s.
        const SegmentationOutput seg({}, {FrameRows{{1}, {1}, {1}, {1}}}, 1, 4, 1, {offset}, 0.5);
        EXPECT_EQ(spans(permissive().reconstruct(seg, Map{{0}}, {{1}})), expected) << offset;
    }
}

TEST(OfflineReconstructionTest, NotANumberWeightCountsNoSpeaker) {
    // It once became a speaker count past every cluster and threw.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN frame counts no speaker, so it splits S1 the way a silent frame would: [0, 0.5] and
    // [1.0, 1.5].
    const auto seg = oneChunk({{1, 0}, {nan, 0}, {1, 0}}, 2);
    EXPECT_EQ(spans(permissive().reconstruct(seg, Map{{0, -2}}, {{1}})),
              (std::vector<Span>{{"S1", 0, 0.5f}, {"S1", 1.0f, 1.5f}}));
}

TEST(OfflineReconstructionTest, SpeakerEmbeddingsAveragePerSpeaker) {
    // S1 averages {1, 0} and {0, 1} to {0.5, 0.5}; S2's single segment keeps {3, 3}.
    const Segments segments{TimedSpeakerSegment("S1", {1, 0}, 0, 1, 1), TimedSpeakerSegment("S2", {3, 3}, 1, 2, 1),
                            TimedSpeakerSegment("S1", {0, 1}, 2, 3, 1)};
    const auto database = OfflineReconstruction::speakerEmbeddings(segments);
    EXPECT_EQ(database, (std::map<std::string, std::vector<float>>{{"S1", {0.5f, 0.5f}}, {"S2", {3, 3}}}));
    EXPECT_TRUE(OfflineReconstruction::speakerEmbeddings({}).empty());
}

TEST(SegmentPostProcessingTest, GapMerging) {
    const auto r = permissive();
    // The input is out of order; mergeGaps sorts first, so the 0.05 s gap falls within the 0.1 s
    // limit. Quality is then averaged by duration: 2 s at 1.0 and 0.95 s at 0.5.
    const auto merged = r.mergeGaps({segment("S1", 2.05f, 3, 0.5f), segment("S1", 0, 2, 1.0f)}, 0.1);
    EXPECT_EQ(spans(merged), (std::vector<Span>{{"S1", 0, 3}}));
    EXPECT_NEAR(merged[0].qualityScore(), (2 * 1.0 + 0.95 * 0.5) / 2.95, 1e-6);
    EXPECT_NEAR(merged[0].qualityScore(), 0.8390, 1e-4);

    // Only neighbours in start order merge, so S2, lying between the two S1 segments, keeps them
    // apart.
    EXPECT_EQ(spans(r.mergeGaps({segment("S1", 0, 2), segment("S2", 1, 4), segment("S1", 2.05f, 3)}, 0.1)),
              (std::vector<Span>{{"S1", 0, 2}, {"S2", 1, 4}, {"S1", 2.05f, 3}}));
    // A 0.2 s gap exceeds the 0.1 s limit.
    EXPECT_EQ(spans(r.mergeGaps({segment("S1", 0, 2), segment("S1", 2.2f, 3)}, 0.1)),
              (std::vector<Span>{{"S1", 0, 2}, {"S1", 2.2f, 3}}));
    // Overlaps always merge, keeping the later end.
    EXPECT_EQ(spans(r.mergeGaps({segment("S1", 0, 5), segment("S1", 1, 2)}, 0)), (std::vector<Span>{{"S1", 0, 5}}));

    // Zero-length segments have no duration to weight by, so their qualities average plainly to
    // 0.4.
    const auto instant = r.mergeGaps({segment("S1", 1, 1, 0.2f), segment("S1", 1, 1, 0.6f)}, 0.1);
    ASSERT_EQ(instant.size(), 1u);
    EXPECT_FLOAT_EQ(instant[0].qualityScore(), 0.4f);
    EXPECT_TRUE(r.mergeGaps({}, 0.1).empty());
}

TEST(SegmentPostProcessingTest, MinimumDurationKeepsOneSecond) {
    OfflineReconstruction r;
    r.config.postProcessing.exclusiveSegments = false;
    // With the default 1.0 s minimum, the 1.0 s segment stays while the 0.99 s and 0.5 s ones go;
    // the output is sorted by start.
    EXPECT_EQ(spans(r.filterSegments({segment("S2", 3, 3.99f), segment("S1", 1, 2), segment("S1", 0, 0.5f)})),
              (std::vector<Span>{{"S1", 1, 2}}));
    // Raising minDurationOn to 1.5 s drops that same segment.
    r.config.segmentation.minDurationOn = 1.5;
    EXPECT_TRUE(r.filterSegments({segment("S1", 1, 2)}).empty());
}

TEST(SegmentPostProcessingTest, ExclusiveTrimming) {
    const OfflineReconstruction r;  // defaults: exclusive, 1.0 s minimum
    // S2 starts inside S1 and is cut to [5, 10]; its quality scales by the share it keeps, 5 of 7
    // seconds.
    const auto trimmed = r.filterSegments({segment("S2", 3, 10, 0.7f), segment("S1", 0, 5, 0.9f)});
    EXPECT_EQ(spans(trimmed), (std::vector<Span>{{"S1", 0, 5}, {"S2", 5, 10}}));
    EXPECT_FLOAT_EQ(trimmed[0].qualityScore(), 0.9f);
    EXPECT_FLOAT_EQ(trimmed[1].qualityScore(), 0.7f * 5 / 7);

    // Trimming leaves S2 only [5, 5.5], which at 0.5 s is under the 1.0 s minimum, so it is
    // dropped.
    EXPECT_EQ(spans(r.filterSegments({segment("S1", 0, 5), segment("S2", 3, 5.5f)})),
              (std::vector<Span>{{"S1", 0, 5}}));
    // S2 lies inside S1 and vanishes; S3 keeps [5, 7] because trimming starts from S1's end, the
    // last kept end.
    EXPECT_EQ(spans(r.makeExclusive({segment("S1", 0, 5), segment("S2", 1, 4), segment("S3", 2, 7)})),
              (std::vector<Span>{{"S1", 0, 5}, {"S3", 5, 7}}));
    // Equal starts keep their incoming order: the first stays whole.
    EXPECT_EQ(spans(r.filterSegments({segment("S2", 0, 3), segment("S1", 0, 5)})),
              (std::vector<Span>{{"S2", 0, 3}, {"S1", 3, 5}}));
}

}  // namespace
}  // namespace auralith

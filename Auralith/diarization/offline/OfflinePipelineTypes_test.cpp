#include "Auralith/diarization/offline/OfflinePipelineTypes.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(OfflinePipelineTypesTest, OneChunkOneFrameOutputAndRecords) {
    const SegmentationOutput output({{{0.0f}}}, {{{1.0f}}}, 1, 1, 1, {0.0}, 10.0);
    ASSERT_EQ(output.logProbs().size(), 1u);
    EXPECT_EQ(output.logProbs()[0][0][0], 0.0f);
    EXPECT_EQ(output.speakerWeights()[0][0][0], 1.0f);
    EXPECT_EQ(output.numChunks(), 1);
    EXPECT_EQ(output.numFrames(), 1);
    EXPECT_EQ(output.numSpeakers(), 1);
    EXPECT_EQ(output.chunkOffsets(), std::vector<double>{0.0});
    EXPECT_EQ(output.frameDuration(), 10.0);

    const SegmentationChunk chunk(4, 8.0, 0.5, {{-0.1f, -2.3f}}, {{1.0f, 0.0f, 0.0f}});
    EXPECT_EQ(chunk.chunkIndex(), 4);
    EXPECT_EQ(chunk.chunkOffsetSeconds(), 8.0);
    EXPECT_EQ(chunk.speakerWeights()[0][0], 1.0f);

    // No embeddings: every list empty, no label list at all.
    VBxOutput empty({}, {}, {}, {}, 0, {});
    EXPECT_TRUE(empty.hardClusters().empty());
    EXPECT_EQ(empty.numClusters(), 0);
    EXPECT_FALSE(empty.wasAdjusted);
    EXPECT_FALSE(empty.originalClusterCount.has_value());
    empty.wasAdjusted = true;
    empty.originalClusterCount = 5;
    EXPECT_EQ(empty.originalClusterCount, 5);
}

TEST(OfflinePipelineTypesTest, EmbeddingSpanFollowsTheMask) {
    struct Row {
        std::vector<float> mask;
        std::int64_t start, end;
    };
    const Row rows[] = {
        {{0.0f, 0.5f, 0.001f, 0.9f, 0.0f}, 1, 3},
        {{0.001f, 0.0f, 0.0f}, 0, 0},  // at the limit counts as silence
        {{}, 0, 0},
        {{1.0f, 1.0f}, 0, 1},
    };
    const double offset = 6.0, frame = 10.0 / 589.0;
    for (const Row& row : rows) {
        const TimedEmbeddingSpan span = timedEmbeddingSpan(row.mask, offset, frame);
        EXPECT_EQ(span.startFrame, row.start);
        EXPECT_EQ(span.endFrame, row.end);
        EXPECT_DOUBLE_EQ(span.startTime, offset + static_cast<double>(row.start) * frame);
        EXPECT_NEAR(span.endTime - span.startTime, static_cast<double>(row.end - row.start + 1) * frame, 1e-12);
    }
}

}  // namespace
}  // namespace auralith

/*
 * Checks the pipeline records and frame-row containers through their public accessors. It tests
 * that constructors keep what they are given and that timedEmbeddingSpan follows the mask's active
 * frames. It also tests that PackedFrameRows packs only rows it can restore bit for bit, and that
 * FrameRows keeps each row's own length and values through reads, writes and appends.
 */
#include "Auralith/diarization/offline/OfflinePipelineTypes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace auralith {
namespace {

TEST(OfflinePipelineTypesTest, OneChunkOneFrameOutputAndRecords) {
    // The nested braces make a vector holding one FrameRows of one row of one value.
    const SegmentationOutput output({{{0.0f}}}, {{{1.0f}}}, 1, 1, 1, {0.0}, 10.0);
    ASSERT_EQ(output.logProbs().size(), 1u);
    EXPECT_EQ(output.logProbs()[0][0][0], 0.0f);
    EXPECT_EQ(output.speakerWeights()[0][0][0], 1.0f);
    EXPECT_EQ(output.numChunks(), 1);
    EXPECT_EQ(output.numFrames(), 1);
    EXPECT_EQ(output.numSpeakers(), 1);
    EXPECT_EQ(output.chunkOffsets(), std::vector<double>{0.0});
    EXPECT_EQ(output.frameDuration(), 10.0);

    // The logProbs row is two wide and the weights row three wide; the record accepts both
    // unchanged.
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
    // Only these two public fields can change after construction.
    empty.wasAdjusted = true;
    empty.originalClusterCount = 5;
    EXPECT_EQ(empty.originalClusterCount, 5);
}

TEST(OfflinePipelineTypesTest, EmbeddingSpanFollowsTheMask) {
    struct Row {
        std::vector<float> mask;
        std::int64_t start, end;
    };
    // In the first mask, frames 1 and 3 pass the limit and frame 2 sits exactly at it, so the span
    // still runs from 1 to 3.
    const Row rows[] = {
        {{0.0f, 0.5f, 0.001f, 0.9f, 0.0f}, 1, 3},
        {{0.001f, 0.0f, 0.0f}, 0, 0},  // at the limit counts as silence
        {{}, 0, 0},
        {{1.0f, 1.0f}, 0, 1},
    };
    // endTime is checked through the span's length of (end − start + 1) frames, within a
    // tolerance, since the offset plus a product need not subtract back exactly.
    const double offset = 6.0, frame = 10.0 / 589.0;
    for (const Row& row : rows) {
        const TimedEmbeddingSpan span = timedEmbeddingSpan(row.mask, offset, frame);
        EXPECT_EQ(span.startFrame, row.start);
        EXPECT_EQ(span.endFrame, row.end);
        EXPECT_DOUBLE_EQ(span.startTime, offset + static_cast<double>(row.start) * frame);
        EXPECT_NEAR(span.endTime - span.startTime, static_cast<double>(row.end - row.start + 1) * frame, 1e-12);
    }
}

TEST(PackedFrameRowsTest, UnpackedRowsEqualThePackedOnesBitForBit) {
    const float negativeZero = -0.0f;
    struct Case {
        const char* name;
        FrameRows rows;
        bool packed;
    };
    // These cases expect packing only when every value is exactly 0 or 1, all rows share one width
    // and that width is at most eight; a negative zero must stay unpacked.
    const Case cases[] = {
        {"weights of 0 and 1", {{1, 0, 0}, {1, 1, 0}, {0, 0, 1}, {0, 0, 0}}, true},
        {"no rows", FrameRows{}, true},
        {"rows of no values", FrameRows(std::vector<std::vector<float>>{{}, {}}), true},
        {"eight values a row", {{1, 0, 1, 0, 1, 0, 1, 1}}, true},
        {"nine values a row", {{1, 0, 1, 0, 1, 0, 1, 1, 0}}, false},
        {"a weight between", {{1, 0, 0}, {0.5f, 0, 0}}, false},
        {"a negative zero", {{1, negativeZero, 0}}, false},
        {"rows of two widths", {{1, 0}, {1}}, false},
    };
    for (const auto& c : cases) {
        const PackedFrameRows packed(c.rows);
        EXPECT_EQ(packed.packed(), c.packed) << c.name;
        EXPECT_EQ(packed.size(), c.rows.size()) << c.name;
        const auto back = packed.unpack();
        ASSERT_EQ(back.size(), c.rows.size()) << c.name;
        for (std::size_t r = 0; r < back.size(); ++r) {
            ASSERT_EQ(back[r].size(), c.rows[r].size()) << c.name;
            // memcmp rather than float equality, so that -0.0 must come back as -0.0 and not as 0.
            EXPECT_EQ(std::memcmp(back[r].data(), c.rows[r].data(), back[r].size() * sizeof(float)), 0)
                << c.name << " row " << r;
        }
    }
}

TEST(FrameRowsTest, RowsKeepTheirOwnLengthsAndValues) {
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rows;
    };
    const Case cases[] = {
        {"none", {}},
        {"one width", {{1, 2, 3}, {4, 5, 6}}},
        {"a shorter row after equal ones", {{1, 2}, {3, 4}, {5}, {6, 7}}},
        {"an empty first row", {{}, {1}, {}}},
        {"rows of no values", {{}, {}}},
    };
    for (const Case& c : cases) {
        FrameRows rows(c.rows);
        ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
        EXPECT_EQ(rows.empty(), c.rows.empty()) << c.name;
        std::size_t i = 0;
        for (const auto& row : rows) {
            EXPECT_EQ(row, c.rows[i]) << c.name << " row " << i;
            EXPECT_EQ(std::vector<float>(rows[i]), c.rows[i]) << c.name << " row " << i;
            ++i;
        }
        EXPECT_EQ(i, c.rows.size()) << c.name;
        EXPECT_EQ(rows, FrameRows(c.rows)) << c.name;
    }
    // Equal values in other rows are not equal rows.
    EXPECT_FALSE(FrameRows({{1, 2}, {3}}) == FrameRows({{1}, {2, 3}}));
    EXPECT_FALSE(FrameRows({{1, 2}}) == FrameRows({{1, 2}, {}}));
}

TEST(FrameRowsTest, WritesAndAppendsReachTheRightRow) {
    FrameRows rows(3, std::vector<float>{0, 0});
    rows[1][1] = 5;
    rows.push_back({7});
    rows.push_back(rows[1]);  // a row of its own, copied before the buffer grows
    // appendRow(2, 9.0f) adds a row of two nines and returns it, so its first value becomes 8.
    rows.appendRow(2, 9.0f)[0] = 8;
    EXPECT_EQ(rows, FrameRows({{0, 0}, {0, 5}, {0, 0}, {7}, {0, 5}, {8, 9}}));
    // values() is the flat store: 2+2+2+1+2+2 gives 11 floats.
    EXPECT_EQ(rows.values().size(), 11u);
    EXPECT_EQ(rows.back(), (std::vector<float>{8, 9}));
}

}  // namespace
}  // namespace auralith

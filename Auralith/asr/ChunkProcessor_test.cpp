/*
 * Checks how per-chunk token lists are joined: `mergeChunks` on worked cases, `mergeUsingMatches`
 * called directly with hand-made match pairs, `mergeAll` over a whole run, and `chunkTokens`
 * turning a decoder hypothesis into token records. Lists are built from (id, frame) pairs, and
 * most cases compare only ids and frames. The left list always gets confidence 0.9 and the right
 * list 0.1, so a test can tell which side's copy of a token survived a merge.
 */
#include "Auralith/asr/ChunkProcessor.h"

#include <gtest/gtest.h>

#include "Auralith/asr/ASRError.h"

namespace auralith {
namespace {

using Tokens = std::vector<ChunkToken>;

// (id, frame) pairs as tokens; confidence tells the two sides apart.
Tokens tokens(std::initializer_list<std::pair<int, int>> pairs, float confidence) {
    Tokens out;
    // Every token gets duration 1 and the same confidence, so within one list only id and frame
    // tell tokens apart.
    for (auto [id, frame] : pairs) out.push_back({id, frame, confidence, 1});
    return out;
}

// Drops confidence and duration, so a case fails only on which tokens are kept and at what frames.
std::vector<std::pair<int, int>> idsAndFrames(const Tokens& list) {
    std::vector<std::pair<int, int>> out;
    for (const auto& t : list) out.emplace_back(t.token, t.timestamp);
    return out;
}

// `name` is streamed into the failure message, so a failing row of a table can be identified.
struct MergeCase {
    const char* name;
    Tokens left;
    Tokens right;
    std::vector<std::pair<int, int>> expected;
};

TEST(ChunkMerge, WorkedMerges) {
    const MergeCase cases[] = {
        {"contiguous run: left copies of shared tokens, then the new right token",
         tokens({{10, 100}, {11, 110}, {12, 120}, {13, 130}}, 0.9f),
         tokens({{11, 111}, {12, 121}, {13, 131}, {14, 140}}, 0.1f),
         {{10, 100}, {11, 110}, {12, 120}, {13, 130}, {14, 140}}},
        {"short run: aligned pairs 1, 3, 5, ties take the left gap",
         tokens({{1, 100}, {2, 105}, {3, 110}, {4, 115}, {5, 120}, {6, 125}}, 0.9f),
         tokens({{1, 101}, {9, 103}, {3, 111}, {8, 113}, {5, 121}, {7, 140}}, 0.1f),
         {{1, 100}, {2, 105}, {3, 110}, {4, 115}, {5, 120}, {7, 140}}},
        {"no overlap in time: simply joined", tokens({{1, 10}, {2, 20}}, 0.9f), tokens({{3, 30}, {4, 40}}, 0.1f),
         {{1, 10}, {2, 20}, {3, 30}, {4, 40}}},
        {"midpoint drops both tokens around the cut", tokens({{1, 100}}, 0.9f), tokens({{2, 98}, {3, 110}}, 0.1f),
         {{3, 110}}},
        {"single-token left window forces the midpoint even when tokens agree",
         tokens({{1, 10}, {5, 100}}, 0.9f), tokens({{5, 100}, {6, 103}}, 0.1f), {{1, 10}, {5, 100}, {6, 103}}},
        {"nothing matches: cut at the midpoint", tokens({{1, 100}, {2, 110}}, 0.9f),
         tokens({{3, 105}, {4, 115}}, 0.1f), {{1, 100}, {4, 115}}},
        {"same id too far apart in time is no match", tokens({{1, 100}, {2, 130}}, 0.9f),
         tokens({{2, 110}, {4, 140}}, 0.1f), {{1, 100}, {4, 140}}},
        {"left tokens after the last match are dropped", tokens({{1, 100}, {2, 110}, {3, 120}}, 0.9f),
         tokens({{1, 100}, {8, 104}, {9, 108}, {3, 120}}, 0.1f), {{1, 100}, {8, 104}, {9, 108}, {3, 120}}},
        {"empty left", {}, tokens({{1, 1}}, 0.1f), {{1, 1}}},
        {"empty right", tokens({{1, 1}}, 0.9f), {}, {{1, 1}}},
    };
    // One default processor (overlapSeconds 2.0) serves every row; mergeChunks is const, so rows
    // cannot affect each other through it.
    ChunkProcessor processor;
    for (const auto& c : cases) EXPECT_EQ(idsAndFrames(processor.mergeChunks(c.left, c.right)), c.expected) << c.name;
}

// Frame × 0.08 s is not exact in binary: frame 20's end (1.6800000000000002 s)
// lies above frame 21's start (1.68 s), and frames 110 and 120 are less than
// 0.8 s apart. Positions are frames, so neither may change a merge.
TEST(ChunkMerge, PositionsAreComparedInWholeFrames) {
    // Each row brings its own overlapSeconds because the match tolerance in the last row depends
    // on it.
    const struct {
        double overlapSeconds;
        MergeCase merge;
    } cases[] = {
        {2.0,
         {"lists that touch after frame 20 are joined", tokens({{1, 10}, {2, 20}}, 0.9f), tokens({{3, 21}, {4, 30}}, 0.1f),
          {{1, 10}, {2, 20}, {3, 21}, {4, 30}}}},
        {2.0,
         {"lists that touch after frame 28 are joined", tokens({{1, 18}, {2, 28}}, 0.9f),
          tokens({{3, 29}, {4, 38}}, 0.1f), {{1, 18}, {2, 28}, {3, 29}, {4, 38}}}},
        {2.0,
         {"lists that touch after frame 140 are joined", tokens({{1, 130}, {2, 140}}, 0.9f),
          tokens({{3, 141}, {4, 150}}, 0.1f), {{1, 130}, {2, 140}, {3, 141}, {4, 150}}}},
        // A tolerance of 0.8 s is 10 frames: the same token 10 frames apart is no match.
        {1.6,
         {"tokens exactly the tolerance apart do not match", tokens({{1, 104}, {2, 110}, {3, 113}}, 0.9f),
          tokens({{9, 106}, {2, 120}, {4, 125}}, 0.1f), {{1, 104}, {2, 120}, {4, 125}}}},
    };
    for (const auto& c : cases) {
        // A fresh processor per row keeps a changed overlapSeconds from carrying into the next
        // row.
        ChunkProcessor processor;
        processor.overlapSeconds = c.overlapSeconds;
        EXPECT_EQ(idsAndFrames(processor.mergeChunks(c.merge.left, c.merge.right)), c.merge.expected) << c.merge.name;
    }
}

// Same lists as the first worked merge: the four shared tokens must come out with the left
// confidence 0.9, and only the new token 14 with the right confidence 0.1.
TEST(ChunkMerge, MatchedTokensKeepTheLeftCopy) {
    ChunkProcessor processor;
    const auto merged = processor.mergeChunks(tokens({{10, 100}, {11, 110}, {12, 120}, {13, 130}}, 0.9f),
                                              tokens({{11, 111}, {12, 121}, {13, 131}, {14, 140}}, 0.1f));
    ASSERT_EQ(merged.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(merged[i].confidence, 0.9f);
    EXPECT_FLOAT_EQ(merged[4].confidence, 0.1f);
}

// Between matched pairs (0,0) and (2,3), the left gap holds one token (index 1) and the right gap
// holds two (indices 1 and 2). The expected result keeps right's tokens 8 and 9, so the longer
// right gap wins.
TEST(ChunkMerge, LongerRightGapWinsBetweenPairs) {
    const auto left = tokens({{1, 100}, {2, 110}, {3, 120}}, 0.9f);
    const auto right = tokens({{1, 100}, {8, 104}, {9, 108}, {3, 120}}, 0.1f);
    std::vector<ChunkProcessor::IndexedToken> leftWindow, rightWindow;
    // Window indices equal list indices here; start and end are left at 0 because only the given
    // pairs decide the matches.
    for (std::size_t i = 0; i < left.size(); ++i) leftWindow.push_back({static_cast<std::int64_t>(i), left[i], 0, 0});
    for (std::size_t i = 0; i < right.size(); ++i)
        rightWindow.push_back({static_cast<std::int64_t>(i), right[i], 0, 0});
    const auto merged = ChunkProcessor::mergeUsingMatches({{0, 0}, {2, 3}}, leftWindow, rightWindow, left, right);
    EXPECT_EQ(idsAndFrames(merged), (std::vector<std::pair<int, int>>{{1, 100}, {8, 104}, {9, 108}, {3, 120}}));
    // The final token 3 is a matched pair, so its confidence 0.9 shows the left copy was kept.
    EXPECT_FLOAT_EQ(merged.back().confidence, 0.9f);
}

// Absent entries and the empty list add nothing. Tokens 2 and 3 share frame 40 and must stay in
// input order after the sort by frame, while token 1 at frame 50 moves after them.
TEST(ChunkMerge, WholeRunSkipsAbsentListsAndSortsStably) {
    ChunkProcessor processor;
    std::vector<std::optional<Tokens>> chunks{
        std::nullopt,
        tokens({{1, 50}, {2, 40}, {3, 40}}, 0.9f),
        Tokens{},
        std::nullopt,
        tokens({{4, 200}}, 0.9f),
    };
    EXPECT_EQ(idsAndFrames(processor.mergeAll(chunks)),
              (std::vector<std::pair<int, int>>{{2, 40}, {3, 40}, {1, 50}, {4, 200}}));
    // An empty run must give an empty list, not an error.
    EXPECT_TRUE(processor.mergeAll({}).empty());
}

TEST(ChunkTokens, HypothesisToTokenRecords) {
    TdtHypothesis h;
    h.ySequence = {5, 6};
    h.timestamps = {10, 12};
    h.tokenConfidences = {0.5f, 0.75f};
    h.tokenDurations = {1, 2};
    EXPECT_EQ(*ChunkProcessor::chunkTokens(h, 20), (Tokens{{5, 10, 0.5f, 1}, {6, 12, 0.75f, 2}}));
    // An encoder length of 0 yields no tokens even though the arrays line up.
    EXPECT_TRUE(ChunkProcessor::chunkTokens(h, 0)->empty());

    // One duration for two tokens is a count mismatch: both records get duration 0 instead of an
    // error.
    h.tokenDurations = {1};
    EXPECT_EQ(*ChunkProcessor::chunkTokens(h, 20), (Tokens{{5, 10, 0.5f, 0}, {6, 12, 0.75f, 0}}));

    // Both copies start from h with its short durations, and each then drops one entry from a
    // single array, so each error comes from that array alone.
    TdtHypothesis fewerFrames = h, fewerConfidences = h;
    fewerFrames.timestamps.pop_back();
    fewerConfidences.tokenConfidences.pop_back();
    for (const auto& m : {fewerFrames, fewerConfidences}) {
        auto failed = ChunkProcessor::chunkTokens(m, 20);
        // The test stops here if a result came back, because error() is read next.
        ASSERT_FALSE(failed);
        EXPECT_TRUE(isASRError(failed.error(), ASRError::Case::processingFailed));
        EXPECT_NE(failed.error().description.find("Token, timestamp, and confidence arrays are misaligned"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace auralith

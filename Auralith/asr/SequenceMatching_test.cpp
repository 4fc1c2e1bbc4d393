/*
 * Checks the three matchers on small hand-made sequences: the boundary overlap and its cap, the
 * duplicate run within both search windows, and the alignment's pairs and tie-break.
 */
#include "Auralith/asr/SequenceMatching.h"

#include <gtest/gtest.h>

#include <string>

namespace auralith {
namespace {

using Ids = std::vector<std::int64_t>;

TEST(SequenceMatchingTest, SuffixPrefixOverlap) {
    EXPECT_EQ(findSuffixPrefixOverlap(Ids{5, 6, 7}, Ids{6, 7, 8}, 10), (SequenceMatch{1, 0, 2}));
    EXPECT_FALSE(findSuffixPrefixOverlap(Ids{5, 6, 7}, Ids{7, 8}, 10));
    EXPECT_FALSE(findSuffixPrefixOverlap(Ids{1, 2, 3}, Ids{1, 2, 3}, 1));
    EXPECT_EQ(findSuffixPrefixOverlap(Ids{1, 2, 3}, Ids{1, 2, 3}, 12), (SequenceMatch{0, 0, 3}));
}

TEST(SequenceMatchingTest, DuplicateRun) {
    EXPECT_EQ(findDuplicateRun(Ids{1, 2, 3, 4, 5}, Ids{9, 3, 4, 5, 6}, 15, 3), (SequenceMatch{2, 1, 3}));
    // With one start position only current[0], which is 9, may begin a run, so {3,4,5} at 1 is
    // missed.
    EXPECT_FALSE(findDuplicateRun(Ids{1, 2, 3, 4, 5}, Ids{9, 3, 4, 5, 6}, 15, 1));
    // {4,5} matches at both 0 and 3 in previous; the earliest wins.
    EXPECT_EQ(findDuplicateRun(Ids{4, 5, 9, 4, 5}, Ids{4, 5, 7}, 15, 3), (SequenceMatch{0, 0, 2}));
    // Only the last 3 positions of previous are searched: [1, 2] at 0 is out of reach, [8, 9] at 8 is not.
    const Ids previous{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_FALSE(findDuplicateRun(previous, Ids{1, 2}, 3, 5));
    EXPECT_EQ(findDuplicateRun(previous, Ids{8, 9}, 3, 5), (SequenceMatch{7, 0, 2}));
    // The window starts at index 7, and the 7 of {7,8} sits at 6, just outside.
    EXPECT_FALSE(findDuplicateRun(previous, Ids{7, 8}, 3, 5));
}

TEST(SequenceMatchingTest, AlignmentUnderEquality) {
    const std::function<bool(const std::string&, const std::string&)> eq = [](const auto& a, const auto& b) {
        return a == b;
    };
    using S = std::vector<std::string>;
    using M = std::vector<SequenceMatch>;
    EXPECT_EQ(alignTokenSequences(S{"A", "B", "C"}, S{"B", "C", "D"}, eq), (M{{1, 0, 1}, {2, 1, 1}}));
    // The table ties at the end, so the walk steps in right first and keeps left[1] with right[0].
    EXPECT_EQ(alignTokenSequences(S{"A", "B"}, S{"B", "A"}, eq), (M{{1, 0, 1}}));
    // X and Y are skipped; A, B and C pair up around them.
    EXPECT_EQ(alignTokenSequences(S{"A", "X", "B", "C"}, S{"A", "B", "Y", "C"}, eq),
              (M{{0, 0, 1}, {2, 1, 1}, {3, 3, 1}}));
    EXPECT_TRUE(alignTokenSequences(S{}, S{"A"}, eq).empty());
}

}  // namespace
}  // namespace auralith

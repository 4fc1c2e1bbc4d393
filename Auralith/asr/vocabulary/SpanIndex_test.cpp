/*
 * Checks the span index against a direct computation over random transcripts. The direct
 * computation joins each span's words, summarises them, and applies the summary similarity check.
 * The result is compared bit by bit with what addCandidates sets, across single words, glued and
 * spaced spans of up to four words, and floors from none to unreachable.
 */
#include "Auralith/asr/vocabulary/SpanIndex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace auralith::vocabulary {
namespace {

// The index keeps exactly the spans whose summaries pass the summary check,
// and every span it cannot judge: over random transcripts with empty words,
// words outside ASCII and words too long for byte counts, for every span
// shape, and floors from none to unreachable.
TEST(SpanIndexTest, KeepsExactlyTheSpansTheSummaryCheckKeeps) {
    // A fixed seed makes every failure reproducible from the round number in the message.
    std::mt19937 rng(70);
    std::size_t kept = 0;
    std::size_t ruledOut = 0;
    for (int round = 0; round < 300; ++round) {
        // Up to 70 words, so a PositionSet spans more than one 64-bit word.
        const std::size_t W = 1 + rng() % 70;
        std::vector<std::string> words;
        for (std::size_t w = 0; w < W; ++w) {
            std::string word;
            const std::size_t roll = rng() % 40;
            // One roll in 40 makes an empty word and one a word of 250 to 259 letters, past what
            // byte counts judge. The rest have 1 to 9 letters from a six-letter alphabet, so words
            // share many characters.
            const std::size_t length = roll == 0 ? 0 : roll == 1 ? 250 + rng() % 10 : 1 + rng() % 9;
            for (std::size_t k = 0; k < length; ++k) word += static_cast<char>('a' + rng() % 6);
            // Roll 2 appends a non-ASCII letter, making multi-word spans with that word unjudged.
            if (roll == 2) word += "\u00E9";
            words.push_back(word);
        }
        std::vector<Characters> characters;
        std::vector<CharacterSummary> summaries;
        for (const auto& w : words) characters.push_back(vocabulary::characters(w));
        for (const auto& c : characters) summaries.push_back(summary(c));
        std::vector<IndexedWord> indexed;
        for (std::size_t w = 0; w < W; ++w)
            indexed.push_back({&summaries[w], words[w].find("\u00E9") == std::string::npos});

        // Floor 0 must keep every span; 1.5 cannot be reached, so only unjudged spans survive.
        for (const float floorValue : {0.0f, 0.5f, 0.6f, 0.9f, 1.5f}) {
            const SimilarityFloor floor(floorValue);
            const SpanIndex single(indexed, floor);
            for (std::size_t count = 1; count <= 4; ++count) {
                for (const bool spaced : {false, true}) {
                    if (count == 1 && spaced) continue;
                    std::optional<SpanIndex> joined;
                    if (count > 1) joined.emplace(single, count, spaced);
                    const SpanIndex& index = count == 1 ? single : *joined;
                    for (int f = 0; f < 4; ++f) {
                        std::string formText;
                        const std::size_t formLength = 1 + rng() % 14;
                        for (std::size_t k = 0; k < formLength; ++k)
                            formText += rng() % 8 == 0 && spaced ? ' ' : static_cast<char>('a' + rng() % 6);
                        const CharacterSummary form = summary(vocabulary::characters(formText));
                        PositionSet found(W);
                        index.addCandidates(form, found);
                        for (std::size_t p = 0; p < W; ++p) {
                            // Positions too near the end to start a span must never be set.
                            if (p + count > W) {
                                EXPECT_FALSE(found.test(p)) << "no span starts at " << p;
                                continue;
                            }
                            std::string span;
                            bool judged = true;
                            for (std::size_t k = p; k < p + count; ++k) {
                                // Non-ASCII words leave single-word spans judged but make any
                                // longer span unjudged.
                                judged = judged && (count == 1 || indexed[k].ascii);
                                if (words[k].empty()) continue;
                                if (!span.empty() && spaced) span += ' ';
                                span += words[k];
                            }
                            const CharacterSummary s = summary(vocabulary::characters(span));
                            // A span of 255 or more characters is unjudged even when all its words
                            // are ASCII.
                            judged = judged && s.length < 255;
                            const bool expected = !judged || mayReachSimilarity(s, form, floor);
                            ASSERT_EQ(found.test(p), expected)
                                << "round " << round << " floor " << floorValue << " count " << count << " spaced "
                                << spaced << " at " << p << ": '" << span << "' against '" << formText << "'";
                            ++(expected ? kept : ruledOut);
                        }
                    }
                }
            }
        }
    }
    // Both outcomes are well represented.
    EXPECT_GT(kept, 10000u);
    // Both thresholds ensure the comparison is not trivially passing by keeping or dropping
    // everything.
    EXPECT_GT(ruledOut, 10000u);
}

}  // namespace
}  // namespace auralith::vocabulary

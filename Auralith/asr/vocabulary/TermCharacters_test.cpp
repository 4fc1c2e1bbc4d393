#include "Auralith/asr/vocabulary/TermCharacters.h"

#include <gtest/gtest.h>

#include <random>

#include "Auralith/foundation/Language.h"

namespace auralith::vocabulary {
namespace {

// The fast similarity (bit-parallel, with a floor) and the bounded distance
// against the plain edit distance table, over small alphabets so texts share much, and lengths on
// both sides of the 64 characters one machine word holds.
TEST(TermCharactersTest, SimilarityAgreesWithThePlainEditDistance) {
    std::mt19937 rng(7);
    const float floors[] = {0.0f, 0.5f, 0.6f, 0.9f, 1.0f};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t alphabet = 2 + rng() % 5;
        const auto text = [&] {
            const std::size_t length = rng() % 4 == 0 ? rng() % 80 : rng() % 12;
            Characters out;
            for (std::size_t k = 0; k < length; ++k)
                out.push_back(rng() % 7 == 0 ? U'\u00E9' + static_cast<char32_t>(rng() % alphabet)
                                             : U'a' + static_cast<char32_t>(rng() % alphabet));
            return out;
        };
        const Characters a = text();
        const Characters b = rng() % 3 == 0 ? a : text();
        const std::size_t distance = StringUtils::levenshteinDistance(a, b);
        const std::size_t longer = std::max(a.size(), b.size());
        const float exact = longer == 0 ? 1.0f : 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}, distance, longer + 5}) {
            const std::size_t within = distanceWithin(a, b, limit);
            if (distance <= limit)
                EXPECT_EQ(within, distance) << a.size() << "/" << b.size() << " within " << limit;
            else
                EXPECT_GT(within, limit) << a.size() << "/" << b.size() << " within " << limit;
        }
        for (const float floor : floors) {
            const float s = similarity(a, b, floor);
            if (exact >= floor || floor <= 0.0f)
                EXPECT_EQ(s, exact) << a.size() << "/" << b.size() << " at " << floor;
            else
                EXPECT_TRUE(s == -1.0f || s == exact) << a.size() << "/" << b.size() << " at " << floor;
        }
    }
}

// A prepared pattern gives what `similarity` gives for the pieces joined
// (glued, or with a space between non-empty ones), at every floor: patterns
// up to the 64 characters it holds, some characters outside ASCII, empty pieces.
TEST(TermCharactersTest, PatternsAgreeWithTheSimilarityOfTheJoinedText) {
    std::mt19937 rng(70);
    const float floors[] = {0.0f, 0.5f, 0.55f, 0.6f, 0.9f, 1.0f, 1.5f};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t alphabet = 2 + rng() % 5;
        Characters pattern;
        const std::size_t patternLength = 1 + (rng() % 4 == 0 ? rng() % Pattern::kMaxLength : rng() % 12);
        for (std::size_t k = 0; k < patternLength; ++k)
            pattern.push_back(rng() % 9 == 0   ? U'\u00E9'
                              : rng() % 9 == 0 ? U' '
                                               : U'a' + static_cast<char32_t>(rng() % alphabet));
        std::vector<std::string> words(1 + rng() % 4);
        for (auto& w : words)
            for (std::size_t k = rng() % 5 == 0 ? 0 : 1 + rng() % 8; k > 0; --k)
                w += static_cast<char>('a' + rng() % alphabet);
        const bool spaced = rng() % 2 == 0;
        std::string joined;
        for (const auto& w : words) {
            if (w.empty()) continue;
            if (spaced && !joined.empty()) joined += ' ';
            joined += w;
        }
        const std::vector<std::string_view> pieces(words.begin(), words.end());
        const Pattern prepared(pattern);
        for (const float floor : floors)
            ASSERT_EQ(prepared.similarity(pieces.data(), pieces.size(), spaced, joined.size(), SimilarityFloor(floor)),
                      similarity(pattern, characters(joined), floor))
                << joined << " at " << floor;
    }
}

// The tabled floor decides as the similarity's own arithmetic does.
TEST(TermCharactersTest, SimilarityFloorMatchesTheDivision) {
    for (const float floor : {0.0f, 0.3f, 0.55f, 0.6f, 0.8f, 0.9f, 1.0f, 1.5f}) {
        const SimilarityFloor tabled(floor);
        for (std::size_t longer = 1; longer < 300; ++longer)
            for (std::size_t distance = 0; distance <= longer; ++distance)
                ASSERT_EQ(tabled.reaches(distance, longer),
                          1.0f - static_cast<float>(distance) / static_cast<float>(longer) >= floor)
                    << floor << " " << distance << "/" << longer;
    }
}

}  // namespace
}  // namespace auralith::vocabulary

/*
 * Tests for the language table, the token filter and both edit distances. Raw values are checked
 * to round-trip for every language. The filter is checked against its script rule, its tie and
 * length rules and the softmax share it reports. The bounded edit distance is checked exactly at,
 * below and above its limit, and with a row too long for the stack buffer.
 */
#include "Auralith/foundation/Language.h"

#include <gtest/gtest.h>

#include <cmath>

namespace auralith {
namespace {

// Eighteen languages, five of them written in Cyrillic; Serbian and Bosnian are checked on
// opposite sides of that split.
TEST(LanguageTest, RawValuesAndScripts) {
    EXPECT_EQ(allLanguages().size(), 18u);
    EXPECT_EQ(languageFromRawValue("en"), Language::english);
    EXPECT_FALSE(languageFromRawValue("EN"));
    EXPECT_FALSE(languageFromRawValue("en-US"));
    EXPECT_EQ(languageFromRawValue("sr"), Language::serbian);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::bosnian), Script::latin);
    int cyrillic = 0;
    for (Language l : allLanguages()) {
        // Each raw value maps back to its own language, so no two languages share a raw value.
        EXPECT_EQ(languageFromRawValue(rawValue(l)), l);
        cyrillic += script(l) == Script::cyrillic;
    }
    EXPECT_EQ(cyrillic, 5);
}

TEST(LanguageTest, TokenFilterTable) {
    // Id 1 is the "▁" marker alone, so its text is empty after stripping and it qualifies under
    // either script.
    const std::unordered_map<int, std::string> vocab{
        {1, "\u2581"},          {2, "\u2581при"},    {3, "\u2581hi"},      {4, "\u258112,"},
        {5, "straße"},          {6, "łza"},          {7, "și"},            {8, "\u2581мир"},
        {9, "αβ"},              {10, "привет"},
    };
    struct Case {
        const char* what;
        std::vector<int> ids;
        std::vector<float> logits;
        Script script;
        std::optional<int> chosen;
    };
    // In "cyrillic letters", id 3 has the larger logit (9 against 1) but is Latin, so id 2 wins.
    // In "latin extended", Greek id 9 is skipped and id 7 wins with logit 3 over 2 and 1. In "ids
    // cut to the logits", only id 10 is looked at, and it is Cyrillic.
    const Case cases[] = {
        {"marker only, latin", {1}, {0}, Script::latin, 1},
        {"marker only, cyrillic", {1}, {0}, Script::cyrillic, 1},
        {"cyrillic letters", {3, 2}, {9, 1}, Script::cyrillic, 2},
        {"ascii letters are not cyrillic", {3}, {1}, Script::cyrillic, std::nullopt},
        {"digits and a comma", {4}, {1}, Script::cyrillic, 4},
        {"latin extended", {9, 5, 6, 7}, {9, 1, 2, 3}, Script::latin, 7},
        {"greek is not latin", {9}, {1}, Script::latin, std::nullopt},
        {"ties go to the earlier", {8, 2}, {2, 2}, Script::cyrillic, 8},
        {"unknown ids", {100, 101, 102}, {1, 2, 3}, Script::latin, std::nullopt},
        {"ids cut to the logits", {10, 3}, {1}, Script::latin, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = TokenLanguageFilter::selectToken(c.ids, c.logits, vocab, c.script);
        EXPECT_EQ(r ? std::optional<int>(r->tokenId) : std::nullopt, c.chosen) << c.what;
    }
    // With an empty vocabulary, id 1 has no text, so it never qualifies.
    EXPECT_FALSE(TokenLanguageFilter::selectToken(std::vector<int>{1}, std::vector<float>{1}, {}, Script::latin));
}

TEST(LanguageTest, TokenFilterProbabilityIsTheShareAmongAllCandidates) {
    const std::unordered_map<int, std::string> vocab{{1, "a"}, {2, "б"}};
    // Id 2 is Cyrillic, so id 1 is chosen despite its lower logit. Its share counts both
    // candidates: e^2 / (e^2 + e^5) = 1 / (1 + e^3), about 0.047.
    auto r = TokenLanguageFilter::selectToken(std::vector<int>{1, 2}, std::vector<float>{2.0f, 5.0f}, vocab, Script::latin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tokenId, 1);
    EXPECT_NEAR(r->probability, 1.0 / (1.0 + std::exp(3.0)), 1e-6);
    // An infinite logit on the rejected candidate leaves the chosen one a share of exactly zero.
    auto inf = TokenLanguageFilter::selectToken(std::vector<int>{1, 2}, std::vector<float>{1.0f, INFINITY}, vocab,
                                                Script::latin);
    ASSERT_TRUE(inf);
    EXPECT_EQ(inf->probability, 0.0f);
    // A lone candidate holds the whole softmax, exactly 1.
    auto only = TokenLanguageFilter::selectToken(std::vector<int>{1}, std::vector<float>{3.0f}, vocab, Script::latin);
    EXPECT_EQ(only->probability, 1.0f);
}

TEST(LanguageTest, LevenshteinTable) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    // "ab" against "ba" costs 2 because a swap counts as two substitutions, not one transposition.
    const Case cases[] = {
        {"saturday", "sunday", 3}, {"", "abc", 3}, {"abc", "", 3}, {"abc", "abc", 0}, {"ab", "ba", 2},
        {"caf\u00e9", "cafe\u0301", 0},   // precomposed and combining forms are one character
        {"\u00e9", "e", 1},
        {"👍🏽a", "a", 1},              // an emoji with its modifier is one character
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // The list overload compares elements; dropping the middle 2 costs one deletion.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1u);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<std::string>{}, std::vector<std::string>{"a", "b"}), 2u);
}

TEST(LanguageTest, LevenshteinWithinALimit) {
    // The spans view the strings byte by byte, so these are byte distances, not character
    // distances.
    const auto within = [](std::string_view a, std::string_view b, std::size_t limit) {
        return StringUtils::levenshteinDistanceWithin(std::span<const char>(a), std::span<const char>(b), limit);
    };
    EXPECT_EQ(within("saturday", "sunday", 3), 3u);  // exact at the limit
    EXPECT_EQ(within("saturday", "sunday", 5), 3u);
    EXPECT_GT(within("saturday", "sunday", 2), 2u);  // above the limit: some value above it
    // The lengths differ by 6, which is more than 3, so the result is limit + 1 before any row is
    // built.
    EXPECT_GT(within("abcdefgh", "ab", 3), 3u);      // the length difference alone is too much
    EXPECT_EQ(within("", "abc", 3), 3u);
    EXPECT_EQ(within("abc", "abc", 0), 0u);
    // Rows longer than the stack buffer.
    const std::string longA(100, 'a');
    std::string longB = longA;
    longB[50] = 'b';
    EXPECT_EQ(within(longA, longB, 100), 1u);
}

}  // namespace
}  // namespace auralith

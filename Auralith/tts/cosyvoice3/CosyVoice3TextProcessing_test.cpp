#include <gtest/gtest.h>

#include "Auralith/tts/cosyvoice3/CosyVoice3ChineseNormalizer.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TextChunker.h"

namespace auralith {
namespace {

namespace N = CosyVoice3ChineseNormalizer;
namespace T = CosyVoice3TextChunker;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(CosyVoice3ChineseNormalizerTest, Normalize) {
    const std::pair<std::string, std::string> cases[] = {
        {"\u7B2C1\u7AE0.", "\u7B2C\u4E00\u7AE0\u3002"},                        // 第1章. → 第一章。
        {"2024", "\u4E8C\u96F6\u4E8C\u56DB"},                                  // digit by digit
        {"\uFF11", "\uFF11"},                                                  // only ASCII digits
        {"ab cd", "ab cd"},
        {"\u4E2D \u6587", "\u4E2D\u6587"},                                     // 中 文 → 中文
        {"a  b", "ab"},                                                        // a space beside a space goes
        {" \tab\n", "ab"},
        {"a\nb", "ab"},
        {"5m\u00B2 2m\u00B3", "\u4E94m\u5E73\u65B9\u4E8Cm\u7ACB\u65B9"},  // the space now follows 方
        {"a - b", "a\uFF0Cb"},
        {"\uFF08\u6CE8\uFF09\u4F60\u597D\uFF0C", "\u6CE8\u4F60\u597D\u3002"},  // （注）你好， → 注你好。
        {"\u3010x\u3011`y`", "xy"},
        {"\uFF0C\uFF0C", "\u3002"},
        {"\u597D,\u3001\uFF0C", "\u597D\u3002"},
        {"A\u2014\u2014B", "A B"},
        {"\u4E2D\u2014\u2014\u6587", "\u4E2D \u6587"},                         // the new space is kept
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(N::normalize(in), out) << in;
}

TEST(CosyVoice3ChineseNormalizerTest, CharacterClasses) {
    EXPECT_FALSE(N::containsChinese("hello"));
    EXPECT_FALSE(N::containsChinese("\uD55C\uAD6D\uC5B4"));  // Hangul only
    EXPECT_TRUE(N::containsChinese("abc\u4E2D"));
    EXPECT_FALSE(N::containsChinese("\u3400"));             // extension A is not counted here

    EXPECT_TRUE(N::isOnlyPunctuation(""));
    EXPECT_TRUE(N::isOnlyPunctuation("\u3002\uFF0C!"));
    EXPECT_TRUE(N::isOnlyPunctuation("+ $\t\u00A0\u3000\u2026"));
    EXPECT_FALSE(N::isOnlyPunctuation("a."));
    EXPECT_FALSE(N::isOnlyPunctuation("!\n"));
    EXPECT_FALSE(N::isOnlyPunctuation("1"));
}

TEST(CosyVoice3TextChunkerTest, Estimates) {
    const std::pair<std::string, int> cases[] = {
        {"\u4E2D\u6587", 15}, {"ab", 3}, {"\u00E9", 3}, {"", 0},
        {"\u3042\uAC00\u3400", 23},  // kana, Hangul, extension A: 22.5 rounds up
        {"a\u00E9", 4},
    };
    for (const auto& [text, estimate] : cases) EXPECT_EQ(T::estimateSpeechTokens(text), estimate) << text;
}

TEST(CosyVoice3TextChunkerTest, ShortAndBlankText) {
    EXPECT_TRUE(T::chunk(" \n\t ").empty());
    EXPECT_TRUE(T::chunk("").empty());
    // An estimate equal to the budget (32.5 → 33) stays whole, terminators and all.
    EXPECT_EQ(T::chunk("  \u4E00\u4E8C\u3002\u4E09\u56DB\n", 33), (std::vector<std::string>{"\u4E00\u4E8C\u3002\u4E09\u56DB"}));
    EXPECT_EQ(T::chunk("\u4E00\u4E8C\u3002\u4E09\u56DB", 32), (std::vector<std::string>{"\u4E00\u4E8C\u3002", "\u4E09\u56DB"}));
}

TEST(CosyVoice3TextChunkerTest, CutsAtSentencesAndAtClausesOnceTheBudgetIsReached) {
    const std::string ten = repeat("\u5B57", 10);  // 75
    const std::string five = repeat("\u5B57", 5);  // 37.5
    // Terminators cut however short the piece; "，" and "、" only once the
    // piece holds 110 (ten + "，" is 78, ten + five + "，" is 118).
    const std::string text = five + "\u3002" + five + "\uFF01" + five + "\uFF1F" + ten + "\uFF0C" + five + "\uFF0C" +
                             ten + five + "\u3001" + five + "." + "ab!" + five;
    const std::vector<std::string> expected = {
        five + "\u3002", five + "\uFF01", five + "\uFF1F", ten + "\uFF0C" + five + "\uFF0C",
        ten + five + "\u3001", five + ".", "ab!", five,
    };
    EXPECT_EQ(T::chunk(text, 110), expected);
}

TEST(CosyVoice3TextChunkerTest, HardSplitsWithoutBoundaries) {
    // ASCII letters (1.5 each) with one space: cut there once the piece reaches 140.
    const std::string words = repeat("a", 60) + " " + repeat("b", 70);
    const auto pieces = T::chunk(words, 110);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], repeat("a", 60));
    EXPECT_EQ(pieces[1], repeat("b", 70));

    // No space: cut at the character that reaches max + 30 (19 ideographs = 142.5 → 143).
    const auto ideographs = T::chunk(repeat("\u5B57", 40), 110);
    ASSERT_EQ(ideographs.size(), 3u);
    EXPECT_EQ(ideographs[0], repeat("\u5B57", 19));
    EXPECT_EQ(ideographs[1], repeat("\u5B57", 19));
    EXPECT_EQ(ideographs[2], repeat("\u5B57", 2));
}

}  // namespace
}  // namespace auralith

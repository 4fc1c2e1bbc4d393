/*
 * Tests inline pronunciation markup: extraction with word indexes, remapping of byte positions,
 * parsing and tokenizing of a single markup, and linear time over many unclosed brackets. It also
 * covers the shared markup pattern, the SSML/inline merge order, and fitting IPA tokens onto a
 * vocabulary. The expected values list tokens exactly but give scalar tokens only as a count.
 */
#include "Auralith/tts/TtsPhoneticOverride.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

using namespace TtsTextPreprocessor;
using Strings = std::vector<std::string>;

struct Expected {
    int wordIndex;
    Strings tokens;
    // Compared only with the size of scalarTokens.
    std::size_t scalarCount;
    std::string raw;
    std::string word;
};

TEST(PhoneticOverridesTest, ExtractsMarkupAndCountsWords) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        std::vector<Expected> overrides;
    };
    const Case cases[] = {
        {"one override", "say [tomato](/təˈmɑːtoʊ/) twice", "say tomato twice",
         {{1, {"təˈmɑːtoʊ"}, 9, "təˈmɑːtoʊ", "tomato"}}},
        {"no slashes", "[tomato](təˈmɑːtoʊ)", "[tomato](təˈmɑːtoʊ)", {}},
        {"second bracket first", "[a [b](/x/)", "[a b", {{1, {"x"}, 1, "x", "b"}}},
        {"blank before the parenthesis", "[word] (/x/)", "[word] (/x/)", {}},
        {"blank phonemes", "[word](/ /)", "[word](/ /)", {}},
        {"empty phonemes", "[word](//)", "[word](//)", {}},
        {"blank word", "[ ](/x/) a", "[ ](/x/) a", {}},
        {"two words", "[New York](/nuː jɔːk/) here", "New York here", {{0, {"nuː", "jɔːk"}, 8, "nuː jɔːk", "New York"}}},
        {"word after two", "[New York](/nuː jɔːk/) [here](/hɪɹ/)", "New York here",
         {{0, {"nuː", "jɔːk"}, 8, "nuː jɔːk", "New York"}, {2, {"hɪɹ"}, 3, "hɪɹ", "here"}}},
        {"inside a word", "x[y](/a/)z [v](/b/)", "xyz v", {{1, {"a"}, 1, "a", "y"}, {2, {"b"}, 1, "b", "v"}}},
        {"at the start", "[Hi](/haɪ/), you", "Hi, you", {{0, {"haɪ"}, 3, "haɪ", "Hi"}}},
        {"padded markup", "a [ b ](  / p  q /  ) c", "a b c", {{1, {"p", "q"}, 4, "p  q", "b"}}},
        {"combining mark keeps the word", "cafe\u0301 x [y](/a/)", "cafe\u0301 x y", {{2, {"a"}, 1, "a", "y"}}},
        {"emoji inside a word", "ab\U0001F600cd [y](/a/)", "ab\U0001F600cd y", {{1, {"a"}, 1, "a", "y"}}},
        {"emoji outside the BMP before", "\U0001F600 go [y](/a/)", "\U0001F600 go y", {{2, {"a"}, 1, "a", "y"}}},
        {"apostrophes and numbers", "don\u2032t 42 [y](/a/)", "don\u2032t 42 y", {{2, {"a"}, 1, "a", "y"}}},
        {"mark alone after a line break", "x\n\u0301 [y](/a/)", "x\n\u0301 y", {{1, {"a"}, 1, "a", "y"}}},
        {"word composed", "[cafe\u0301](/kafe/)", "caf\u00E9", {{0, {"kafe"}, 4, "kafe", "caf\u00E9"}}},
        {"two overrides", "[a](/x/) b [c](/y/)", "a b c", {{0, {"x"}, 1, "x", "a"}, {2, {"y"}, 1, "y", "c"}}},
        {"no bracket", "plain text", "plain text", {}},
        {"unclosed", "[a](/x/", "[a](/x/", {}},
    };
    // SCOPED_TRACE labels each failure with its case name. ASSERT_EQ ends the whole test on a
    // count mismatch, so the inner loop never indexes past either vector.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = extractPhoneticOverrides(c.input);
        EXPECT_EQ(result.text, c.output);
        ASSERT_EQ(result.overrides.size(), c.overrides.size());
        for (std::size_t i = 0; i < c.overrides.size(); ++i) {
            const auto& got = result.overrides[i];
            const auto& want = c.overrides[i];
            EXPECT_EQ(got.wordIndex, want.wordIndex);
            EXPECT_EQ(got.tokens, want.tokens);
            EXPECT_EQ(got.scalarTokens.size(), want.scalarCount);
            EXPECT_EQ(got.raw, want.raw);
            EXPECT_EQ(got.word, want.word);
        }
    }
}

TEST(PhoneticOverridesTest, MapsPositionsOntoTheExtractedText) {
    // "ab [cd](/x/) ef": before the markup, its "[", inside it, right after it, the end.
    const std::string text = "ab [cd](/x/) ef";
    // In "ab [cd](/x/) ef", offsets 1 and 3 stay put. Offset 5 is inside the markup and goes to 3,
    // the start of "cd". Offset 12 is the blank after ")" and goes to 5, 13 goes to 6, and 15 goes
    // to 8, the output length.
    std::vector<std::size_t> positions = {1, 3, 5, 12, 13, text.size()};
    const auto extracted = extractPhoneticOverrides(text, positions);
    EXPECT_EQ(extracted.text, "ab cd ef");
    EXPECT_EQ(positions, (std::vector<std::size_t>{1, 3, 3, 5, 6, 8}));

    // Without any "[", the extraction returns before touching the positions.
    std::vector<std::size_t> unchanged = {0, 2};
    extractPhoneticOverrides("no markup", unchanged);
    EXPECT_EQ(unchanged, (std::vector<std::size_t>{0, 2}));
}

TEST(PhoneticOverridesTest, ParsesOneMarkupAndItsTokens) {
    const std::string text = "x [New York](/nuː jɔːk/) y";
    // Byte 2 is the "["; byte 0 is "x" and byte 99 lies past the end, so both of those fail.
    const auto parsed = parsePhoneticOverride(text, 2);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->word, "New York");
    EXPECT_EQ(parsed->phonemes, "nuː jɔːk");
    EXPECT_EQ(parsed->tokens, (Strings{"nuː", "jɔːk"}));
    // The scalar tokens keep the blank between the two words.
    EXPECT_EQ(parsed->scalarTokens, (Strings{"n", "u", "ː", " ", "j", "ɔ", "ː", "k"}));
    // end points just past ")", so what follows is " y".
    EXPECT_EQ(text.substr(parsed->end), " y");
    EXPECT_FALSE(parsePhoneticOverride(text, 0));  // not a "["
    EXPECT_FALSE(parsePhoneticOverride(text, 99));

    EXPECT_EQ(parsePhonemeTokens(" \n "), PhonemeTokens{});
    // A tab and a double space both split tokens, while the scalar tokens keep every blank.
    EXPECT_EQ(parsePhonemeTokens(" h ə\tl  oʊ "), (PhonemeTokens{{"h", "ə", "l", "oʊ"}, {"h", " ", "ə", "\t", "l", " ", " ", "o", "ʊ"}}));
    EXPECT_EQ(unicodeScalarTokens("e\u0301"), (Strings{"e", "\u0301"}));
    EXPECT_TRUE(hasNonMarkScalar("e\u0301"));
    EXPECT_FALSE(hasNonMarkScalar("\u0301\u0302"));
    EXPECT_FALSE(hasNonMarkScalar(""));
}

// Every "[a](" finds its ")" only at the very end. The lookup table and the cheap slash test keep
// the run linear, and every markup is rejected.
TEST(PhoneticOverridesTest, ManyUnclosedBracketsStayLinear) {
    // Each "[a](" would otherwise look for its ")" across the whole rest of the text.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "[a](";
    text += ")";
    const auto result = extractPhoneticOverrides(text);
    EXPECT_EQ(result.text, text);
    EXPECT_TRUE(result.overrides.empty());
}

// The pattern also matches "[x](y)", which the extractor rejects, and group 1 leaves out the
// blanks around the content.
TEST(PhoneticOverridesTest, MarkupPatternFindsTheContent) {
    const auto& pattern = phoneticOverridePattern();
    const std::string text = "say [tomato]( /təˈmɑːtoʊ/ ) and [x](y)";
    const auto matches = pattern.allMatches(text);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].group(text, 1), "/təˈmɑːtoʊ/");
    EXPECT_EQ(matches[1].group(text, 1), "y");
    // Empty brackets fall below the 1-character minimum, and 257 characters exceed the 256
    // maximum.
    EXPECT_FALSE(pattern.matches("[](x)"));
    EXPECT_FALSE(pattern.matches("[" + std::string(257, 'a') + "](x)"));
    // Repeated calls return the same static object.
    EXPECT_EQ(&pattern, &phoneticOverridePattern());
}

// Builds an override with the given index and raw text, and the word "w".
TtsPhoneticOverride at(int index, const char* raw) { return {index, {raw}, {raw}, raw, "w"}; }

TEST(PhoneticOverridesTest, MergeKeepsSsmlFirstAtEqualIndexes) {
    const std::vector<TtsPhoneticOverride> ssml = {at(0, "s0"), at(3, "s3")};
    const std::vector<TtsPhoneticOverride> inline_ = {at(1, "i1"), at(3, "i3")};
    Strings order;
    for (const auto& o : mergeOverrides(ssml, inline_)) order.push_back(o.raw);
    // The tie at index 3 puts s3 before i3.
    EXPECT_EQ(order, (Strings{"s0", "i1", "s3", "i3"}));
    EXPECT_EQ(mergeOverrides({}, inline_), inline_);
    EXPECT_EQ(mergeOverrides(ssml, {}), ssml);
    // SSML overrides left over after the inline list runs out are appended at the end.
    EXPECT_EQ(mergeOverrides({at(5, "s5")}, {at(1, "i1"), at(2, "i2")}).back().raw, "s5");
}

TEST(IpaMappingTest, FitsTokensOntoTheVocabulary) {
    struct Case {
        const char* name;
        Strings tokens;
        std::unordered_set<std::string> vocabulary;
        Strings expected;
    };
    // "token held before any pair" shows that tokens present in the vocabulary are taken one by
    // one even when a pair alias exists.
    const Case cases[] = {
        {"pair alias", {"t", "ʃ"}, {"ʧ"}, {"ʧ"}},
        {"pair held as one symbol", {"t", "ʃ"}, {"tʃ", "ʧ"}, {"tʃ"}},
        {"token held before any pair", {"t", "ʃ"}, {"t", "ʃ", "ʧ"}, {"t", "ʃ"}},
        {"diphthong alias", {"eɪ"}, {"e"}, {"e"}},
        {"r for the IPA r", {"ɹ", "ɛ", "d"}, {"r", "ɛ", "d"}, {"r", "ɛ", "d"}},
        {"unmappable dropped", {"ʔ", "a"}, {"a"}, {"a"}},
        {"alias not in vocabulary", {"ɹ"}, {"ɛ"}, {}},
        {"tie bar affricate", {"d͡ʒ", "i"}, {"ʤ", "i"}, {"ʤ", "i"}},
        {"pair alias unusable, single alias used", {"ɒ", "ɪ"}, {"ɑ"}, {"ɑ"}},
        {"empty", {}, {"a"}, {}},
    };
    // The case name is attached to each failure.
    for (const auto& c : cases) EXPECT_EQ(mapIpaTokensToVocabulary(c.tokens, c.vocabulary), c.expected) << c.name;
}

}  // namespace
}  // namespace auralith

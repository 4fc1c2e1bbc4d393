/*
 * Tests MagpiePhonemeTokenizer with small token maps, dictionaries and heteronym lists written
 * into a temporary folder. The ids are chosen so each expected vector shows which path made each
 * id: space and punctuation, phonemes, or spelled letters. Cases cover splitting into pieces,
 * English upper-casing and spelling, German heteronyms (including a broken list), dictionary keys
 * matched by canonical equivalence, the space id in front of IPA overrides, and the error when the
 * dictionary is missing.
 */
#include "Auralith/tts/magpie/MagpiePhonemeTokenizer.h"

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/MagpieTokenizerTestFiles.h"

namespace auralith {
namespace {

using Ids = std::vector<std::int32_t>;
using Piece = MagpiePhonemeTokenizer::Piece;

// Space is 1 and punctuation 2–3, phonemes are 10–16, and upper-case letters used for spelling are
// 20–23.
constexpr std::string_view kEnglishMap =
    R"({" ": 1, ",": 2, "!": 3, "h": 10, "ə": 11, "l": 12, "oʊ": 13, "w": 14, "ɝ": 15, "d": 16,
        "Z": 20, "O": 21, "G": 22, "S": 23})";

class MagpiePhonemeTokenizerTest : public ::testing::Test {
protected:
    platform::Result<MagpiePhonemeTokenizer> english() {
        folder_.write("english_phoneme_token2id.json", kEnglishMap);
        folder_.write("english_phoneme_phoneme_dict.json",
                      R"({"HELLO": ["h", "ə", "l", "oʊ"], "WORLD": ["w", "ɝ", "l", "d"]})");
        return MagpiePhonemeTokenizer::load(MagpieLanguage::english, folder_.path());
    }
    testfiles::TokenizerFolder folder_;
};

TEST_F(MagpiePhonemeTokenizerTest, PiecesAreWordsAndSingleSeparators) {
    // The tab becomes " ", "ö" stays inside its word, and the digit 2 is a separator of its own.
    auto pieces = MagpiePhonemeTokenizer::pieces("Hello, wörld!\t2");
    EXPECT_EQ(pieces, (std::vector<Piece>{{Piece::Kind::word, "Hello"},
                                          {Piece::Kind::separator, ","},
                                          {Piece::Kind::separator, " "},
                                          {Piece::Kind::word, "wörld"},
                                          {Piece::Kind::separator, "!"},
                                          {Piece::Kind::separator, " "},
                                          {Piece::Kind::separator, "2"}}));
}

TEST_F(MagpiePhonemeTokenizerTest, EnglishWordsBecomePhonemesOrUpperCaseLetters) {
    auto tokenizer = english();
    ASSERT_TRUE(tokenizer) << tokenizer.error().description;
    // "Hello" becomes HELLO, giving 10, 11, 12, 13; "," gives 2 and the space 1; "world" gives 14,
    // 15, 12, 16; "!" gives 3.
    EXPECT_EQ(tokenizer->encode("Hello, world!"), (Ids{10, 11, 12, 13, 2, 1, 14, 15, 12, 16, 3}));
    // Unknown word: spelled with its upper-case letters (letters without an id skipped).
    EXPECT_EQ(tokenizer->encode("zogs"), (Ids{20, 21, 22, 23}));
    // Every white-space character is one space id.
    EXPECT_EQ(tokenizer->encode("hello  \tworld"), (Ids{10, 11, 12, 13, 1, 1, 1, 14, 15, 12, 16}));
    EXPECT_EQ(tokenizer->encode(""), Ids{});
}

TEST_F(MagpiePhonemeTokenizerTest, GermanHeteronymIsSpelledAsWritten) {
    folder_.write("german_phoneme_token2id.json", R"({"m": 1, "o": 2, "d": 3, "e": 4, "M": 5, "ˈ": 6, " ": 7})");
    folder_.write("german_phoneme_phoneme_dict.json", R"({"Modem": ["ˈ", "m", "o"], "Moment": ["m"]})");
    folder_.write("german_phoneme_heteronyms.json", R"(["Modem"])");
    auto tokenizer = MagpiePhonemeTokenizer::load(MagpieLanguage::german, folder_.path());
    ASSERT_TRUE(tokenizer) << tokenizer.error().description;
    // "Modem" is a heteronym, so it is spelled M, o, d, e, m as 5, 2, 3, 4, 1; the space gives 7;
    // "Moment" comes from the dictionary as ["m"], giving 1.
    EXPECT_EQ(tokenizer->encode("Modem Moment"), (Ids{5, 2, 3, 4, 1, 7, 1}));

    // A bad heteronym file is no error: the dictionary then decides.
    folder_.write("german_phoneme_heteronyms.json", "{broken");
    tokenizer = MagpiePhonemeTokenizer::load(MagpieLanguage::german, folder_.path());
    ASSERT_TRUE(tokenizer);
    // With no heteronyms loaded, "Modem" uses its dictionary entry ["ˈ", "m", "o"], giving 6, 1,
    // 2.
    EXPECT_EQ(tokenizer->encode("Modem"), (Ids{6, 1, 2}));
}

TEST_F(MagpiePhonemeTokenizerTest, DictionaryKeysMatchByCanonicalEquivalence) {
    folder_.write("spanish_phoneme_token2id.json", R"({"k": 1, "a": 2, "f": 3, "e": 4})");
    // Key decomposed, text precomposed (and upper-cased by the tokenizer).
    folder_.write("spanish_phoneme_phoneme_dict.json", R"({"CAFE\u0301": ["k", "a", "f", "e"]})");
    auto tokenizer = MagpiePhonemeTokenizer::load(MagpieLanguage::spanish, folder_.path());
    ASSERT_TRUE(tokenizer);
    // "café" is upper-cased to "CAFÉ" with a precomposed É and still finds the decomposed key.
    EXPECT_EQ(tokenizer->encode("caf\u00e9"), (Ids{1, 2, 3, 4}));
}

TEST_F(MagpiePhonemeTokenizerTest, OverridesStartWithTheSpaceToken) {
    auto tokenizer = english();
    ASSERT_TRUE(tokenizer);
    // Space id 1 first, then h and ə as 10 and 11.
    EXPECT_EQ(tokenizer->encodeIpaTokens({"h", "ə"}), (Ids{1, 10, 11}));
    // θ has no id in the English map, so the whole call fails instead of skipping it.
    auto missing = tokenizer->encodeIpaTokens({"h", "θ"});
    ASSERT_FALSE(missing);
    testfiles::expectMagpieError(missing.error(),
                                 MagpieError::invalidConstants("IPA override token 'θ' is not in en token2id map"));
}

TEST_F(MagpiePhonemeTokenizerTest, MissingDictionaryFailsAfterTheTokenMapLoaded) {
    folder_.write("german_phoneme_token2id.json", R"({"a": 1})");
    // The German token map exists but its phoneme dictionary does not.
    auto result = MagpiePhonemeTokenizer::load(MagpieLanguage::german, folder_.path());
    ASSERT_FALSE(result);
    testfiles::expectMagpieError(
        result.error(), MagpieError::tokenizerDataMissing("german_phoneme_phoneme_dict",
                                                          "german_phoneme_phoneme_dict.json"));
}

}  // namespace
}  // namespace auralith

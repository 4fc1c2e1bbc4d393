/*
 * Tests for the Mandarin tokenizer. The fixture writes the six JSON tables into a temporary folder
 * before each test, and each test builds the tokenizer through `load()`. The tests check that a
 * phrase wins over its characters, how tone ids are added, the letter and punctuation paths,
 * loading without the optional pinyin dictionaries, override tokens, and the errors for missing
 * required tables.
 */
#include "Auralith/tts/magpie/MagpieMandarinTokenizer.h"

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/MagpieTokenizerTestFiles.h"

namespace auralith {
namespace {

using Ids = std::vector<std::int32_t>;

class MagpieMandarinTokenizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The longest key here is four characters long, and `maxPhraseLength()` is expected to be
        // 4, so phrase length is counted in characters, not UTF-8 bytes.
        folder_.write("mandarin_pypinyin_phrase_dict.json",
                      R"({"中国": ["zhong1", "guo2"], "一二三四": ["yi1", "er4", "san1", "si4"]})");
        // "中" reads zhong4 here but zhong1 in the phrase table, so the output shows which
        // dictionary was used. "吗" has no tone digit, and the base of "好" is in neither the pinyin
        // table nor the token map.
        folder_.write("mandarin_pypinyin_char_dict.json",
                      R"({"中": ["zhong4"], "国": ["guo2"], "吗": ["ma"], "五": ["wu3"], "好": ["hao3"]})");
        // Only three bases have phoneme splits. Every other base (yi, er, san, si, wu) has to be
        // found whole in the token map.
        folder_.write("mandarin_phoneme_pinyin_dict.json",
                      R"({"zhong": ["zh", "ong"], "guo": ["g", "uo"], "ma": ["m", "a"]})");
        folder_.write("mandarin_phoneme_tone_dict.json", R"({"1": "#1", "2": "#2", "3": "#3", "4": "#4"})");
        // "A" maps to EY, which has id 30. "B" maps to BEE, which has no id, so the expected
        // output is the id of "B" itself (31).
        folder_.write("mandarin_phoneme_ascii_letter_dict.json", R"({"A": "EY", "B": "BEE"})");
        // "中" has an id only so that the test without a character dictionary can reach it. "ɕ"
        // exists only for the override test.
        folder_.write("mandarin_phoneme_token2id.json",
                      R"({"zh": 1, "ong": 2, "g": 3, "uo": 4, "m": 5, "a": 6, "wu": 7, "yi": 8, "er": 9,
                          "san": 10, "si": 19, "#1": 11, "#2": 12, "#3": 13, "#4": 14, "，": 20, "EY": 30,
                          "B": 31, "中": 40, "ɕ": 50})");
    }
    platform::Result<MagpieMandarinTokenizer> load() { return MagpieMandarinTokenizer::load(folder_.path()); }
    testfiles::TokenizerFolder folder_;
};

TEST_F(MagpieMandarinTokenizerTest, PhrasesCharactersLettersAndPunctuation) {
    auto tokenizer = load();
    ASSERT_TRUE(tokenizer) << tokenizer.error().description;
    EXPECT_EQ(tokenizer->language(), MagpieLanguage::mandarin);
    EXPECT_EQ(tokenizer->maxPhraseLength(), 4u);
    struct Case {
        std::string text;
        Ids ids;
    };
    // Trace of "中国": zhong1 gives zh 1, ong 2, #1 11, and guo2 gives g 3, uo 4, #2 12. In "一二三四五",
    // the phrase covers the first four characters; then 五 gives wu3, which is 7 followed by #3 13.
    const std::vector<Case> cases{
        // The phrase wins over its characters (zhong1, not zhong4).
        {"中国", {1, 2, 11, 3, 4, 12}},
        {"中", {1, 2, 14}},
        // Four-character phrase, then the fifth character alone; a base missing
        // from the pinyin table goes to the token map itself (wu, si, yi...).
        {"一二三四五", {8, 11, 9, 14, 10, 11, 19, 14, 7, 13}},
        // No tone digit: no tone id.
        {"吗", {5, 6}},
        // Letter table, then a letter whose mapped token has no id (its own id).
        {"AB", {30, 31}},
        {"中，吗", {1, 2, 14, 20, 5, 6}},
        // hao is neither in the pinyin table nor the map: only its tone id.
        {"好", {13}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer->encode(c.text), c.ids) << c.text;
}

// The phrase file is removed and the character file is not valid JSON, yet loading still succeeds.
// Phrase length falls back to 1, "中" reaches the token map as 40, "国" has no id and adds nothing,
// and the comma is 20.
TEST_F(MagpieMandarinTokenizerTest, WithoutPinyinDictionariesCharactersReachTheTokenMap) {
    folder_.remove("mandarin_pypinyin_phrase_dict.json");
    folder_.write("mandarin_pypinyin_char_dict.json", "[not an object");
    auto tokenizer = load();
    ASSERT_TRUE(tokenizer) << tokenizer.error().description;
    EXPECT_EQ(tokenizer->maxPhraseLength(), 1u);
    EXPECT_EQ(tokenizer->encode("中国，"), (Ids{40, 20}));
}

// Each override token is looked up in the token map directly. One unknown token fails the whole
// call, and the error message names that token.
TEST_F(MagpieMandarinTokenizerTest, OverrideTokensAndTheirMessage) {
    auto tokenizer = load();
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->encodeIpaTokens({"ɕ", "a"}), (Ids{50, 6}));
    auto missing = tokenizer->encodeIpaTokens({"x"});
    ASSERT_FALSE(missing);
    testfiles::expectMagpieError(missing.error(),
                                 MagpieError::invalidConstants("IPA override token 'x' is not in mandarin token2id map"));
}

// The two missing files produce errors with different first arguments: "mandarin" for the tone
// table and the map's own name for token2id.
TEST_F(MagpieMandarinTokenizerTest, RequiredTablesMissing) {
    folder_.remove("mandarin_phoneme_tone_dict.json");
    auto result = load();
    ASSERT_FALSE(result);
    testfiles::expectMagpieError(result.error(),
                                 MagpieError::tokenizerDataMissing("mandarin", "mandarin_phoneme_tone_dict.json"));

    // SetUp is called again to rewrite the removed tone file, so the second load fails only
    // because token2id is missing.
    SetUp();
    folder_.remove("mandarin_phoneme_token2id.json");
    result = load();
    ASSERT_FALSE(result);
    testfiles::expectMagpieError(result.error(), MagpieError::tokenizerDataMissing("mandarin_phoneme_token2id",
                                                                                   "mandarin_phoneme_token2id.json"));
}

}  // namespace
}  // namespace auralith

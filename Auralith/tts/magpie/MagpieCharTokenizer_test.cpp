/*
 * Tests the character tokenizer with token maps written into a scratch tokenizer folder. It covers
 * lookups by grapheme cluster with unmapped characters dropped, and override tokens mapped with no
 * added space. It also covers load failures for a missing file, an id beyond the 32-bit range and
 * malformed JSON.
 */
#include "Auralith/tts/magpie/MagpieCharTokenizer.h"

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/MagpieTokenizerTestFiles.h"
#include "platform/values/Json.h"

namespace auralith {
namespace {

using Ids = std::vector<std::int32_t>;

class MagpieCharTokenizerTest : public ::testing::Test {
protected:
    testfiles::TokenizerFolder folder_;
};

TEST_F(MagpieCharTokenizerTest, FrenchLosesOnlyTheCharacterMissingFromTheMap) {
    // "é" stored decomposed; the text writes it precomposed.
    folder_.write("french_chartokenizer_token2id.json",
                  R"({"c": 1, "a": 2, "f": 3, "e\u0301": 4, " ": 5, "o": 6, "k": 7})");
    auto tokenizer = MagpieCharTokenizer::load(MagpieLanguage::french, folder_.path());
    ASSERT_TRUE(tokenizer) << tokenizer.error().description;
    EXPECT_EQ(tokenizer->language(), MagpieLanguage::french);
    // The expected ids show the precomposed é finding the decomposed key 4, while "!" has no key
    // and is dropped.
    EXPECT_EQ(tokenizer->encode("caf\u00e9 ok!"), (Ids{1, 2, 3, 4, 5, 6, 7}));
    // No case change: "C" is not "c".
    EXPECT_EQ(tokenizer->encode("Coca"), (Ids{6, 1, 2}));
    EXPECT_EQ(tokenizer->encode(""), Ids{});
}

TEST_F(MagpieCharTokenizerTest, HindiSyllableIsOneKey) {
    folder_.write("hindi_chartokenizer_token2id.json", R"({"क": 10, "ि": 11, "कि": 12, "त": 13})");
    auto tokenizer = MagpieCharTokenizer::load(MagpieLanguage::hindi, folder_.path());
    ASSERT_TRUE(tokenizer);
    // "कि" is one grapheme cluster, so it takes key 12 rather than the separate keys for "क" and
    // "ि".
    EXPECT_EQ(tokenizer->encode("कित"), (Ids{12, 13}));
}

TEST_F(MagpieCharTokenizerTest, OverrideTokensMapStraightToIds) {
    folder_.write("french_chartokenizer_token2id.json", R"({" ": 1, "ʁ": 2, "ɔ": 3})");
    auto tokenizer = MagpieCharTokenizer::load(MagpieLanguage::french, folder_.path());
    ASSERT_TRUE(tokenizer);
    // No space token in front for character tokenizers.
    EXPECT_EQ(tokenizer->encodeIpaTokens({"ʁ", "ɔ"}), (Ids{2, 3}));
    // One unknown token fails the whole call, and the message names the token and the language
    // code.
    auto missing = tokenizer->encodeIpaTokens({"ʁ", "x"});
    ASSERT_FALSE(missing);
    testfiles::expectMagpieError(missing.error(),
                                 MagpieError::invalidConstants("IPA override token 'x' is not in fr token2id map"));
}

TEST_F(MagpieCharTokenizerTest, TokenMapFaults) {
    // No file has been written yet, so the load reports the missing map by its name and its file
    // name.
    auto absent = MagpieCharTokenizer::load(MagpieLanguage::french, folder_.path());
    ASSERT_FALSE(absent);
    testfiles::expectMagpieError(absent.error(), MagpieError::tokenizerDataMissing("french_chartokenizer_token2id",
                                                                                   "french_chartokenizer_token2id.json"));

    // 2147483648 is one past the largest signed 32-bit id.
    folder_.write("french_chartokenizer_token2id.json", R"({"a": 2147483648})");
    auto outOfRange = MagpieCharTokenizer::load(MagpieLanguage::french, folder_.path());
    ASSERT_FALSE(outOfRange);
    EXPECT_TRUE(isMagpieError(outOfRange.error(), MagpieError::Case::invalidConstants));

    // A value that is not a number, a JSON array and unparsable text all fail in the JSON error
    // domain.
    for (std::string_view bad : {R"({"a": "one"})", R"(["a"])", "{not json"}) {
        folder_.write("french_chartokenizer_token2id.json", bad);
        auto result = MagpieCharTokenizer::load(MagpieLanguage::french, folder_.path());
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().domain, platform::kJsonErrorDomain) << bad;
    }

    // The signed 32-bit extremes themselves load.
    folder_.write("french_chartokenizer_token2id.json", R"({"a": -2147483648, "b": 2147483647})");
    EXPECT_TRUE(MagpieCharTokenizer::load(MagpieLanguage::french, folder_.path()));
}

}  // namespace
}  // namespace auralith

/*
 * Tests MagpieTokenizer against small JSON files written into a temporary folder. They cover
 * padding and the 256-id limit, inline IPA overrides with and without permission, and caching per
 * language. They also cover retry after a failed load, one shared load across threads, and which
 * tokenizer kind each language gets.
 */
#include "Auralith/tts/magpie/MagpieTokenizer.h"

#include <gtest/gtest.h>

#include <thread>

#include "Auralith/tts/magpie/MagpieTokenizerTestFiles.h"

namespace auralith {
namespace {

using Ids = std::vector<std::int32_t>;
// Differs from every id in the maps written here, so its place in the output is unambiguous.
constexpr std::int32_t kEos = 99;

class MagpieTokenizerTest : public ::testing::Test {
protected:
    void writeFrench() const {
        // The bar has its own id, 4, so the test with overrides off can show the bars encoded
        // literally.
        folder_.write("french_chartokenizer_token2id.json", R"({"a": 1, "b": 2, " ": 3, "|": 4, "ʁ": 5})");
    }
    MagpieSynthesisOptions overrides(bool allowed) const {
        MagpieSynthesisOptions options;
        options.allowIpaOverride = allowed;
        return options;
    }
    // Only the first realLength ids, which end with the end id. The zero padding is dropped.
    static Ids realIds(const MagpieTokenizedText& tokenized) {
        return Ids(tokenized.paddedIds.begin(), tokenized.paddedIds.begin() + tokenized.realLength);
    }

    testfiles::TokenizerFolder folder_;
    // Declared after folder_, so the folder exists when the tokenizer is built. Files can still be
    // written later, since loading waits for first use.
    MagpieTokenizer tokenizer_{folder_.path(), kEos};
};

// Empty text yields no ids, so pad adds the end id alone: slot 0 holds 99 and mask 1, and the
// other 255 slots hold 0.
TEST_F(MagpieTokenizerTest, EmptyTextIsTheEndIdAlonePaddedWithItsMask) {
    writeFrench();
    auto result = tokenizer_.tokenize("", MagpieLanguage::french, overrides(true));
    ASSERT_TRUE(result) << result.error().description;
    Ids expectedIds(256, 0);
    expectedIds[0] = kEos;
    std::vector<float> expectedMask(256, 0.0f);
    expectedMask[0] = 1.0f;
    EXPECT_EQ(*result, (MagpieTokenizedText{expectedIds, expectedMask, 1}));
}

TEST_F(MagpieTokenizerTest, PaddingAndTheLengthLimit) {
    // The input already ends with the end id, so no second one is added.
    auto ended = tokenizer_.pad({7, kEos});
    ASSERT_TRUE(ended);
    EXPECT_EQ(realIds(*ended), (Ids{7, kEos}));

    // 255 ids plus the end id make exactly 256, filling every slot with mask 1.
    auto full = tokenizer_.pad(Ids(255, 7));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->realLength, 256);
    EXPECT_EQ(full->paddedIds.back(), kEos);
    EXPECT_EQ(full->mask, std::vector<float>(256, 1.0f));

    // 256 ids plus the end id make 257, one past the limit.
    auto tooLong = tokenizer_.pad(Ids(256, 7));
    ASSERT_FALSE(tooLong);
    testfiles::expectMagpieError(tooLong.error(), MagpieError::textTooLong(257, 256));
}

TEST_F(MagpieTokenizerTest, OverridesAreReadOnlyWhenAllowed) {
    writeFrench();
    // Parses as text "a ", override ʁ, text " b", giving 1,3 then 5 then 3,2 and the end id.
    auto on = tokenizer_.tokenize("a |ʁ| b", MagpieLanguage::french, overrides(true));
    ASSERT_TRUE(on) << on.error().description;
    EXPECT_EQ(realIds(*on), (Ids{1, 3, 5, 3, 2, kEos}));
    // With overrides off, both bars stay in as id 4.
    auto off = tokenizer_.tokenize("a |ʁ| b", MagpieLanguage::french, overrides(false));
    ASSERT_TRUE(off);
    EXPECT_EQ(realIds(*off), (Ids{1, 3, 4, 5, 4, 3, 2, kEos}));
    // x has no entry in the map, so the override fails with invalidConstants.
    auto missing = tokenizer_.tokenize("a |x|", MagpieLanguage::french, overrides(true));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isMagpieError(missing.error(), MagpieError::Case::invalidConstants));
}

TEST_F(MagpieTokenizerTest, PhonemeOverridesStartWithTheSpaceId) {
    // The expected ids show "ok" giving 4,5 and the override segment giving the space id 1 before
    // h and ə.
    folder_.write("english_phoneme_token2id.json", R"({" ": 1, "h": 2, "ə": 3, "O": 4, "K": 5})");
    folder_.write("english_phoneme_phoneme_dict.json", R"({})");
    auto result = tokenizer_.tokenize("ok|h ə|", MagpieLanguage::english, overrides(true));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(realIds(*result), (Ids{4, 5, 1, 2, 3, kEos}));
}

TEST_F(MagpieTokenizerTest, LoadsOncePerLanguageAndRetriesAFailedLoad) {
    // No file has been written yet, so the load fails with tokenizerDataMissing and nothing is
    // cached.
    auto missing = tokenizer_.tokenize("ab", MagpieLanguage::french, overrides(true));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isMagpieError(missing.error(), MagpieError::Case::tokenizerDataMissing));

    writeFrench();
    auto first = tokenizer_.tokenize("ab", MagpieLanguage::french, overrides(true));
    ASSERT_TRUE(first) << first.error().description;
    // The map is kept: removing the file changes nothing.
    folder_.remove("french_chartokenizer_token2id.json");
    auto second = tokenizer_.tokenize("ab", MagpieLanguage::french, overrides(true));
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    // Two lookups return the same object, so the cache hands out one shared instance.
    auto a = tokenizer_.tokenizer(MagpieLanguage::french);
    auto b = tokenizer_.tokenizer(MagpieLanguage::french);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get(), b->get());
}

// A second thread and the test thread ask for French at the same moment. value_or(nullptr) turns a
// failure into null, which the assert catches.
TEST_F(MagpieTokenizerTest, ConcurrentCallsShareOneLoadedTokenizer) {
    writeFrench();
    std::shared_ptr<const MagpieLanguageTokenizer> seen[2];
    std::thread other([&] { seen[0] = tokenizer_.tokenizer(MagpieLanguage::french).value_or(nullptr); });
    seen[1] = tokenizer_.tokenizer(MagpieLanguage::french).value_or(nullptr);
    other.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(MagpieTokenizerTest, EachLanguageGetsItsKindOfTokenizer) {
    // The Hindi character tokenizer needs only its token map. The Vietnamese phoneme tokenizer
    // needs its map and its phoneme dictionary.
    folder_.write("hindi_chartokenizer_token2id.json", R"({"कि": 1})");
    folder_.write("vietnamese_phoneme_token2id.json", R"({"a": 1})");
    folder_.write("vietnamese_phoneme_phoneme_dict.json", R"({"a": ["a"]})");
    for (auto language : {MagpieLanguage::hindi, MagpieLanguage::vietnamese}) {
        auto loaded = tokenizer_.tokenizer(language);
        ASSERT_TRUE(loaded) << rawValue(language);
        EXPECT_EQ((*loaded)->language(), language);
    }
    // No Mandarin files exist here, so its load must fail.
    auto mandarin = tokenizer_.tokenizer(MagpieLanguage::mandarin);
    ASSERT_FALSE(mandarin);
    EXPECT_TRUE(isMagpieError(mandarin.error(), MagpieError::Case::tokenizerDataMissing));
}

}  // namespace
}  // namespace auralith

/*
 * Checks that language codes parse exactly and round-trip, that every language has the expected
 * name, token and ten-id prompt in declaration order, that hashing follows the code, that the
 * audio constants agree, and that each error keeps its prefix, case name and kind when it becomes
 * a platform error.
 */
#include "Auralith/asr/cohere/CohereAsrConfig.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace auralith {
namespace {

TEST(CohereAsrConfigTest, LanguageCodesAreExactAndCaseSensitive) {
    // Matching is exact: a different case, a region suffix or an empty string all fail.
    for (const char* code : {"EN", "en-US", "", "En"}) EXPECT_FALSE(CohereLanguage::fromRawValue(code)) << code;
    EXPECT_EQ(*CohereLanguage::fromRawValue("en"), CohereLanguage::english);
    EXPECT_EQ(*CohereLanguage::fromRawValue("el"), CohereLanguage::greek);
    EXPECT_EQ(*CohereLanguage::fromRawValue("zh"), CohereLanguage::chinese);
    // Every case must parse back from its own code.
    for (CohereLanguage language : CohereLanguage::allCases())
        EXPECT_EQ(*CohereLanguage::fromRawValue(language.rawValue()), language);
}

TEST(CohereAsrConfigTest, EveryCaseInOrderWithItsNameTokenAndPrompt) {
    struct Row {
        const char* code;
        const char* name;
        int token;
    };
    // The expected values are written out here, separately from kLanguages, so an edit to either
    // table makes this test fail.
    const Row rows[] = {{"en", "English", 62},  {"fr", "French", 69},     {"de", "German", 76},
                        {"es", "Spanish", 169}, {"it", "Italian", 97},    {"pt", "Portuguese", 149},
                        {"nl", "Dutch", 60},    {"pl", "Polish", 148},    {"el", "Greek", 77},
                        {"ar", "Arabic", 28},   {"ja", "Japanese", 98},   {"zh", "Chinese", 50},
                        {"vi", "Vietnamese", 194}, {"ko", "Korean", 110}};
    const auto& cases = CohereLanguage::allCases();
    ASSERT_EQ(cases.size(), std::size(rows));
    EXPECT_EQ(cases.front(), CohereLanguage::english);
    EXPECT_EQ(cases.back(), CohereLanguage::korean);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].rawValue(), rows[i].code);
        EXPECT_EQ(cases[i].displayName(), rows[i].name);
        EXPECT_EQ(cases[i].tokenId(), rows[i].token);
        const auto prompt = cases[i].promptTokenIds();
        // The language token appears at positions 4 and 5 of the prompt, and the other eight ids
        // are the same for every language.
        EXPECT_EQ(prompt, (std::vector<int>{13764, 7, 4, 16, rows[i].token, rows[i].token, 5, 9, 11, 13}));
    }
    EXPECT_EQ(CohereLanguage(CohereLanguage::english).promptTokenIds(),
              (std::vector<int>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
}

TEST(CohereAsrConfigTest, EqualLanguagesHashEquallyAndAllFourteenAreDistinct) {
    std::hash<CohereLanguage> hash;
    // The hash depends only on the code, so a case built directly and one parsed from "de" hash
    // the same.
    EXPECT_EQ(hash(CohereLanguage::german), hash(*CohereLanguage::fromRawValue("de")));
    std::unordered_set<CohereLanguage> set(CohereLanguage::allCases().begin(), CohereLanguage::allCases().end());
    // The 14 codes are distinct, so the set keeps all of them.
    EXPECT_EQ(set.size(), 14u);
}

TEST(CohereAsrConfigTest, ConstantsAgreeWithTheModelShapes) {
    EXPECT_EQ(CohereAsrConfig::maxSamples, 560000);
    // 30 s of stride × 16000 gives 480000 samples, and 5 s of overlap gives 80000; together they
    // make 560000, the 35 s maximum.
    EXPECT_EQ(CohereAsrConfig::chunkStrideSeconds * CohereAsrConfig::sampleRate, 480000.0f);
    EXPECT_EQ(CohereAsrConfig::chunkOverlapSeconds * CohereAsrConfig::sampleRate, 80000.0f);
    EXPECT_EQ(CohereAsrConfig::SpecialTokens::eosTokenId, 3);
}

TEST(CohereAsrConfigTest, ErrorsDescribeThemselvesWithTheirPrefix) {
    struct Row {
        CohereAsrError error;
        const char* description;
        const char* caseName;
    };
    const Row rows[] = {
        {CohereAsrError::modelNotFound("x"), "Model not found: x", "modelNotFound"},
        {CohereAsrError::encodingFailed("x"), "Encoding failed: x", "encodingFailed"},
        {CohereAsrError::decodingFailed("Missing updated cache for layer 3"),
         "Decoding failed: Missing updated cache for layer 3", "decodingFailed"},
        {CohereAsrError::invalidInput("Audio too short to extract mel features"),
         "Invalid input: Audio too short to extract mel features", "invalidInput"},
        {CohereAsrError::generationFailed(""), "Generation failed: ", "generationFailed"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.description(), row.description);
        const auto error = toError(row.error);
        EXPECT_EQ(error.domain, kCohereAsrErrorDomain);
        EXPECT_EQ(error.caseName, row.caseName);
        EXPECT_EQ(error.description, row.description);
        // A converted error is recognised again as the kind it came from.
        EXPECT_TRUE(isCohereAsrError(error, row.error.kind));
    }
}

}  // namespace
}  // namespace auralith

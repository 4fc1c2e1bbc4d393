/*
 * Checks the Qwen3 language enumeration, the instruction id lists built from it, and the error
 * descriptions. Language::from is tested as case-insensitive on codes and English names but strict
 * about whole text, so padding, empty text and near codes fail, while fromRawValue matches codes
 * exactly. Every language round-trips through its English name, and its instruction list starts
 * and ends with ids shared by all. Each error case formats a fixed prefix, and converting it to a
 * platform error keeps both its case and its text.
 */
#include "Auralith/asr/qwen3/Qwen3AsrConfig.h"

#include <gtest/gtest.h>

#include <set>

#include "Auralith/asr/qwen3/Qwen3AsrManager.h"

namespace auralith {
namespace {

using Qwen3AsrConfig::Language;

// Each row pairs an input with its expected result; a leading or trailing space, an empty string
// or an unlisted three-letter code such as "eng" must give nullopt.
TEST(Qwen3AsrConfig, FromAcceptsCodesAndEnglishNamesInAnyCaseButOnlyWhole) {
    const struct {
        const char* text;
        std::optional<Language> expected;
    } cases[] = {
        {"en", Language::english},       {"EN", Language::english},     {"English", Language::english},
        {"ENGLISH", Language::english},  {"YUE", Language::cantonese},  {"Filipino", Language::filipino},
        {"fil", Language::filipino},     {"eng", std::nullopt},         {" en", std::nullopt},
        {"", std::nullopt},              {"english ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Language::from(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(Language::fromRawValue("en"), Language::english);
    // fromRawValue is exact, so upper case fails here though from accepts it.
    EXPECT_EQ(Language::fromRawValue("EN"), std::nullopt);
}

TEST(Qwen3AsrConfig, ThirtyLanguagesInOrderWithDistinctCodesAndInstructions) {
    const auto all = Language::allCases();
    ASSERT_EQ(all.size(), 30u);
    EXPECT_EQ(all.front(), Language::chinese);
    EXPECT_EQ(all.back(), Language::romanian);
    std::set<std::string_view> codes;
    for (const Language l : all) {
        codes.insert(l.rawValue());
        EXPECT_EQ(Language::from(l.englishName()), l);
        const auto& ids = Qwen3AsrManager::languageInstructionTokens(l);
        // Cantonese and Macedonian each own two ids, so their lists are one longer than the 8 of
        // every other language.
        const std::size_t expected = (l == Language::cantonese || l == Language::macedonian) ? 9 : 8;
        ASSERT_EQ(ids.size(), expected) << l.englishName();
        EXPECT_EQ(std::vector<std::int32_t>(ids.begin(), ids.begin() + 5),
                  (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311}));
        EXPECT_EQ(ids[ids.size() - 2], 1467);
        EXPECT_EQ(ids.back(), 13);
    }
    // Thirty entries in the set means no two languages share a raw code.
    EXPECT_EQ(codes.size(), 30u);
    EXPECT_EQ(Qwen3AsrManager::languageInstructionTokens(Language::macedonian),
              (std::vector<std::int32_t>{3246, 56541, 279, 7461, 311, 17067, 103881, 1467, 13}));
    // Hashing a Language gives the same value as hashing its raw code string.
    EXPECT_EQ(std::hash<Language>{}(Language::german), std::hash<std::string_view>{}("de"));
}

TEST(Qwen3AsrConfig, ErrorDescriptions) {
    EXPECT_EQ(Qwen3AsrError::invalidVocabulary().description(), "Invalid vocabulary file");
    EXPECT_EQ(Qwen3AsrError::modelNotFound("vocab.json").description(), "Qwen3-ASR model not found: vocab.json");
    EXPECT_EQ(Qwen3AsrError::encoderFailed("x").description(), "Audio encoder failed: x");
    EXPECT_EQ(Qwen3AsrError::decoderFailed("x").description(), "Decoder failed: x");
    EXPECT_EQ(Qwen3AsrError::generationFailed("x").description(), "Generation failed: x");
    // The converted error must still report its case through isQwen3AsrError and carry the same
    // description.
    const auto error = toError(Qwen3AsrError::generationFailed("Empty prompt"));
    EXPECT_TRUE(isQwen3AsrError(error, Qwen3AsrError::Case::generationFailed));
    EXPECT_EQ(error.description, "Generation failed: Empty prompt");
}

}  // namespace
}  // namespace auralith

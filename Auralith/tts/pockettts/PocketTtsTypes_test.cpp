/*
 * Tests the language table and error helpers: raw names round-trip exactly, the ten packs are
 * listed in order with their depth and path, each error case renders its description and converts
 * to a `platform::Error` carrying its case name, and precision variants have names.
 */
#include "Auralith/tts/pockettts/PocketTtsTypes.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

// Matching is case-sensitive, and a bare "french" is not a pack because French exists only as
// "french_24l". The loop checks every language round-trips through its raw name.
TEST(PocketTtsLanguage, RawValuesMatchExactly) {
    EXPECT_EQ(pocketTtsLanguageFromRawValue("English"), std::nullopt);
    EXPECT_EQ(pocketTtsLanguageFromRawValue("french"), std::nullopt);
    EXPECT_EQ(pocketTtsLanguageFromRawValue("french_24l"), PocketTtsLanguage::french24L);
    for (const auto language : allPocketTtsLanguages())
        EXPECT_EQ(pocketTtsLanguageFromRawValue(rawValue(language)), language) << rawValue(language);
}

TEST(PocketTtsLanguage, ListsTenPacksWithTheirLayersAndPaths) {
    const auto all = allPocketTtsLanguages();
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all.front(), PocketTtsLanguage::english);
    EXPECT_EQ(all.back(), PocketTtsLanguage::spanish24L);
    EXPECT_EQ(transformerLayers(PocketTtsLanguage::german24L), 24);
    EXPECT_EQ(modelPackPath(PocketTtsLanguage::german24L), "v2/german_24l");
    EXPECT_EQ(transformerLayers(PocketTtsLanguage::german), 6);
    EXPECT_EQ(modelPackPath(PocketTtsLanguage::german), "v2/german");
    // Counts the packs with 24 layers; exactly five names carry the "_24l" suffix.
    int deep = 0;
    for (const auto language : all) deep += transformerLayers(language) == 24;
    EXPECT_EQ(deep, 5);
}

TEST(PocketTTSError, DescriptionsAreTheWholeText) {
    EXPECT_EQ(PocketTTSError::processingFailed("abc").description(), "Processing failed: abc");
    EXPECT_EQ(PocketTTSError::corruptedModel("mimi_decoder").description(), "Model mimi_decoder is corrupted");
    // The text is inserted verbatim, so a text that is already a sentence reads awkwardly.
    EXPECT_EQ(PocketTTSError::modelNotFound("PocketTTS model not initialized").description(),
              "Model PocketTTS model not initialized not found");
    EXPECT_EQ(PocketTTSError::downloadFailed("x").description(), "Download failed: x");
    const auto error = toError(PocketTTSError::corruptedModel("m"));
    EXPECT_TRUE(isPocketTTSError(error, PocketTTSError::Case::corruptedModel));
    // The case name comes from the case-name table, not from the description.
    EXPECT_EQ(error.caseName, "corruptedModel");
}

TEST(PocketTtsPrecision, NamesItsVariants) {
    EXPECT_EQ(name(PocketTtsPrecision::fp16), "fp16");
    EXPECT_EQ(name(PocketTtsPrecision::int8), "int8");
}

}  // namespace
}  // namespace auralith

/*
 * Pins the fixed tables and texts of MagpieTypes: the exact language codes and speaker names in
 * declaration order, the option defaults and the positional constructor, and chunk durations
 * including non-positive rates. It also checks every error description with its round trip through
 * toError, and the generated model file names.
 */
#include "Auralith/tts/magpie/MagpieTypes.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

TEST(MagpieTypesTest, LanguageCodesAreExact) {
    EXPECT_EQ(magpieLanguageFromRawValue("zh"), MagpieLanguage::mandarin);
    // Case variants, regional suffixes, and empty or unknown codes are all rejected, because
    // matching is exact.
    for (const char* code : {"ZH", "En", "en-US", "zh_CN", "", "xx"})
        EXPECT_EQ(magpieLanguageFromRawValue(code), std::nullopt) << code;
    const std::vector<std::string_view> codes{"en", "es", "de", "fr", "it", "vi", "zh", "hi"};
    ASSERT_EQ(allMagpieLanguages().size(), codes.size());
    // Checks both directions: the language at position i has code i, and code i maps back to that
    // language.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(rawValue(allMagpieLanguages()[i]), codes[i]);
        EXPECT_EQ(magpieLanguageFromRawValue(codes[i]), allMagpieLanguages()[i]);
    }
}

TEST(MagpieTypesTest, SpeakersAndNames) {
    // 5 is one past the last speaker.
    EXPECT_EQ(magpieSpeakerFromRawValue(5), std::nullopt);
    EXPECT_EQ(magpieSpeakerFromRawValue(-1), std::nullopt);
    EXPECT_EQ(magpieSpeakerFromRawValue(3), MagpieSpeaker::jason);
    EXPECT_EQ(displayName(MagpieSpeaker::jason), "Jason");
    const std::vector<std::string_view> names{"John", "Sofia", "Aria", "Jason", "Leo"};
    ASSERT_EQ(allMagpieSpeakers().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each raw value equals its position, so allMagpieSpeakers lists the speakers in enum
        // order.
        EXPECT_EQ(rawValue(allMagpieSpeakers()[i]), static_cast<int>(i));
        EXPECT_EQ(displayName(allMagpieSpeakers()[i]), names[i]);
    }
}

TEST(MagpieTypesTest, OptionDefaults) {
    const MagpieSynthesisOptions options;
    EXPECT_EQ(options, MagpieSynthesisOptions::defaultOptions());
    EXPECT_EQ(options.temperature, 0.6f);
    EXPECT_EQ(options.topK, 80);
    EXPECT_EQ(options.maxSteps, 500);
    EXPECT_EQ(options.minFrames, 4);
    EXPECT_EQ(options.cfgScale, 1.0f);
    EXPECT_EQ(options.seed, std::nullopt);
    EXPECT_TRUE(options.peakNormalize);
    EXPECT_TRUE(options.allowIpaOverride);
    // Differs from the defaults in every field.
    const MagpieSynthesisOptions custom(0.8f, 10, 20, 2, 1.5f, 42u, false, false);
    EXPECT_EQ(custom.seed, 42u);
    EXPECT_NE(custom, options);
}

TEST(MagpieTypesTest, ChunkDuration) {
    // Aggregate order is samples, sampleRate, sequenceIndex, isFinal, text, codeCount,
    // finishedOnEos; 22050 samples at 22050 Hz make one second.
    MagpieAudioChunk chunk{std::vector<float>(22050), 22050, 0, true, "hi", 21, true};
    EXPECT_DOUBLE_EQ(chunk.durationSeconds(), 1.0);
    chunk.sampleRate = 0;
    EXPECT_EQ(chunk.durationSeconds(), 0.0);
    // A negative rate takes the same 0 path as zero.
    chunk.sampleRate = -5;
    EXPECT_EQ(chunk.durationSeconds(), 0.0);
}

TEST(MagpieTypesTest, ErrorTexts) {
    const std::pair<MagpieError, std::string> cases[] = {
        {MagpieError::modelFileNotFound("speaker_3.npy"), "Magpie model file not found: speaker_3.npy"},
        {MagpieError::corruptedModel("decoder", "bad"), "Magpie model appears corrupted: decoder (bad)"},
        {MagpieError::downloadFailed("x"), "Magpie download failed: x"},
        {MagpieError::invalidConstants("c"), "Magpie constants invalid: c"},
        {MagpieError::unsupportedLanguage("xx"), "Magpie does not support language code: xx"},
        {MagpieError::tokenizerDataMissing("zh", "f.json"), "Tokenizer data missing for zh: f.json"},
        {MagpieError::textTooLong(300, 256), "Text produced 300 tokens; Magpie accepts at most 256."},
        {MagpieError::invalidNpyFile("a.npy", "file too small"), "Invalid .npy file at a.npy: file too small"},
        {MagpieError::inferenceFailed("decoder_step", "boom"), "Magpie decoder_step inference failed: boom"},
        {MagpieError::invalidSpeakerIndex(7), "Invalid Magpie speaker index 7 (valid range: 0..<5)."},
        {MagpieError::notInitialized(), "Magpie TTS manager has not been initialized. Call initialize() first."},
    };
    // Each case's description must survive toError unchanged, and the converted error must keep
    // its case identity.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        const auto converted = toError(error);
        EXPECT_EQ(converted.description, text);
        EXPECT_TRUE(isMagpieError(converted, error.kind));
    }
    // The case name comes from the table indexed by the case's position.
    EXPECT_EQ(toError(MagpieError::invalidNpyFile("a", "b")).caseName, "invalidNpyFile");
}

TEST(MagpieTypesTest, FileNames) {
    namespace F = MagpieConstants::Files;
    EXPECT_EQ(F::speakerEmbedding(3), "speaker_3.npy");
    EXPECT_EQ(F::speakerEmbedding(0), "speaker_0.npy");
    EXPECT_EQ(F::audioEmbedding(7), "audio_embedding_7.npy");
    EXPECT_EQ(F::LocalTransformer::outProjWeight(0), "out_proj_0_weight.npy");
    EXPECT_EQ(F::LocalTransformer::outProjBias(7), "out_proj_7_bias.npy");
    // Indices are printed in decimal with no padding, so 12 takes two digits.
    EXPECT_EQ(F::LocalTransformer::outProjWeight(12), "out_proj_12_weight.npy");
}

}  // namespace
}  // namespace auralith

/*
 * Checks the settings and error types. It covers the concurrency clamp, every default value of
 * ASRConfig and TdtConfig, and that TdtDecoderV2 changes only the blank id. It also checks that
 * each ASRError case gives its exact description, both directly and after conversion to
 * platform::Error, and that the conversion keeps the case code and the cause.
 */
#include <gtest/gtest.h>

#include "Auralith/asr/ASRConfig.h"
#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/TdtDecoderState.h"

namespace auralith {
namespace {

TEST(ASRConfigTest, ConcurrencyBelowOneIsStoredAsOneAndTheDefaultHoldsTheTable) {
    // 0 and -3 are stored as 1, while 1 and 7 are kept, which traces the constructor's max(1,
    // given).
    for (auto [given, stored] : {std::pair{0, 1}, {-3, 1}, {1, 1}, {7, 7}})
        EXPECT_EQ(ASRConfig(16000, TdtConfig::defaultValue(), 1024, given).parallelChunkConcurrency(), stored);
    const auto& d = ASRConfig::defaultValue();
    EXPECT_EQ(d.sampleRate(), 16000);
    EXPECT_EQ(d.encoderHiddenSize(), 1024);
    EXPECT_EQ(d.parallelChunkConcurrency(), 4);
    EXPECT_TRUE(d.streamingEnabled());
    EXPECT_EQ(d.streamingThreshold(), 480000);
    const auto& t = d.tdtConfig();
    EXPECT_EQ(t.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(t.blankId, 8192);
    EXPECT_EQ(t.maxSymbolsPerStep, 10);
    EXPECT_EQ(t.boundarySearchFrames, 20);
    EXPECT_EQ(t.maxTokensPerChunk, 150);
    EXPECT_EQ(t.consecutiveBlankLimit, 5);
    EXPECT_TRUE(t.includeTokenDuration);
}

TEST(ASRConfigTest, DecoderV2UsesBlank1024AndKeepsEverythingElse) {
    // Every field here differs from the defaults, and the concurrency is 0, so the decoder's copy
    // must show each value kept and the concurrency clamped to 1.
    ASRConfig given(22050, TdtConfig::defaultValue(), 512, 0, false, 100);
    TdtDecoderV2 v2(given);
    EXPECT_EQ(v2.config.tdtConfig().blankId, 1024);
    EXPECT_EQ(v2.config.sampleRate(), 22050);
    EXPECT_EQ(v2.config.encoderHiddenSize(), 512);
    EXPECT_EQ(v2.config.parallelChunkConcurrency(), 1);
    EXPECT_FALSE(v2.config.streamingEnabled());
    EXPECT_EQ(v2.config.streamingThreshold(), 100);
    // Building a decoder from an already adjusted config gives an equal config, so applying the
    // blank swap twice changes nothing more.
    EXPECT_EQ(TdtDecoderV2(v2.config).config, v2.config);
}

TEST(ASRErrorTest, Descriptions) {
    // A single underlying error whose description "gone" supplies the cause text in the two cases
    // that carry one.
    const platform::Error gone = platform::Error::make("io", 2, "gone", "gone");
    const std::pair<ASRError, std::string> cases[] = {
        {ASRError::processingFailed("x"), "ASR processing failed: x"},
        {ASRError::unsupportedPlatform("Not here"), "Not here"},
        {ASRError::streamingConversionFailed(gone), "Streaming audio conversion failed: gone"},
        {ASRError::fileAccessFailed(platform::Url::fromFilePath("/tmp/a.wav"), gone),
         "Failed to access audio file at /tmp/a.wav: gone"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        const auto e = toError(error);
        EXPECT_EQ(e.description, text);
        // The conversion must keep the domain and use the case's position as the code, or the
        // lookup by kind fails.
        EXPECT_TRUE(isASRError(e, error.kind));
    }
    // The cause must survive as the error's underlying value, not only inside the description
    // text.
    EXPECT_EQ(*toError(ASRError::fileAccessFailed(platform::Url::fromFilePath("/tmp/a.wav"), gone)).underlying, gone);
}

}  // namespace
}  // namespace auralith

// The Sortformer settings record's construction rules, presets and derived
// sizes, and the family's error texts.

#include <gtest/gtest.h>

#include "Auralith/diarization/sortformer/SortformerError.h"
#include "Auralith/foundation/ModelNames.h"
#include "Auralith/foundation/SortformerConfig.h"

namespace auralith {
namespace {

// Each case passes chunk, FIFO, cache, period and silence values to make with the other arguments
// fixed, and checks the three values the constructor corrects.
TEST(SortformerConfigTest, CustomConstructionCorrectsChunkCacheAndUpdatePeriod) {
    struct Case {
        int chunkLen, fifoLen, spkcacheLen, period, sil;
        int wantChunk, wantCache, wantPeriod;
    };
    const Case cases[] = {
        {0, 40, 188, 31, 3, 1, 188, 31},    // chunk 0 → 1
        {-5, 40, 188, 31, 3, 1, 188, 31},   // negative → 1
        {6, 40, 10, 31, 3, 6, 16, 31},      // room for (3 + 1) · 4 frames
        {6, 40, 188, 500, 3, 6, 188, 46},   // at most fifoLen + chunkLen
        {6, 40, 188, 2, 3, 6, 188, 6},      // at least chunkLen
        {0, 40, 188, 0, 3, 1, 188, 1},      // the corrected chunkLen bounds the period
    };
    for (const auto& c : cases) {
        // Argument order: variant, chunkLen, then two fixed context values, fifoLen, spkcacheLen,
        // the update period and the per-speaker silence frames.
        const auto config = SortformerConfig::make(std::nullopt, c.chunkLen, 1, 7, c.fifoLen, c.spkcacheLen, c.period, c.sil);
        EXPECT_EQ(config.chunkLen, c.wantChunk) << c.chunkLen;
        // For example, the third case asks for a 10-frame cache and expects 16, while a 188-frame
        // cache is kept as given.
        EXPECT_EQ(config.spkcacheLen, c.wantCache) << c.spkcacheLen;
        // The period is clamped between the corrected chunkLen and fifoLen + chunkLen: 500 becomes
        // 40 + 6 = 46, and 2 becomes 6.
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.wantPeriod) << c.period;
    }
    // Assignments after construction are stored as they are.
    auto config = SortformerConfig::make(std::nullopt, 6, 1, 7, 40, 188, 31, 3, 0.3f, 0.2f, 0.1f, 0.5f, 1.0f, 0.25f, true);
    EXPECT_EQ(config.silenceThreshold, 0.3f);
    EXPECT_EQ(config.minPosScoresRate, 0.25f);
    EXPECT_TRUE(config.debugMode);
    EXPECT_FALSE(config.modelVariant);
    // The test expects no checks to run on field assignment, so a zero chunk and an undersized
    // cache are stored unchanged.
    config.chunkLen = 0;
    config.spkcacheLen = 2;
    EXPECT_EQ(config.chunkLen, 0);
    EXPECT_EQ(config.spkcacheLen, 2);
}

TEST(SortformerConfigTest, PresetsMatchTheCatalogueAndTheirDerivedSizes) {
    // Every catalogued variant must round-trip: its preset equals the catalogue's default, carries
    // its own variant and passes the catalogue's compatibility check.
    for (auto variant : ModelNames::Sortformer::allVariants()) {
        const auto preset = SortformerConfig::preset(variant);
        EXPECT_EQ(preset, ModelNames::Sortformer::defaultConfiguration(variant));
        EXPECT_EQ(preset.modelVariant, variant);
        EXPECT_EQ(preset.frameDurationSeconds(), 0.08f);
        EXPECT_TRUE(ModelNames::Sortformer::isCompatible(variant, preset));
        EXPECT_EQ(preset.spkcacheSilFramesPerSpk, 3);
        EXPECT_EQ(preset.numSpeakers, 4);
        EXPECT_EQ(preset.preEncoderDims, 512);
    }
    // Both versions of a preset family are expected to share the core chunk size, so fast v2 and
    // balanced v2.1 both give 48 mel frames.
    EXPECT_EQ(SortformerConfig::fastV2().coreChunkMelFrames(), 48);
    EXPECT_EQ(SortformerConfig::balancedV2_1().coreChunkMelFrames(), 48);
    EXPECT_EQ(SortformerConfig::highContextV2().coreChunkMelFrames(), 2720);
    EXPECT_EQ(SortformerConfig::fastV2_1().chunkMelFrames(), 112);
    EXPECT_EQ(SortformerConfig::highContextV2_1().chunkMelFrames(), 3048);
    EXPECT_EQ(SortformerConfig::balancedV2().fifoLen, 188);
    EXPECT_EQ(SortformerConfig::balancedV2().spkcacheUpdatePeriod, 144);
    // The default configuration is expected to be the fast v2.1 preset.
    EXPECT_EQ(SortformerConfig::defaultValue(), SortformerConfig::fastV2_1());
}

TEST(SortformerConfigTest, CompatibilityNeedsTheSameChunkSpanFifoAndCache) {
    // fast v2 and v2.1 are expected to be interchangeable, while a different family with a
    // different chunk span, FIFO or cache is not.
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::highContextV2()));
    EXPECT_TRUE(SortformerConfig::highContextV2().isCompatible(SortformerConfig::highContextV2_1()));
    // The same span split differently still fits one model.
    auto shifted = SortformerConfig::fastV2();
    // This moves one frame from the right context into the chunk, so their sum stays the same and
    // the test expects the configs to remain compatible.
    shifted.chunkLen = 7;
    shifted.chunkRightContext = 6;
    EXPECT_TRUE(shifted.isCompatible(SortformerConfig::fastV2()));
}

TEST(SortformerErrorTest, DescriptionsArePrefixAndPayload) {
    // Each case's description is a fixed prefix, a colon and a space, then the payload exactly as
    // given; the cases without a payload have fixed full sentences.
    EXPECT_EQ(SortformerError::insufficientPredsLength("8 > 4").description(), "Insufficient preds length: 8 > 4");
    EXPECT_EQ(SortformerError::modelLoadFailed("x").description(), "Failed to load Sortformer model: x");
    EXPECT_EQ(SortformerError::insufficientChunkLength("y").description(), "Insufficient chunk length: y");
    EXPECT_EQ(SortformerError::inferenceFailed("z").description(), "Inference failed: z");
    EXPECT_EQ(SortformerError::notInitialized().description(),
              "Sortformer diarizer not initialized. Call initialize() first.");
    EXPECT_EQ(SortformerError::invalidAudioData().description(), "Invalid audio data provided.");
    // Converting to the generic error keeps the family in the domain field, and isSortformerError
    // matches on the specific case, not just the family.
    const auto error = toError(SortformerError::invalidState("w"));
    EXPECT_EQ(error.domain, "SortformerError");
    EXPECT_EQ(error.description, "Invalid state: w");
    EXPECT_TRUE(isSortformerError(error, SortformerError::Case::invalidState));
    EXPECT_FALSE(isSortformerError(error, SortformerError::Case::configurationError));
}

}  // namespace
}  // namespace auralith

#pragma once

// The streaming Sortformer diarizer's published model variants and its
// settings record. The catalogue of model files needs them (variant bundle
// names, compatibility of a configuration with a bundle); the corrected
// construction, the presets (the catalogue's values per variant) and the
// derived sizes serve the diarizer. Lengths count model frames of
// `subsamplingFactor` mel frames unless the name says otherwise.

#include <optional>

namespace auralith {

enum class SortformerVariant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };

struct SortformerConfig {
    std::optional<SortformerVariant> modelVariant;
    int numSpeakers = 4;
    int preEncoderDims = 512;
    int subsamplingFactor = 8;
    int chunkLen = 6;
    int chunkLeftContext = 1;
    int chunkRightContext = 7;
    int fifoLen = 40;
    int spkcacheLen = 188;
    int spkcacheUpdatePeriod = 31;
    int spkcacheSilFramesPerSpk = 0;
    bool debugMode = false;
    int sampleRate = 16000;
    int melWindow = 400;
    int melStride = 160;
    int melFeatures = 128;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    int maxIndex = 99999;

    // A custom configuration, its arguments stored with three corrections in
    // this order: chunkLen at least 1; spkcacheLen at least room for every
    // speaker's silence frames plus one frame each, (sil + 1) · 4; the update
    // period between chunkLen and fifoLen + chunkLen. Later assignments to a
    // field are stored unchanged.
    static SortformerConfig make(std::optional<SortformerVariant> modelVariant, int chunkLen, int chunkLeftContext,
                                 int chunkRightContext, int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                                 int spkcacheSilFramesPerSpk, float silenceThreshold = 0.2f,
                                 float predScoreThreshold = 0.25f, float scoresBoostLatest = 0.05f,
                                 float strongBoostRate = 0.75f, float weakBoostRate = 1.5f,
                                 float minPosScoresRate = 0.5f, bool debugMode = false);

    // The presets, one per published variant, with the default tuning.
    static SortformerConfig preset(SortformerVariant variant);
    static SortformerConfig fastV2() { return preset(SortformerVariant::fastV2); }
    static SortformerConfig fastV2_1() { return preset(SortformerVariant::fastV2_1); }
    static SortformerConfig balancedV2() { return preset(SortformerVariant::balancedV2); }
    static SortformerConfig balancedV2_1() { return preset(SortformerVariant::balancedV2_1); }
    static SortformerConfig highContextV2() { return preset(SortformerVariant::highContextV2); }
    static SortformerConfig highContextV2_1() { return preset(SortformerVariant::highContextV2_1); }
    // The same values as fastV2_1.
    static SortformerConfig defaultValue() { return fastV2_1(); }

    // subsamplingFactor · melStride / sampleRate in single precision (0.08 s).
    float frameDurationSeconds() const;
    // Mel frames of one model input: (chunk + left + right context) · subsampling.
    int chunkMelFrames() const;
    int coreChunkMelFrames() const;
    // One compiled model accepts both: equal chunkMelFrames, fifoLen and spkcacheLen.
    bool isCompatible(const SortformerConfig& other) const;

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;
};

}  // namespace auralith

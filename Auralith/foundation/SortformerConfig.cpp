/*
 * Builds diarizer settings by clamping the given sizes, fills presets from the model catalogue's
 * per-variant values, and derives mel-frame counts from chunk lengths; isCompatible compares
 * exactly the derived input size and the two buffer lengths.
 */
#include "Auralith/foundation/SortformerConfig.h"

#include <algorithm>

#include "Auralith/foundation/ModelNames.h"

namespace auralith {

SortformerConfig SortformerConfig::make(std::optional<SortformerVariant> modelVariant, int chunkLen,
                                        int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                                        int spkcacheUpdatePeriod, int spkcacheSilFramesPerSpk, float silenceThreshold,
                                        float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                                        float weakBoostRate, float minPosScoresRate, bool debugMode) {
    SortformerConfig c;
    c.modelVariant = modelVariant;
    c.chunkLen = std::max(1, chunkLen);
    // The speaker count is fixed at 4 whatever numSpeakers says later.
    c.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4);
    // Reads the already corrected chunkLen; with chunkLen 6, fifoLen 40 and a requested period of
    // 100, min gives 46 and max keeps 46, while a requested 2 becomes 6. If fifoLen + chunkLen
    // falls below chunkLen, max still returns chunkLen.
    c.spkcacheUpdatePeriod = std::max(c.chunkLen, std::min(fifoLen + c.chunkLen, spkcacheUpdatePeriod));
    c.chunkLeftContext = chunkLeftContext;
    c.chunkRightContext = chunkRightContext;
    c.fifoLen = fifoLen;
    c.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
    c.silenceThreshold = silenceThreshold;
    c.predScoreThreshold = predScoreThreshold;
    c.scoresBoostLatest = scoresBoostLatest;
    c.strongBoostRate = strongBoostRate;
    c.weakBoostRate = weakBoostRate;
    c.minPosScoresRate = minPosScoresRate;
    c.debugMode = debugMode;
    return c;
}

SortformerConfig SortformerConfig::preset(SortformerVariant variant) {
    // Catalogue values still pass through make's corrections; debugMode is passed as false rather
    // than read from the catalogue entry.
    const auto v = ModelNames::Sortformer::defaultConfiguration(variant);
    return make(v.modelVariant, v.chunkLen, v.chunkLeftContext, v.chunkRightContext, v.fifoLen, v.spkcacheLen,
                v.spkcacheUpdatePeriod, v.spkcacheSilFramesPerSpk, v.silenceThreshold, v.predScoreThreshold,
                v.scoresBoostLatest, v.strongBoostRate, v.weakBoostRate, v.minPosScoresRate, false);
}

float SortformerConfig::frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

int SortformerConfig::chunkMelFrames() const {
    // With the defaults, (6 + 1 + 7) · 8 = 112 mel frames.
    return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
}

// Only the chunk's own frames, without context: 6 · 8 = 48 with the defaults.
int SortformerConfig::coreChunkMelFrames() const { return chunkLen * subsamplingFactor; }

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

}  // namespace auralith

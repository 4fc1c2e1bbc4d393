#pragma once

// Speaker embeddings from audio plus per-speaker frame masks, one model run
// per mask with enough activity.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/ml/Model.h"

namespace auralith {

class EmbeddingExtractor {
public:
    static constexpr std::int64_t kWaveformSamples = 160000;
    static constexpr std::int64_t kEmbeddingSize = 256;

    explicit EmbeddingExtractor(platform::ml::Model wespeakerModel);

    // One 256-value embedding per mask, in mask order; 256 zeros for a mask
    // whose values sum below `minimumActivity` (no model run) and for a model
    // without an "embedding" output. Short audio is repeated cyclically to
    // 10 s, and the mask with it. Masks of different lengths and an embedding
    // output shorter than 256 values are refused (processingFailed).
    platform::Result<std::vector<std::vector<float>>> getEmbeddings(std::span<const float> audio,
                                                                    const std::vector<std::vector<float>>& masks,
                                                                    float minimumActivity);

    const platform::ml::Model& wespeakerModel() const { return wespeakerModel_; }

private:
    platform::ml::Model wespeakerModel_;
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::mutex inputsMutex_;
    // The pooled waveform the last call filled, and how many of its leading
    // values it wrote; every value after those is zero.
    const float* waveformData_ = nullptr;
    std::int64_t waveformWritten_ = 0;
};

}  // namespace auralith

#pragma once

// The embedding stage of offline diarization. Holds the FBANK model ("audio"
// → "fbank_features") and the speaker-embedding model ("fbank_features" +
// "weights" → "embedding") with the PLDA projection; takes its input shapes
// from the models' own descriptions (enumerated shapes, then the default
// shape, then the size ranges), so a graph declaring other sizes is followed.
//
// A value: copies share the buffer pool, so one extractor serves one run at
// a time. The model calls are synchronous and block the calling task.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/diarization/offline/OfflinePipelineTypes.h"
#include "Auralith/diarization/offline/PLDATransform.h"
#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioSampleSource.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Channel.h"
#include "platform/runtime/Task.h"

namespace auralith {

// The input-shape rules, open for tests. A constraint's preferred last
// dimension: the last entry of its shape when at least 1, else the one before
// it when at least 1, else `fallback`.
std::int64_t preferredLastDimension(const platform::ml::MultiArrayConstraint& constraint, std::int64_t fallback);
// The rank: of the first enumerated shape, else of the shape, else of the ranges.
std::size_t constraintRank(const platform::ml::MultiArrayConstraint& constraint);
// The first non-empty source (first enumerated shape, shape, range lower
// bounds) with entries below 1 replaced by the default at their position (the
// last default beyond them, 1 without defaults) and raised to at least 1; the
// defaults themselves when every source is empty.
platform::ml::Shape resolvedShape(const platform::ml::MultiArrayConstraint& constraint,
                                  const platform::ml::Shape& defaults);

class OfflineEmbeddingExtractor {
public:
    static constexpr std::int64_t maxModelBatch = 32;
    static constexpr std::int64_t defaultWeightFrames = 589;

    // Checks the models' feature contract in order; a broken row is logged
    // and returned as modelNotLoaded with its text.
    static platform::Result<OfflineEmbeddingExtractor> create(platform::ml::Model fbankModel,
                                                              platform::ml::Model embeddingModel,
                                                              PLDATransform pldaTransform,
                                                              OfflineDiarizerConfig config);

    const platform::ml::Model& fbankModel() const { return fbankModel_; }
    const platform::ml::Model& embeddingModel() const { return embeddingModel_; }
    const PLDATransform& pldaTransform() const { return pldaTransform_; }
    const OfflineDiarizerConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }
    ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }
    const platform::ml::Shape& fbankInputShape() const { return fbankInputShape_; }
    const platform::ml::Shape& weightInputShape() const { return weightInputShape_; }
    std::int64_t audioSampleCount() const { return audioSampleCount_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const { return modelBatchLimit_; }

    static constexpr const char* fbankInputName = "audio";
    static constexpr const char* fbankOutputName = "fbank_features";
    static constexpr const char* fbankFeatureName = "fbank_features";
    static constexpr const char* weightInputName = "weights";
    static constexpr const char* embeddingOutputName = "embedding";

    // A fresh zero-filled FBANK input holding the first samples (as many as fit).
    platform::Result<platform::ml::MultiArray> makeFbankInput(std::span<const float> samples) const;
    // A fresh zero-filled "weights" input holding the first weights.
    platform::Result<platform::ml::MultiArray> makeWeightInput(std::span<const float> weights) const;

    // "fbank_features" per input, in order. A model error is passed on; a
    // missing, non-float32 or empty output, or a result count other than the
    // input count, is processingFailed.
    platform::Result<std::vector<platform::ml::MultiArray>> runFbankBatch(
        const std::vector<platform::ml::MultiArray>& inputs) const;
    platform::Result<platform::ml::MultiArray> runFbank(const platform::ml::MultiArray& input) const;
    // The embedding's elements in row-major order. A missing, non-float32 or
    // short output (fewer elements than a fixed declared shape) is processingFailed.
    platform::Result<std::vector<float>> runEmbedding(const platform::ml::MultiArray& features,
                                                      const platform::ml::MultiArray& weights) const;
    // Runs both models once on zeros.
    platform::Status warmUp() const;

    // "[Profiling] " + message to standard error; a failed write is logged.
    static void writeProfilingLog(std::string_view message);

    // Whether the records keep the mask each embedding was made from. A
    // caller that never reads them (the offline pipeline) leaves them out:
    // for an hour they are about 8.5 MB.
    enum class Masks { kept, left };

    // One TimedEmbedding per local speaker of every chunk with enough speech,
    // in chunk arrival order, then speaker index. Reads the chunks as they
    // arrive; a failed stream ends the run with its error. With `masks` left
    // every record's frameWeights is empty; nothing else changes.
    platform::Task<platform::Result<std::vector<TimedEmbedding>>> extractEmbeddings(
        const AudioSampleSource& audioSource, platform::Channel<SegmentationChunk> chunks,
        Masks masks = Masks::kept) const;
    // The same over samples and a finished segmentation.
    platform::Task<platform::Result<std::vector<TimedEmbedding>>> extractEmbeddings(
        std::vector<float> audio, SegmentationOutput segmentation) const;
    // Sends every chunk of the segmentation that has weights, then finishes.
    static void yieldChunks(const SegmentationOutput& segmentation, double windowDurationSeconds,
                            const platform::Channel<SegmentationChunk>& continuation);

private:
    OfflineEmbeddingExtractor(platform::ml::Model fbankModel, platform::ml::Model embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config);

    platform::ml::Model fbankModel_;
    platform::ml::Model embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    platform::ml::Shape fbankInputShape_;
    platform::ml::Shape weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
    std::int64_t minEmbeddingCount_ = 0;  // from a fixed declared "embedding" shape
};

}  // namespace auralith

#pragma once

// The Sortformer main model: one prediction per chunk of log-mel frames,
// given the stream's speaker cache and FIFO, returning speaker probabilities
// for the frames of cache, FIFO and chunk and the chunk's pre-encoder
// embeddings. Loaded from a model on disk or through the model hub's
// download service; the six input arrays are made once and refilled in place.
//
// Copies share the model and the arrays: predictions on copies of one value
// must not overlap.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/SortformerConfig.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct SortformerMainModelOutput {
    std::vector<float> predictions;      // frame-major, numSpeakers per frame: cache, FIFO, chunk frames
    std::vector<float> chunkEmbeddings;  // frame-major, preEncoderDims per frame, as many frames as the output holds
    int chunkLength = 0;                 // valid chunk frames after subsampling, as the model reports
};

struct SortformerModels {
    using MainModelOutput = SortformerMainModelOutput;

    platform::ml::Model mainModel;
    double compilationDuration = 0;  // seconds, from the start of loading (download and compilation included)
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
    platform::ml::MultiArray chunkArray;           // "chunk", float32 [1, chunkMelFrames, melFeatures]
    platform::ml::MultiArray chunkLengthArray;     // "chunk_lengths", int32 [1]
    platform::ml::MultiArray fifoArray;            // "fifo", float32 [1, fifoLen, preEncoderDims]
    platform::ml::MultiArray fifoLengthArray;      // "fifo_lengths", int32 [1]
    platform::ml::MultiArray spkcacheArray;        // "spkcache", float32 [1, spkcacheLen, preEncoderDims]
    platform::ml::MultiArray spkcacheLengthArray;  // "spkcache_lengths", int32 [1]

    // The record around a loaded model: a fresh buffer pool and the six
    // zero-filled aligned input arrays shaped by `config`. An allocation
    // failure is DiarizerError.memoryAllocationFailed.
    static platform::Result<SortformerModels> make(const SortformerConfig& config, platform::ml::Model mainModel,
                                                   double compilationDuration);

    // The model at `mainModelPath`: a package is compiled first; loaded on all compute units.
    static platform::Task<platform::Result<SortformerModels>> load(SortformerConfig config,
                                                                   std::filesystem::path mainModelPath);

    // The configuration's variant bundle ("<name>.mlmodelc" in the repository
    // folder "sortformer" under `cacheDirectory`, by default the models folder
    // in Application Support), fetched through `downloads` when missing and
    // repaired once when it fails to load. A configuration without a variant
    // fails with modelLoadFailed "Unsupported Sortformer configuration" before
    // anything is fetched. `fetch` defaults to `downloads.loadModels`.
    static platform::Task<platform::Result<SortformerModels>> loadFromHuggingFace(
        DownloadUtils& downloads, platform::Environment environment, SortformerConfig config,
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        DownloadUtils::ProgressHandler progressHandler = {}, DownloadUtils::LoadModelsFunction fetch = {});

    // One prediction. `chunk`, `spkcache` and `fifo` are frame-major and are
    // zero-padded to their arrays; the lengths count the chunk's mel frames
    // and the memories' embedding frames. Reads "speaker_preds_out" or
    // "speaker_preds", "chunk_pre_encoder_lengths_out" or
    // "chunk_pre_encoder_lengths", and "chunk_pre_encoder_embs_out" or
    // "chunk_pre_encoder_embs" (float32), else a float16
    // "chunk_pre_encoder_embs_out" where the platform reads float16 outputs;
    // a missing one is inferenceFailed.
    platform::Result<MainModelOutput> runMainModel(std::span<const float> chunk, int chunkLength,
                                                   std::span<const float> spkcache, int spkcacheLength,
                                                   std::span<const float> fifo, int fifoLength) const;
};

}  // namespace auralith

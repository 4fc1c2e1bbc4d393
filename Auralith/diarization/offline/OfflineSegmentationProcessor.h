#pragma once

// The first stage of offline diarization: slides the segmentation window
// over a whole recording, runs the segmentation model on up to 32 windows at
// a time ("audio" [n, 1, window samples] → "segments" or "log_probs"
// [n, frames, classes]) and decodes each window into a chunk of per-frame
// class log-probabilities and local-speaker weights, handed to the chunk
// handler as soon as it is decoded and returned together at the end.
//
// A value: copies share the pool of model input arrays, so a processor is
// used by one call at a time. The audio source and model are read only
// during the call and must outlive it.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/diarization/offline/OfflinePipelineTypes.h"
#include "Auralith/diarization/offline/SegmentationPowerset.h"
#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioSampleSource.h"
#include "Auralith/foundation/Signposter.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Task.h"

namespace auralith {

class OfflineSegmentationProcessor {
public:
    static constexpr std::int64_t maxBatchWindows = 32;

    // Whether the result keeps every chunk's log-probabilities and speaker
    // weights as well as handing them on in the chunks. A caller that keeps
    // what it needs of the chunks itself (the offline pipeline) lets them go
    // with the chunks: for an hour they are about 42 MB.
    enum class ChunkRecords { kept, onlyInChunks };

    OfflineSegmentationProcessor();

    const AppLogger& logger() const { return logger_; }
    const Signposter& signposter() const { return signposter_; }
    ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }
    const PowersetTable& powerset() const { return powerset_; }

    // Windows start every samplesPerStep() samples below the end of the
    // audio and hold samplesPerWindow() samples each, zeros past the end.
    // Fails with noSpeechDetected for empty audio (before anything runs), with
    // processingFailed for an output that is missing, not float32, of a rank
    // other than 3 (or 2 for a batch of one window), too short or without
    // classes, with the cancellation error when the task is cancelled, and
    // with the source's, pool's or model's own error. A failed warm-up
    // prediction is only logged. `chunkHandler` returns true when it wants no
    // more chunks; the result still holds every chunk (only its offset when
    // `records` is onlyInChunks).
    platform::Task<platform::Result<SegmentationOutput>> process(const AudioSampleSource& audioSource,
                                                                 platform::ml::Model segmentationModel,
                                                                 OfflineDiarizerConfig config,
                                                                 SegmentationChunkHandler chunkHandler = {},
                                                                 ChunkRecords records = ChunkRecords::kept) const;

    // One prediction on a zero window of `chunkSize` samples.
    platform::Task<platform::Status> warmUp(platform::ml::Model model, std::int64_t chunkSize) const;

    // "[Profiling] " + message to standard error; a failed write is logged.
    static void writeProfilingLog(std::string_view message);

private:
    AppLogger logger_;
    Signposter signposter_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    PowersetTable powerset_;
};

}  // namespace auralith

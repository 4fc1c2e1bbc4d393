#pragma once

// Runs the speaker-segmentation model over one chunk and decodes its
// per-frame powerset classes (sets of at most two of three local speakers)
// into three 0/1 activities per frame.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/ml/Model.h"

namespace auralith {

class SegmentationProcessor {
public:
    // segments[batch][frame][speaker], each 0 or 1; one batch entry, three speakers.
    using Segments = std::vector<std::vector<std::vector<float>>>;

    // The same activities flat, one entry per frame, for callers that decode
    // chunk after chunk into one buffer.
    using FrameActivity = std::vector<std::array<float, 3>>;

    static constexpr std::int64_t kClassCount = 7;
    static constexpr std::int64_t kLocalSpeakers = 3;

    SegmentationProcessor();

    // "audio" [1, 1, chunkSize] from the first chunkSize samples (zero-padded)
    // -> "segments" [1, frames, 7]. Returns the decoded activity and the raw outputs.
    platform::Result<std::pair<Segments, platform::ml::DictionaryFeatureProvider>> getSegments(
        std::span<const float> audioChunk, const platform::ml::Model& segmentationModel, std::int64_t chunkSize);

    // The same into `activity` (resized to the frame count), returning the raw outputs.
    platform::Result<platform::ml::DictionaryFeatureProvider> getFrameActivity(
        std::span<const float> audioChunk, const platform::ml::Model& segmentationModel, std::int64_t chunkSize,
        FrameActivity& activity);

    // Arg-max per frame of batch 0, the lowest class winning ties. Refuses
    // (processingFailed) a rank below 3, more than seven classes, or a layout
    // that is not contiguous, rather than read past or across rows.
    platform::Result<Segments> decodeSegmentationOutput(const platform::ml::MultiArray& output) const;
    platform::Status decodeSegmentationOutput(const platform::ml::MultiArray& output, FrameActivity& activity) const;

private:
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::mutex inputMutex_;
};

}  // namespace auralith

#pragma once

// Decoding of the offline segmentation model's powerset output. Each model
// class stands for one set of active local speakers (at most three); a batch
// of output (windows × frames × classes, float32, row-major) becomes one
// chunk per window: per-frame log-probabilities over the classes and 0/1
// weights for the three local speakers. Run statistics over the whole call
// are kept alongside and logged once at its end.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "Auralith/diarization/offline/OfflinePipelineTypes.h"
#include "Auralith/foundation/AppLogger.h"

namespace auralith {

using PowersetTable = std::vector<std::vector<int>>;

// Returns true once no further chunks are wanted. Each call gets a chunk of
// its own, which it may keep.
using SegmentationChunkHandler = std::function<bool(SegmentationChunk)>;

struct SegmentationPowerset {
    static constexpr std::int64_t numSpeakers = 3;
    static constexpr std::array<float, 9> histogramThresholds{0.5f, 0.7f, 0.8f, 0.9f, 0.95f,
                                                              0.98f, 0.99f, 0.995f, 0.999f};
    // none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}, {0,1,2}: entry index = class index.
    static const PowersetTable& table();
};

// What one call accumulates across its batches.
struct PowersetDecodingState {
    std::vector<FrameRows> logProbs;
    std::vector<FrameRows> speakerWeights;
    std::vector<double> chunkOffsets;
    std::int64_t chunkIndex = 0;
    bool handlerActive = false;
    // Off: each chunk's log-probabilities and weights go to the handler only
    // (moved, not copied) and `logProbs` and `speakerWeights` stay empty.
    bool keepRecords = true;

    std::vector<float> classProbabilitySums;  // one per powerset entry
    std::vector<std::int64_t> argmaxCounts;   // one per powerset entry
    std::int64_t maskSpeechFrames = 0;
    std::int64_t speechFrames = 0;
    double winningProbabilitySum = 0;
    double emptyClassProbabilitySum = 0;
    float winningProbabilityMin = 1.0f;
    float winningProbabilityMax = 0.0f;
    std::array<std::int64_t, SegmentationPowerset::histogramThresholds.size()> winningHistogram{};

    // F and the frame duration of the last decoded output.
    std::int64_t lastFrames = 0;
    double lastFrameDuration = 0;

    PowersetDecodingState(std::size_t powersetEntries, bool handlerActive);
};

struct PowersetBatch {
    std::span<const float> scores;  // batches × frames × classes, row-major
    std::int64_t batches = 0;
    std::int64_t frames = 0;
    std::int64_t classes = 0;
    std::span<const std::int64_t> windowStarts;  // in samples
};

struct PowersetDecodingSettings {
    double sampleRate = 16000;
    double windowDurationSeconds = 10;
    float speechOnsetThreshold = 0.5f;
};

// Appends one chunk per window (below both the batch count and the number of
// starts), calls the handler while it is active, and updates the statistics.
// More classes than table entries is logged at error level (once per batch);
// the classes past the table decode as its last entry and are left out of
// the counts. `classes` must be at least 1.
void decodePowersetBatch(const PowersetBatch& batch, const PowersetDecodingSettings& settings,
                         const PowersetTable& powerset, const SegmentationChunkHandler& handler,
                         PowersetDecodingState& state, const AppLogger& logger);

// The end-of-run debug lines (histogram, mask speech frames, winning
// probabilities and their distribution, empty-class probability), each only
// when it has something to count.
void logPowersetStatistics(const PowersetDecodingState& state, const AppLogger& logger);

}  // namespace auralith

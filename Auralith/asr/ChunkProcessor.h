#pragma once

// Long-audio transcription: cuts a recording into overlapping chunks of whole
// encoder frames, transcribes them on a small pool of recognisers and joins
// the per-chunk token lists into one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Auralith/asr/AsrManager.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioSampleSource.h"

namespace auralith {

// One recognised token; `timestamp` is its encoder frame in the
// recording-wide numbering.
struct ChunkToken {
    int token = 0;
    int timestamp = 0;
    float confidence = 0;
    int duration = 0;
    friend bool operator==(const ChunkToken&, const ChunkToken&) = default;
};

struct ChunkProcessor {
    static constexpr std::int64_t kMaxModelInput = 240000;
    static constexpr std::int64_t kFrameSamples = 1280;
    static constexpr std::int64_t kChunkMargin = 160;

    // Called for every chunk but the last with the share of the recording read
    // so far; the processor waits for it.
    using ProgressCallback = std::function<platform::Task<void>(double)>;

    std::shared_ptr<const AudioSampleSource> sampleSource;
    std::int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    double overlapSeconds = 2.0;
    std::int64_t melContextSamples = 1280;

    struct TaskResult {
        int index = 0;
        std::vector<ChunkToken> tokens;
        int workerIndex = 0;
    };

    // One chunk's window as it goes to a worker's segment pipeline.
    struct SegmentCall {
        std::shared_ptr<AsrManager> worker;
        AsrManager::ModelSnapshot models;
        std::vector<float> samples;
        int sampleLength = 0;
        int actualAudioFrames = 0;
        TdtDecoderState* decoderState = nullptr;
        int contextFrameAdjustment = 0;
        int globalFrameOffset = 0;
        bool isLastChunk = false;
        std::optional<Language> language;
    };
    using SegmentTranscriber =
        std::function<platform::Task<platform::Result<AsrManager::SegmentResult>>(SegmentCall)>;
    // The worker's own `transcribeSegment`.
    static platform::Task<platform::Result<AsrManager::SegmentResult>> workerSegment(SegmentCall call);
    // What runs each chunk's window: `workerSegment` when empty. Tests put a
    // misbehaving or slow pipeline here to see how a whole run copes.
    SegmentTranscriber segmentTranscriber;

    // Transcribes the whole recording on a pool of `manager` and copies of it,
    // all decoding with `models`; processing time is measured from `start`.
    platform::Task<platform::Result<ASRResult>> process(std::shared_ptr<AsrManager> manager,
                                                        AsrManager::ModelSnapshot models,
                                                        std::chrono::steady_clock::time_point start,
                                                        ProgressCallback progress,
                                                        std::optional<Language> language) const;

    // Slot 0 is `manager`; the others are new managers over the same model
    // set. Nothing when more than one slot is asked for and no set is loaded.
    std::optional<std::vector<std::shared_ptr<AsrManager>>> makeWorkerPool(
        int count, const std::shared_ptr<AsrManager>& manager) const;

    // One chunk with a fresh decoder state; `samples` holds its left context first.
    static platform::Task<platform::Result<TaskResult>> transcribeChunk(
        int decoderLayers, std::vector<float> samples, std::int64_t leftContext, std::int64_t chunkStart,
        bool isLastChunk, std::shared_ptr<AsrManager> worker, AsrManager::ModelSnapshot models,
        std::int64_t maxModelInput, std::optional<Language> language, int index, int workerIndex,
        SegmentTranscriber transcriber = {});

    // A chunk's hypothesis as token records: none when it holds no tokens or
    // the encoder reported no frames; durations of 0 when their count is off;
    // an error when frame indices or confidences do not match the tokens.
    static platform::Result<std::vector<ChunkToken>> chunkTokens(const TdtHypothesis& hypothesis,
                                                                 int encoderSequenceLength);

    // A token of one side of a merge with its place in its own list.
    struct IndexedToken {
        std::int64_t index = 0;
        ChunkToken token;
        double start = 0;  // frame × 0.08 s
        double end = 0;    // start + one frame; the token's own duration is not used
    };

    // Joins `right` (the next chunk) onto `left` (everything merged so far):
    // tokens recognised by both inside the common window are kept once.
    std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left,
                                        const std::vector<ChunkToken>& right) const;
    // Builds the joined list from matched (left window, right window) pairs.
    static std::vector<ChunkToken> mergeUsingMatches(const std::vector<std::pair<std::int64_t, std::int64_t>>& pairs,
                                                     const std::vector<IndexedToken>& leftWindow,
                                                     const std::vector<IndexedToken>& rightWindow,
                                                     const std::vector<ChunkToken>& left,
                                                     const std::vector<ChunkToken>& right);
    // Folds the lists of a whole run in chunk order (absent lists skipped)
    // and sorts the result by frame, keeping the order of equal frames.
    std::vector<ChunkToken> mergeAll(const std::vector<std::optional<std::vector<ChunkToken>>>& chunks) const;
};

}  // namespace auralith

#pragma once

// The LS-EEND front end: audio in pieces of any length and rate becomes the
// exact sequence of model inputs. Audio is resampled to the model's rate and
// queued; whole chunks of it become log-mel frames (base-10 logs, normalised
// by the running mean of all frames so far) in a second queue; each whole
// feature window, with its left and right context, refills the model input
// together with the validity mask that marks the model's warm-up frames.
// Both queues keep their context floats so that consecutive chunks overlap.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Auralith/diarization/lseend/LSEENDModel.h"
#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/foundation/AudioMelSpectrogram.h"

namespace auralith {

// A FIFO of floats read in padded chunks: each chunk is `chunkFloats` plus
// the context, and reading advances by `chunkFloats` only. Consumed floats
// stay in the buffer until an append would make it grow.
struct StreamingChunkQueue {
    std::int64_t stride = 1;
    std::int64_t contextFloats = 0;
    std::int64_t chunkFloats = 0;
    std::int64_t paddedChunkFloats = 0;
    std::int64_t leftContextFloats = 0;
    std::int64_t head = 0;
    std::vector<float> buffer;

    StreamingChunkQueue() = default;
    StreamingChunkQueue(std::int64_t chunkFrames, std::int64_t leftContextFrames, std::int64_t rightContextFrames,
                        std::int64_t stride);

    void append(std::span<const float> floats);
    void append(float value, std::int64_t count);
    // The slices below stay valid until the next append or reset.
    std::optional<std::span<const float>> popChunk();
    std::optional<std::span<const float>> popAvailableChunks();
    std::int64_t availableChunks() const;
    std::int64_t count() const { return static_cast<std::int64_t>(buffer.size()) - head; }
    bool hasChunk() const { return count() >= paddedChunkFloats; }
    bool isEmpty() const { return buffer.empty(); }
    void reset();

private:
    void makeRoom(std::int64_t adding);
};

class LSEENDFeatureProvider {
public:
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    static constexpr float kLog10Scale = 0.43429446f;

    // The log-mel analysis the model's features come from.
    static AudioMelSpectrogram::Settings melSettings(const LSEENDMetadata& metadata);

    // A front end for the model the metadata describes; with a snapshot, it
    // continues from that one (state included).
    static platform::Result<std::unique_ptr<LSEENDFeatureProvider>> make(const LSEENDMetadata& metadata,
                                                                         std::optional<Snapshot> snapshot = {});

    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Queues the samples, resampled to the model's rate when `sourceSampleRate`
    // is given and differs; with `processNow` every whole chunk becomes
    // features at once.
    platform::Status appendAudio(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                 bool processNow);
    // The whole file, converted to the model's rate, queued and processed;
    // the number of samples queued.
    platform::Result<std::int64_t> appendAudioFile(const std::filesystem::path& path);
    // The end of a stream: zeros that push the last real samples through the
    // analyser, the feature context and the model's delay, then up to a whole chunk.
    void flush(bool process);
    // The refilled model input (the same object every time), or null when no
    // whole window is ready. `availableBefore`, when given, receives the
    // number of whole windows there were before this one was taken.
    platform::Result<LSEENDInput*> nextInput(std::int64_t* availableBefore = nullptr);
    platform::Result<Snapshot> snapshot() const;
    void restore(Snapshot snapshot, bool keepModelState);
    void reset();
    std::int64_t availableChunkCount() const;

    const AudioConverter& converter() const { return converter_; }
    std::int64_t flushSampleCount() const { return flushSampleCount_; }

private:
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata);
    void processPendingAudio();  // lock held

    mutable std::mutex lock_;
    const LSEENDMetadata metadata_;
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    std::unique_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    std::vector<float> decoderMask_;
    const std::int64_t flushSampleCount_;
    const std::int64_t chunkFrames_;
    const std::int64_t nMels_;
};

}  // namespace auralith

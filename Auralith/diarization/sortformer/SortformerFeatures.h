#pragma once

// Sortformer's log-mel frames (128 bands, 10 ms hop, frame-major) cut into
// model inputs of left context, core chunk and right context, in two forms:
// the streaming feature buffer, which converts audio as it arrives, and the
// whole-recording loader. Both give the frames of one centred conversion of
// the whole recording: the streaming buffer carries across conversions the
// samples its next frames need and pads with zeros only at the stream's start
// and, when told the stream has ended, at its end.

#include <optional>
#include <span>
#include <vector>

#include "Auralith/foundation/AudioMelSpectrogram.h"
#include "Auralith/foundation/SortformerConfig.h"

namespace auralith {

// 16 kHz, 512-point transform, hop 160, window 400 (symmetric), 0-8 kHz,
// pre-emphasis 0.97, additive log floor 2^-24, 128 bands, padTo 1.
AudioMelSpectrogram::Settings sortformerMelSettings();

struct SortformerFeatureChunk {
    std::vector<float> features;  // frame-major
    int frameCount = 0;
    int leftContextFrames = 0;   // mel frames of left context included (0 for the stream's first)
    int rightContextFrames = 0;  // mel frames; short only at the stream's end
};

class SortformerFeatureBuffer {
public:
    explicit SortformerFeatureBuffer(const SortformerConfig& config);
    SortformerFeatureBuffer(const SortformerFeatureBuffer&) = delete;
    SortformerFeatureBuffer& operator=(const SortformerFeatureBuffer&) = delete;

    // Buffers 16 kHz samples. After finishAudio() the next samples begin a new
    // stream (zero padding in front again); the frames already buffered stay.
    void appendAudio(std::span<const float> samples);
    // Converts buffered audio so that the feature buffer holds at least
    // `upToFrames` frames where the audio allows it. A conversion happens only
    // when it reaches the target, and then converts every frame whose samples
    // are all there, keeping the samples later frames need.
    void preprocessAudio(int upToFrames);
    // The end of the stream: converts the remaining frames with the zero
    // padding after the last sample, so the stream has exactly the frames of a
    // whole-recording conversion. Does nothing a second time.
    void finishAudio();
    // The next model input (left context, core, right context), or nothing
    // until its right context is converted. Keeps exactly the left context
    // in front of the next core chunk.
    std::optional<SortformerFeatureChunk> nextFeatureChunk();
    // After finishAudio(): the chunks above, then those whose right context
    // (or core) runs short at the stream's end, until every frame has been
    // in a core. Before it, the same as nextFeatureChunk().
    std::optional<SortformerFeatureChunk> nextFinalFeatureChunk();
    // Empties everything and starts a new stream; reserves the feature buffer.
    void reset();

    // Pre-emphasised samples not yet converted, from the first sample the
    // next frame reads (the stream's leading zero padding included).
    const std::vector<float>& audioBuffer() const { return audioBuffer_; }
    // The last sample received: the previous sample of the next one's pre-emphasis.
    float lastAudioSample() const { return lastAudioSample_; }
    const std::vector<float>& featureBuffer() const { return featureBuffer_; }
    int startFeat() const { return startFeat_; }
    int featureFrameCount() const { return static_cast<int>(featureBuffer_.size()) / melFeatures_; }
    // Samples received since the stream began, and frames converted from them.
    long long samplesReceived() const { return samplesReceived_; }
    long long framesConverted() const { return framesConverted_; }
    // Buffered samples of the stream's audio (without the leading zero padding).
    long long bufferedAudioSamples() const {
        return static_cast<long long>(audioBuffer_.size()) - leadingPadding_;
    }

private:
    std::optional<SortformerFeatureChunk> cut(bool throughEnd);
    void startStream();
    void convert(int frames);

    SortformerConfig config_;
    // Pre-emphasis is applied as samples arrive, so the spectrogram adds none
    // (its padding stays zero after pre-emphasis, as in a whole conversion).
    AudioMelSpectrogram melSpectrogram_;
    float preemph_;
    int melFeatures_;
    int frameSpan_;  // samples from a frame's first buffered sample to the end of its window
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    std::vector<float> featureBuffer_;
    int startFeat_ = 0;
    long long leadingPadding_ = 0;
    long long samplesReceived_ = 0;
    long long framesConverted_ = 0;
    bool ended_ = false;
};

struct SortformerLoaderChunk {
    std::vector<float> features;  // frame-major
    int frameCount = 0;
    int leftContextFrames = 0;   // mel frames of left context actually included (0 for the first)
    int rightContextFrames = 0;  // mel frames
};

// A whole recording converted at once (previous sample 0), handed out chunk by chunk.
struct SortformerFeatureLoader {
    int numChunks = 0;  // max(0, (featLength - rc) / chunkLen); informational
    int lc = 0;         // left context, mel frames
    int rc = 0;         // right context, mel frames
    int chunkLen = 0;   // core chunk, mel frames
    int melFeatures = 128;
    std::vector<float> featSeq;  // frame-major
    int featLength = 0;
    int featSeqLength = 0;  // featLength rounded up to the spectrogram's padTo
    int startFeat = 0;
    int endFeat = 0;

    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);
    // The next chunk, or nothing once its right context would run past the
    // recording (the frames after that are never handed out).
    std::optional<SortformerLoaderChunk> next();
    // The chunks of next(), then those whose right context (or core) runs
    // short at the recording's end, so every frame is in one core.
    std::optional<SortformerLoaderChunk> nextThroughEnd();

private:
    std::optional<SortformerLoaderChunk> cut(bool throughEnd);
};

}  // namespace auralith

/*
 * Computes Sortformer's log-mel frames and cuts them into model inputs, either as audio arrives or
 * from a whole recording. The streaming buffer pre-emphasises samples in appendAudio and converts
 * whole frames in preprocessAudio once a target can be reached. finishAudio pads the stream's end,
 * and cut hands out chunks while discarding frames no later chunk needs. The loader converts
 * everything in its constructor, and its cut walks an absolute index, keeping every frame.
 */
#include "Auralith/diarization/sortformer/SortformerFeatures.h"

#include <algorithm>

namespace auralith {

AudioMelSpectrogram::Settings sortformerMelSettings() {
    AudioMelSpectrogram::Settings s;
    s.sampleRate = 16000;
    s.nFFT = 512;
    s.hopLength = 160;
    s.winLength = 400;
    s.preemph = 0.97f;
    s.logFloor = 0x1p-24f;
    s.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    s.nMels = 128;
    s.padTo = 1;
    s.windowPeriodic = false;
    return s;
}

namespace {
// appendAudio applies pre-emphasis with the previous sample carried across calls, so the
// spectrogram must not apply it again.
AudioMelSpectrogram::Settings withoutPreemphasis() {
    auto s = sortformerMelSettings();
    s.preemph = 0;
    return s;
}
}  // namespace

// frameSpan_ = (512 - 400) / 2 + 400 = 456, so a frame's window ends 456 samples after its first
// buffered sample.
SortformerFeatureBuffer::SortformerFeatureBuffer(const SortformerConfig& config)
    : config_(config),
      melSpectrogram_(withoutPreemphasis()),
      preemph_(sortformerMelSettings().preemph),
      melFeatures_(std::max(1, melSpectrogram_.nMels())),
      frameSpan_((melSpectrogram_.nFFT() - melSpectrogram_.winLength()) / 2 + melSpectrogram_.winLength()) {
    reset();
}

void SortformerFeatureBuffer::startStream() {
    // The centre padding in front of the stream's first sample.
    audioBuffer_.assign(static_cast<std::size_t>(melSpectrogram_.nFFT() / 2), 0.0f);
    // leadingPadding_ lets bufferedAudioSamples leave out the 256 leading zeros; convert lowers it
    // as those zeros are dropped.
    leadingPadding_ = static_cast<long long>(audioBuffer_.size());
    lastAudioSample_ = 0;
    samplesReceived_ = 0;
    framesConverted_ = 0;
    ended_ = false;
}

void SortformerFeatureBuffer::reset() {
    startStream();
    featureBuffer_.clear();
    featureBuffer_.reserve(static_cast<std::size_t>(std::max(0, config_.chunkMelFrames() + config_.coreChunkMelFrames())) *
                           static_cast<std::size_t>(melFeatures_));
    startFeat_ = 0;
}

void SortformerFeatureBuffer::appendAudio(std::span<const float> samples) {
    if (samples.empty()) return;
    // New audio after finishAudio starts a fresh stream, while the converted frames and startFeat_
    // stay.
    if (ended_) startStream();
    const std::size_t at = audioBuffer_.size();
    audioBuffer_.resize(at + samples.size());
    float previous = lastAudioSample_;
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // y[n] = x[n] - 0.97 x[n-1], seeded from lastAudioSample_, so audio split across calls
        // gives the same values as one call.
        audioBuffer_[at + k] = samples[k] - preemph_ * previous;
        previous = samples[k];
    }
    lastAudioSample_ = previous;
    samplesReceived_ += static_cast<long long>(samples.size());
}

void SortformerFeatureBuffer::convert(int frames) {
    if (frames < 1) return;
    const auto result = melSpectrogram_.computeFlat(audioBuffer_, AudioMelSpectrogram::PaddingMode::prePadded, frames);
    const std::size_t values = static_cast<std::size_t>(result.frameCount) * static_cast<std::size_t>(melFeatures_);
    featureBuffer_.insert(featureBuffer_.end(), result.features.begin(),
                          result.features.begin() + static_cast<std::ptrdiff_t>(std::min(values, result.features.size())));
    framesConverted_ += result.frameCount;
    // Dropping frameCount * 160 samples leaves the front at the next frame's first sample. For
    // example, 104 frames from 16936 buffered samples drop 16640 and keep 296.
    const auto drop = std::min<std::size_t>(audioBuffer_.size(),
                                            static_cast<std::size_t>(result.frameCount) *
                                                static_cast<std::size_t>(melSpectrogram_.hopLength()));
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(drop));
    leadingPadding_ = std::max<long long>(0, leadingPadding_ - static_cast<long long>(drop));
}

void SortformerFeatureBuffer::preprocessAudio(int upToFrames) {
    // Needs one 400-sample window of real audio. After the end nothing is done here, because
    // finishAudio has already converted the rest.
    if (ended_ || bufferedAudioSamples() < melSpectrogram_.winLength()) return;
    const int need = upToFrames - featureFrameCount();
    if (need < 1) return;
    const long long buffered = static_cast<long long>(audioBuffer_.size());
    // Counts the frames whose samples have all arrived: 16680 samples plus 256 padding give (16936
    // - 456) / 160 + 1 = 104. One sample fewer gives 103, so a 104-frame target waits.
    const long long ready = buffered < frameSpan_ ? 0 : (buffered - frameSpan_) / melSpectrogram_.hopLength() + 1;
    if (ready < need) return;  // retried once more audio has arrived
    convert(static_cast<int>(ready));
}

void SortformerFeatureBuffer::finishAudio() {
    if (ended_) return;
    // Set first so repeat calls, and streams without samples, convert nothing.
    ended_ = true;
    if (samplesReceived_ == 0) return;
    // The frame count of one centred conversion of the whole stream.
    const long long total =
        (samplesReceived_ + 2 * (melSpectrogram_.nFFT() / 2) - melSpectrogram_.winLength()) / melSpectrogram_.hopLength() + 1;
    const long long remaining = total - framesConverted_;
    audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(melSpectrogram_.nFFT() / 2), 0.0f);
    convert(static_cast<int>(std::max(0LL, remaining)));
    audioBuffer_.clear();
    leadingPadding_ = 0;
}

std::optional<SortformerFeatureChunk> SortformerFeatureBuffer::nextFeatureChunk() { return cut(false); }

std::optional<SortformerFeatureChunk> SortformerFeatureBuffer::nextFinalFeatureChunk() { return cut(ended_); }

std::optional<SortformerFeatureChunk> SortformerFeatureBuffer::cut(bool throughEnd) {
    // For fastV2_1 (core 48, left 8, right 56), the first cut returns frames 0..<104 and sets
    // startFeat_ to 48. It then erases 40 frames, leaving startFeat_ at 8 with exactly the left
    // context in front of the next core.
    const int core = std::max(0, config_.coreChunkMelFrames());
    const int lcMel = std::max(0, config_.chunkLeftContext * config_.subsamplingFactor);
    const int available = featureFrameCount();
    const int end = std::min(available, startFeat_ + core);
    if (startFeat_ >= end) return std::nullopt;
    int rcMel = std::max(0, config_.chunkRightContext * config_.subsamplingFactor);
    // Only at the end does the right context shrink to what exists. Once no frames are left past
    // the core, end cuts the core itself short.
    if (throughEnd) rcMel = std::min(rcMel, available - end);
    if (available < end + rcMel) return std::nullopt;
    const int leftStart = startFeat_ - std::min(startFeat_, std::max(0, lcMel));
    SortformerFeatureChunk chunk;
    chunk.frameCount = end + rcMel - leftStart;
    chunk.leftContextFrames = startFeat_ - leftStart;
    chunk.rightContextFrames = rcMel;
    chunk.features.assign(featureBuffer_.begin() + static_cast<std::ptrdiff_t>(leftStart) * melFeatures_,
                          featureBuffer_.begin() + static_cast<std::ptrdiff_t>(end + rcMel) * melFeatures_);
    startFeat_ = end;
    const int drop = end - lcMel;
    if (drop >= 1) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + static_cast<std::ptrdiff_t>(drop) * melFeatures_);
        startFeat_ -= drop;
    }
    return chunk;
}

// ---- Whole recordings

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(std::max(0, config.chunkRightContext * config.subsamplingFactor)),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures) {
    // Converts once with centre padding and pre-emphasis inside the spectrogram. It then trims the
    // result to featLength frames and takes the band count from the spectrogram.
    AudioMelSpectrogram mel(sortformerMelSettings());
    auto result = mel.computeFlat(audio, AudioMelSpectrogram::PaddingMode::center);
    featLength = result.frameCount;
    featSeqLength = (featLength + mel.padTo() - 1) / mel.padTo() * mel.padTo();
    result.features.resize(static_cast<std::size_t>(featLength) * static_cast<std::size_t>(mel.nMels()));
    featSeq = std::move(result.features);
    melFeatures = mel.nMels();
    // Example: 152 frames give (152 - 56) / 48 = 2 chunks, and 151 frames give 1.
    numChunks = chunkLen > 0 ? std::max(0, (featLength - rc) / chunkLen) : 0;
}

std::optional<SortformerLoaderChunk> SortformerFeatureLoader::next() { return cut(false); }

std::optional<SortformerLoaderChunk> SortformerFeatureLoader::nextThroughEnd() { return cut(true); }

std::optional<SortformerLoaderChunk> SortformerFeatureLoader::cut(bool throughEnd) {
    const int end = std::min(featLength, startFeat + chunkLen);
    endFeat = end;
    if (startFeat >= end) return std::nullopt;
    // For 1001 frames, next() stops after 19 chunks at startFeat 912. nextThroughEnd then gives
    // (8, 48, 41) and (8, 41, 0), then nothing.
    const int rcUsed = throughEnd ? std::min(rc, featLength - end) : rc;
    if (featLength < end + rcUsed) return std::nullopt;
    const int lcUsed = std::min(startFeat, std::max(0, lc));
    const int leftStart = startFeat - lcUsed;
    SortformerLoaderChunk chunk;
    chunk.features.assign(featSeq.begin() + static_cast<std::ptrdiff_t>(leftStart) * melFeatures,
                          featSeq.begin() + static_cast<std::ptrdiff_t>(end + rcUsed) * melFeatures);
    // With padTo 1, featSeqLength equals featLength, so this cap never falls below the span.
    chunk.frameCount = std::max(0, std::min(end + rcUsed - leftStart, featSeqLength - startFeat + lcUsed));
    chunk.leftContextFrames = lcUsed;
    chunk.rightContextFrames = rcUsed;
    startFeat = end;
    return chunk;
}

}  // namespace auralith

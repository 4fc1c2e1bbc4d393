/*
 * Buffers audio at 800 Hz. Each run turns the buffer's complete 64-sample frames into per-speaker
 * means with predict, hands them to the shared DiarizerTimeline as one chunk result, and drops the
 * audio the timeline has finalized. audio_, chunksRun_ and finalized_ form the session state;
 * load, reset and processComplete clear them together, and load also swaps in a new timeline
 * object. Every processing and enrolling entry point fails with notInitialized before load and
 * after cleanup. processComplete replays a whole recording through the same run path, one
 * 256-sample chunk at a time.
 */
#pragma once

// A streaming diarizer for tests whose "model" reads the speaker
// probabilities straight from the audio: within each frame of 64 samples at
// 800 Hz, speaker s's probability is the mean of the s-th of `numSpeakers`
// equal parts. It runs chunks of four frames, hands complete chunks to its
// timeline as finalized predictions and the complete frames after them as
// tentative ones, so the `Diarizer` contract can be tried without a model.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Auralith/diarization/Diarizer.h"
#include "Auralith/diarization/DiarizerError.h"
#include "Auralith/foundation/AudioConverter.h"

namespace auralith::testing {

class FakeDiarizer final : public Diarizer {
public:
    static constexpr std::int64_t kSampleRate = 800;
    // 64 samples at 800 Hz is 0.08 s, the frame length given to the timeline config and the source
    // of modelFrameHz's 12.5.
    static constexpr std::int64_t kFrameSamples = 64;  // 0.08 s
    // A chunk is 256 samples (0.32 s); before the end of the stream only whole chunks are
    // finalized.
    static constexpr std::int64_t kChunkFrames = 4;

    explicit FakeDiarizer(std::int64_t speakers = 2, bool loaded = true) : speakers_(speakers) {
        if (loaded) load();
    }

    void load() {
        auto config = DiarizerTimelineConfig(speakers_, 0.08f);
        // load assigns a new timeline object, so a pointer taken from timeline() earlier still
        // refers to the old one.
        timeline_ = *DiarizerTimeline::create(config);
        available_ = true;
        finalized_ = false;
        audio_.clear();
        chunksRun_ = 0;
    }

    bool isAvailable() const override { return available_; }
    std::int64_t numFramesProcessed() const override {
        auto lock = timeline_->lock();
        // Counts only finalized frames; tentative ones are excluded.
        return timeline_->finalizedCursorFrameHoldingLock(lock);
    }
    std::optional<std::int64_t> targetSampleRate() const override { return kSampleRate; }
    std::optional<double> modelFrameHz() const override {
        return available_ ? std::optional<double>(1.0 / 0.08) : std::nullopt;
    }
    std::optional<std::int64_t> numSpeakers() const override {
        return available_ ? std::optional<std::int64_t>(speakers_) : std::nullopt;
    }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }

    platform::Status addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override {
        // Only buffers the audio; nothing reaches the timeline until process, processComplete or
        // finalizeSession runs.
        auto converted = atTargetRate(samples, sourceSampleRate);
        if (!converted) return platform::fail(converted.error());
        audio_.insert(audio_.end(), converted->begin(), converted->end());
        return platform::ok();
    }

    platform::Result<std::optional<DiarizerTimelineUpdate>> process() override { return run(false); }

    platform::Result<std::optional<DiarizerTimelineUpdate>> process(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate) override {
        if (auto added = addAudio(samples, sourceSampleRate); !added) return platform::fail(added.error());
        return process();
    }

    platform::Result<std::shared_ptr<DiarizerTimeline>> processComplete(std::span<const float> samples,
                                                                        std::optional<double> sourceSampleRate,
                                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                                        bool finalizeOnCompletion,
                                                                        const Progress& progress) override {
        if (!available_) return platform::fail(toError(DiarizerError::notInitialized()));
        auto converted = atTargetRate(samples, sourceSampleRate);
        if (!converted) return platform::fail(converted.error());
        // started() is read before the state is cleared. A fresh session keeps enrolled speakers
        // by default, while one with buffered audio or counted chunks drops them.
        const bool keep = keepingEnrolledSpeakers.value_or(!started());
        audio_.clear();
        chunksRun_ = 0;
        finalized_ = false;
        timeline_->reset(keep);

        const auto total = static_cast<std::int64_t>(converted->size());
        const std::int64_t chunkSamples = kChunkFrames * kFrameSamples;
        // The buffer was emptied above and each slice is at most one chunk. So every run but the
        // last finalizes exactly four frames and leaves the buffer empty. The last run, marked
        // endOfStream, takes every complete frame. Empty input runs nothing.
        for (std::int64_t at = 0; at < total; at += chunkSamples) {
            const auto end = std::min(total, at + chunkSamples);
            audio_.insert(audio_.end(), converted->begin() + at, converted->begin() + end);
            auto step = run(end == total);
            if (!step) return platform::fail(step.error());
            // Progress gets the samples consumed, the total, and the chunks counted so far.
            if (progress) progress(end, total, chunksRun_);
        }
        if (finalizeOnCompletion) timeline_->finalize();
        return timeline_;
    }

    platform::Result<std::shared_ptr<DiarizerTimeline>> processComplete(const platform::Url& audioFileURL,
                                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                                        bool finalizeOnCompletion,
                                                                        const Progress& progress) override {
        if (!available_) return platform::fail(toError(DiarizerError::notInitialized()));
        // The file is already at 800 Hz here, so the nullopt rate passed on makes atTargetRate
        // copy the samples unchanged.
        auto samples = AudioConverter::withSampleRate(kSampleRate).resampleAudioFile(audioFileURL.filePath());
        if (!samples) return platform::fail(samples.error());
        return processComplete(*samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progress);
    }

    void reset() override {
        audio_.clear();
        chunksRun_ = 0;
        finalized_ = false;
        // Passes false where processComplete passes its keep-enrolled-speakers flag.
        timeline_->reset(false);
    }

    void cleanup() override {
        reset();
        // The timeline object survives. Calls that check available_ now fail, and modelFrameHz and
        // numSpeakers return nullopt.
        available_ = false;
    }

    platform::Result<std::shared_ptr<DiarizerSpeaker>> enrollSpeaker(std::span<const float> samples,
                                                                     std::optional<double> sourceSampleRate,
                                                                     std::optional<std::string> name,
                                                                     bool overwritingAssignedSpeakerName) override {
        if (!available_) return platform::fail(toError(DiarizerError::notInitialized()));
        auto converted = atTargetRate(samples, sourceSampleRate);
        if (!converted) return platform::fail(converted.error());
        // Trailing samples short of a frame are ignored. Fewer than 64 samples returns success
        // with a null speaker.
        const auto frames = static_cast<std::int64_t>(converted->size()) / kFrameSamples;
        if (frames == 0) return std::shared_ptr<DiarizerSpeaker>();
        const auto predictions = predict(*converted, frames);
        std::vector<double> means(static_cast<std::size_t>(speakers_), 0.0);
        for (std::int64_t f = 0; f < frames; ++f)
            for (std::int64_t s = 0; s < speakers_; ++s)
                means[static_cast<std::size_t>(s)] += predictions[static_cast<std::size_t>(f * speakers_ + s)];
        // On ties, max_element returns the first maximum, so the lowest slot wins. Example:
        // speech(1, 10) with two speakers sums to {0, 9}, a mean of 0.9 for slot 1.
        const auto best = std::max_element(means.begin(), means.end());
        if (*best / static_cast<double>(frames) <= timeline_->config().onsetThreshold)
            return std::shared_ptr<DiarizerSpeaker>();  // no speech
        const auto slot = static_cast<std::int64_t>(best - means.begin());
        const auto current = timeline_->speakers();
        // A slot that already holds a named speaker is left as it is, with a null result, unless
        // overwriting is allowed.
        if (auto it = current.find(slot); it != current.end() && it->second->name() && !overwritingAssignedSpeakerName)
            return std::shared_ptr<DiarizerSpeaker>();
        auto speaker = timeline_->addSpeaker(std::move(name), slot);
        auto lock = timeline_->lock();
        // Resets with true, the flag value under which processComplete keeps enrolled speakers.
        timeline_->resetHoldingLock(lock, true);
        return speaker;
    }

    platform::Result<std::optional<DiarizerTimelineUpdate>> finalizeSession() override {
        // Finalizing happens once; later calls succeed with no update.
        if (finalized_) return std::optional<DiarizerTimelineUpdate>();
        auto update = run(true);
        // On failure finalized_ stays false, so the call can be retried.
        if (!update) return update;
        timeline_->finalize();
        finalized_ = true;
        return update;
    }

    // Audio at the model rate, for tests: every frame gives speaker `slot`
    // the probability `p` and the others 0.
    static std::vector<float> speech(std::int64_t slot, std::int64_t frames, std::int64_t speakers = 2,
                                     float p = 0.9f) {
        std::vector<float> audio(static_cast<std::size_t>(frames * kFrameSamples), 0.0f);
        // Uses the same integer division as predict: with 3 speakers each part is 21 samples and a
        // frame's last sample stays 0. slot must be below speakers.
        const auto part = kFrameSamples / speakers;
        for (std::int64_t f = 0; f < frames; ++f)
            std::fill_n(audio.begin() + f * kFrameSamples + slot * part, part, p);
        return audio;
    }

private:
    bool started() const { return !audio_.empty() || chunksRun_ > 0; }

    platform::Result<std::vector<float>> atTargetRate(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate) const {
        // A missing rate is taken to mean the samples are already at 800 Hz.
        if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(kSampleRate))
            return std::vector<float>(samples.begin(), samples.end());
        return AudioConverter::withSampleRate(kSampleRate).resampleToTargetRate(samples, *sourceSampleRate);
    }

    std::vector<float> predict(std::span<const float> audio, std::int64_t frames) const {
        std::vector<float> out(static_cast<std::size_t>(frames * speakers_));
        // Because of the integer division, samples past speakers × part within a frame are never
        // read.
        const auto part = kFrameSamples / speakers_;
        for (std::int64_t f = 0; f < frames; ++f)
            for (std::int64_t s = 0; s < speakers_; ++s) {
                float sum = 0;
                for (std::int64_t i = 0; i < part; ++i)
                    sum += audio[static_cast<std::size_t>(f * kFrameSamples + s * part + i)];
                out[static_cast<std::size_t>(f * speakers_ + s)] = sum / static_cast<float>(part);
            }
        return out;
    }

    // Complete chunks become finalized frames (every complete frame when
    // `endOfStream`), the complete frames after them tentative ones.
    platform::Result<std::optional<DiarizerTimelineUpdate>> run(bool endOfStream) {
        if (!available_) return platform::fail(toError(DiarizerError::notInitialized()));
        const auto frames = static_cast<std::int64_t>(audio_.size()) / kFrameSamples;
        // Example: 600 buffered samples make 9 frames; without endOfStream, 8 are finalized and 1
        // is tentative.
        const auto finalFrames = endOfStream ? frames : frames / kChunkFrames * kChunkFrames;
        // With nothing to finalize, the timeline is left untouched, so a tentative-only update is
        // never sent.
        if (finalFrames == 0) return std::optional<DiarizerTimelineUpdate>();
        // Tentative frames are predicted again next call, because their audio stays buffered.
        auto predictions = predict(audio_, frames);
        std::vector<float> finalized(predictions.begin(), predictions.begin() + finalFrames * speakers_);
        std::vector<float> tentative(predictions.begin() + finalFrames * speakers_, predictions.end());
        auto lock = timeline_->lock();
        // New frames start at the finalized cursor, right after the frames already finalized.
        auto update = timeline_->addChunkHoldingLock(
            lock, DiarizerChunkResult(timeline_->finalizedCursorFrameHoldingLock(lock), std::move(finalized),
                                      finalFrames, std::move(tentative), frames - finalFrames));
        // The buffer is trimmed only after a successful add, so a failed chunk's audio stays for
        // the next call.
        lock.unlock();
        if (!update) return platform::fail(update.error());
        // In the 600-sample example, 512 samples are erased, leaving the tentative frame plus 24
        // loose samples. At end of stream the partial frame is dropped too.
        audio_.erase(audio_.begin(), audio_.begin() + (endOfStream ? static_cast<std::int64_t>(audio_.size())
                                                                   : finalFrames * kFrameSamples));
        // An end-of-stream run that finalizes fewer than four frames still counts as one chunk.
        chunksRun_ += std::max<std::int64_t>(1, finalFrames / kChunkFrames);
        return std::optional<DiarizerTimelineUpdate>(std::move(*update));
    }

    std::int64_t speakers_;
    bool available_ = false;
    bool finalized_ = false;
    // A one-speaker placeholder, so timeline() and numFramesProcessed have an object before load
    // replaces it.
    std::shared_ptr<DiarizerTimeline> timeline_ = *DiarizerTimeline::create(DiarizerTimelineConfig(1, 0.08f));
    std::vector<float> audio_;
    // Chunks counted since the last clear; reported to progress and read by started().
    std::int64_t chunksRun_ = 0;
};

}  // namespace auralith::testing

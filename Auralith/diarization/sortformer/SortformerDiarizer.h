#pragma once

// The streaming Sortformer diarizer. Audio is buffered and turned into log-mel
// frames as it arrives; every complete chunk (core plus right context) runs
// through the model with the stream's speaker cache and FIFO; the core
// frames' probabilities go to the timeline as finalized predictions, those of
// the right context as tentative ones that the next step replaces. At the end
// of a stream the remaining audio and frames are padded with zeros so that
// every real frame is scored and finalized.
//
// One mutex guards all of the diarizer's state and is held for the whole of
// every operation (model predictions included); the timeline's lock is taken
// only while holding it, never the other way round. Only the model loading of
// initialize(mainModelPath) runs outside it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Auralith/diarization/Diarizer.h"
#include "Auralith/diarization/sortformer/SortformerFeatures.h"
#include "Auralith/diarization/sortformer/SortformerModels.h"
#include "Auralith/diarization/sortformer/SortformerStreamingState.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/SortformerConfig.h"
#include "platform/runtime/Task.h"

namespace auralith {

class SortformerDiarizer final : public Diarizer {
public:
    // Without a model. The timeline takes `timelineConfig` with the model's
    // speaker count and frame duration (0.08 s), whatever it said for those.
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::fastV2_1(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::defaultValue);

    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    // Loads the model at `mainModelPath` (without the lock) and starts a fresh
    // stream without speakers. A load error changes nothing. The diarizer must
    // outlive the task.
    platform::Task<platform::Status> initialize(std::filesystem::path mainModelPath);
    // Installs already loaded models and starts a fresh stream without speakers.
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override {
        return 1.0 / static_cast<double>(config_.frameDurationSeconds());
    }
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    const SortformerConfig& config() const { return config_; }
    // A copy of the stream's speaker cache and FIFO.
    SortformerStreamingState state() const;

    platform::Status addAudio(std::span<const float> samples,
                              std::optional<double> sourceSampleRate = std::nullopt) override;
    platform::Result<std::optional<DiarizerTimelineUpdate>> process() override;
    platform::Result<std::optional<DiarizerTimelineUpdate>> process(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate) override;
    platform::Result<std::shared_ptr<DiarizerTimeline>> processComplete(
        std::span<const float> samples, std::optional<double> sourceSampleRate,
        std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion, const Progress& progress) override;
    platform::Result<std::shared_ptr<DiarizerTimeline>> processComplete(const platform::Url& audioFileURL,
                                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                                        bool finalizeOnCompletion,
                                                                        const Progress& progress) override;
    void reset() override;
    void cleanup() override;
    platform::Result<std::shared_ptr<DiarizerSpeaker>> enrollSpeaker(std::span<const float> samples,
                                                                     std::optional<double> sourceSampleRate,
                                                                     std::optional<std::string> name,
                                                                     bool overwritingAssignedSpeakerName) override;
    platform::Result<std::optional<DiarizerTimelineUpdate>> finalizeSession() override;

private:
    using Guard = std::unique_lock<std::mutex>;

    // What a run of the chunk loop produced: the predictions of the chunks
    // that succeeded, and the error that stopped it, if any.
    struct ChunkRun {
        std::vector<float> finalized;
        std::int64_t finalizedFrames = 0;
        std::vector<float> tentative;
        std::int64_t chunks = 0;
        std::optional<platform::Error> error;
    };

    platform::Result<std::vector<float>> atTargetRate(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate) const;
    // The rest hold the lock.
    void resetBuffers(bool keepingSpeakers);
    void clearStreamPosition();
    void bufferAudio(std::span<const float> samples);
    int preprocessTarget() const;
    // Every chunk the feature buffer gives; through the stream's end once
    // the buffer has been told it ended.
    ChunkRun processAvailableChunks(bool throughEnd);
    platform::Result<StreamingUpdateResult> runChunk(std::span<const float> features, int frameCount,
                                                     int leftContext, int rightContext);
    // Hands the run's predictions to the timeline and advances the frame
    // count once it took them; then reports the run's error, if any.
    platform::Result<std::optional<DiarizerTimelineUpdate>> deliver(ChunkRun run);
    std::string speakerPart(const std::optional<std::string>& name) const;

    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    std::int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    // The log-mel front end with its audio and feature buffers.
    SortformerFeatureBuffer features_;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace auralith

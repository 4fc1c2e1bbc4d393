#pragma once

// The streaming LS-EEND diarizer. Audio goes into the feature front end;
// every complete feature window runs through the model; the probabilities of
// all output frames of a drain go to the timeline as finalized predictions
// (LS-EEND never revises a frame). The first `convDelay` output frames of a
// stream cover the model's convolution warm-up and are dropped, so timeline
// frame n is model output frame n + convDelay.
//
// Speakers are enrolled by running their sample audio through the live
// stream as a trial: the slot the model gives the sample gets the name, and
// the stream continues from a model state that knows the speaker; when no
// slot is acceptable, the front end, the model state and the timeline are
// put back as they were.
//
// Locks, outermost first: the diarizer's own (every operation), then the
// front end's, the model's or the timeline's (each inside its own calls).
//
// Audio at the model's rate gathers in a pending buffer under the diarizer's
// lock until a chunk of it is there, so that small pieces cost one lock each
// rather than two; every operation that reads the front end hands the
// pending audio over first, so what it sees is what it saw without the buffer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Auralith/diarization/Diarizer.h"
#include "Auralith/diarization/lseend/LSEENDFeatureProvider.h"
#include "Auralith/diarization/lseend/LSEENDModel.h"
#include "Auralith/foundation/AppLogger.h"
#include "platform/runtime/Task.h"

namespace auralith {

class LSEENDDiarizer final : public Diarizer {
public:
    // numSpeakers 1, frame duration 0.1 s, thresholds 0.5, no pads, no
    // minimum lengths, every frame kept, sigmoids, segments stored.
    static DiarizerTimelineConfig defaultTimelineConfig();

    // Without a model: nothing but `addAudio` of no samples, `finalizeSession`
    // after finalization and the timeline work until a model is installed.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // With a model; the timeline takes its speaker count and frame duration.
    static platform::Result<std::unique_ptr<LSEENDDiarizer>> make(
        std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // With the variant's model from the package's model cache (downloaded when
    // missing), on the CPU only.
    static platform::Task<platform::Result<std::unique_ptr<LSEENDDiarizer>>> make(
        DownloadUtils& downloads, platform::Environment environment, ModelNames::LSEEND::Variant variant,
        ModelNames::LSEEND::StepSize stepSize, std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    LSEENDDiarizer(const LSEENDDiarizer&) = delete;
    LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

    // Loads a model and installs it. The diarizer must outlive the task.
    platform::Task<platform::Status> initialize(
        DownloadUtils& downloads, platform::Environment environment,
        ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::defaultVariant,
        ModelNames::LSEEND::StepSize stepSize = ModelNames::LSEEND::defaultStep,
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuOnly);
    // Installs the model with a new front end and a new timeline (the old
    // one's speakers and segments are gone). An error changes nothing.
    platform::Status initialize(std::shared_ptr<LSEENDModel> model);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override;
    std::optional<double> modelFrameHz() const override;
    std::optional<std::int64_t> numSpeakers() const override;
    std::shared_ptr<DiarizerTimeline> timeline() const override;
    DiarizerTimelineConfig timelineConfig() const;

    platform::Status addAudio(std::span<const float> samples,
                              std::optional<double> sourceSampleRate = std::nullopt) override;
    platform::Result<std::optional<DiarizerTimelineUpdate>> process() override;
    platform::Result<std::optional<DiarizerTimelineUpdate>> process(std::span<const float> samples,
                                                                   std::optional<double> sourceSampleRate) override;
    // `progress` runs under the diarizer's lock: it must not call back into
    // the diarizer (reading the timeline it returns is fine).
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

    // The rest hold the diarizer's lock.
    platform::Status addAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate);
    platform::Status addAudioSlowly(std::span<const float> samples, std::optional<double> sourceSampleRate);
    // Hands the pending audio to the front end, whole chunks becoming features.
    platform::Status forwardPending();
    // Runs every ready window through the model and hands what came out to
    // the timeline as one chunk. With `accountWarmup` the stream's first
    // convDelay frames are dropped; otherwise each window keeps the warm-up
    // count its mask gave it. After a failure the frames computed before it
    // still reach the timeline, then the error is returned.
    platform::Result<std::optional<DiarizerTimelineUpdate>> drain(bool accountWarmup, const Progress* progress);
    void resetStream(bool keepingSpeakers);
    // A whole recording as a new stream; `feed` queues its audio.
    platform::Result<std::shared_ptr<DiarizerTimeline>> completeStream(std::optional<bool> keepingEnrolledSpeakers,
                                                                       bool finalizeOnCompletion,
                                                                       const Progress& progress,
                                                                       const std::function<platform::Status()>& feed);
    platform::Status install(std::shared_ptr<LSEENDModel> model, std::unique_ptr<LSEENDFeatureProvider> session);
    // The trial of an enrolment: closes the stream so far, runs the sample
    // and picks the slot; null when no slot is acceptable.
    platform::Result<std::shared_ptr<DiarizerSpeaker>> enrolmentTrial(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      const std::optional<std::string>& name,
                                                                      bool overwritingAssignedSpeakerName);

    mutable std::mutex lock_;
    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    DiarizerTimelineConfig timelineConfig_;
    std::int64_t framesFedToModel_ = 0;
    bool finalized_ = false;
    // One audio chunk of the model (hop × subsampling × chunk samples); the
    // first `pendingCount_` are waiting for the front end.
    std::vector<float> pending_;
    std::size_t pendingCount_ = 0;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace auralith

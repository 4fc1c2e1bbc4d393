#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Auralith/diarization/DiarizerSpeaker.h"
#include "Auralith/diarization/DiarizerTimeline.h"
#include "Auralith/diarization/DiarizerTimelineTypes.h"
#include "platform/runtime/Error.h"
#include "platform/values/Url.h"

namespace auralith {

// What every streaming diarizer offers: audio in, per-speaker probabilities
// handed to its `DiarizerTimeline`, speaker segments read from that timeline.
// Loading a model is each diarizer's own business; this starts from a loaded
// one. Order of use: enrol known speakers, then stream (`addAudio`/`process`,
// then `finalizeSession` once) or `processComplete` once; `reset` before the
// next stream; `cleanup` to release the model.
//
// Each diarizer reports its own error type (with a not-initialised case for
// operations that need the model) and passes the timeline's errors unchanged.
class Diarizer {
public:
    // Samples processed so far, total samples, chunks processed so far; called
    // on the calling thread once per model chunk.
    using Progress = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

    virtual ~Diarizer() = default;

    // True once the model is loaded, false before and after `cleanup`.
    virtual bool isAvailable() const = 0;
    // Model output frames handed to the timeline since the stream started.
    virtual std::int64_t numFramesProcessed() const = 0;
    // The rate the model consumes; absent until known from a model.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    // Model output frames per second; absent until a model is loaded.
    virtual std::optional<double> modelFrameHz() const = 0;
    // Speaker slots of the model (the timeline's too); absent until loaded.
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    // The current timeline; a model change may replace it.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers the samples (resampled from `sourceSampleRate` when that is
    // given and differs) without running the model.
    virtual platform::Status addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs the model over every complete chunk and hands the predictions to
    // the timeline as one chunk; absent when no new frame was finalized.
    virtual platform::Result<std::optional<DiarizerTimelineUpdate>> process() = 0;
    // `addAudio`, then `process()`.
    virtual platform::Result<std::optional<DiarizerTimelineUpdate>> process(std::span<const float> samples,
                                                                           std::optional<double> sourceSampleRate) = 0;
    // A whole recording as a new stream. Without `keepingEnrolledSpeakers`
    // the speakers survive exactly when no stream has started since the last
    // reset.
    virtual platform::Result<std::shared_ptr<DiarizerTimeline>> processComplete(
        std::span<const float> samples, std::optional<double> sourceSampleRate,
        std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion, const Progress& progress) = 0;
    // The same for an audio file, read and converted whole.
    virtual platform::Result<std::shared_ptr<DiarizerTimeline>> processComplete(
        const platform::Url& audioFileURL, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
        const Progress& progress) = 0;
    virtual void reset() = 0;
    virtual void cleanup() = 0;
    // Names the speaker of the slot the audio belongs to and resets the
    // timeline keeping it; null when no speech was found or the slot's name
    // may not be replaced.
    virtual platform::Result<std::shared_ptr<DiarizerSpeaker>> enrollSpeaker(
        std::span<const float> samples, std::optional<double> sourceSampleRate, std::optional<std::string> name,
        bool overwritingAssignedSpeakerName) = 0;
    // Processes what is buffered as the end of the stream and makes the
    // timeline final; absent when that produced nothing, and on every further
    // call until the stream is reset.
    virtual platform::Result<std::optional<DiarizerTimelineUpdate>> finalizeSession() = 0;
};

}  // namespace auralith

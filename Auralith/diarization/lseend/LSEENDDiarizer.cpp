/*
 * Streams audio through an LS-EEND model and turns its per-frame speaker probabilities into a
 * diarization timeline. Samples at the model's rate collect in `pending_` and reach the feature
 * front end (`session_`) one chunk at a time; `drain` then takes every ready window, runs it
 * through `model_` and passes all resulting frames to `timeline_` as one chunk. Every public
 * method takes `lock_` first, and the private helpers assume it is held. `install` sets the model,
 * front end, pending buffer and timeline together, and every streaming call fails with
 * notInitialized until it has run. Enrolment snapshots the front end and the timeline, runs a
 * trial and then either restores both or resets the timeline keeping its speakers.
 */
#include "Auralith/diarization/lseend/LSEENDDiarizer.h"

#include <algorithm>
#include <map>
#include <set>

#include "Auralith/diarization/lseend/LSEENDError.h"

namespace auralith {

namespace {

// All "no model or front end" failures use this one LSEENDError case, which is what callers and
// tests match on.
platform::Error notInitialized() { return toError(LSEENDError::notInitialized()); }

}  // namespace

// One speaker with 0.1 s frames. `install` replaces both values with the model's own, so they only
// matter while no model is loaded.
DiarizerTimelineConfig LSEENDDiarizer::defaultTimelineConfig() { return DiarizerTimelineConfig(1, 0.1f); }

// A configuration that `DiarizerTimeline::create` refuses is logged and replaced by the default,
// so the constructor always leaves a usable `timeline_`.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(timelineConfig.value_or(defaultTimelineConfig())) {
    if (auto made = DiarizerTimeline::create(timelineConfig_)) {
        timeline_ = *made;
    } else {
        logger_.warning("Timeline configuration refused (" + made.error().description + "); using the default one");
        timelineConfig_ = defaultTimelineConfig();
        // The default configuration is relied on to be accepted here, so this dereference has no
        // error path.
        timeline_ = *DiarizerTimeline::create(timelineConfig_);
    }
}

// Returns notInitialized for a null model, and any front-end or `install` error unchanged.
platform::Result<std::unique_ptr<LSEENDDiarizer>> LSEENDDiarizer::make(
    std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig) {
    if (!model) return platform::fail(notInitialized());
    auto session = LSEENDFeatureProvider::make(model->metadata());
    if (!session) return platform::fail(session.error());
    // The object starts with the default configuration; the caller's configuration is checked only
    // by `install`, after the speaker count and frame duration have been taken from the model.
    std::unique_ptr<LSEENDDiarizer> diarizer(new LSEENDDiarizer(defaultTimelineConfig()));
    diarizer->timelineConfig_ = timelineConfig.value_or(defaultTimelineConfig());
    if (auto installed = diarizer->install(std::move(model), std::move(*session)); !installed)
        return platform::fail(installed.error());
    return diarizer;
}

platform::Task<platform::Result<std::unique_ptr<LSEENDDiarizer>>> LSEENDDiarizer::make(
    DownloadUtils& downloads, platform::Environment environment, ModelNames::LSEEND::Variant variant,
    ModelNames::LSEEND::StepSize stepSize, std::optional<DiarizerTimelineConfig> timelineConfig) {
    // The model is loaded with no cache directory and on the CPU only, unlike `initialize`, which
    // takes both as parameters.
    auto model = co_await LSEENDModel::load(downloads, std::move(environment), variant, stepSize, std::nullopt,
                                            platform::ml::ComputeUnits::cpuOnly);
    if (!model) co_return platform::fail(model.error());
    co_return make(std::move(*model), std::move(timelineConfig));
}

platform::Task<platform::Status> LSEENDDiarizer::initialize(DownloadUtils& downloads,
                                                            platform::Environment environment,
                                                            ModelNames::LSEEND::Variant variant,
                                                            ModelNames::LSEEND::StepSize stepSize,
                                                            std::optional<std::filesystem::path> cacheDirectory,
                                                            platform::ml::ComputeUnits computeUnits) {
    // Unlike `make`, this installs into the existing object and leaves its current state in place
    // when loading fails.
    auto model = co_await LSEENDModel::load(downloads, std::move(environment), variant, stepSize,
                                            std::move(cacheDirectory), computeUnits);
    if (!model) co_return platform::fail(model.error());
    co_return initialize(std::move(*model));
}

// The front end is built before the lock is taken, so a metadata error returns without touching
// the diarizer.
platform::Status LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    if (!model) return platform::fail(notInitialized());
    auto session = LSEENDFeatureProvider::make(model->metadata());
    if (!session) return platform::fail(session.error());
    Guard guard(lock_);
    return install(std::move(model), std::move(*session));
}

// Everything that can fail (building the timeline) runs before any member is assigned, so an error
// leaves the previous model, front end and timeline in place.
platform::Status LSEENDDiarizer::install(std::shared_ptr<LSEENDModel> model,
                                         std::unique_ptr<LSEENDFeatureProvider> session) {
    const auto& m = model->metadata();
    // Works from the stored configuration, keeping fields such as minFramesOn and replacing only
    // the speaker count and frame duration.
    auto config = timelineConfig_;
    config.numSpeakers = m.maxSpeakers;
    config.frameDurationSeconds = m.frameDurationSeconds;
    auto timeline = DiarizerTimeline::create(config);
    if (!timeline) return platform::fail(timeline.error());
    // The new front end starts empty, so audio cannot carry over from whatever it held before.
    session->reset();
    // The buffer is exactly one model chunk of samples. With the test metadata, 20 samples per
    // frame and 2 frames per chunk, that is 40.
    pending_.assign(static_cast<std::size_t>(m.hopLength * m.subsampling * m.chunkSize), 0.0f);
    pendingCount_ = 0;
    model_ = std::move(model);
    session_ = std::move(session);
    timelineConfig_ = config;
    timeline_ = std::move(*timeline);
    // Zeroing this makes the next stream start with its convolution warm-up again.
    framesFedToModel_ = 0;
    finalized_ = false;
    return platform::ok();
}

// ---- Properties

bool LSEENDDiarizer::isAvailable() const {
    Guard guard(lock_);
    return model_ && session_;
}

std::int64_t LSEENDDiarizer::numFramesProcessed() const {
    Guard guard(lock_);
    // Lock order is the diarizer's lock first, then the timeline's. The count read is the
    // timeline's finalized cursor, not a tally kept here.
    auto held = timeline_->lock();
    return timeline_->finalizedCursorFrameHoldingLock(held);
}

std::optional<std::int64_t> LSEENDDiarizer::targetSampleRate() const {
    Guard guard(lock_);
    if (!model_) return std::nullopt;
    return model_->metadata().sampleRate;
}

std::optional<double> LSEENDDiarizer::modelFrameHz() const {
    Guard guard(lock_);
    if (!model_) return std::nullopt;
    // Frames per second. For example, 0.02 s frames give 50 Hz.
    return 1.0 / static_cast<double>(model_->metadata().frameDurationSeconds);
}

std::optional<std::int64_t> LSEENDDiarizer::numSpeakers() const {
    Guard guard(lock_);
    if (!model_) return std::nullopt;
    return model_->metadata().maxSpeakers;
}

std::shared_ptr<DiarizerTimeline> LSEENDDiarizer::timeline() const {
    Guard guard(lock_);
    return timeline_;
}

DiarizerTimelineConfig LSEENDDiarizer::timelineConfig() const {
    Guard guard(lock_);
    return timelineConfig_;
}

// ---- Streaming (lock held in the helpers)

platform::Status LSEENDDiarizer::addAudioLocked(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) {
    // The common case, kept small: a piece at the model's rate that leaves
    // room in the pending buffer.
    if (samples.size() < pending_.size() - pendingCount_ && session_ &&
        (!sourceSampleRate || *sourceSampleRate == static_cast<double>(model_->metadata().sampleRate))) {
        // The fast path needs strictly more free room than the piece, so it never fills the
        // buffer. A piece that fills it exactly takes the slow path, which forwards the full
        // buffer.
        float* to = pending_.data() + pendingCount_;
        for (float sample : samples) *to++ = sample;
        pendingCount_ += samples.size();
        return platform::ok();
    }
    // This branch also covers a missing front end, resampled audio and pieces that do not fit.
    return addAudioSlowly(samples, sourceSampleRate);
}

platform::Status LSEENDDiarizer::addAudioSlowly(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate) {
    // Empty input succeeds even without a model; the unloaded test relies on this.
    if (samples.empty()) return platform::ok();
    if (!session_) return platform::fail(notInitialized());
    // Audio at another rate bypasses the buffer, but pending samples are forwarded first so that
    // the front end receives audio in arrival order.
    if (sourceSampleRate && *sourceSampleRate != static_cast<double>(model_->metadata().sampleRate)) {
        // Resampled by the front end piece by piece, as given.
        if (auto forwarded = forwardPending(); !forwarded) return forwarded;
        return session_->appendAudio(samples, sourceSampleRate, true);
    }
    // Example with a 40-sample buffer holding 30: a 15-sample piece forwards the 30 and is copied
    // into the now empty buffer; a 50-sample piece forwards the 30 and then goes straight to the
    // front end.
    if (samples.size() > pending_.size() - pendingCount_) {
        if (auto forwarded = forwardPending(); !forwarded) return forwarded;
        if (samples.size() >= pending_.size()) return session_->appendAudio(samples, std::nullopt, true);
    }
    std::copy(samples.begin(), samples.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingCount_));
    pendingCount_ += samples.size();
    // A full buffer is passed on at once, so `pending_` never holds more than one chunk.
    if (pendingCount_ == pending_.size()) return forwardPending();
    return platform::ok();
}

platform::Status LSEENDDiarizer::forwardPending() {
    if (pendingCount_ == 0) return platform::ok();
    // The span views `pending_` itself. Nothing writes to the buffer during the append, so no copy
    // is needed.
    const std::span<const float> audio(pending_.data(), pendingCount_);
    // The count is cleared before the append, so a failed append does not leave the samples
    // waiting to be sent again.
    pendingCount_ = 0;
    return session_->appendAudio(audio, std::nullopt, true);
}

// Returns an empty optional when no window was ready. The update otherwise covers every window run
// in this call.
platform::Result<std::optional<DiarizerTimelineUpdate>> LSEENDDiarizer::drain(bool accountWarmup,
                                                                              const Progress* progress) {
    if (!model_ || !session_) return platform::fail(notInitialized());
    // Pending audio is forwarded first, so windows completed by buffered samples are included.
    if (auto forwarded = forwardPending(); !forwarded) return platform::fail(forwarded.error());
    const auto& m = model_->metadata();
    // Used only for the progress figures: `total` is the number of windows ready at the start
    // times this value, and `done` is the number of calls times it.
    const std::int64_t samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
    // The windows ready are counted as the first one is taken, so that a
    // drain with nothing to do costs one look at the front end.
    std::int64_t ready = 0;
    std::int64_t total = 0;
    std::vector<float> probabilities;

    // A failure stops the loop but does not return at once, so the frames already predicted can
    // still be added below.
    std::optional<platform::Error> failure;
    std::int64_t calls = 0;
    for (;;) {
        // Only the first request asks how many windows are ready, which sets `total` and the
        // reservation before any window runs.
        auto next = session_->nextInput(calls == 0 ? &ready : nullptr);
        if (!next) {
            failure = next.error();
            break;
        }
        // A successful but empty result means no complete window remains.
        if (!*next) break;
        if (calls == 0) {
            total = ready * samplesPerChunk;
            // Space for each ready window's frames, with one probability per speaker per frame.
            probabilities.reserve(static_cast<std::size_t>(ready * m.maxSpeakers * m.chunkSize));
        }
        LSEENDInput& input = **next;
        if (accountWarmup) {
            // The number of frames dropped from this window is what is left of convDelay, capped
            // at one chunk. With chunkSize 2 and convDelay 1: the first window drops 1 frame,
            // later ones drop none. With chunkSize 1 and convDelay 2: the first two windows drop
            // their only frame.
            input.setWarmupFrames(std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
            framesFedToModel_ += m.chunkSize;
        }
        auto predicted = model_->predict(input);
        if (!predicted) {
            failure = predicted.error();
            break;
        }
        // Predictions are appended in window order as one flat array, which `addChunk` takes as
        // one chunk.
        probabilities.insert(probabilities.end(), predicted->begin(), predicted->end());
        ++calls;
        // The callback runs while the diarizer's lock is held.
        if (progress && *progress) (*progress)(calls * samplesPerChunk, total, calls);
    }

    // Frames computed before a failure still reach the timeline, so its frame
    // numbers keep matching the audio.
    std::optional<DiarizerTimelineUpdate> update;
    if (!probabilities.empty()) {
        auto added = timeline_->addChunk(std::move(probabilities), {});
        // If the model had already failed, that error is reported instead of the timeline's.
        if (!added) return platform::fail(failure ? *failure : added.error());
        update = std::move(*added);
    }
    if (failure) return platform::fail(*failure);
    return update;
}

// Not locked itself: callers hold the lock. `keepingSpeakers` decides whether the timeline keeps
// its speaker objects.
void LSEENDDiarizer::resetStream(bool keepingSpeakers) {
    if (session_) session_->reset();
    // Only the count is cleared; stale samples in `pending_` are overwritten before they can be
    // read again.
    pendingCount_ = 0;
    framesFedToModel_ = 0;
    finalized_ = false;
    auto held = timeline_->lock();
    timeline_->resetHoldingLock(held, keepingSpeakers);
}

// Takes the lock once for each piece, however small.
platform::Status LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    Guard guard(lock_);
    return addAudioLocked(samples, sourceSampleRate);
}

platform::Result<std::optional<DiarizerTimelineUpdate>> LSEENDDiarizer::process() {
    Guard guard(lock_);
    return drain(true, nullptr);
}

platform::Result<std::optional<DiarizerTimelineUpdate>> LSEENDDiarizer::process(
    std::span<const float> samples, std::optional<double> sourceSampleRate) {
    Guard guard(lock_);
    // The samples are queued and drained under one lock hold, so no other call can run in between.
    if (auto added = addAudioLocked(samples, sourceSampleRate); !added) return platform::fail(added.error());
    return drain(true, nullptr);
}

// A second call returns an empty update instead of an error, and finalizes nothing again.
platform::Result<std::optional<DiarizerTimelineUpdate>> LSEENDDiarizer::finalizeSession() {
    Guard guard(lock_);
    if (finalized_) return std::optional<DiarizerTimelineUpdate>();
    if (!session_) return platform::fail(notInitialized());
    // Forwarding comes before `flush` so that buffered samples are included in the padded final
    // window.
    if (auto forwarded = forwardPending(); !forwarded) return platform::fail(forwarded.error());
    session_->flush(true);
    auto update = drain(true, nullptr);
    if (!update) return update;
    {
        // The timeline is finalized only after a successful drain. After a failure, `finalized_`
        // stays false and the call may be retried.
        auto held = timeline_->lock();
        timeline_->finalizeHoldingLock(held);
    }
    finalized_ = true;
    return update;
}

// ---- Whole recordings

platform::Result<std::shared_ptr<DiarizerTimeline>> LSEENDDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, const Progress& progress) {
    // The lambda runs inside `completeStream`, after the reset, under the same lock hold.
    Guard guard(lock_);
    return completeStream(keepingEnrolledSpeakers, finalizeOnCompletion, progress,
                          [&] { return addAudioLocked(samples, sourceSampleRate); });
}

platform::Result<std::shared_ptr<DiarizerTimeline>> LSEENDDiarizer::processComplete(
    const platform::Url& audioFileURL, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const Progress& progress) {
    Guard guard(lock_);
    return completeStream(keepingEnrolledSpeakers, finalizeOnCompletion, progress, [&]() -> platform::Status {
        // Dereferencing `session_` here relies on `completeStream` having already checked that it
        // is set.
        auto added = session_->appendAudioFile(audioFileURL.filePath());
        if (!added) return platform::fail(added.error());
        return platform::ok();
    });
}

platform::Result<std::shared_ptr<DiarizerTimeline>> LSEENDDiarizer::completeStream(
    std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion, const Progress& progress,
    const std::function<platform::Status()>& feed) {
    // Without a model, nothing is reset.
    if (!model_ || !session_) return platform::fail(notInitialized());
    // The stream is reset before the audio is read, so input that cannot be
    // read leaves an empty stream rather than the previous one.
    resetStream(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
    if (auto fed = feed(); !fed) return platform::fail(fed.error());
    // Audio queued by `feed` in `pending_` has to reach the front end before the flush and the
    // drain.
    if (auto forwarded = forwardPending(); !forwarded) return platform::fail(forwarded.error());
    // Without a flush, audio after the last complete window produces no frames and the stream
    // stays open.
    if (finalizeOnCompletion) session_->flush(true);
    if (auto drained = drain(true, &progress); !drained) return platform::fail(drained.error());
    if (finalizeOnCompletion) {
        auto held = timeline_->lock();
        timeline_->finalizeHoldingLock(held);
        finalized_ = true;
    }
    // Returns the live timeline, not a copy, so later streaming keeps changing it.
    return timeline_;
}

// Speakers are always dropped here, unlike `completeStream`, which may keep them.
void LSEENDDiarizer::reset() {
    Guard guard(lock_);
    resetStream(false);
}

// The timeline is kept, so results stay readable after the model has been released.
void LSEENDDiarizer::cleanup() {
    Guard guard(lock_);
    if (session_) session_->reset();
    pendingCount_ = 0;
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
}

// ---- Enrolment

platform::Result<std::shared_ptr<DiarizerSpeaker>> LSEENDDiarizer::enrollSpeaker(
    std::span<const float> samples, std::optional<double> sourceSampleRate, std::optional<std::string> name,
    bool overwritingAssignedSpeakerName) {
    Guard guard(lock_);
    if (!session_) return platform::fail(notInitialized());
    // Forwarding comes before the snapshot, so the snapshot holds every sample added so far.
    if (auto forwarded = forwardPending(); !forwarded) return platform::fail(forwarded.error());
    auto frontEnd = session_->snapshot();
    if (!frontEnd) return platform::fail(frontEnd.error());
    // The timeline snapshot is taken before the trial, which flushes and drains the live stream.
    const auto timelineBefore = timeline_->snapshot();
    if (timeline_->hasSegments())
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");

    auto chosen = enrolmentTrial(samples, sourceSampleRate, name, overwritingAssignedSpeakerName);
    // `!chosen` short-circuits, so a failed trial never dereferences `*chosen`.
    if (!chosen || !*chosen) {
        // A rejection, and a failure part way, both leave everything as it
        // was: never a half-flushed stream.
        session_->restore(std::move(*frontEnd), false);
        // A failed restore is reported only when the trial itself did not fail.
        auto restored = timeline_->restore(timelineBefore, false);
        if (!chosen) return platform::fail(chosen.error());
        if (!restored) return platform::fail(restored.error());
        return std::shared_ptr<DiarizerSpeaker>();
    }
    (*chosen)->setName(name);
    {
        // The front end is not restored here, so the stream goes on from the model state after the
        // sample. `framesFedToModel_` is not reset either, so no warm-up is dropped afterwards.
        auto held = timeline_->lock();
        timeline_->resetHoldingLock(held, true);
    }
    return *chosen;
}

platform::Result<std::shared_ptr<DiarizerSpeaker>> LSEENDDiarizer::enrolmentTrial(
    std::span<const float> samples, std::optional<double> sourceSampleRate, const std::optional<std::string>& name,
    bool overwritingAssignedSpeakerName) {
    // Close the stream so far.
    session_->flush(true);
    // Flushing and draining the stream first ensures its frames are finished before the trial
    // reads the speaker list.
    if (auto closed = drain(true, nullptr); !closed) return platform::fail(closed.error());

    // With a name, slots that already have one are taken; without, every
    // slot that has a speaker.
    std::set<std::int64_t> excluded;
    // Example: with a name, only named slots are excluded; without one, every existing slot is, so
    // a nameless sample prefers a new slot.
    for (const auto& [slot, speaker] : timeline_->speakers())
        if (!name || speaker->name()) excluded.insert(slot);

    // The sample is appended without the flag that every streaming append passes as true.
    if (auto fed = session_->appendAudio(samples, sourceSampleRate, false); !fed) return platform::fail(fed.error());
    session_->flush(true);
    // Without warm-up accounting, `framesFedToModel_` stays unchanged during the trial.
    auto update = drain(false, nullptr);
    if (!update) return platform::fail(update.error());
    // Silence or a failed window gives no finalized segments, and then no slot is chosen.
    if (!*update || (*update)->finalizedSegments.empty()) return std::shared_ptr<DiarizerSpeaker>();

    std::map<std::int64_t, float> scores;
    // A slot's score is its activity times its length in frames, summed over its segments. For
    // example, 0.9 s of one tone outweighs 0.4 s of another with equal activity.
    for (const auto& segment : (*update)->finalizedSegments)
        scores[segment.speakerIndex] += segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);

    // A slot that is not excluded beats one that is; within a group the
    // higher score wins and on a tie the slot met first stays.
    auto best = scores.begin();
    // `std::map` keeps the slots in ascending order, so on a tie the lower slot wins.
    for (auto it = std::next(scores.begin()); it != scores.end(); ++it) {
        const bool itExcluded = excluded.contains(it->first), bestExcluded = excluded.contains(best->first);
        if ((!itExcluded && bestExcluded) || (itExcluded == bestExcluded && it->second > best->second)) best = it;
    }
    const std::int64_t slot = best->first;
    const auto speakers = timeline_->speakers();
    const auto found = speakers.find(slot);
    // If the chosen slot has no speaker object in the timeline, the result is null.
    if (found == speakers.end()) return std::shared_ptr<DiarizerSpeaker>();
    // A named sample that can only land on an already named slot is rejected unless overwriting is
    // allowed. A nameless sample always gets its slot.
    if (overwritingAssignedSpeakerName || !name || !excluded.contains(slot)) return found->second;
    return std::shared_ptr<DiarizerSpeaker>();
}

}  // namespace auralith

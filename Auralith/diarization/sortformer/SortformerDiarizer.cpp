/*
 * Streaming and whole-recording speaker diarization driven by a Sortformer model. Audio is
 * resampled to the configured rate and fed into a feature buffer; each feature chunk runs through
 * the main model, and the streaming-state updater folds the result into a speaker cache and FIFO
 * while splitting frame probabilities into confirmed and tentative parts. Those parts go onto a
 * shared timeline. One mutex guards the models, the state, the buffers and the counters, and the
 * timeline has its own lock that is taken inside it. initialize must run before process,
 * finalizeSession, processComplete or enrollSpeaker; otherwise they fail with notInitialized.
 */
#include "Auralith/diarization/sortformer/SortformerDiarizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "Auralith/diarization/sortformer/SortformerError.h"
#include "Auralith/foundation/AudioConverter.h"

namespace auralith {

namespace {

platform::Error notInitialized() { return toError(SortformerError::notInitialized()); }

// The caller's timeline settings are kept except for speaker count and frame duration, which
// always come from the model config. If the timeline refuses them, a config built from just those
// two values is used.
std::shared_ptr<DiarizerTimeline> makeTimeline(const SortformerConfig& config, DiarizerTimelineConfig timelineConfig,
                                               const AppLogger& logger) {
    // Every timeline frame is one model frame, and every slot a model slot.
    timelineConfig.numSpeakers = config.numSpeakers;
    timelineConfig.frameDurationSeconds = config.frameDurationSeconds();
    if (auto made = DiarizerTimeline::create(timelineConfig)) return *made;
    else
        logger.warning("Timeline configuration refused (" + made.error().description + "); using the default one");
    DiarizerTimelineConfig fallback(config.numSpeakers, config.frameDurationSeconds());
    return *DiarizerTimeline::create(fallback);
}

void append(std::vector<float>& to, const std::vector<float>& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : timeline_(makeTimeline(config, std::move(timelineConfig), AppLogger("SortformerDiarizerPipeline"))),
      state_(config),
      config_(config),
      stateUpdater_(config),
      features_(config) {
    // The feature buffer starts empty, in the same way resetBuffers would leave it.
    features_.reset();
}

platform::Task<platform::Status> SortformerDiarizer::initialize(std::filesystem::path mainModelPath) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // The load is awaited without holding the lock, so other calls are not blocked while the model
    // compiles.
    auto models = co_await SortformerModels::load(config_, std::move(mainModelPath));
    if (!models) co_return platform::fail(models.error());
    // The duration is read before *models is moved into models_.
    const double duration = models->compilationDuration;
    {
        Guard guard(lock_);
        models_ = std::move(*models);
        // A fresh streaming state discards any speaker cache and FIFO from earlier models;
        // resetBuffers(false) also drops the timeline's speakers.
        state_ = SortformerStreamingState(config_);
        resetBuffers(false);
    }
    logger_.info(fmt::format("Sortformer initialized in {:.2f}s", duration));
    co_return platform::ok();
}

void SortformerDiarizer::initialize(SortformerModels models) {
    Guard guard(lock_);
    models_ = std::move(models);
    state_ = SortformerStreamingState(config_);
    resetBuffers(false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    Guard guard(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    Guard guard(lock_);
    return numFramesProcessed_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    Guard guard(lock_);
    return timeline_;
}

SortformerStreamingState SortformerDiarizer::state() const {
    Guard guard(lock_);
    return state_;
}

platform::Result<std::vector<float>> SortformerDiarizer::atTargetRate(std::span<const float> samples,
                                                                     std::optional<double> sourceSampleRate) const {
    // Audio is copied unchanged when no source rate is given, when the rate already matches, or
    // when there are no samples, so the resampler only sees real conversions.
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate) || samples.empty())
        return std::vector<float>(samples.begin(), samples.end());
    return AudioConverter::withSampleRate(config_.sampleRate).resampleToTargetRate(samples, *sourceSampleRate);
}

// ---- Buffers (lock held)

void SortformerDiarizer::clearStreamPosition() {
    features_.reset();
    diarizerChunkIndex_ = 0;
    realSamplesReceived_ = 0;
}

// This clears the stream position, the frame count, the finalized flag and the timeline, but never
// state_; callers that want a fresh speaker cache replace state_ themselves.
void SortformerDiarizer::resetBuffers(bool keepingSpeakers) {
    clearStreamPosition();
    numFramesProcessed_ = 0;
    finalized_ = false;
    auto held = timeline_->lock();
    timeline_->resetHoldingLock(held, keepingSpeakers);
}

int SortformerDiarizer::preprocessTarget() const {
    // This counts in mel frames, up to the end of the next core chunk plus its right context; the
    // right context is in model frames, so it is multiplied by the subsampling factor. With
    // startFeat 0, 48 core frames, a right context of 1 and a factor of 8, that gives 56.
    return features_.startFeat() + config_.coreChunkMelFrames() + config_.chunkRightContext * config_.subsamplingFactor;
}

void SortformerDiarizer::bufferAudio(std::span<const float> samples) {
    features_.appendAudio(samples);
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    // The buffer converts audio to features only up to this target, so the features for a chunk
    // exist once its right context has arrived.
    features_.preprocessAudio(preprocessTarget());
}

// ---- The chunk loop (lock held)

platform::Result<StreamingUpdateResult> SortformerDiarizer::runChunk(std::span<const float> features, int frameCount,
                                                                    int leftContext, int rightContext) {
    auto output = models_->runMainModel(features, frameCount, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                        state_.fifoLength);
    if (!output) return platform::fail(output.error());
    // Only preEncoderDims × chunkLength embedding floats reach the updater, with negative values
    // treated as 0. For example, 512 × 6 = 3072, or fewer if the model returned less.
    const auto wanted = static_cast<std::size_t>(std::max(0, config_.preEncoderDims) * std::max(0, output->chunkLength));
    const auto count = std::min(output->chunkEmbeddings.size(), wanted);
    return stateUpdater_.streamingUpdate(state_, std::span<const float>(output->chunkEmbeddings).first(count),
                                         output->predictions, leftContext, rightContext);
}

SortformerDiarizer::ChunkRun SortformerDiarizer::processAvailableChunks(bool throughEnd) {
    ChunkRun run;
    if (!models_) {
        run.error = notInitialized();
        return run;
    }
    const int sub = std::max(1, config_.subsamplingFactor);
    while (auto chunk = throughEnd ? features_.nextFinalFeatureChunk() : features_.nextFeatureChunk()) {
        // The first chunk of a stream has no earlier frames, so it gets no left context.
        const int left = diarizerChunkIndex_ == 0 ? 0 : config_.chunkLeftContext;
        // Only the stream's last chunks have a shorter right context.
        const int right = (chunk->rightContextFrames + sub - 1) / sub;
        auto result = runChunk(chunk->features, chunk->frameCount, left, right);
        if (!result) {
            run.error = result.error();
            // On failure the loop stops, but results from chunks that already ran stay in run, so
            // deliver can still apply them.
            break;
        }
        append(run.finalized, result->confirmed);
        run.finalizedFrames += result->confirmedFrameCount();
        // Each chunk's tentative frames replace the previous ones, so only the latest chunk's
        // tentative tail is kept.
        run.tentative = std::move(result->tentative);
        ++run.chunks;
        ++diarizerChunkIndex_;
    }
    return run;
}

platform::Result<std::optional<DiarizerTimelineUpdate>> SortformerDiarizer::deliver(ChunkRun run) {
    std::optional<DiarizerTimelineUpdate> update;
    // Tentative frames alone produce no update; they only travel together with newly finalized
    // frames.
    if (!run.finalized.empty()) {
        const std::int64_t n = config_.numSpeakers;
        const auto frames = run.finalizedFrames;
        const auto tentativeFrames = static_cast<std::int64_t>(run.tentative.size()) / n;
        auto held = timeline_->lock();
        auto applied = timeline_->addChunkHoldingLock(
            held, DiarizerChunkResult(numFramesProcessed_, std::move(run.finalized), frames, std::move(run.tentative),
                                      tentativeFrames));
        held.unlock();
        if (!applied) return platform::fail(applied.error());
        numFramesProcessed_ += frames;
        update = std::move(*applied);
    }
    // Any chunk error is reported after the frames before it have been applied.
    if (run.error) return platform::fail(*run.error);
    return update;
}

// ---- Streaming

platform::Status SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    auto converted = atTargetRate(samples, sourceSampleRate);
    if (!converted) return platform::fail(converted.error());
    Guard guard(lock_);
    // Audio is only buffered here; no chunk runs until process is called, and models do not need
    // to be loaded yet.
    bufferAudio(*converted);
    return platform::ok();
}

platform::Result<std::optional<DiarizerTimelineUpdate>> SortformerDiarizer::process() {
    Guard guard(lock_);
    if (!models_) return platform::fail(notInitialized());
    return deliver(processAvailableChunks(false));
}

platform::Result<std::optional<DiarizerTimelineUpdate>> SortformerDiarizer::process(
    std::span<const float> samples, std::optional<double> sourceSampleRate) {
    auto converted = atTargetRate(samples, sourceSampleRate);
    if (!converted) return platform::fail(converted.error());
    Guard guard(lock_);
    // The audio is buffered before the model check, so it stays queued even when this call fails
    // with notInitialized.
    bufferAudio(*converted);
    if (!models_) return platform::fail(notInitialized());
    return deliver(processAvailableChunks(false));
}

platform::Result<std::optional<DiarizerTimelineUpdate>> SortformerDiarizer::finalizeSession() {
    Guard guard(lock_);
    if (!models_) return platform::fail(notInitialized());
    // A second call after a successful finalize returns no update rather than running again; the
    // flag is cleared by resetBuffers.
    if (finalized_) return std::optional<DiarizerTimelineUpdate>();

    // The end of the stream: the remaining audio is converted with zero
    // padding after it, and the last chunks run with the right context there
    // is, so every real frame is scored.
    features_.finishAudio();
    auto run = processAvailableChunks(true);
    // The session stays unfinalized, so finalizeSession can be called again.
    if (run.error) return deliver(std::move(run));  // what came before the failure, then the error

    const std::int64_t n = config_.numSpeakers;
    std::vector<float> all = std::move(run.finalized);
    // Without a last chunk, the timeline's pending tentative frames become final.
    if (run.chunks > 0) append(all, run.tentative);
    else append(all, timeline_->tentativePredictions());
    auto held = timeline_->lock();
    std::optional<DiarizerTimelineUpdate> update;
    if (!all.empty()) {
        const auto frames = static_cast<std::int64_t>(all.size()) / n;
        auto applied = timeline_->addChunkHoldingLock(
            held, DiarizerChunkResult(numFramesProcessed_, std::move(all), frames, {}, 0));
        if (!applied) return platform::fail(applied.error());
        numFramesProcessed_ += frames;
        update = std::move(*applied);
    }
    // The timeline is finalized while the same lock is held that added the last frames.
    timeline_->finalizeHoldingLock(held);
    finalized_ = true;
    return update;
}

// ---- Whole recordings

platform::Result<std::shared_ptr<DiarizerTimeline>> SortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate, std::optional<bool> keepingEnrolledSpeakers,
    bool finalizeOnCompletion, const Progress& progress) {
    auto converted = atTargetRate(samples, sourceSampleRate);
    if (!converted) return platform::fail(converted.error());
    Guard guard(lock_);
    if (!models_) return platform::fail(notInitialized());

    // Right after an enrolment nothing is buffered and no chunk has run.
    const bool keep = keepingEnrolledSpeakers.value_or(features_.bufferedAudioSamples() == 0 &&
                                                       features_.featureFrameCount() == 0 && diarizerChunkIndex_ == 0);
    if (!keep) state_ = SortformerStreamingState(config_);
    resetBuffers(keep);

    // The whole recording goes through a separate loader, so features_ is not used for it and
    // stays empty after resetBuffers.
    SortformerFeatureLoader loader(config_, *converted);
    const int sub = std::max(1, config_.subsamplingFactor);
    const auto total = static_cast<std::int64_t>(converted->size());
    const std::int64_t chunkSamples = static_cast<std::int64_t>(config_.coreChunkMelFrames()) * config_.melStride;
    std::vector<float> confirmed, tentative;
    std::optional<platform::Error> failure;
    while (auto chunk = loader.nextThroughEnd()) {
        // Left context is rounded to the nearest model frame and right context is rounded up: with
        // factor 8, 13 mel frames give (13 + 4) / 8 = 1 on the left and (13 + 7) / 8 = 2 on the
        // right.
        const int left = (chunk->leftContextFrames + sub / 2) / sub;
        const int right = (chunk->rightContextFrames + sub - 1) / sub;
        auto result = runChunk(chunk->features, chunk->frameCount, left, right);
        if (!result) {
            failure = result.error();
            break;
        }
        append(confirmed, result->confirmed);
        tentative = std::move(result->tentative);
        ++diarizerChunkIndex_;
        // Progress counts samples at the core-chunk stride, capped at the recording length, so the
        // last report equals total.
        if (progress) progress(std::min(total, diarizerChunkIndex_ * chunkSamples), total, diarizerChunkIndex_);
    }

    const std::int64_t n = config_.numSpeakers;
    // The frame count includes the last chunk's tentative tail, because the rebuild below receives
    // both lists.
    const auto frames = static_cast<std::int64_t>(confirmed.size() + tentative.size()) / n;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
                  << ", totalProbs=" << confirmed.size() + tentative.size() << ", totalFrames=" << frames << std::endl;
    }
    auto held = timeline_->lock();
    // After a failure the chunks that ran still reach the timeline, unfinalized.
    auto rebuilt = timeline_->rebuildHoldingLock(held, std::move(confirmed), std::move(tentative), keep,
                                                 finalizeOnCompletion && !failure);
    if (!rebuilt) return platform::fail(rebuilt.error());
    // Set rather than added, because the timeline has just been rebuilt from the whole recording.
    numFramesProcessed_ = frames;
    if (failure) return platform::fail(*failure);
    return timeline_;
}

platform::Result<std::shared_ptr<DiarizerTimeline>> SortformerDiarizer::processComplete(
    const platform::Url& audioFileURL, std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
    const Progress& progress) {
    // The file is decoded at the configured rate, so the overload below is called with no source
    // rate and skips resampling.
    auto samples = AudioConverter::withSampleRate(config_.sampleRate).resampleAudioFile(audioFileURL.filePath());
    if (!samples) return platform::fail(samples.error());
    return processComplete(*samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progress);
}

void SortformerDiarizer::reset() {
    Guard guard(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffers(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    Guard guard(lock_);
    // Once the models are dropped, every model-dependent call fails with notInitialized until
    // initialize runs again.
    models_.reset();
    state_.reset();
    resetBuffers(false);
    logger_.info("Sortformer resources cleaned up");
}

// ---- Enrolment

std::string SortformerDiarizer::speakerPart(const std::optional<std::string>& name) const {
    return name ? "named '" + *name + "'" : "(no name)";
}

platform::Result<std::shared_ptr<DiarizerSpeaker>> SortformerDiarizer::enrollSpeaker(
    std::span<const float> samples, std::optional<double> sourceSampleRate, std::optional<std::string> name,
    bool overwritingAssignedSpeakerName) {
    const auto who = speakerPart(name);
    // Empty input gives a null speaker, not an error, and leaves the diarizer untouched.
    if (samples.empty()) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        return std::shared_ptr<DiarizerSpeaker>();
    }
    auto converted = atTargetRate(samples, sourceSampleRate);
    if (!converted) return platform::fail(converted.error());
    Guard guard(lock_);
    if (!models_) return platform::fail(notInitialized());

    if (timeline_->hasSegments())
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    std::set<std::int64_t> known;
    {
        auto held = timeline_->lock();
        timeline_->resetHoldingLock(held, true);
    }
    // Slots present before enrolment are remembered so that cleanUp removes only speakers created
    // during it.
    for (const auto& [slot, speaker] : timeline_->speakers()) known.insert(slot);

    // The enrolment audio starts a stream of its own; audio buffered before is dropped.
    clearStreamPosition();
    bufferAudio(*converted);

    // Whatever the outcome, the enrolment audio and its frames leave the
    // buffers and counters; only the speaker cache and FIFO keep them.
    const auto cleanUp = [&] {
        timeline_->resetKeepingSpeakersWhere([&](const DiarizerSpeaker& s) { return known.contains(s.index()); });
        numFramesProcessed_ = 0;
        clearStreamPosition();
    };

    auto run = processAvailableChunks(false);
    if (run.finalized.empty() && !run.error) {
        const float seconds =
            config_.frameDurationSeconds() * static_cast<float>(config_.chunkLen + config_.chunkRightContext);
        logger_.warning(fmt::format("Failed to enroll speaker {}: not enough audio was provided. Please provide at "
                                    "least {:.2f} seconds of speech.",
                                    who, seconds));
        cleanUp();
        return std::shared_ptr<DiarizerSpeaker>();
    }
    if (auto delivered = deliver(std::move(run)); !delivered) return platform::fail(delivered.error());

    std::shared_ptr<DiarizerSpeaker> best;
    // The start value of -1 lets a speaker with zero speech frames still be chosen; the
    // hasSegments check below then rejects it. On ties, the first speaker in iteration order wins.
    std::int64_t bestFrames = -1;
    for (const auto& [slot, speaker] : timeline_->speakers()) {
        const auto frames = speaker->speechFrameCount();
        if (frames > bestFrames) {
            best = speaker;
            bestFrames = frames;
        }
    }
    if (!best || !best->hasSegments()) {
        logger_.warning("Failed to enroll speaker " + who + " because no speech detected");
        cleanUp();
        return std::shared_ptr<DiarizerSpeaker>();
    }
    if (const auto existing = best->name()) {
        if (!overwritingAssignedSpeakerName) {
            logger_.warning(fmt::format("Failed to enroll speaker {}: diarizer matched existing speaker '{}' at index "
                                        "{} and overwritingAssignedSpeakerName=false",
                                        who, *existing, best->index()));
            cleanUp();
            return std::shared_ptr<DiarizerSpeaker>();
        }
        logger_.warning(fmt::format("Newly-enrolled speaker {} will overwrite the old one named {} at index {}", who,
                                    *existing, best->index()));
    }
    best->setName(name);
    // Adding the chosen slot to the known set keeps it when cleanUp prunes the other speakers
    // created during enrolment.
    known.insert(best->index());
    cleanUp();
    const auto count = converted->size();
    logger_.info(fmt::format("Enrolled speaker {} with {} samples ({:.1f}s), spkcache={}, fifo={}", who, count,
                             static_cast<double>(count) / config_.sampleRate, state_.spkcacheLength,
                             state_.fifoLength));
    return best;
}

}  // namespace auralith

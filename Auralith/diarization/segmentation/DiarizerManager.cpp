/*
 * Runs diarization. diarize, serialised on a strand, cuts the recording into fixed-length chunks
 * that may overlap and hands each one to processChunk. processChunk pads a short tail and gets
 * per-frame activity for three local speakers from the segmentation model. It then takes one
 * embedding per local speaker from frames whose summed activity is below 2, maps each embedding to
 * a global id through speakerManager_, and turns runs of active frames into timed segments.
 * initialize must come first: it builds the embedding extractor and stores the models that diarize
 * and extractEmbedding check. After the result, the recording is released in a separate job on the
 * executor.
 */
#include "Auralith/diarization/segmentation/DiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "Auralith/diarization/DiarizerError.h"

namespace auralith {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

platform::Error failed(std::string message) { return toError(DiarizerError::processingFailed(std::move(message))); }

}  // namespace

// The speaker manager gets 1.2 and 0.8 times the clustering threshold; a threshold of 0.7 gives
// 0.84 and 0.56.
DiarizerManager::DiarizerManager(DiarizerConfig config, platform::Executor& executor)
    : logger_("Diarizer"),
      config_(config),
      executor_(executor),
      strand_(executor),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration, executor) {}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // The extractor is built from models.embeddingModel before the models are moved into models_.
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_ = std::move(models);
}

void DiarizerManager::cleanup() {
    // Only the models are dropped; embeddingExtractor_ stays, but diarize and extractEmbedding
    // check models_ and report notInitialized.
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

platform::Task<void> DiarizerManager::initializeKnownSpeakers(std::vector<Speaker> speakers) {
    co_await speakerManager_.initializeKnownSpeakers(std::move(speakers), SpeakerInitializationMode::skip, true);
}

platform::Result<std::vector<float>> DiarizerManager::extractEmbedding(std::span<const float> audio) {
    if (!embeddingExtractor_ || !models_) return platform::fail(toError(DiarizerError::notInitialized()));
    // The mask must have as many frames as the segmentation model produces, read from dimension 1
    // of its "segments" output shape (589 with the tone models).
    const auto* output = models_->segmentationModel.modelDescription().output("segments");
    if (!output || !output->multiArrayConstraint || output->multiArrayConstraint->shape.size() < 2)
        return platform::fail(failed("Cannot determine segmentation frame count from model output shape"));
    const auto frames = output->multiArrayConstraint->shape[1];
    // A single all-ones mask treats the whole audio as one speaker; a negative dimension yields an
    // empty mask instead of a huge allocation.
    std::vector<std::vector<float>> masks{std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), 1.0f)};
    // The minimum active frame count here is a fixed 10, not config_.minActiveFramesCount.
    auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, 10.0f);
    if (!embeddings) return platform::fail(embeddings.error());
    if (embeddings->empty()) return platform::fail(toError(DiarizerError::embeddingExtractionFailed()));
    // Only the first embedding the extractor returns is handed back.
    return std::move(embeddings->front());
}

platform::Task<platform::Result<DiarizationResult>> DiarizerManager::diarize(std::vector<float> samples,
                                                                             std::int64_t sampleRate,
                                                                             double timeOffset) {
    // Calls are serialised on the strand, and models_ is read only after the hop.
    co_await platform::resumeOn(strand_);
    if (!models_) co_return platform::fail(toError(DiarizerError::notInitialized()));
    // The chunks use this local copy, so resetting models_ while the task is suspended does not
    // change the models mid-call.
    const DiarizerModels models = *models_;

    // Durations are rounded to whole seconds: 0.4 becomes 0 and is refused, and 10.4 becomes 10.
    const auto chunkSeconds = static_cast<std::int64_t>(std::round(config_.chunkDuration));
    const auto overlapSeconds = static_cast<std::int64_t>(std::round(config_.chunkOverlap));
    if (sampleRate <= 0) co_return platform::fail(failed("Sample rate must be greater than 0"));
    if (chunkSeconds <= 0) co_return platform::fail(failed("Chunk duration must be at least 1 second"));
    // An overlap equal to the duration would make step 0, and the loop below would never advance.
    if (overlapSeconds >= chunkSeconds)
        co_return platform::fail(failed("Chunk overlap must be shorter than the chunk duration"));
    // With 10 s chunks and 5 s of overlap at 16 kHz: chunkSize 160000, overlap 80000, step 80000.
    const std::int64_t chunkSize = chunkSeconds * sampleRate;
    const std::int64_t overlap = sampleRate * overlapSeconds;
    const std::int64_t step = chunkSize - overlap;

    ChunkBuffers buffers;
    // processChunk takes the chunk size from this buffer's length, so it must be sized before any
    // chunk runs.
    buffers.paddedChunk.assign(static_cast<std::size_t>(std::max<std::int64_t>(1, chunkSize)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    double segmentationSum = 0, embeddingSum = 0, clusteringSum = 0;
    const auto total = static_cast<std::int64_t>(samples.size());
    // Empty audio runs no chunk and calls no model. With 25 s, 10 s chunks and no overlap, chunks
    // start at 0, 10 and 20 s, and the last one holds only 5 s.
    for (std::int64_t start = 0; start < total; start += step) {
        const std::int64_t end = std::min(start + chunkSize, total);
        std::span<const float> chunk(samples.data() + start, static_cast<std::size_t>(end - start));
        // A chunk starting at sample 160000 at 16 kHz with timeOffset 0 gets offset 10 s.
        const double chunkOffset = timeOffset + static_cast<double>(start) / static_cast<double>(sampleRate);
        auto outcome = co_await processChunk(chunk, chunkOffset, buffers, models);
        // One failed chunk fails the whole call, and the segments gathered so far are discarded.
        if (!outcome) co_return platform::fail(outcome.error());
        // Segments from overlapping chunks are appended as they come, with no merging: chunk order
        // first, then start time within the chunk.
        for (auto& segment : outcome->segments) segments.push_back(std::move(segment));
        segmentationSum += outcome->segmentationSeconds;
        embeddingSum += outcome->embeddingSeconds;
        clusteringSum += outcome->clusteringSeconds;
    }
    const auto postStart = Clock::now();
    const double postProcessing = secondsSince(postStart);
    std::optional<DiarizationResult> result;
    // Without debug mode, the result carries only segments. In debug mode it also gets each
    // speaker's current embedding keyed by id, and the per-stage sums.
    if (!config_.debugMode) {
        result.emplace(std::move(segments));
    } else {
        auto speakers = co_await speakerManager_.allSpeakers();
        std::map<std::string, std::vector<float>> database;
        for (const auto& [id, speaker] : speakers) database[id] = speaker.currentEmbedding;
        PipelineTimings timings(models.compilationDuration, 0, segmentationSum, embeddingSum, clusteringSum,
                                postProcessing);
        result.emplace(std::move(segments), std::move(database), timings);
    }
    // The recording is no longer needed. Giving back its pages takes a while
    // for a long one (tens of milliseconds an hour), so it happens in a job
    // of its own after the result is out rather than before the caller gets it.
    // Posted straight to the executor, that job would be queued ahead of the
    // caller's continuation (posted only as this task ends) and run first on a
    // single thread. Through the strand it is queued once this turn is over,
    // behind the continuation; from there it moves to the executor so that
    // the strand's next operation does not wait for it either.
    strand_.post([executor = &executor_, recording = std::move(samples)]() mutable {
        // Swapping with an empty vector returns the buffer's memory; clear would keep the
        // capacity.
        executor->post([recording = std::move(recording)]() mutable { std::vector<float>().swap(recording); });
    });
    // Both branches emplace, so result is always engaged here.
    co_return std::move(*result);
}

platform::Task<platform::Result<DiarizerManager::ChunkOutcome>> DiarizerManager::processChunk(
    std::span<const float> chunk, double chunkOffset, ChunkBuffers& buffers, const DiarizerModels& models) {
    ChunkOutcome outcome;
    // This is the chunk size set in diarize, for example 160000 for 10 s at 16 kHz.
    const std::size_t chunkSize = buffers.paddedChunk.size();

    // Segmentation. A full chunk is read where it lies; only a short last
    // chunk is copied, then zeros to the end.
    const auto segmentationStart = Clock::now();
    // diarize never passes a chunk longer than chunkSize, so a full chunk is read in place without
    // copying.
    std::span<const float> audio = chunk.first(std::min(chunkSize, chunk.size()));
    if (audio.size() < chunkSize) {
        std::copy(audio.begin(), audio.end(), buffers.paddedChunk.begin());
        // A 5 s tail at 16 kHz copies 80000 samples and writes 80000 zeros after them.
        std::fill(buffers.paddedChunk.begin() + static_cast<std::ptrdiff_t>(audio.size()), buffers.paddedChunk.end(),
                  0.0f);
        audio = buffers.paddedChunk;
    }
    // The activity is written into the reused buffers.activity; the code below reads three speaker
    // columns from each frame.
    auto segmented = segmentationProcessor_.getFrameActivity(audio, models.segmentationModel, kSegmentationSamples,
                                                             buffers.activity);
    if (!segmented) co_return platform::fail(segmented.error());
    const auto& seg = buffers.activity;
    const auto frames = seg.size();
    outcome.segmentationSeconds = secondsSince(segmentationStart);

    // Embeddings from the frames where each local speaker talks alone.
    const auto embeddingStart = Clock::now();
    // setEmbeddingExtractor can clear the extractor at any time, so it is checked on every chunk.
    if (!embeddingExtractor_) co_return platform::fail(toError(DiarizerError::notInitialized()));
    auto& masks = buffers.masks;
    masks.resize(3);
    for (auto& mask : masks) mask.assign(frames, 0.0f);
    // A frame whose activity sums to 2 or more counts as overlap and stays 0 in every mask. With
    // activities [1,0,0], mask 0 gets 1 for that frame; with [1,1,0], every mask stays 0.
    for (std::size_t f = 0; f < frames; ++f) {
        const float sum = seg[f][0] + seg[f][1] + seg[f][2];
        if (sum < 2.0f)
            for (std::size_t s = 0; s < 3; ++s) masks[s][f] = seg[f][s];
    }
    auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, config_.minActiveFramesCount);
    if (!embeddings) co_return platform::fail(embeddings.error());
    outcome.embeddingSeconds = secondsSince(embeddingStart);

    // Speaker assignment.
    const auto clusteringStart = Clock::now();
    // Total activity counts every frame, overlapped ones included, so overlap still counts toward
    // a speaker's duration and quality.
    std::vector<float> activity(3, 0.0f);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t s = 0; s < 3; ++s) activity[s] += seg[f][s];
    std::vector<std::string> labels(3);
    for (std::size_t s = 0; s < 3 && s < embeddings->size(); ++s) {
        // Activity must strictly exceed the minimum, so exactly the minimum is skipped; written
        // with ! so NaN is skipped too. Embeddings that fail validation are also skipped, such as
        // the zero vector from an all-zero mask.
        if (!(config_.minActiveFramesCount < activity[s]) || !audioValidation_.validateEmbedding((*embeddings)[s]))
            continue;
        // For example, 296 frames × 0.016875 s = 4.995 s.
        const float duration = activity[s] * static_cast<float>(kFrameStepSeconds);
        auto id = co_await speakerManager_.assignSpeakerId((*embeddings)[s], duration);
        // If no id comes back, the label stays empty and this speaker emits no segment.
        if (id) labels[s] = std::move(*id);
    }
    outcome.clusteringSeconds = secondsSince(clusteringStart);

    // Runs of active frames become segments.
    for (std::size_t j = 0; j < 3; ++j) {
        if (activity[j] < config_.minActiveFramesCount) continue;
        if (labels[j].empty() || j >= embeddings->size()) continue;  // no speaker: its runs emit nothing
        const auto& embedding = (*embeddings)[j];
        float norm = 0;
        for (float v : embedding) norm += v * v;
        // A norm of 1 gives 0.1; a norm of 10 or more gives 1.
        const float normFactor = std::min(std::sqrt(norm) / 10.0f, 1.0f);
        auto isActive = [&](std::size_t f) {
            bool othersActive = false;
            for (std::size_t k = 0; k < 3; ++k)
                if (k != j && seg[f][k] > 0.3f) othersActive = true;
            // The threshold drops from 0.3 to 0.15 while another speaker is above 0.3, so a run
            // carries on through overlap.
            return seg[f][j] > (othersActive ? 0.15f : 0.3f);
        };
        auto emit = [&](std::size_t startFrame, std::size_t endFrame) {
            const double start = chunkOffset + kFrameStepSeconds * static_cast<double>(startFrame);
            const double end = chunkOffset + kFrameStepSeconds * static_cast<double>(endFrame);
            // A run of 59 frames (0.995625 s) is dropped when the minimum speech duration is 1.0.
            if (static_cast<float>(end - start) < config_.minSpeechDuration) return;
            // The numerator is the speaker's activity over the whole chunk, not just this run: 296
            // / 296 × 0.1 gives 0.1, and a speaker with several runs can score above normFactor.
            const float quality = activity[j] / static_cast<float>(endFrame - startFrame) * normFactor;
            outcome.segments.emplace_back(labels[j], embedding, static_cast<float>(start), static_cast<float>(end),
                                          quality);
        };
        std::optional<std::size_t> runStart;
        for (std::size_t f = 0; f < frames; ++f) {
            if (isActive(f)) {
                if (!runStart) runStart = f;
            } else if (runStart) {
                emit(*runStart, f);
                runStart.reset();
            }
        }
        // A run that lasts to the last frame ends at offset + 589 × 0.016875.
        if (runStart) emit(*runStart, frames);
    }
    // The sort is stable, so segments with equal starts keep speaker order.
    std::stable_sort(outcome.segments.begin(), outcome.segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds() < b.startTimeSeconds(); });
    co_return outcome;
}

}  // namespace auralith

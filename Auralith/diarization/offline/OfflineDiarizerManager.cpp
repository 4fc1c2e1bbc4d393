/*
 * Runs whole-recording diarization. It validates the configuration, loads or reuses the models,
 * then runs segmentation and embedding extraction at the same time on the worker executor, joined
 * by a channel of segmentation chunks. A StageLink shared by both stages records the first
 * failure, fails the channel and requests a stop, so one failing stage halts the other. After both
 * stages end, the valid embeddings are clustered by AHC, refined by VBx under optional
 * speaker-count constraints and reduced to centroids that every embedding is assigned to.
 * Reconstruction then turns the packed speaker weights and the chunk-to-cluster map into segments.
 * Model preparation loads once, purges the cache and retries once on failure, then warms the
 * models with a silent window.
 */
#include "Auralith/diarization/offline/OfflineDiarizerManager.h"

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>

#include <fmt/format.h>

#include "Auralith/diarization/offline/AHCClustering.h"
#include "Auralith/diarization/offline/OfflineEmbeddingExtractor.h"
#include "Auralith/diarization/offline/OfflineReconstruction.h"
#include "Auralith/diarization/offline/OfflineSegmentationProcessor.h"
#include "Auralith/diarization/offline/PLDATransform.h"
#include "Auralith/diarization/offline/VBxClustering.h"
#include "Auralith/foundation/ZeroCopyFeatureProvider.h"
#include "platform/runtime/Channel.h"
#include "platform/values/Files.h"

namespace auralith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The window's sample count, when it is a finite number an integer holds.
std::optional<std::int64_t> windowSampleCount(const OfflineDiarizerConfig& config) {
    // The product is taken in double so that an overflowing or infinite result can be rejected
    // before the integer conversion. For example, 10 s × 16000 gives 160000.
    const double n = config.segmentation.windowDurationSeconds * static_cast<double>(config.segmentation.sampleRate);
    // 9.2e18 lies just below 2^63 (about 9.22e18), so the cast below stays within int64; NaN and
    // infinities fail isfinite.
    if (!std::isfinite(n) || n >= 9.2e18 || n <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(n);
}

// The first stage failure of a run: it cancels the other stage and ends the
// chunk stream, and it is what the run reports.
struct StageLink {
    // Carries segmentation chunks to the embedding stage. Segmentation finishes it on success and
    // failed() fails it, which ends the reader's wait.
    platform::Channel<SegmentationChunk> chunks;
    // Its token is given to both tasks that process() spawns.
    std::stop_source abort;
    std::mutex mutex;
    // Guarded by mutex. process() reads it under the same lock after both tasks are done.
    std::optional<platform::Error> firstError;

    // The error is stored before the channel is failed and the stop is requested, so any stage
    // reacting to either finds the cause already recorded. Only the first call sets it.
    void failed(const platform::Error& error) {
        {
            std::lock_guard lock(mutex);
            if (!firstError) firstError = error;
        }
        chunks.fail(error);
        abort.request_stop();
    }
};

struct SegmentationStage {
    SegmentationOutput output;  // counts and offsets only: the chunks carried the records
    std::vector<PackedFrameRows> speakerWeights;  // every chunk's, until reconstruction
    // The stage's own wall time, measured from its start and reported in the result's timings.
    double seconds;
};
struct EmbeddingStage {
    std::vector<TimedEmbedding> embeddings;
    double seconds;
};

platform::Task<platform::Result<SegmentationStage>> runSegmentation(std::shared_ptr<StageLink> link,
                                                                    const AudioSampleSource& source,
                                                                    ml::Model model, OfflineDiarizerConfig config) {
    const OfflineSegmentationProcessor processor;
    const auto started = Clock::now();
    // Tasks and their arguments are named before they are awaited: temporaries
    // inside a co_await expression are not reliably kept alive by g++ 12.
    auto chunks = link->chunks;
    // Reconstruction needs only the speaker weights, packed meanwhile; the
    // log-probabilities are read by no one after the chunks.
    auto weights = std::make_shared<std::vector<PackedFrameRows>>();
    // The handler captures the channel and the weights list by value, so it does not depend on
    // this coroutine's locals once process() holds it.
    SegmentationChunkHandler handler = [chunks, weights](SegmentationChunk chunk) {
        // Each chunk's weights are stored in the shared list before takeSpeakerWeights moves them
        // into the chunk sent on, so reconstruction receives every chunk's weights in arrival
        // order.
        weights->emplace_back(chunk.speakerWeights());
        // The embedding stage reads the weights alone; chunks waiting for it
        // need not hold the log-probabilities, three times their size.
        return !chunks.send(SegmentationChunk(chunk.chunkIndex(), chunk.chunkOffsetSeconds(), chunk.frameDuration(),
                                              FrameRows{}, std::move(chunk).takeSpeakerWeights()));
    };
    auto segmenting = processor.process(source, std::move(model), std::move(config), std::move(handler),
                                        OfflineSegmentationProcessor::ChunkRecords::onlyInChunks);
    auto output = co_await std::move(segmenting);
    // Failing through the link also fails the channel, so the embedding stage stops waiting for
    // chunks.
    if (!output) {
        link->failed(output.error());
        co_return platform::fail(output.error());
    }
    // The channel is finished only after process() has returned, which tells the embedding stage
    // that no further chunks come.
    link->chunks.finish();
    co_return SegmentationStage{std::move(*output), std::move(*weights), secondsSince(started)};
}

platform::Task<platform::Result<EmbeddingStage>> runEmbedding(std::shared_ptr<StageLink> link,
                                                              const AudioSampleSource& source,
                                                              OfflineDiarizerModels models,
                                                              OfflineDiarizerConfig config) {
    // Each run builds its own extractor from the models. A failure here also goes through the
    // link, so segmentation is stopped too.
    auto extractor = OfflineEmbeddingExtractor::create(models.fbankModel, models.embeddingModel,
                                                       PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                                       std::move(config));
    if (!extractor) {
        link->failed(extractor.error());
        co_return platform::fail(extractor.error());
    }
    const auto started = Clock::now();
    // Nothing after this stage reads the masks the embeddings were made from.
    auto extracting = extractor->extractEmbeddings(source, link->chunks, OfflineEmbeddingExtractor::Masks::left);
    auto embeddings = co_await std::move(extracting);
    if (!embeddings) {
        link->failed(embeddings.error());
        co_return platform::fail(embeddings.error());
    }
    co_return EmbeddingStage{std::move(*embeddings), secondsSince(started)};
}

// Counts the entries per cluster label in ascending label order, using std::map. For example, {0,
// 1, 0} gives "[0: 2, 1: 1]".
std::string histogram(const std::vector<std::int64_t>& assignments) {
    std::map<std::int64_t, std::int64_t> counts;
    for (auto a : assignments) ++counts[a];
    std::vector<std::string> pairs;
    for (const auto& [cluster, count] : counts) pairs.push_back(fmt::format("{}: {}", cluster, count));
    return fmt::format("[{}]", fmt::join(pairs, ", "));
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : OfflineDiarizerManager(std::move(config), Dependencies{}) {}

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config, Dependencies dependencies)
    : logger_("OfflineDiarizer"), config_(std::move(config)), dependencies_(std::move(dependencies)) {
    // With no executor given, the shared prediction executor is used, so process() can dereference
    // workers.
    if (!dependencies_.workers) dependencies_.workers = &ml::predictionExecutor();
}

// Replacing models_ also marks the models as prepared, so prepareModels without forceRedownload
// skips loading afterwards.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    models_.emplace(std::move(models));
    logger_.info("Offline diarizer models initialized");
}

// Removes only the speaker-diarization folder under base, and a missing folder counts as success.
// symlink_status makes a dangling symlink count as present, so it is removed as well.
platform::Status OfflineDiarizerManager::purgeRepository(const fs::path& base) const {
    const fs::path folder = base / "speaker-diarization";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) return platform::ok();
    fs::remove_all(folder, ec);
    if (ec)
        return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed, "Cannot remove", folder,
                                                  ec.message()));
    return platform::ok();
}

// Without a downloader the call fails as modelNotLoaded. On success the loaded set replaces any
// models held before.
platform::Task<platform::Status> OfflineDiarizerManager::loadModels(fs::path base) {
    if (!dependencies_.downloads)
        co_return platform::fail(toError(OfflineDiarizationError::modelNotLoaded("No model downloader configured")));
    auto loaded = co_await OfflineDiarizerModels::load(*dependencies_.downloads, dependencies_.environment, base,
                                                       std::nullopt, {}, dependencies_.fetch);
    if (!loaded) co_return platform::fail(loaded.error());
    models_.emplace(std::move(*loaded));
    co_return platform::ok();
}

platform::Task<platform::Status> OfflineDiarizerManager::prepareModels(
    std::optional<fs::path> directory, std::optional<ml::ModelConfiguration> /*configuration*/,
    bool forceRedownload) {
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        co_return platform::ok();
    }
    // Checked before any download, because warm-up needs the count to size its silent input.
    const auto windowSamples = windowSampleCount(config_);
    if (!windowSamples)
        co_return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(
            "window duration × sample rate gives no finite sample count")));
    const fs::path base = (directory ? fs::absolute(*directory)
                                     : OfflineDiarizerModels::defaultModelsDirectory(dependencies_.environment))
                              .lexically_normal();
    // A forced reload clears the cache first. A purge failure is only logged, and loading goes
    // ahead.
    if (forceRedownload)
        if (auto purged = purgeRepository(base); !purged)
            logger_.warning("Failed to purge diarizer cache during forced reload: " + purged.error().description);

    // The first attempt uses whatever is cached. The cache is purged and loaded once more only
    // when this attempt fails.
    if (auto first = co_await loadModels(base); first) {
        logger_.info("Offline diarizer models initialized");
        // warmUp returns nothing and only logs its failures, so a load that succeeded is reported
        // as success.
        co_await warmUp(*models_, *windowSamples);
        logger_.info("Offline diarizer models loaded from " + base.string());
        co_return platform::ok();
    } else {
        logger_.error("Initial offline diarizer model load failed: " + first.error().description);
    }
    logger_.info("Attempting fallback download and compilation");
    if (auto purged = purgeRepository(base); !purged)
        logger_.warning("Failed to remove cached diarizer repo before fallback: " + purged.error().description);
    // A second failure is returned as it is; there is no third attempt.
    if (auto second = co_await loadModels(base); !second) {
        logger_.error("Fallback offline diarizer model load failed: " + second.error().description);
        co_return second;
    }
    logger_.info("Offline diarizer models initialized");
    co_await warmUp(*models_, *windowSamples);
    logger_.info(fmt::format("Fallback download + compile completed in {:.2f}s at {}", models_->compilationDuration,
                             base.string()));
    co_return platform::ok();
}

platform::Task<void> OfflineDiarizerManager::warmUp(OfflineDiarizerModels models, std::int64_t windowSamples) const {
    const auto segmentationStarted = Clock::now();
    // The lambda captures by reference and is awaited immediately below, so models and
    // windowSamples outlive its coroutine.
    auto segmentation = [&]() -> platform::Task<platform::Status> {
        // One window of silence, shaped {1, 1, windowSamples}, fed to the segmentation model under
        // the name "audio".
        auto input = ml::MultiArray::make({1, 1, windowSamples}, ml::DataType::float32);
        if (!input) co_return platform::fail(input.error());
        input->zero();
        ml::FeatureMap features;
        features.emplace("audio", *input);
        const ZeroCopyDiarizerFeatureProvider provider(std::move(features));
        auto predicting = models.segmentationModel.predictionAsync(provider, ml::PredictionOptions{});
        auto output = co_await std::move(predicting);
        if (!output) co_return platform::fail(output.error());
        co_return platform::ok();
    };
    // Either outcome only logs, and a failed segmentation warm-up does not prevent the embedding
    // warm-up.
    if (auto warmed = co_await segmentation(); warmed)
        logger_.debug(fmt::format("Segmentation model prewarmed in {:.3f}s", secondsSince(segmentationStarted)));
    else
        logger_.debug("Segmentation prewarm skipped: " + warmed.error().description);

    const auto embeddingStarted = Clock::now();
    auto embedding = [&]() -> platform::Task<platform::Status> {
        auto extractor = OfflineEmbeddingExtractor::create(models.fbankModel, models.embeddingModel,
                                                           PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                                           config_);
        if (!extractor) co_return platform::fail(extractor.error());
        // A minimal output with single-element records. Its last argument is the window length but
        // at least 0.001, so a zero-length window still gives a positive value.
        SegmentationOutput silence({{{0.0f}}}, {{{1.0f}}}, 1, 1, 1, {0.0},
                                   std::max(config_.segmentation.windowDurationSeconds, 0.001));
        auto extracting = extractor->extractEmbeddings(
            std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(windowSamples, 0)), 0.0f),
            std::move(silence));
        auto embeddings = co_await std::move(extracting);
        if (!embeddings) co_return platform::fail(embeddings.error());
        co_return platform::ok();
    };
    if (auto warmed = co_await embedding(); warmed)
        logger_.debug(fmt::format("Embedding stack prewarmed in {:.3f}s", secondsSince(embeddingStarted)));
    else
        logger_.debug("Embedding prewarm skipped: " + warmed.error().description);
}

platform::Task<platform::Result<DiarizationResult>> OfflineDiarizerManager::process(std::vector<float> audio) {
    // An in-memory source has no loading step, so its loading time is 0.
    const ArrayAudioSampleSource source(std::move(audio));
    co_return co_await process(source, 0.0);
}

platform::Task<platform::Result<DiarizationResult>> OfflineDiarizerManager::process(fs::path url) {
    // The source is made at the configured sample rate, and its elapsed time is reported as the
    // audio loading time.
    auto made = dependencies_.audioSourceFactory.makeDiskBackedSource(
        url, static_cast<int>(config_.segmentation.sampleRate));
    if (!made) co_return platform::fail(made.error());
    auto result = co_await process(made->source, made->elapsed);
    // Runs whether processing succeeded or failed. If making the source failed, the call returned
    // earlier and there is nothing to clean up.
    made->source.cleanup();
    co_return result;
}

platform::Task<platform::Result<DiarizationResult>> OfflineDiarizerManager::process(
    const AudioSampleSource& audioSource, double audioLoadingSeconds) {
    // Validation comes first, so a bad configuration fails before any model is loaded.
    if (auto valid = config_.validate(); !valid) co_return platform::fail(valid.error());
    // When neither initialize() nor an earlier prepareModels() has supplied models, they are
    // prepared on the first run.
    if (!models_)
        if (auto prepared = co_await prepareModels(); !prepared) co_return platform::fail(prepared.error());
    // The run keeps its own references: a later initialize() does not reach it.
    const OfflineDiarizerModels models = *models_;
    const auto t0 = Clock::now();

    // Held by shared_ptr so it outlives whichever stage ends last; both tasks receive its stop
    // token.
    auto link = std::make_shared<StageLink>();
    const std::stop_token abort = link->abort.get_token();
    auto segmentationTask = platform::spawn(
        *dependencies_.workers, runSegmentation(link, audioSource, models.segmentationModel, config_), abort);
    auto embeddingTask =
        platform::spawn(*dependencies_.workers, runEmbedding(link, audioSource, models, config_), abort);
    // Both tasks are awaited even when the first one failed, so neither is still using audioSource
    // or link when this function moves on.
    auto segmentation = co_await segmentationTask;
    auto embedding = co_await embeddingTask;
    // The stages' window inputs went back to the system with them (lasting
    // memory); their model outputs (with real models some 10 MB of FBANK
    // features a batch) are free now but stay resident in the worker threads'
    // heaps, where the clustering lists do not reuse them; handing them back
    // keeps clustering from stacking on top.
    malloc_trim(0);
    // The first recorded failure is reported, so the error that started the abort wins over errors
    // from the stage it stopped. A task's own error is used only when nothing was recorded.
    if (!segmentation || !embedding) {
        std::lock_guard lock(link->mutex);
        co_return platform::fail(link->firstError ? *link->firstError
                                                  : (!segmentation ? segmentation.error() : embedding.error()));
    }
    auto& timed = embedding->embeddings;
    logger_.debug(fmt::format("Segmentation completed in {}s (async)", segmentation->seconds));
    logger_.debug(fmt::format("Embedding extraction produced {} vectors in {}s (async)", timed.size(),
                              embedding->seconds));

    const PLDATransform vbxTransform(models.pldaRhoModel, models.pldaPsi);
    // With no embeddings there is nothing to cluster, and the run ends as noSpeechDetected.
    if (timed.empty()) co_return platform::fail(toError(OfflineDiarizationError::noSpeechDetected()));

    const auto t1 = Clock::now();
    Vectors embeddingVectors, rhoVectors;
    embeddingVectors.reserve(timed.size());
    rhoVectors.reserve(timed.size());
    // The rho vectors are the records' own, lent to clustering and given
    // back (for the export) once VBx has read them.
    for (auto& e : timed) {
        embeddingVectors.emplace_back(e.embedding256.begin(), e.embedding256.end());
        rhoVectors.push_back(std::move(e.rho128));
    }
    const auto valid = validEmbeddingIndices(timed);
    // Usually every embedding is valid, and the filtered lists are the lists themselves.
    const bool everyOne = valid.size() == timed.size();
    Vectors filteredEmbeddingCopies, filteredRhoCopies;
    // Copies are made only when some embedding is invalid. The indices in valid point into the
    // unfiltered lists.
    if (!everyOne)
        for (auto i : valid) {
            filteredEmbeddingCopies.push_back(embeddingVectors[i]);
            filteredRhoCopies.push_back(rhoVectors[i]);
        }
    const Vectors& filteredEmbeddings = everyOne ? embeddingVectors : filteredEmbeddingCopies;
    const Vectors& filteredRho = everyOne ? rhoVectors : filteredRhoCopies;
    logger_.debug(fmt::format("Clustering will use {}/{} embeddings (NaN filtered)", filteredEmbeddings.size(),
                              timed.size()));

    // With a single valid embedding, AHC is skipped and that embedding starts in cluster 0.
    std::vector<std::int64_t> labels{0};
    if (filteredEmbeddings.size() >= 2) {
        auto clustered = AHCClustering(AppLogger("OfflineAHC")).cluster(filteredEmbeddings, config_.clustering.threshold);
        if (!clustered) co_return platform::fail(clustered.error());
        labels = std::move(*clustered);
    }
    const auto& counts = config_.clustering;
    std::optional<SpeakerCountConstraints> constraints;
    // Constraints are resolved against the number of valid embeddings, and only when some speaker
    // count is set; otherwise VBx receives nullopt.
    if (counts.minSpeakers || counts.maxSpeakers || counts.numSpeakers)
        constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(filteredEmbeddings.size()),
                                                       counts.numSpeakers, counts.minSpeakers, counts.maxSpeakers);
    VBxClustering vbx;
    vbx.config = config_;
    vbx.psi = vbxTransform.phiParameters();
    vbx.logger = AppLogger("OfflineVBx");
    // VBx reads rho vectors and embeddings in filtered order, starting from the AHC labels.
    auto refined = vbx.clusterWithConstraints(filteredRho, filteredEmbeddings, labels, constraints);
    if (!refined) co_return platform::fail(refined.error());
    // The rho vectors go back by position, which lines up because rhoVectors was filled in record
    // order.
    for (std::size_t i = 0; i < timed.size(); ++i) timed[i].rho128 = std::move(rhoVectors[i]);
    Vectors().swap(rhoVectors);
    Vectors().swap(filteredRhoCopies);
    // Centroids are computed from the filtered embeddings, but assignToCentroids receives the
    // unfiltered list, which is in the same order as timed.
    auto centroids = clusterCentroids(filteredEmbeddings, *refined, labels);
    if (!centroids) co_return platform::fail(centroids.error());
    const auto assignments = assignToCentroids(embeddingVectors, *centroids);
    const auto speakerMap = chunkSpeakerClusterMap(segmentation->output, timed, assignments,
                                                   static_cast<std::int64_t>(centroids->size()));
    // The working lists are done with before the weights are unpacked.
    Vectors().swap(embeddingVectors);
    Vectors().swap(filteredEmbeddingCopies);
    const double clusteringSeconds = secondsSince(t1);
    logger_.debug(fmt::format("Clustering completed in {}s with {} centroids (assignment histogram: {})",
                              clusteringSeconds, centroids->size(), histogram(assignments)));

    OfflineReconstruction reconstruction;
    reconstruction.config = config_;
    // The weights are read packed: unpacked, an hour's would be some 13 MB more.
    auto segments =
        reconstruction.reconstruct(segmentation->output, segmentation->speakerWeights, speakerMap, *centroids);
    // The packed weights are released right after reconstruction, before speaker embeddings are
    // built and the export runs.
    std::vector<PackedFrameRows>().swap(segmentation->speakerWeights);
    auto speakerDatabase = OfflineReconstruction::speakerEmbeddings(segments);

    // A failed export fails the whole run, even though the segments are already built.
    if (auto exported = exportEmbeddings(timed, assignments, config_.export_.embeddingsPath); !exported)
        co_return platform::fail(exported.error());

    const double elapsed = secondsSince(t0);
    // Post-processing time is whatever the total leaves after the three timed stages; for example,
    // 10 s total minus 4, 3 and 2 s leaves 1 s.
    double postProcessing = elapsed - segmentation->seconds - embedding->seconds - clusteringSeconds;
    // A negative or NaN remainder becomes 0, since the negated comparison is true for both.
    if (!(postProcessing >= 0)) postProcessing = 0;
    co_return DiarizationResult(std::move(segments), std::move(speakerDatabase),
                                PipelineTimings(models.compilationDuration, audioLoadingSeconds,
                                                segmentation->seconds, embedding->seconds, clusteringSeconds,
                                                postProcessing));
}

}  // namespace auralith

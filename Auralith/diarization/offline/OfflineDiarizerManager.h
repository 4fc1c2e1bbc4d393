#pragma once

// The package's entry point for whole-recording diarization: prepares the
// offline model set (load, one purge-and-reload fallback, warm-ups) and runs
// the pipeline over samples, an audio file or any sample source. Segmentation
// and embedding extraction run as two tasks on the worker executor, joined by
// an unbounded chunk channel; clustering, reconstruction and the export follow
// on the caller's task. Also holds the pure steps between clustering and
// reconstruction: which embeddings take part, speaker centroids, the nearest
// centroid of every embedding and the chunk-speaker → cluster map, plus the
// embeddings export.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/diarization/DiarizationTypes.h"
#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/diarization/offline/OfflineDiarizerModels.h"
#include "Auralith/diarization/offline/OfflinePipelineTypes.h"
#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/AudioSampleSource.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/values/Json.h"

namespace auralith {

// One exported embedding: the TimedEmbedding without its frame weights,
// plus the cluster it was assigned to (-1 when it has no assignment).
struct ExportPayload {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    double startTime = 0;
    double endTime = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
    std::int64_t cluster = -1;

    bool operator==(const ExportPayload&) const = default;
    platform::Json toJson() const;
    // All nine keys are required.
    static platform::Result<ExportPayload> fromJson(const platform::Json& json);
};

class OfflineDiarizerManager {
public:
    using Vectors = std::vector<std::vector<double>>;

    // What the manager loads models with and runs its stages on.
    struct Dependencies {
        DownloadUtils* downloads = nullptr;  // needed only to prepare models
        platform::Environment environment;
        DownloadUtils::LoadModelsFunction fetch;   // default: downloads->loadModels
        platform::Executor* workers = nullptr;    // the stage tasks; default: the prediction executor
        AudioSourceFactory audioSourceFactory;    // for process(path)
    };

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config);
    OfflineDiarizerManager(OfflineDiarizerConfig config, Dependencies dependencies);

    const OfflineDiarizerConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }

    // Uses this set from now on, without loading or warming anything.
    void initialize(OfflineDiarizerModels models);

    // Loads and warms the model set unless one is held (or `forceRedownload`,
    // which purges the cached repository first). A failed load is retried
    // once after purging; only the retry's failure is reported. Warm-up
    // failures are only logged. `configuration` is accepted and not used:
    // each model's compute units are fixed. A window whose sample count is
    // not a finite integer is refused (invalidConfiguration).
    platform::Task<platform::Status> prepareModels(std::optional<std::filesystem::path> directory = std::nullopt,
                                                   std::optional<platform::ml::ModelConfiguration> configuration =
                                                       std::nullopt,
                                                   bool forceRedownload = false);

    // The pipeline over samples at the configured rate (audio loading 0 s).
    platform::Task<platform::Result<DiarizationResult>> process(std::vector<float> audio);
    // Converts the file into a temporary disk-backed source, runs the
    // pipeline over it and removes the file again, also on failure.
    platform::Task<platform::Result<DiarizationResult>> process(std::filesystem::path url);
    // The pipeline. The source must outlive the task. The two stage tasks
    // ignore the caller's cancellation; a failing stage cancels the other.
    platform::Task<platform::Result<DiarizationResult>> process(const AudioSampleSource& audioSource,
                                                                double audioLoadingSeconds);

    // The indices whose embedding holds only finite values; every index when
    // none does.
    static std::vector<std::size_t> validEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings);

    // Kept k-means centroids, else one responsibility-weighted mean per
    // speaker with weight, else the label means. Fails (invalidConfiguration)
    // on a vector shorter than the first or a gamma row too short for a speaker.
    static platform::Result<Vectors> clusterCentroids(const Vectors& embeddings, const VBxOutput& vbx,
                                                      const std::vector<std::int64_t>& initialLabels);

    // One mean per distinct label, in ascending label order; none when the
    // counts differ. Fails (invalidConfiguration) on a member shorter than the
    // first of its label.
    static platform::Result<Vectors> labelMeanCentroids(const Vectors& embeddings,
                                                        const std::vector<std::int64_t>& labels);

    // The centroid of greatest cosine similarity per vector (the first on
    // ties; 0 when nothing scores).
    static std::vector<std::int64_t> assignToCentroids(const Vectors& embeddings, const Vectors& centroids);

    // numChunks rows of numSpeakers cluster indices, -2 where no embedding
    // was assigned to a centroid.
    static std::vector<std::vector<std::int64_t>> chunkSpeakerClusterMap(const SegmentationOutput& segmentation,
                                                                         const std::vector<TimedEmbedding>& embeddings,
                                                                         const std::vector<std::int64_t>& assignments,
                                                                         std::int64_t numCentroids);

    // Writes every embedding with its cluster as one JSON array, replacing
    // the file at `path` (relative to the current folder) as a whole. Fails
    // without writing on a NaN or infinite value, and when the folder is missing.
    static platform::Status exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                             const std::vector<std::int64_t>& assignments, const std::string& path);
    // The same when a path is configured; nothing at all otherwise.
    static platform::Status exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                             const std::vector<std::int64_t>& assignments,
                                             const std::optional<std::string>& path);

private:
    platform::Task<platform::Status> loadModels(std::filesystem::path base);
    platform::Task<void> warmUp(OfflineDiarizerModels models, std::int64_t windowSamples) const;
    platform::Status purgeRepository(const std::filesystem::path& base) const;

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
    Dependencies dependencies_;
};

}  // namespace auralith

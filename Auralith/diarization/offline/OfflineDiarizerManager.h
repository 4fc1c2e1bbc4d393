#pragma once

// The offline diarizer's pure steps between clustering and reconstruction:
// which embeddings take part, speaker centroids, the nearest centroid of every
// embedding and the chunk-speaker → cluster map, plus the embeddings export.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/diarization/offline/OfflinePipelineTypes.h"
#include "platform/runtime/Error.h"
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
};

}  // namespace auralith

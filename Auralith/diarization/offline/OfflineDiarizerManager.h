#pragma once

// The offline diarizer's pure steps between clustering and reconstruction:
// which embeddings take part, speaker centroids, the nearest centroid of every
// embedding and the chunk-speaker → cluster map, plus the embeddings export.

#include <cstdint>
#include <string>
#include <vector>

#include "Auralith/diarization/offline/OfflinePipelineTypes.h"
#include "platform/runtime/Error.h"

namespace auralith {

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
};

}  // namespace auralith

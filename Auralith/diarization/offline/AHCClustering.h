#pragma once

// Agglomerative clustering of speaker embeddings (centroid linkage on unit
// vectors, tree cut at a cosine threshold) and the speaker-count bounds the
// clustering stage works within.

#include <cstdint>
#include <optional>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/foundation/Signposter.h"
#include "platform/runtime/Error.h"

namespace auralith {

struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;  // set exactly when min equals max
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // Clamps the settings into 1 … embeddingCount with min ≤ max (a minimum
    // above the maximum is lowered to it, with a warning). Never fails.
    static SpeakerCountConstraints resolve(std::int64_t embeddingCount, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);
};

class AHCClustering {
public:
    explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC")) : logger(std::move(logger)) {}

    // One label per embedding, numbered 0, 1, … by first appearance. The
    // threshold is a cosine similarity (NaN keeps everything together; values
    // outside [-1, 1] are clamped). A kernel failure is logged and gives every
    // embedding its own cluster. Fails (invalidConfiguration) only when the
    // embeddings differ in length.
    platform::Result<std::vector<std::int64_t>> cluster(const std::vector<std::vector<double>>& embeddings,
                                                        double threshold) const;

    AppLogger logger;
    Signposter signposter{kDiarizationSubsystem, Signposter::kPointsOfInterest};
};

}  // namespace auralith

#pragma once

// K-means on L2-normalised speaker embeddings (squared Euclidean distance),
// the fallback that re-clusters embeddings to an exact speaker count.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "platform/values/SecureRandom.h"
#include "platform/runtime/Error.h"

namespace auralith {

// A 64-bit linear congruential generator; fixed seeds give repeatable runs.
class KMeansSeededGenerator {
public:
    explicit KMeansSeededGenerator(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in [0, upperBound), upperBound > 0, without modulo bias.
    std::uint64_t nextBounded(std::uint64_t upperBound);

private:
    std::uint64_t state_;
};

struct KMeansResult {
    std::vector<std::int64_t> assignments;
    std::vector<std::vector<double>> centroids;
};

class KMeansClustering {
public:
    // Where unseeded runs take their seed from; tests replace it.
    std::function<std::uint64_t()> seedSource = platform::secureRandomWord;

    // Exactly min(n, k) clusters. k ≥ n gives every vector its own cluster
    // with the raw vectors as centroids; k ≤ 0 or zero-length vectors give
    // all zeros and no centroids. Fails (invalidConfiguration) only when a
    // vector is shorter than the first one.
    platform::Result<KMeansResult> cluster(const std::vector<std::vector<double>>& vectors, std::int64_t k,
                                           std::int64_t maxIterations,
                                           std::optional<std::uint64_t> seed = std::nullopt) const;
};

}  // namespace auralith

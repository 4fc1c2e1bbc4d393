/*
 * Groups vectors into k clusters with k-means run on unit-length copies of the inputs. A
 * KMeansSeededGenerator shuffles the vector indices to choose the first k vectors as starting
 * centroids and also reseeds any cluster left empty, so a fixed seed gives fixed results. Each
 * round assigns every vector to its nearest centroid and stops when the assignments repeat;
 * otherwise it moves each centroid to the mean of its members. Degenerate inputs return early
 * without drawing any random numbers.
 */
#include "Auralith/diarization/offline/KMeansClustering.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/foundation/Signposter.h"

namespace auralith {

namespace {

const AppLogger& kMeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

const Signposter& kMeansSignposter() {
    static const Signposter signposter(kDiarizationSubsystem, Signposter::kPointsOfInterest);
    return signposter;
}

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    // Vectors of different lengths count as the largest finite distance, which ranks behind any
    // real distance.
    if (a.size() != b.size()) return std::numeric_limits<double>::max();
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double diff = a[i] - b[i];
        sum += diff * diff;
    }
    return sum;
}

std::vector<std::int64_t> assignNearest(const std::vector<std::vector<double>>& vectors,
                                        const std::vector<std::vector<double>>& centroids) {
    std::vector<std::int64_t> assignments(vectors.size(), 0);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            const double distance = squaredDistance(vectors[i], centroids[c]);
            // The strict < sends ties to the lower centroid index, and a NaN distance never wins,
            // so such a vector stays in cluster 0.
            if (distance < best) {
                best = distance;
                assignments[i] = static_cast<std::int64_t>(c);
            }
        }
    }
    return assignments;
}

}  // namespace

std::uint64_t KMeansSeededGenerator::next() {
    // This is one 64-bit linear congruential step, and the arithmetic wraps modulo 2^64.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
}

std::uint64_t KMeansSeededGenerator::nextBounded(std::uint64_t upperBound) {
    // The high 64 bits of next() × upperBound fall in [0, upperBound).
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * upperBound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < upperBound) {
        // threshold is 2^64 mod upperBound; rejecting low parts below it makes every result
        // equally likely, and for upperBound 3 it is 1, so only a low part of 0 is drawn again.
        const std::uint64_t threshold = (0 - upperBound) % upperBound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * upperBound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

platform::Result<KMeansResult> KMeansClustering::cluster(const std::vector<std::vector<double>>& vectors,
                                                         std::int64_t k, std::int64_t maxIterations,
                                                         std::optional<std::uint64_t> seed) const {
    // The interval opens before any check, so even an empty input marks one interval.
    const auto interval = kMeansSignposter().beginInterval("KMeans Clustering");
    const std::size_t n = vectors.size();
    if (n == 0) return KMeansResult{};
    const std::size_t d = vectors.front().size();
    for (std::size_t i = 1; i < n; ++i) {
        // Only shorter vectors are refused; longer ones pass this check.
        if (vectors[i].size() < d) {
            return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(
                "k-means vector " + std::to_string(i) + " has " + std::to_string(vectors[i].size()) +
                " values, expected " + std::to_string(d))));
        }
    }
    const auto count = static_cast<std::int64_t>(n);
    // When d is 0 or k is at most 0, every vector goes into cluster 0 and no centroids are
    // returned.
    if (d == 0 || std::min(count, k) <= 0) return KMeansResult{std::vector<std::int64_t>(n, 0), {}};
    if (k >= count) {
        // Each vector becomes its own cluster, and the centroids are the inputs as given, not
        // normalised.
        KMeansResult own{std::vector<std::int64_t>(n), vectors};
        std::iota(own.assignments.begin(), own.assignments.end(), 0);
        return own;
    }

    // seedSource is called only when no seed is passed.
    KMeansSeededGenerator generator(seed ? *seed : seedSource());

    std::vector<std::vector<double>> normalised = vectors;
    for (auto& vector : normalised) {
        double sumOfSquares = 0;
        for (const double value : vector) sumOfSquares += value * value;
        const double norm = std::sqrt(sumOfSquares);
        // Vectors with near-zero length are left as they are instead of being divided by almost
        // nothing.
        if (norm > 1e-10) {
            const double scale = 1.0 / norm;
            for (auto& value : vector) value *= scale;
        }
    }

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Swaps position i with one chosen uniformly from [i, n), so the first k indices form a
        // uniform random choice of distinct vectors.
        const auto r = static_cast<std::size_t>(generator.nextBounded(n - i));
        std::swap(order[i], order[i + r]);
    }
    const auto clusters = static_cast<std::size_t>(k);
    std::vector<std::vector<double>> centroids;
    centroids.reserve(clusters);
    for (std::size_t c = 0; c < clusters; ++c) centroids.push_back(normalised[order[c]]);

    // Starting from all zeros, the first round stops at once when every vector is nearest to
    // centroid 0, and the centroids are returned unchanged.
    std::vector<std::int64_t> previous(n, 0);
    std::vector<double> counts(clusters);
    for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        std::vector<std::int64_t> assignments = assignNearest(normalised, centroids);
        if (assignments == previous) return KMeansResult{std::move(assignments), std::move(centroids)};

        std::vector<std::vector<double>> sums(clusters, std::vector<double>(d, 0.0));
        std::fill(counts.begin(), counts.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<std::size_t>(assignments[i]);
            for (std::size_t j = 0; j < d; ++j) sums[c][j] += normalised[i][j];
            counts[c] += 1;
        }
        for (std::size_t c = 0; c < clusters; ++c) {
            if (counts[c] > 0) {
                const double scale = 1.0 / counts[c];
                for (auto& value : sums[c]) value *= scale;
                centroids[c] = std::move(sums[c]);
            } else {
                // An empty cluster restarts at a randomly chosen normalised vector.
                centroids[c] = normalised[static_cast<std::size_t>(generator.nextBounded(n))];
            }
        }

        // From the 82nd round on, a warning is logged on every round.
        if (iteration >= 81) {
            kMeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
        }
        // On the last allowed round, the result pairs the assignments from before this update with
        // the centroids already moved.
        if (iteration + 1 == maxIterations) return KMeansResult{std::move(assignments), std::move(centroids)};
        previous = std::move(assignments);
    }
    // This is reached only when maxIterations is at most 0: the result is all zeros with the
    // starting centroids.
    return KMeansResult{std::vector<std::int64_t>(n, 0), std::move(centroids)};
}

}  // namespace auralith

/*
 * Implements the centroid steps of OfflineDiarizerManager. It selects finite embeddings, builds
 * speaker centroids from VBx responsibilities or from per-label means, assigns each embedding to
 * the centroid with the highest cosine similarity, and fills a chunk × speaker table of cluster
 * ids. clusterCentroids falls back to labelMeanCentroids when no speaker carries weight. Length
 * mismatches are reported as invalidConfiguration through tooShort. normalise computes a squared
 * norm with a one-row gemv.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/diarization/offline/OfflineDiarizerManager.h"
#include "platform/accel/Blas.h"

namespace auralith {

namespace {

// Produces messages such as "embedding 1 has 1 values, expected 2", reported as
// invalidConfiguration.
platform::Error tooShort(const char* what, std::size_t index, std::size_t size, std::size_t expected) {
    return toError(OfflineDiarizationError::invalidConfiguration(
        std::string(what) + " " + std::to_string(index) + " has " + std::to_string(size) + " values, expected " +
        std::to_string(expected)));
}

// Scales to unit length unless the squared norm is ≤ 0 (a NaN norm scales too).
void normalise(std::vector<double>& vector) {
    if (vector.empty()) return;
    double sumOfSquares = 0;
    // Treats the vector as a 1 × n matrix and multiplies it by itself, so the single output is the
    // sum of squares.
    platform::accel::gemv(platform::accel::Transpose::no, 1, vector.size(), 1.0, vector.data(), vector.size(),
                          vector.data(), 1, 0.0, &sumOfSquares, 1);
    // Zero vectors are left unchanged, which avoids dividing by zero.
    if (sumOfSquares <= 0) return;
    const double scale = 1.0 / std::sqrt(sumOfSquares);
    for (auto& value : vector) value *= scale;
}

}  // namespace

std::vector<std::size_t> OfflineDiarizerManager::validEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings) {
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& values = embeddings[i].embedding256;
        // all_of is true for an empty range, so an embedding with no values counts as valid.
        if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) valid.push_back(i);
    }
    // When no embedding is fully finite, every index is returned, so later steps still receive all
    // the input rather than nothing.
    if (valid.empty()) {
        valid.resize(embeddings.size());
        for (std::size_t i = 0; i < valid.size(); ++i) valid[i] = i;
    }
    return valid;
}

platform::Result<OfflineDiarizerManager::Vectors> OfflineDiarizerManager::clusterCentroids(
    const Vectors& embeddings, const VBxOutput& vbx, const std::vector<std::int64_t>& initialLabels) {
    if (embeddings.empty()) return Vectors{};
    // A count adjusted earlier keeps its stored centroids unchanged, as long as any exist.
    if (vbx.wasAdjusted && !vbx.centroids().empty()) return vbx.centroids();

    const auto& gamma = vbx.gamma();
    const auto& pi = vbx.pi();
    std::vector<std::size_t> speakers;
    if (!gamma.empty()) {
        for (std::size_t k = 0; k < pi.size(); ++k) {
            // A speaker is used only if its weight is above 1e-7. A NaN weight fails the
            // comparison and is dropped.
            if (pi[k] > 1e-7) speakers.push_back(k);
        }
    }
    if (speakers.empty()) return labelMeanCentroids(embeddings, initialLabels);

    // The first embedding fixes the dimension. A later shorter one is refused, and a longer one
    // only contributes its first d values.
    const std::size_t d = embeddings.front().size();
    // Rows beyond the shorter of the two lists are ignored rather than refused.
    const std::size_t rows = std::min(embeddings.size(), gamma.size());
    Vectors centroids;
    centroids.reserve(speakers.size());
    for (const std::size_t k : speakers) {
        std::vector<double> sum(d, 0.0);
        double weight = 0;
        for (std::size_t t = 0; t < rows; ++t) {
            if (gamma[t].size() <= k) return platform::fail(tooShort("gamma row", t, gamma[t].size(), k + 1));
            if (embeddings[t].size() < d) return platform::fail(tooShort("embedding", t, embeddings[t].size(), d));
            const double g = gamma[t][k];
            // Written as a negated comparison so that zero, negative and NaN responsibilities are
            // all skipped.
            if (!(g > 0)) continue;
            for (std::size_t j = 0; j < d; ++j) sum[j] += g * embeddings[t][j];
            weight += g;
        }
        // The result is a responsibility-weighted mean. With responsibilities 1, 0 and 0.5 over
        // (2, 0), (0, 4) and (4, 0), the sum is (4, 0) and the weight 1.5, giving (8/3, 0). A
        // speaker with no positive responsibility gets a zero vector.
        if (weight > 0) {
            for (auto& value : sum) value /= weight;
        } else {
            std::fill(sum.begin(), sum.end(), 0.0);
        }
        centroids.push_back(std::move(sum));
    }
    return centroids;
}

platform::Result<OfflineDiarizerManager::Vectors> OfflineDiarizerManager::labelMeanCentroids(
    const Vectors& embeddings, const std::vector<std::int64_t>& labels) {
    // A label count that does not match the embedding count gives no centroids and no error.
    if (embeddings.empty() || labels.size() != embeddings.size()) return Vectors{};
    struct Sum {
        std::vector<double> values;
        double count = 0;
    };
    // std::map walks labels in ascending order, so centroid positions follow sorted label values,
    // not label values themselves. Labels {2, 0, 2} put label 0 first and label 2 second.
    std::map<std::int64_t, Sum> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto [it, inserted] = sums.try_emplace(labels[i]);
        Sum& sum = it->second;
        // The first embedding seen for a label fixes that label's length. A later shorter one is
        // refused and a longer one is truncated.
        if (inserted) sum.values.assign(embeddings[i].size(), 0.0);
        if (embeddings[i].size() < sum.values.size()) {
            return platform::fail(tooShort("embedding", i, embeddings[i].size(), sum.values.size()));
        }
        for (std::size_t j = 0; j < sum.values.size(); ++j) sum.values[j] += embeddings[i][j];
        sum.count += 1;
    }
    Vectors centroids;
    centroids.reserve(sums.size());
    for (auto& [label, sum] : sums) {
        for (auto& value : sum.values) value /= sum.count;
        centroids.push_back(std::move(sum.values));
    }
    return centroids;
}

std::vector<std::int64_t> OfflineDiarizerManager::assignToCentroids(const Vectors& embeddings,
                                                                    const Vectors& centroids) {
    if (embeddings.empty()) return {};
    std::vector<std::int64_t> assignments(embeddings.size(), 0);
    if (centroids.empty()) return assignments;
    // Working on normalised copies makes each dot product a cosine similarity for nonzero vectors,
    // while the caller's centroids stay untouched.
    Vectors units = centroids;
    for (auto& centroid : units) normalise(centroid);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        std::vector<double> vector = embeddings[i];
        normalise(vector);
        // Starting at minus infinity lets the first centroid win any finite score. The strict
        // comparison keeps the earlier centroid on a tie. A NaN score never wins, so NaN
        // embeddings stay at 0.
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < units.size(); ++c) {
            double score = 0;
            // Empty vectors and vectors whose length differs from the centroid score 0 instead of
            // failing.
            if (!vector.empty() && vector.size() == units[c].size()) {
                platform::accel::gemv(platform::accel::Transpose::no, 1, vector.size(), 1.0, vector.data(),
                                      vector.size(), units[c].data(), 1, 0.0, &score, 1);
            }
            if (score > best) {
                best = score;
                assignments[i] = static_cast<std::int64_t>(c);
            }
        }
    }
    return assignments;
}

std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::chunkSpeakerClusterMap(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t numCentroids) {
    // Negative counts are clamped to 0, giving an empty table.
    const auto chunks = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numChunks(), 0));
    const auto speakers = static_cast<std::size_t>(std::max<std::int64_t>(segmentation.numSpeakers(), 0));
    // -2 marks slots that no valid assignment reached.
    std::vector<std::vector<std::int64_t>> map(chunks, std::vector<std::int64_t>(speakers, -2));
    // Only pairs present in both lists are used. A later embedding for the same chunk and speaker
    // overwrites an earlier one.
    for (std::size_t i = 0; i < std::min(embeddings.size(), assignments.size()); ++i) {
        const std::int64_t c = embeddings[i].chunkIndex, s = embeddings[i].speakerIndex, a = assignments[i];
        if (c < 0 || c >= static_cast<std::int64_t>(chunks)) continue;
        auto& row = map[static_cast<std::size_t>(c)];
        // Cluster ids outside [0, numCentroids) are skipped, just like out-of-range chunk or
        // speaker indices.
        if (s < 0 || s >= static_cast<std::int64_t>(row.size()) || a < 0 || a >= numCentroids) continue;
        row[static_cast<std::size_t>(s)] = a;
    }
    return map;
}

}  // namespace auralith

/*
 * Groups speaker embeddings by agglomerative clustering. Each embedding is scaled to unit length
 * and the cosine threshold is turned into a Euclidean distance. The fastcluster centroid-linkage
 * kernel then builds the merge tree, which is cut from the root and relabelled by first
 * appearance. The kernel fills four values per merge: the two children's node numbers, then the
 * merge height. Leaves are numbered 0 … n − 1 and merge i is node n + i, which cutTree relies on.
 * Speaker-count constraints are resolved on their own, clamping the requested counts to the number
 * of embeddings.
 */
#include "Auralith/diarization/offline/AHCClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include "Auralith/diarization/offline/CentroidLinkage.h"
#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "platform/accel/Blas.h"
#include "platform/values/Number.h"

namespace auralith {

namespace {

// A function-local static, so one logger is created on first use and shared by every later call.
const AppLogger& constraintsLogger() {
    static const AppLogger logger("SpeakerCountConstraints");
    return logger;
}

// Anything below 2 becomes 1, so 0 and negative counts are raised to 1; for example −4 gives 1 and
// 5 stays 5.
std::int64_t atLeastOne(std::int64_t value) { return value < 2 ? 1 : value; }

// Euclidean distance between two unit vectors whose cosine is `threshold`.
double distanceThreshold(double threshold, const AppLogger& logger) {
    // An infinite distance puts every merge height at or below it, so all embeddings end up in one
    // cluster.
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    if (std::fabs(threshold) > 1) {
        logger.debug("Clustering threshold " + platform::formatShortest(threshold) +
                     " outside cosine range; clamping to [-1, 1]");
    }
    // A threshold of 1 or more allows only distance 0, so only vectors pointing the same way
    // merge.
    if (threshold >= 1) return 0.0;
    // For unit vectors the squared distance is 2 − 2·cos; for example 0.6 gives √0.8 ≈ 0.894, and
    // anything below −1 is clamped to give 2, the largest possible distance.
    return std::sqrt(std::max(0.0, 2.0 - 2.0 * std::max(threshold, -1.0)));
}

// The fallback labelling, with each embedding in a cluster of its own: 0, 1, 2, ….
std::vector<std::int64_t> ownClusters(std::size_t n) {
    std::vector<std::int64_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i);
    return labels;
}

// Cuts the tree from the root: a merge at or below tau labels its whole
// subtree at once (inversions below it are ignored), a higher one is opened.
std::vector<std::int64_t> cutTree(const std::vector<double>& rows, std::size_t n, double tau) {
    // −1 marks a leaf not yet labelled.
    std::vector<std::int64_t> labels(n, -1);
    std::int64_t nextLabel = 0;
    // Columns 0 and 1 of a merge's row hold its children's node numbers, stored as doubles.
    auto childOf = [&](std::size_t node, int column) {
        return static_cast<std::size_t>(rows[4 * (node - n) + static_cast<std::size_t>(column)]);
    };
    // The last of the n − 1 merges, node 2n − 2, is the root.
    std::vector<std::size_t> stack{2 * n - 2};
    std::vector<std::size_t> subtree;
    while (!stack.empty()) {
        const std::size_t node = stack.back();
        stack.pop_back();
        if (node < n) {
            // A leaf reached through opened merges becomes a cluster of its own.
            if (labels[node] < 0) labels[node] = nextLabel++;
            continue;
        }
        const double height = rows[4 * (node - n) + 2];
        // Only this node's own height is tested, so a higher merge further down the subtree still
        // stays in this cluster.
        if (height <= tau) {
            const std::int64_t label = nextLabel++;
            subtree.assign(1, node);
            while (!subtree.empty()) {
                const std::size_t inner = subtree.back();
                subtree.pop_back();
                if (inner < n) {
                    labels[inner] = label;
                } else {
                    subtree.push_back(childOf(inner, 0));
                    subtree.push_back(childOf(inner, 1));
                }
            }
        } else {
            stack.push_back(childOf(node, 0));
            stack.push_back(childOf(node, 1));
        }
    }
    // A leaf the walk never reached still gets a fresh label, so no −1 is returned.
    for (auto& label : labels) {
        if (label < 0) label = nextLabel++;
    }
    return labels;
}

std::vector<std::int64_t> relabelByFirstAppearance(const std::vector<std::int64_t>& labels) {
    std::unordered_map<std::int64_t, std::int64_t> renumbered;
    std::vector<std::int64_t> out;
    out.reserve(labels.size());
    for (const auto label : labels) {
        // The map's size before the insert is the next unused number, so a label seen again keeps
        // its first number; for example {2, 0, 0, 1} becomes {0, 1, 1, 2}.
        const auto [it, inserted] = renumbered.try_emplace(label, static_cast<std::int64_t>(renumbered.size()));
        out.push_back(it->second);
    }
    return out;
}

}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t embeddingCount,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    const std::int64_t n = embeddingCount;
    // A given numSpeakers overrides both bounds; with no settings the range is 1 … embeddingCount.
    std::int64_t max = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : n;
    max = atLeastOne(std::min(max, n));
    std::int64_t min = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    min = atLeastOne(std::min(min, n));
    // For example min 6 and max 4 become 4 and 4, and numSpeakers is then set to 4 below.
    if (max < min) {
        constraintsLogger().warning("minSpeakers (" + std::to_string(min) + ") > maxSpeakers (" +
                                    std::to_string(max) + "); clamping minSpeakers to " + std::to_string(max));
        min = max;
    }
    SpeakerCountConstraints resolved;
    resolved.minSpeakers = min;
    resolved.maxSpeakers = max;
    if (min == max) resolved.numSpeakers = min;
    constraintsLogger().debug("Resolved constraints: numSpeakers=" +
                              (resolved.numSpeakers ? std::to_string(*resolved.numSpeakers) : std::string("nil")) +
                              ", min=" + std::to_string(min) + ", max=" + std::to_string(max));
    return resolved;
}

platform::Result<std::vector<std::int64_t>> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddings,
                                                                   double threshold) const {
    const std::size_t n = embeddings.size();
    if (n == 0) return std::vector<std::int64_t>{};
    const std::size_t d = embeddings.front().size();
    for (std::size_t i = 1; i < n; ++i) {
        if (embeddings[i].size() != d) {
            return platform::fail(toError(OfflineDiarizationError::invalidConfiguration(
                "embedding " + std::to_string(i) + " has " + std::to_string(embeddings[i].size()) +
                " values, expected " + std::to_string(d))));
        }
    }
    // With zero-length embeddings there is nothing to tell them apart, so all share label 0.
    if (d == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return std::vector<std::int64_t>{0};

    const auto interval = signposter.beginInterval("Agglomerative Hierarchical Clustering");
    std::vector<double> matrix(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        const double* row = embeddings[i].data();
        // The row's squared norm as a 1×d by d product.
        double sumOfSquares = 0;
        // Multiplies the row as a 1×d matrix by itself as a vector, giving its dot product with
        // itself.
        platform::accel::gemv(platform::accel::Transpose::no, 1, d, 1.0, row, d, row, 1, 0.0, &sumOfSquares, 1);
        // A zero vector stays zero, which puts it at distance 1 from every unit vector.
        const double scale = sumOfSquares > 0 ? 1.0 / std::sqrt(sumOfSquares) : 0.0;
        double* out = matrix.data() + i * d;
        for (std::size_t j = 0; j < d; ++j) out[j] = row[j] * scale;
    }

    const double tau = distanceThreshold(threshold, logger);

    std::vector<double> rows(4 * (n - 1), 0.0);
    // The kernel fills n − 1 rows of four values each.
    const int32_t status = fastcluster_compute_centroid_linkage(matrix.data(), n, d, rows.data(), rows.size());
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        return ownClusters(n);
    }
    return relabelByFirstAppearance(cutTree(rows, n, tau));
}

}  // namespace auralith

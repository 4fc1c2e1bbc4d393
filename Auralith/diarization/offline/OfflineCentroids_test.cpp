/*
 * Exercises the OfflineDiarizerManager centroid helpers on small 2-D inputs. It checks which
 * embeddings count as valid, the order of rules clusterCentroids applies, refusal of short
 * responsibility rows and vectors, cosine assignment with its tie, NaN and zero-score cases, and
 * the chunk/speaker cluster table. VBxOutput and SegmentationOutput are built directly from
 * constructor values. The embedding helper makes a TimedEmbedding whose values default to {1, 0}.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "Auralith/diarization/offline/OfflineDiarizerManager.h"

namespace auralith {
namespace {

using Manager = OfflineDiarizerManager;
using Vectors = Manager::Vectors;
using Labels = std::vector<std::int64_t>;
const double nan = std::numeric_limits<double>::quiet_NaN();

TimedEmbedding embedding(std::int64_t chunk, std::int64_t speaker, std::vector<float> values = {1, 0}) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.embedding256 = std::move(values);
    return e;
}

Vectors centroids(const Vectors& embeddings, const VBxOutput& vbx, const Labels& labels) {
    auto result = Manager::clusterCentroids(embeddings, vbx, labels);
    EXPECT_TRUE(result.has_value());
    return result.value_or(Vectors{});
}

TEST(OfflineCentroidsTest, ValidIndicesSkipNonFiniteVectors) {
    std::vector<TimedEmbedding> ten(10, embedding(0, 0));
    ten[4].embedding256[1] = std::numeric_limits<float>::quiet_NaN();
    ten[7].embedding256 = {};  // nothing to be non-finite
    // Index 4 holds a NaN and is dropped. Index 7 is empty and is kept.
    EXPECT_EQ(Manager::validEmbeddingIndices(ten), (std::vector<std::size_t>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
    for (auto& e : ten) e.embedding256 = {std::numeric_limits<float>::infinity()};
    // When all ten embeddings are infinite, none is finite, so every index comes back.
    EXPECT_EQ(Manager::validEmbeddingIndices(ten).size(), 10u);
}

TEST(OfflineCentroidsTest, CentroidRulesInOrder) {
    const Vectors embeddings{{2, 0}, {0, 4}, {4, 0}};
    // Kept k-means centroids win when the count was adjusted.
    VBxOutput adjusted({{1, 0}, {0, 1}, {1, 0}}, {0.6, 0.4}, {{0, 1, 0}}, {{9, 9}}, 1, {}, true, 3);
    // Although responsibilities and weights are given, the adjusted flag makes the stored {9, 9}
    // the answer.
    EXPECT_EQ(centroids(embeddings, adjusted, {0, 1, 0}), (Vectors{{9, 9}}));
    // Otherwise responsibility-weighted means of the speakers with weight;
    // a speaker without responsibilities gets zeros.
    VBxOutput vbx({{1, 0, 0}, {0, 1, 0}, {0.5, 0.5, 0}}, {0.5, 0.4, 0.1}, {{0, 1, 0}}, {{9, 9}}, 3, {});
    // Speaker 1 has responsibilities 0, 1 and 0.5: (0, 4) + 0.5 × (4, 0) = (2, 4), divided by 1.5
    // gives (4/3, 8/3). Speaker 2 has weight 0.1, so it is kept, but it has no responsibility, so
    // it gets zeros.
    EXPECT_EQ(centroids(embeddings, vbx, {0, 1, 0}), (Vectors{{8.0 / 3, 0}, {4.0 / 3, 8.0 / 3}, {0, 0}}));
    // Speakers at or below 1e-7 (or NaN) are left out.
    VBxOutput weak({{1, 0}, {0, 1}, {1, 0}}, {1.0, 1e-7}, {{0, 1, 0}}, {}, 2, {});
    // A weight of exactly 1e-7 is not above the threshold, so only speaker 0 remains: ((2 + 4) /
    // 2, 0) = (3, 0).
    EXPECT_EQ(centroids(embeddings, weak, {0, 1, 0}), (Vectors{{3, 0}}));
    // Every weight too small: the label means, by ascending label.
    VBxOutput none({{1, 0}, {0, 1}, {1, 0}}, {nan, 0.0}, {{0, 1, 0}}, {}, 2, {});
    // Labels {2, 0, 2} give label 0 → (0, 4) and label 2 → (3, 0), listed in that order.
    EXPECT_EQ(centroids(embeddings, none, {2, 0, 2}), (Vectors{{0, 4}, {3, 0}}));
    EXPECT_TRUE(centroids({}, vbx, {}).empty());
    // No responsibilities leads to the label-mean path, where two labels for three embeddings
    // yield nothing.
    EXPECT_TRUE(centroids(embeddings, VBxOutput({}, {}, {}, {}, 0, {}), {0, 1}).empty());  // label count differs
}

TEST(OfflineCentroidsTest, MalformedInputIsRefused) {
    // The second responsibility row has one value, but speaker 1 needs two.
    VBxOutput vbx({{1, 0}, {1}}, {0.5, 0.5}, {{0, 0}}, {}, 2, {});
    const auto shortRow = Manager::clusterCentroids({{1, 0}, {0, 1}}, vbx, {0, 1});
    ASSERT_FALSE(shortRow.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(shortRow.error(), OfflineDiarizationError::Case::invalidConfiguration));
    VBxOutput full({{1, 0}, {0, 1}}, {0.5, 0.5}, {{0, 1}}, {}, 2, {});
    EXPECT_FALSE(Manager::clusterCentroids({{1, 0}, {0}}, full, {0, 1}).has_value());
    // Under one shared label the second embedding is shorter than the first and is refused. With
    // separate labels each fixes its own length.
    EXPECT_FALSE(Manager::labelMeanCentroids({{1, 0}, {0}}, {0, 0}).has_value());
    EXPECT_TRUE(Manager::labelMeanCentroids({{1, 0}, {0}}, {0, 1}).has_value());  // different labels
}

TEST(OfflineCentroidsTest, AssignmentByCosineSimilarity) {
    const Vectors centroids{{1, 0}, {0, 2}, {-1, -1}};
    struct Row {
        const char* name;
        Vectors embeddings;
        Labels expected;
    } rows[] = {
        {"nearest", {{0.1, 5}, {3, 0.2}, {-2, -3}}, {1, 0, 2}},
        {"nanGoesToZero", {{nan, nan}}, {0}},
        {"otherLengthScoresZero", {{1, 2, 3}}, {0}},
        {"emptyVector", {{}}, {0}},
        {"tieGoesToEarlier", {{1, 1}}, {0}},  // equal cosine to centroids 0 and 1
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Manager::assignToCentroids(row.embeddings, centroids), row.expected);
    }
    // All scores 0 against a negative one: the first zero wins, not the negative.
    EXPECT_EQ(Manager::assignToCentroids({{1, 0}}, {{0, 1}, {-1, 0}}), (Labels{0}));
    EXPECT_EQ(Manager::assignToCentroids({{1, 0}, {0, 1}}, {}), (Labels{0, 0}));
    EXPECT_TRUE(Manager::assignToCentroids({}, centroids).empty());
}

TEST(OfflineCentroidsTest, ChunkSpeakerMapKeepsMinusTwoForGaps) {
    // The expected two rows of three values show a segmentation of 2 chunks and 3 speakers.
    const SegmentationOutput segmentation({}, {}, 2, 4, 3, {0, 1}, 0.5);
    const std::vector<TimedEmbedding> embeddings{embedding(0, 0), embedding(0, 2), embedding(1, 1),
                                                 embedding(1, 1), embedding(5, 0), embedding(1, 7),
                                                 embedding(1, 0), embedding(0, 1)};
    // Out of range: chunk 5, speaker 7, assignment 4 and -1; the last embedding has no assignment.
    const Labels assignments{1, 0, 2, 3, 0, 0, 4};
    // Trace: embedding 0 sets (0, 0) = 1 and embedding 1 sets (0, 2) = 0. Embeddings 2 and 3 both
    // hit (1, 1), leaving 3. Chunk 5, speaker 7 and cluster 4 are skipped, and embedding 7 has no
    // assignment.
    const auto map = Manager::chunkSpeakerClusterMap(segmentation, embeddings, assignments, 4);
    EXPECT_EQ(map, (std::vector<Labels>{{1, -2, 0}, {-2, 3, -2}}));
}

}  // namespace
}  // namespace auralith

/*
 * Checks AHCClustering's labels on small hand-built embeddings. The cases cover empty and
 * zero-length input, zero vectors, thresholds at the ends of the cosine range, NaN, a tree
 * inversion, kernel failure and mismatched lengths. SpeakerCountConstraints::resolve is checked
 * against a table of settings. The log tests use a fixture that turns redaction off and captures
 * log lines, so exact messages, levels and categories can be compared.
 */
#include "Auralith/diarization/offline/AHCClustering.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "platform/log/CaptureSink.h"

namespace auralith {
namespace {

using Labels = std::vector<std::int64_t>;
using Embeddings = std::vector<std::vector<double>>;

// The package's log lines are private values: shown only with redaction off.
class LoggedTest : public ::testing::Test {
protected:
    LoggedTest() { platform::setRedactPrivate(false); }
    // Redaction is switched back on, so tests that run later see the default.
    ~LoggedTest() override { platform::setRedactPrivate(true); }
    platform::ScopedLogCapture capture;
};
using AHCClusteringLogTest = LoggedTest;
using SpeakerCountConstraintsTest = LoggedTest;

// A failure records a non-fatal expectation and returns empty labels, so the table rows still
// compare.
Labels cluster(const Embeddings& embeddings, double threshold) {
    const auto labels = AHCClustering().cluster(embeddings, threshold);
    EXPECT_TRUE(labels.has_value());
    return labels.value_or(Labels{});
}

TEST(AHCClusteringTest, CutsAtTheCosineThreshold) {
    const std::vector<double> x{1, 0, 0}, y{0, 1, 0}, z{0, 0, 1};
    struct Row {
        const char* name;
        Embeddings embeddings;
        double threshold;
        Labels labels;
    };
    // In onlyDuplicatesAtOne, x and {3, 0, 0} normalize to the same vector and merge at distance
    // 0, while {1, 0.01, 0} stays apart; in allAtMinusOne, τ = 2 covers any two unit vectors.
    const Row rows[] = {
        {"empty", {}, 0.6, {}},
        {"single", {x}, 0.6, {0}},
        {"noDimensions", {{}, {}, {}}, 0.6, {0, 0, 0}},
        {"identical", {{2, 1, 0}, {4, 2, 0}}, 0.6, {0, 0}},
        {"orthogonal", {x, y}, 0.6, {0, 1}},
        {"onlyDuplicatesAtOne", {x, {3, 0, 0}, {1, 0.01, 0}}, 1.0, {0, 0, 1}},
        {"allAtMinusOne", {x, y, {-1, 0, 0}}, -1.0, {0, 0, 0}},
        {"nanKeepsAll", {x, y, z}, std::nan(""), {0, 0, 0}},
        // The zero vector is 1 from each unit vector: together below τ = √1.2
        // (t = 0.4), apart above τ = √0.8.
        {"zeroVectorNear", {{0, 0, 0}, x}, 0.4, {0, 0}},
        {"zeroVectorFar", {{0, 0, 0}, x}, 0.6, {0, 1}},
        // Points 1 and 2 form one cluster, point 0 another: renumbered by first appearance.
        {"firstAppearance", {x, {0, 1, 0.1}, {0, 1, 0.05}}, 0.6, {0, 1, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cluster(row.embeddings, row.threshold), row.labels);
    }
}

// An inversion: a and b merge at 1.0, then c joins their centroid at about
// 0.922. Only each node's own height counts, so a cut between the two heights
// keeps all three together.
TEST(AHCClusteringTest, AnInversionBelowTheCutStaysTogether) {
    const double half = std::sqrt(0.75);
    // cosPhi is chosen so that 2·half·cosPhi = 0.9, which puts c at squared distance 1.75 − 0.9 =
    // 0.85 from the centroid (0, 0, half), about 0.922.
    const double cosPhi = 0.9 / (2 * half);
    const Embeddings e{{0.5, 0, half}, {-0.5, 0, half}, {0, std::sqrt(1 - cosPhi * cosPhi), cosPhi}};
    const double tau = 0.95;  // between the two merge heights
    // Inverts τ = √(2 − 2t): t = 1 − 0.9025 / 2 = 0.54875.
    EXPECT_EQ(cluster(e, 1 - tau * tau / 2), (Labels{0, 0, 0}));
    // Both merges are opened, so each point gets its own label.
    EXPECT_EQ(cluster(e, 0.6), (Labels{0, 1, 2}));  // τ ≈ 0.894, below both
}

TEST_F(AHCClusteringLogTest, ClampsAThresholdAboveOneWithADebugLine) {
    const Embeddings e{{1, 0}, {2, 0}, {1, 0.01}};
    // 1.5 is clamped to 1.0, so the labels must match those at 1.0.
    EXPECT_EQ(cluster(e, 1.5), cluster(e, 1.0));
    const auto line = capture->find("Clustering threshold 1.5 outside cosine range; clamping to [-1, 1]");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, platform::LogLevel::debug);
    // The category is the default logger name of AHCClustering.
    EXPECT_EQ(line->category, "OfflineAHC");
}

TEST_F(AHCClusteringLogTest, KernelFailureGivesEveryEmbeddingItsOwnCluster) {
    // A NaN value makes the kernel fail with status 5, and the fallback keeps each embedding
    // apart.
    EXPECT_EQ(cluster({{1, 0}, {std::nan(""), 1}, {1, 0}}, 0.6), (Labels{0, 1, 2}));
    const auto line = capture->find("fastcluster failed with status 5");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, platform::LogLevel::error);
}

TEST(AHCClusteringTest, RefusesEmbeddingsOfDifferentLengths) {
    const auto labels = AHCClustering().cluster({{1, 0}, {1, 0, 0}}, 0.6);
    ASSERT_FALSE(labels.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(labels.error(), OfflineDiarizationError::Case::invalidConfiguration));
    EXPECT_EQ(labels.error().description, "Invalid configuration: embedding 1 has 3 values, expected 2");
}

TEST_F(SpeakerCountConstraintsTest, ResolvesAndClamps) {
    using std::nullopt;
    struct Row {
        std::int64_t n;
        std::optional<std::int64_t> num, min, max;
        std::optional<std::int64_t> expectedNum;
        std::int64_t expectedMin, expectedMax;
    };
    // numSpeakers overrides min and max (row 2) and is capped at n (row 3); zero or negative
    // settings become 1 (rows 4 and 6); with no embeddings everything resolves to 1.
    const Row rows[] = {
        {10, nullopt, nullopt, nullopt, nullopt, 1, 10},
        {10, 3, 5, 2, 3, 3, 3},
        {2, 5, nullopt, nullopt, 2, 2, 2},
        {10, nullopt, 0, 0, 1, 1, 1},
        {10, nullopt, 2, 6, nullopt, 2, 6},
        {10, -4, nullopt, nullopt, 1, 1, 1},
        {0, nullopt, nullopt, nullopt, 1, 1, 1},
    };
    for (const Row& row : rows) {
        const auto r = SpeakerCountConstraints::resolve(row.n, row.num, row.min, row.max);
        EXPECT_EQ(r.numSpeakers, row.expectedNum);
        EXPECT_EQ(r.minSpeakers, row.expectedMin);
        EXPECT_EQ(r.maxSpeakers, row.expectedMax);
    }

    capture->clear();
    const auto r = SpeakerCountConstraints::resolve(10, nullopt, 6, 4);
    // Once the minimum is lowered to the maximum they are equal, so numSpeakers is set.
    EXPECT_EQ(r.numSpeakers, 4);
    EXPECT_EQ(r.minSpeakers, 4);
    EXPECT_EQ(r.maxSpeakers, 4);
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{
                                       "minSpeakers (6) > maxSpeakers (4); clamping minSpeakers to 4",
                                       "Resolved constraints: numSpeakers=4, min=4, max=4"}));
    EXPECT_EQ(capture->lines()[0].level, platform::LogLevel::error);  // warnings are error entries
    EXPECT_EQ(capture->lines()[0].category, "SpeakerCountConstraints");
    capture->clear();
    SpeakerCountConstraints::resolve(10, nullopt, 2, 6);
    // When min and max differ, numSpeakers prints as nil and no warning is logged.
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"Resolved constraints: numSpeakers=nil, min=2, max=6"});
}

}  // namespace
}  // namespace auralith

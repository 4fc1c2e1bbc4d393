/*
 * Tests VBx clustering through the instance entry points `cluster` and `clusterWithConstraints`
 * and the static `run`. They cover output shapes, warm-start smoothing, ELBO counts and
 * convergence, psi handling, degenerate rows, speaker-count bounds and input size refusals. The
 * fixture fixes psi at {1, 1} and the k-means seed at 3 so every run repeats exactly. It turns
 * private-log redaction off so captured messages keep their numbers, and the destructor turns it
 * back on. The `cluster` helper expects success and otherwise hands back an empty output, so a
 * failure shows as one failed expectation instead of a bad access.
 */
#include "Auralith/diarization/offline/VBxClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/log/CaptureSink.h"

namespace auralith {
namespace {

using Vectors = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

class VBxClusteringTest : public ::testing::Test {
protected:
    VBxClusteringTest() {
        platform::setRedactPrivate(false);
        vbx.psi = {1.0, 1.0};
        // A constant seed makes the k-means re-clustering in BoundsReclusterWithKMeans choose the
        // same centroids on every run.
        vbx.kMeans.seedSource = [] { return std::uint64_t{3}; };
    }
    ~VBxClusteringTest() override { platform::setRedactPrivate(true); }

    VBxOutput cluster(const Vectors& features, const Labels& labels) {
        auto output = vbx.cluster(features, labels);
        EXPECT_TRUE(output.has_value());
        // The fallback is an empty output, so callers can still query its accessors after a failed
        // expectation.
        return output.value_or(VBxOutput({}, {}, {}, {}, 0, {}));
    }

    platform::ScopedLogCapture capture;
    VBxClustering vbx;
    // Two speakers, three embeddings each, in a 2-dimensional PLDA space.
    const Vectors twoSpeakers{{30, 1}, {32, -1}, {29, 0}, {-30, 2}, {-31, 0}, {-28, -1}};
};

TEST_F(VBxClusteringTest, EmptyAndZeroDimensionInputGiveAnEmptyOutput) {
    EXPECT_EQ(cluster({}, {}).numClusters(), 0);
    // Two zero-length vectors count as empty input: the call still succeeds, but it logs at error
    // level and yields no clusters and no responsibilities.
    const auto flat = cluster({{}, {}}, {0, 1});
    EXPECT_EQ(flat.numClusters(), 0);
    EXPECT_TRUE(flat.gamma().empty());
    EXPECT_TRUE(capture->contains("VBx received empty feature vectors", platform::LogLevel::error));
}

TEST_F(VBxClusteringTest, OneWarmStartLabelGivesOneSpeaker) {
    const auto output = cluster(twoSpeakers, Labels(6, 0));
    EXPECT_EQ(output.numClusters(), 1);
    EXPECT_EQ(output.pi(), (std::vector<double>{1.0}));
    for (const auto& row : output.gamma()) EXPECT_EQ(row, (std::vector<double>{1.0}));
    EXPECT_EQ(output.hardClusters(), (std::vector<Labels>{Labels(6, 0)}));
    EXPECT_FALSE(output.wasAdjusted);
}

TEST_F(VBxClusteringTest, SmoothedWarmStartAndIterationCounts) {
    vbx.config.vbx.maxIterations = 0;
    const auto warm = cluster(twoSpeakers, {0, 0, 0, 1, 1, 1});
    EXPECT_TRUE(warm.elbos().empty());
    EXPECT_NEAR(warm.gamma()[0][0], 0.99909, 1e-5);
    EXPECT_NEAR(warm.gamma()[0][1], 0.00091, 1e-5);
    // A one-hot warm label becomes log weights 7 and 0 before normalising. That gives e^7/(e^7+1)
    // ≈ 0.99909 and 1/(e^7+1) ≈ 0.00091, so the default smoothing here is 7.
    EXPECT_NEAR(warm.gamma()[0][0], std::exp(7.0) / (std::exp(7.0) + 1), 1e-15);
    EXPECT_EQ(warm.pi(), (std::vector<double>{0.5, 0.5}));

    // One iteration: one ELBO, whatever the tolerance.
    vbx.config.vbx.maxIterations = 1;
    // A tolerance of 1e300 would stop at any change, yet one iteration still records exactly one
    // ELBO.
    vbx.config.vbx.convergenceTolerance = 1e300;
    EXPECT_EQ(cluster(twoSpeakers, {0, 0, 0, 1, 1, 1}).elbos().size(), 1u);
    // The tolerance is first tested on the second iteration.
    vbx.config.vbx.maxIterations = 20;
    // With 20 iterations allowed and the same huge tolerance, the run stops after two ELBOs.
    // Convergence needs a previous ELBO to compare against, so it cannot be tested earlier.
    EXPECT_EQ(cluster(twoSpeakers, {0, 0, 0, 1, 1, 1}).elbos().size(), 2u);

    vbx.config.vbx.convergenceTolerance = 1e-4;
    const auto settled = cluster(twoSpeakers, {0, 0, 0, 1, 1, 1});
    EXPECT_EQ(settled.hardClusters(), (std::vector<Labels>{{0, 0, 0, 1, 1, 1}}));
    EXPECT_NEAR(settled.pi()[0], 0.5, 1e-6);
    EXPECT_TRUE(capture->contains("VBx warm start clusters: 2 histogram: [0: 3, 1: 3]"));
    EXPECT_TRUE(capture->contains("VBx mixture weights – min: "));
}

TEST_F(VBxClusteringTest, ConvergenceTestsTheAbsoluteChange) {
    // Start from labels that mix the speakers: the first ELBO changes are
    // large, in either direction, and must not stop the run.
    vbx.config.vbx.maxIterations = 50;
    const auto output = cluster(twoSpeakers, {0, 1, 0, 1, 0, 1});
    const auto& elbos = output.elbos();
    ASSERT_GE(elbos.size(), 2u);
    // Every change before the last must be at least the tolerance in absolute size, whether the
    // ELBO rose or fell; otherwise the run would have stopped there.
    for (std::size_t i = 1; i + 1 < elbos.size(); ++i) {
        EXPECT_GE(std::fabs(elbos[i] - elbos[i - 1]), vbx.config.vbx.convergenceTolerance) << i;
    }
    // Only a run that stopped before the 50-iteration cap must end on a change below tolerance.
    if (elbos.size() < 50) {
        EXPECT_LT(std::fabs(elbos.back() - elbos[elbos.size() - 2]), vbx.config.vbx.convergenceTolerance);
    }

    // Row-major 6×2 responsibilities, one-hot for the labels {0, 1, 0, 1, 0, 1} used above.
    std::vector<double> gamma{1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1};
    std::vector<double> x;
    for (const auto& row : twoSpeakers) x.insert(x.end(), row.begin(), row.end());
    // The second size argument is the speaker count, as the error in SizeChecks shows. Equal ELBOs
    // tie `cluster` to these settings: 50 iterations, tolerance 1e-4 and smoothing 7.
    const auto direct = VBxClustering::run(x, {1, 1}, gamma, 6, 2, 2, 0.07, 0.8, 50, 1e-4, 7.0);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->elbos, elbos);
}

TEST_F(VBxClusteringTest, PsiFloorAndWrongLength) {
    std::vector<double> x;
    for (const auto& row : twoSpeakers) x.insert(x.end(), row.begin(), row.end());
    const std::vector<double> gamma{1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
    // Identical ELBOs and responsibilities for psi 0 and psi 1e-12 show that a zero entry is
    // raised to a floor, so it is never divided by as zero.
    const auto zero = VBxClustering::run(x, {0.0, 1.0}, gamma, 6, 2, 2, 0.07, 0.8, 5, 0, 7.0);
    const auto floor = VBxClustering::run(x, {1e-12, 1.0}, gamma, 6, 2, 2, 0.07, 0.8, 5, 0, 7.0);
    ASSERT_TRUE(zero && floor);
    EXPECT_EQ(zero->elbos, floor->elbos);
    EXPECT_EQ(zero->gamma, floor->gamma);

    vbx.psi = {2.0, 2.0, 2.0};
    // A psi of length 3 against 2-dimensional features is logged and replaced by the identity. Its
    // ELBOs therefore match the explicit {1, 1} run below.
    const auto mismatched = cluster(twoSpeakers, {0, 0, 0, 1, 1, 1});
    EXPECT_TRUE(capture->contains("PLDA psi dimension (3) mismatches rho dimension (2); falling back to identity"));
    vbx.psi = {1.0, 1.0};
    const auto identity = cluster(twoSpeakers, {0, 0, 0, 1, 1, 1});
    EXPECT_EQ(mismatched.elbos(), identity.elbos());
}

TEST_F(VBxClusteringTest, DegenerateRowsGetUniformWeights) {
    const double inf = std::numeric_limits<double>::infinity();
    // An infinite warm-start weight makes the smoothing produce inf − inf.
    const auto smoothed = VBxClustering::run({1, 0, 0, 1}, {1, 1}, {inf, 0, 0, 1}, 2, 2, 2, 0.07, 0.8, 0, 0, 7.0);
    ASSERT_TRUE(smoothed.has_value());
    EXPECT_EQ(smoothed->gamma[0], 0.5);
    EXPECT_EQ(smoothed->gamma[1], 0.5);
    EXPECT_GT(smoothed->gamma[3], 0.99);

    // A NaN feature poisons every likelihood: uniform weights, never NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN in the first feature reaches every row through the shared model, so every row and
    // the mixture weights come out uniform.
    const auto output = cluster({{nan, 0}, {1, 0}, {0, 1}}, {0, 1, 1});
    for (const auto& row : output.gamma()) EXPECT_EQ(row, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(output.pi(), (std::vector<double>{0.5, 0.5}));
}

TEST_F(VBxClusteringTest, BoundsReclusterWithKMeans) {
    const Vectors features{{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {0.7, 0.7}, {-0.7, 0.7}};
    const Vectors embeddings{{1, 0, 0}, {0.9, 0.1, 0}, {0, 1, 0}, {0, 0.9, 0.1}, {0, 0, 1}, {0.1, 0, 1}};
    const Labels six{0, 1, 2, 3, 4, 5};
    SpeakerCountConstraints bounds;
    bounds.minSpeakers = 2;
    bounds.maxSpeakers = 4;
    // Six distinct warm labels exceed the maximum of 4, so k-means re-clusters the embeddings down
    // to 4. The VBx responsibilities keep all 6 columns.
    const auto adjusted = vbx.clusterWithConstraints(features, embeddings, six, bounds);
    ASSERT_TRUE(adjusted.has_value());
    EXPECT_TRUE(adjusted->wasAdjusted);
    EXPECT_EQ(adjusted->originalClusterCount, std::optional<std::int64_t>(6));
    EXPECT_EQ(adjusted->numClusters(), 4);
    EXPECT_EQ(adjusted->centroids().size(), 4u);
    ASSERT_EQ(adjusted->hardClusters().size(), 1u);
    EXPECT_EQ(adjusted->hardClusters()[0].size(), 6u);
    EXPECT_EQ(adjusted->gamma().size(), 6u);  // the VBx run's own responsibilities stay
    EXPECT_EQ(adjusted->gamma()[0].size(), 6u);
    EXPECT_TRUE(capture->contains("Speaker count 6 outside bounds [2, 4]; re-clustering to 4",
                                  platform::LogLevel::info));

    // Too few warm-start clusters go up to the minimum.
    bounds.minSpeakers = 3;
    // A single warm cluster is below the minimum of 3, so it is raised to exactly 3. The original
    // count of 1 is recorded.
    const auto raised = vbx.clusterWithConstraints(features, embeddings, Labels(6, 0), bounds);
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->numClusters(), 3);
    EXPECT_EQ(raised->originalClusterCount, std::optional<std::int64_t>(1));

    // Within bounds (and without any): the VBx result unchanged.
    bounds.maxSpeakers = 3;
    const Labels three{0, 0, 1, 1, 2, 2};
    // Both a count within bounds and the absence of bounds leave the result as VBx produced it.
    // Centroids and an original count appear only when an adjustment was made.
    for (const auto& constraints : {std::optional<SpeakerCountConstraints>(bounds),
                                    std::optional<SpeakerCountConstraints>()}) {
        const auto kept = vbx.clusterWithConstraints(features, embeddings, three, constraints);
        ASSERT_TRUE(kept.has_value());
        EXPECT_FALSE(kept->wasAdjusted);
        EXPECT_EQ(kept->numClusters(), 3);
        EXPECT_TRUE(kept->centroids().empty());
        EXPECT_FALSE(kept->originalClusterCount.has_value());
    }
}

TEST_F(VBxClusteringTest, SizeChecks) {
    // Arrays smaller than their shapes are refused, not read past.
    EXPECT_FALSE(VBxClustering::run({1, 0, 0}, {1, 1}, {1, 0, 0, 1}, 2, 2, 2, 0.07, 0.8, 1, 0).has_value());
    EXPECT_FALSE(VBxClustering::run({1, 0, 0, 1}, {1}, {1, 0, 0, 1}, 2, 2, 2, 0.07, 0.8, 1, 0).has_value());
    EXPECT_FALSE(VBxClustering::run({1, 0, 0, 1}, {1, 1}, {1, 0, 0}, 2, 2, 2, 0.07, 0.8, 1, 0).has_value());
    // Sizes beyond 32 bits fail as a recogniser processing error, checked before anything is read.
    const auto huge = VBxClustering::run({}, {}, {}, 1, std::size_t{1} << 31, 1, 0.07, 0.8, 1, 0);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().domain, "ASRError");
    EXPECT_NE(huge.error().description.find("VBx speaker count exceeds supported range"), std::string::npos);
}

TEST_F(VBxClusteringTest, ShorterFeatureVectorsAreRefused) {
    // A feature vector shorter than the first is a configuration error rather than a truncated or
    // padded row.
    const auto output = vbx.cluster({{1, 0}, {1}}, {0, 1});
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(output.error(), OfflineDiarizationError::Case::invalidConfiguration));
}

}  // namespace
}  // namespace auralith

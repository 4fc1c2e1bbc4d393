/*
 * Tests KMeansClustering and its seeded generator through the public cluster call. It covers the
 * generator's exact word sequence and bounded draws, k values that skip iteration, two
 * well-separated direction groups that must converge and repeat under a fixed seed, seed drawing
 * from seedSource when no seed is passed, a tiny vector kept unscaled, the slow-convergence
 * warnings, and refusal of short vectors. Each call uses a fresh KMeansClustering, and the run
 * helper turns an error into a failed expectation.
 */
#include "Auralith/diarization/offline/KMeansClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Auralith/diarization/offline/OfflineDiarizerConfig.h"
#include "platform/log/CaptureSink.h"

namespace auralith {
namespace {

using Vectors = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

// Always passes an explicit seed, so seedSource is never consulted here. On an error it records a
// failure and returns an empty KMeansResult, so the caller's comparisons fail instead of touching
// a missing value.
KMeansResult run(const Vectors& vectors, std::int64_t k, std::int64_t maxIterations, std::uint64_t seed) {
    auto result = KMeansClustering().cluster(vectors, k, maxIterations, seed);
    EXPECT_TRUE(result.has_value());
    return result.value_or(KMeansResult{});
}

TEST(KMeansSeededGeneratorTest, LinearCongruentialSequenceAndUnbiasedBounds) {
    KMeansSeededGenerator generator(0);
    // From state 0 the first word equals the increment alone. That shows next() stores state *
    // multiplier + increment and returns the new state. The second word repeats the step, with
    // unsigned arithmetic wrapping modulo 2^64.
    EXPECT_EQ(generator.next(), 1442695040888963407ULL);
    EXPECT_EQ(generator.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);

    // Both generators start from seed 7. One feeds nextBounded and the other yields the raw words,
    // so the expected bounded value can be computed independently for m = 1, 4, 7, ... 298.
    KMeansSeededGenerator bounded(7), words(7);
    for (int i = 0; i < 100; ++i) {
        const std::uint64_t m = 1 + static_cast<std::uint64_t>(i) * 3;
        const std::uint64_t r = bounded.nextBounded(m);
        EXPECT_LT(r, m);
        // Small bounds never need a redraw: the result is the product's high half.
        EXPECT_EQ(r, static_cast<std::uint64_t>((static_cast<unsigned __int128>(words.next()) * m) >> 64));
    }
}

TEST(KMeansClusteringTest, TrivialCountsNeedNoIterations) {
    const Vectors vectors{{3, 4}, {0, 2}, {1, 1}};
    struct Row {
        const char* name;
        std::int64_t k;
        Labels assignments;
        Vectors centroids;
    } rows[] = {
        {"kEqualsN", 3, {0, 1, 2}, vectors},   // raw inputs, not normalised
        {"kAboveN", 10, {0, 1, 2}, vectors},
        {"kZero", 0, {0, 0, 0}, {}},
        {"kNegative", -2, {0, 0, 0}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = run(vectors, row.k, 100, 1);
        EXPECT_EQ(result.assignments, row.assignments);
        EXPECT_EQ(result.centroids, row.centroids);
    }
    // No vectors gives no assignments, even with k = 2.
    EXPECT_TRUE(run({}, 2, 100, 1).assignments.empty());
    // Two zero-length vectors with k = 1 (below n = 2) still give all zeros, per the header's
    // zero-length rule.
    EXPECT_EQ(run({{}, {}}, 1, 100, 1).assignments, (Labels{0, 0}));
}

TEST(KMeansClusteringTest, SeparatedGroupsConvergeAndFixedSeedsRepeat) {
    // Indices 0, 2 and 4 lie near the x axis and 1, 3 and 5 near the y axis. Their lengths differ,
    // so only their directions group them.
    const Vectors vectors{{1, 0.05}, {0.02, 2}, {3, -0.1}, {0.01, 1}, {2, 0.1}, {-0.05, 4}};
    const auto result = run(vectors, 2, 100, 42);
    ASSERT_EQ(result.assignments.size(), 6u);
    // Cluster numbers depend on the seed, so the test checks the alternating pattern relative to
    // whatever labels vectors 0 and 1 received.
    const std::int64_t a = result.assignments[0], b = result.assignments[1];
    EXPECT_NE(a, b);
    EXPECT_EQ(result.assignments, (Labels{a, b, a, b, a, b}));
    ASSERT_EQ(result.centroids.size(), 2u);
    // Centroids are means of unit vectors, not normalised again.
    EXPECT_LT(std::hypot(result.centroids[a][0], result.centroids[a][1]), 1.0);
    // Cluster a holds vector 0, the x-axis group. The mean of its unit vectors points almost along
    // x.
    EXPECT_GT(result.centroids[a][0], 0.99);

    const auto again = run(vectors, 2, 100, 42);
    EXPECT_EQ(again.assignments, result.assignments);
    EXPECT_EQ(again.centroids, result.centroids);

    // maxIterations 0: zeros and the starting centroids, which are normalised inputs.
    const auto unstarted = run(vectors, 2, 0, 42);
    EXPECT_EQ(unstarted.assignments, Labels(6, 0));
    ASSERT_EQ(unstarted.centroids.size(), 2u);
    for (const auto& centroid : unstarted.centroids) EXPECT_NEAR(std::hypot(centroid[0], centroid[1]), 1.0, 1e-12);
}

TEST(KMeansClusteringTest, UnseededRunsDrawTheirSeedFromTheSource) {
    const Vectors vectors{{1, 0}, {0, 1}, {1, 0.1}, {0.1, 1}};
    KMeansClustering clustering;
    int draws = 0;
    // The replacement source counts its calls and always returns 5. The unseeded result must match
    // an explicit seed of 5, and the source must have been called exactly once.
    clustering.seedSource = [&] {
        ++draws;
        return std::uint64_t{5};
    };
    const auto unseeded = clustering.cluster(vectors, 2, 100);
    ASSERT_TRUE(unseeded.has_value());
    EXPECT_EQ(draws, 1);
    const auto seeded = run(vectors, 2, 100, 5);
    EXPECT_EQ(unseeded->assignments, seeded.assignments);
    EXPECT_EQ(unseeded->centroids, seeded.centroids);
    EXPECT_NE(platform::secureRandomWord(), platform::secureRandomWord());  // 2^-64 chance of a false failure
}

TEST(KMeansClusteringTest, TinyVectorsStayUnscaled) {
    // The tiny vector is far from both unit directions, so it ends alone.
    const Vectors vectors{{1e-11, 0}, {0, 3}, {0, 5}, {-4, 0}};
    bool sawAlone = false;
    // Seeds 0 to 19 are tried because only some starting choices leave vector 0 alone. At least
    // one must, and every time it is alone its centroid must be exactly the raw {1e-11, 0}.
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        const auto result = run(vectors, 3, 100, seed);
        for (std::size_t c = 0; c < result.centroids.size(); ++c) {
            Labels members;
            for (std::size_t i = 0; i < 4; ++i) {
                if (result.assignments[i] == static_cast<std::int64_t>(c)) members.push_back(static_cast<std::int64_t>(i));
            }
            if (members == Labels{0}) {
                sawAlone = true;
                EXPECT_EQ(result.centroids[c], (std::vector<double>{1e-11, 0}));
            }
        }
    }
    EXPECT_TRUE(sawAlone);
}

TEST(KMeansClusteringTest, SlowConvergenceWarnsFromIteration82) {
    // Turns redaction off so the captured messages carry the iteration numbers in plain text. The
    // matching call at the end turns it back on.
    platform::setRedactPrivate(false);
    platform::ScopedLogCapture capture;
    // A NaN vector and vectors longer than the first keep re-seeding an
    // empty cluster, so the assignments never settle.
    const double nan = std::nan("");
    const Vectors restless{{nan, 0}, {0, 0, -2}, {0, 1, -1}, {1, 1, 0}};
    const auto result = run(restless, 3, 100, 42571);
    EXPECT_EQ(result.assignments.size(), 4u);
    std::vector<std::string> expected;
    // With maxIterations 100 the expected warnings cover exactly iterations 82 to 100, in order,
    // and nothing earlier.
    for (int i = 82; i <= 100; ++i) expected.push_back("K-Means slow convergence at iteration " + std::to_string(i));
    std::vector<std::string> warnings;
    for (const auto& line : capture->linesOfCategory("KMeansClustering")) warnings.push_back(line.message);
    EXPECT_EQ(warnings, expected);
    platform::setRedactPrivate(true);
}

TEST(KMeansClusteringTest, ShorterVectorsAreRefused) {
    // The second vector has two values and the first has three. Only a vector shorter than the
    // first is refused.
    const auto result = KMeansClustering().cluster({{1, 0, 0}, {0, 1}, {0, 0, 1}}, 2, 100, 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(isOfflineDiarizationError(result.error(), OfflineDiarizationError::Case::invalidConfiguration));
}

}  // namespace
}  // namespace auralith

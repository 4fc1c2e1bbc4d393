#include "Auralith/diarization/offline/CentroidLinkage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/accel/testing/KernelPaths.h"

namespace auralith {
namespace {

// The distance kernels run on each of their paths; every path
// must give the naive algorithm's rows bit for bit.
class CentroidLinkageTest : public platform::accel::testing::KernelPaths {};
PARLOWEN_ON_EVERY_KERNEL_LEVEL(CentroidLinkageTest);

struct Linkage {
    int32_t status;
    std::vector<double> rows;
};

Linkage link(const std::vector<double>& points, uint64_t n, uint64_t d) {
    Linkage out{0, std::vector<double>(n > 0 ? 4 * (n - 1) : 0, -7.0)};
    out.status = fastcluster_compute_centroid_linkage(points.data(), n, d, out.rows.data(), out.rows.size());
    return out;
}

// The primitive algorithm: merge the closest pair of active clusters, with
// centroids and distances computed the way the kernel does, so rows and
// heights must agree exactly.
std::vector<double> naiveCentroidLinkage(const std::vector<double>& points, std::size_t n, std::size_t d) {
    std::vector<std::vector<double>> vectors;
    std::vector<double> sizes;
    std::vector<bool> active;
    for (std::size_t i = 0; i < n; ++i) {
        vectors.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(i * d),
                             points.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
        sizes.push_back(1);
        active.push_back(true);
    }
    auto squared = [&](std::size_t u, std::size_t v) {
        double sum = 0;
        for (std::size_t k = 0; k < d; ++k) {
            const double diff = vectors[u][k] - vectors[v][k];
            sum = std::fma(diff, diff, sum);
        }
        return sum;
    };
    std::vector<double> rows;
    for (std::size_t step = 0; step + 1 < n; ++step) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t a = 0, b = 0;
        for (std::size_t u = 0; u < vectors.size(); ++u) {
            if (!active[u]) continue;
            for (std::size_t v = u + 1; v < vectors.size(); ++v) {
                if (!active[v]) continue;
                const double dist = squared(u, v);
                if (dist < best) {
                    best = dist;
                    a = u;
                    b = v;
                }
            }
        }
        std::vector<double> centroid(d);
        for (std::size_t k = 0; k < d; ++k) {
            // The higher-numbered node's product is the fused one.
            centroid[k] = std::fma(vectors[b][k], sizes[b], vectors[a][k] * sizes[a]) / (sizes[a] + sizes[b]);
        }
        active[a] = active[b] = false;
        vectors.push_back(centroid);
        sizes.push_back(sizes[a] + sizes[b]);
        active.push_back(true);
        rows.insert(rows.end(), {static_cast<double>(a), static_cast<double>(b), std::sqrt(best), sizes.back()});
    }
    return rows;
}

TEST_P(CentroidLinkageTest, ArgumentChecksInOrder) {
    std::vector<double> out(8, -7.0);
    const std::vector<double> one{1.0, 2.0};
    EXPECT_EQ(fastcluster_compute_centroid_linkage(nullptr, 2, 1, out.data(), 8), 1);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(one.data(), 2, 1, nullptr, 8), 1);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(one.data(), 0, 0, out.data(), 0), 0);  // n = 0 before d = 0
    EXPECT_EQ(fastcluster_compute_centroid_linkage(one.data(), 1, 0, out.data(), 8), 1);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(one.data(), uint64_t{1} << 31, 1, out.data(), 8), 2);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(one.data(), 2, uint64_t{1} << 31, out.data(), 8), 2);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(one.data(), 1, 2, out.data(), 0), 0);
    EXPECT_EQ(out, std::vector<double>(8, -7.0));  // n = 0 and n = 1 write nothing

    const std::vector<double> three{0.0, 1.0, 10.0};
    EXPECT_EQ(fastcluster_compute_centroid_linkage(three.data(), 3, 1, out.data(), 8), 0);  // 4n − 4
    EXPECT_EQ(fastcluster_compute_centroid_linkage(three.data(), 3, 1, out.data(), 7), 3);  // 4n − 5

    const std::vector<double> withNan{0.0, std::nan(""), 1.0, 1.0};
    EXPECT_EQ(link(withNan, 2, 2).status, 5);
}

TEST_P(CentroidLinkageTest, SmallTreesWithTheirRows) {
    const auto pair = link({0.0, 0.0, 3.0, 0.0}, 2, 2);
    ASSERT_EQ(pair.status, 0);
    EXPECT_EQ(pair.rows, (std::vector<double>{0, 1, 3.0, 2}));

    const auto collinear = link({0.0, 1.0, 10.0}, 3, 1);
    ASSERT_EQ(collinear.status, 0);
    EXPECT_EQ(collinear.rows, (std::vector<double>{0, 1, 1.0, 2, 2, 3, 9.5, 3}));

    // Equal distances: point 2 is 1 from both 0 and 1 (which are 2 apart);
    // its lower neighbour 0 is the candidate, so 0 and 2 merge first.
    const auto ties = link({0.0, 2.0, 1.0}, 3, 1);
    ASSERT_EQ(ties.status, 0);
    EXPECT_EQ(ties.rows, (std::vector<double>{0, 2, 1.0, 2, 1, 3, 1.5, 3}));
}

TEST_P(CentroidLinkageTest, MatchesTheNaiveAlgorithmOnRandomPoints) {
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        std::mt19937_64 random(seed);
        std::normal_distribution<double> normal;
        for (const auto& [n, d] : {std::pair<std::size_t, std::size_t>{60, 8}, {61, 3}, {25, 1}}) {
            std::vector<double> points(n * d);
            for (auto& p : points) p = normal(random);
            const auto fast = link(points, n, d);
            ASSERT_EQ(fast.status, 0);
            const auto naive = naiveCentroidLinkage(points, n, d);
            ASSERT_EQ(fast.rows.size(), naive.size());
            for (std::size_t i = 0; i < naive.size(); ++i) {
                ASSERT_EQ(fast.rows[i], naive[i])
                    << "seed " << seed << " n=" << n << " d=" << d << " row " << i / 4 << " column " << i % 4;
            }
        }
    }
}

// Larger sets of many kinds, each through the paths the kernel takes for
// it: sums left early once they cannot win, the store squeezed as clusters
// merge, exact duplicates looked up, and the plain full sums when a NaN is
// possible (a huge coordinate) or when unequal vectors can be 0 apart (a
// tiny one). The rows must still be the naive algorithm's, bit for bit.
TEST_P(CentroidLinkageTest, MatchesTheNaiveAlgorithmOnEveryKindOfSet) {
    constexpr std::size_t n = 150, d = 40;
    struct Case {
        const char* name;
        double (*value)(std::size_t point, std::size_t dimension, double noise);
    };
    const Case cases[] = {
        {"noise", [](std::size_t, std::size_t, double noise) { return noise; }},
        {"three groups",
         [](std::size_t p, std::size_t i, double noise) { return 0.05 * noise + (i == p % 3 * 7 ? 1.0 : 0.0); }},
        {"one huge coordinate", [](std::size_t p, std::size_t i, double noise) { return p == 5 && i == 3 ? 1e151 : noise; }},
        {"tiny coordinates", [](std::size_t p, std::size_t i, double noise) { return i == 0 ? 1e-200 * double(p % 2) : noise; }},
    };
    for (const auto& c : cases) {
        std::mt19937_64 random(3);
        std::normal_distribution<double> normal;
        std::vector<double> points(n * d);
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t i = 0; i < d; ++i) points[p * d + i] = c.value(p, i, normal(random));
        const auto fast = link(points, n, d);
        ASSERT_EQ(fast.status, 0) << c.name;
        // The naive rows take far longer than the kernel's: worked out once for every path.
        static std::map<std::string, std::vector<double>> naiveRows;
        auto known = naiveRows.find(c.name);
        if (known == naiveRows.end()) known = naiveRows.emplace(c.name, naiveCentroidLinkage(points, n, d)).first;
        EXPECT_EQ(fast.rows, known->second) << c.name;
    }
}

// Two points at exactly the same distance from a third: the lower-numbered
// one is its candidate even though only the other rounds (to single
// precision) like the third and so is found first.
TEST_P(CentroidLinkageTest, EqualDistancesGoToTheLowerNodeWhicheverIsFoundFirst) {
    const double between = 1.0 + std::ldexp(1.0, -24);  // halfway between two floats
    const double step = std::ldexp(1.0, -40);
    const std::vector<double> points{between + step, between - step, between};
    const auto fast = link(points, 3, 1);
    ASSERT_EQ(fast.status, 0);
    EXPECT_EQ(fast.rows, naiveCentroidLinkage(points, 3, 1));
    EXPECT_EQ(fast.rows[0], 0.0);
    EXPECT_EQ(fast.rows[1], 2.0);
}

// Points repeated exactly (a reused embedding) are looked up rather than
// searched for: they merge first, at height 0, copies with copies.
TEST_P(CentroidLinkageTest, ExactDuplicatesMergeFirstAmongThemselves) {
    constexpr std::size_t n = 12, d = 40;
    std::mt19937_64 random(5);
    std::normal_distribution<double> normal;
    std::vector<double> distinct(4 * d);
    for (auto& value : distinct) value = normal(random);
    // Point p is a copy of distinct vector p % 4.
    std::vector<double> points;
    for (std::size_t p = 0; p < n; ++p)
        points.insert(points.end(), distinct.begin() + static_cast<std::ptrdiff_t>(p % 4 * d),
                      distinct.begin() + static_cast<std::ptrdiff_t>((p % 4 + 1) * d));
    const auto fast = link(points, n, d);
    ASSERT_EQ(fast.status, 0);
    // The vector a node's points are all copies of, or −1.
    std::vector<int> copyOf(2 * n - 1, -1);
    for (std::size_t p = 0; p < n; ++p) copyOf[p] = static_cast<int>(p % 4);
    for (std::size_t m = 0; m < n - 1; ++m) {
        const int a = copyOf[static_cast<std::size_t>(fast.rows[4 * m])];
        const int b = copyOf[static_cast<std::size_t>(fast.rows[4 * m + 1])];
        copyOf[n + m] = a == b ? a : -1;
        if (m < 8) {
            EXPECT_EQ(fast.rows[4 * m + 2], 0.0) << "merge " << m;
            EXPECT_TRUE(a >= 0 && a == b) << "merge " << m;
        } else {
            EXPECT_GT(fast.rows[4 * m + 2], 0.0) << "merge " << m;
        }
    }
}

}  // namespace
}  // namespace auralith

// Each clustering stage marks its work as one interval for profilers, and
// closes it on every way out, early ones and refusals included.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Auralith/diarization/offline/AHCClustering.h"
#include "Auralith/diarization/offline/KMeansClustering.h"
#include "Auralith/diarization/offline/VBxClustering.h"
#include "Auralith/diarization/offline/testing/DiarizationSignposts.h"
#include "platform/log/CaptureSink.h"

namespace auralith {
namespace {

using Vectors = std::vector<std::vector<double>>;
using Names = std::vector<std::string>;

Names interval(const std::string& name) { return {"begin " + name, "end " + name}; }

TEST(ClusteringSignpostsTest, EveryStageOpensOneIntervalAndClosesItOnEveryReturn) {
    const Vectors three{{1, 0}, {0.9, 0.1}, {0, 1}};
    const std::string ahc = "Agglomerative Hierarchical Clustering";
    const std::string kMeans = "KMeans Clustering";
    const std::string vbx = "VBx Clustering Algorithm";
    VBxClustering refiner;
    refiner.psi = {1.0, 1.0};
    refiner.kMeans.seedSource = [] { return std::uint64_t{3}; };
    SpeakerCountConstraints twoExactly;
    twoExactly.numSpeakers = 2;
    twoExactly.minSpeakers = 2;
    twoExactly.maxSpeakers = 2;

    struct Row {
        const char* name;
        std::function<void()> run;
        Names expected;
    } rows[] = {
        // Agglomerative clustering has nothing to mark for fewer than two points.
        {"ahcNone", [&] { (void)AHCClustering().cluster({}, 0.6); }, {}},
        {"ahcOne", [&] { (void)AHCClustering().cluster({{1, 0}}, 0.6); }, {}},
        {"ahcThree", [&] { (void)AHCClustering().cluster(three, 0.6); }, interval(ahc)},
        {"ahcKernelFailure", [&] { (void)AHCClustering().cluster({{1, 0}, {std::nan(""), 1}}, 0.6); },
         interval(ahc)},
        // K-means opens its interval before anything else.
        {"kMeansNone", [&] { (void)KMeansClustering().cluster({}, 2, 100, 1); }, interval(kMeans)},
        {"kMeansOwnClusters", [&] { (void)KMeansClustering().cluster(three, 5, 100, 1); }, interval(kMeans)},
        {"kMeansIterates", [&] { (void)KMeansClustering().cluster(three, 2, 100, 1); }, interval(kMeans)},
        {"kMeansRefused", [&] { (void)KMeansClustering().cluster({{1, 0}, {1}}, 1, 100, 1); }, interval(kMeans)},
        {"vbxNone", [&] { (void)refiner.cluster({}, {}); }, {}},
        {"vbxRuns", [&] { (void)refiner.cluster(three, {0, 0, 1}); }, interval(vbx)},
        // Three warm-start clusters where exactly two are wanted: VBx, then the k-means fallback.
        {"vbxThenKMeans", [&] { (void)refiner.clusterWithConstraints(three, three, {0, 1, 2}, twoExactly); },
         [&] {
             Names both = interval(vbx);
             for (auto& name : interval(kMeans)) both.push_back(name);
             return both;
         }()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::ScopedLogCapture capture;
        row.run();
        EXPECT_EQ(offlinetest::diarizationSignposts(capture.sink()), row.expected);
    }
}

}  // namespace
}  // namespace auralith

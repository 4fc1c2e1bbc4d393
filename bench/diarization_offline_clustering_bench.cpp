// VBx and reconstruction against the work they cannot avoid, in the same run:
// - VBx on T = 5000, D = 128, S = 20 for 20 iterations against 20 repetitions
//   of the two matrix products one iteration needs, done directly on OpenBLAS:
//   at most 3 times as long;
// - reconstruction of one hour (10 s windows every 2 s, 3 local speakers, 20
//   clusters, 5 s turns) against one pass that only adds the weights into the frame
//   grid: at most 3 times as long.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "Auralith/diarization/offline/OfflineReconstruction.h"
#include "Auralith/diarization/offline/VBxClustering.h"
#include "bench/BenchMain.h"
#include "platform/accel/Blas.h"

namespace {

using namespace auralith;

// Brief runs (PARLOWEN_BENCH_BRIEF) only show that everything runs: a tenth of the sizes.
const bool kBrief = std::getenv("PARLOWEN_BENCH_BRIEF") != nullptr;
// Full runs cluster 5000 frames; brief runs cluster 500, a tenth, so BM_VBx and BM_VBxProductsOnly
// still share the same T.
const std::size_t kT = kBrief ? 500 : 5000;
constexpr std::size_t kD = 128, kS = 20;
constexpr std::int64_t kIterations = 20;

// The seed 7 makes every run draw the same features; frame t is noise around t mod 20 in every
// dimension (frame 23 centres on 3), so the frames form 20 groups that match the labels BM_VBx
// gives.
std::vector<std::vector<double>> randomFeatures() {
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> features(kT, std::vector<double>(kD));
    for (std::size_t t = 0; t < kT; ++t) {
        for (auto& value : features[t]) value = normal(random) + static_cast<double>(t % kS);
    }
    return features;
}

void BM_VBx(benchmark::State& state) {
    const auto features = randomFeatures();
    std::vector<std::int64_t> labels(kT);
    // Initial labels cycle through the 20 speakers, matching the group each frame was drawn
    // around.
    for (std::size_t t = 0; t < kT; ++t) labels[t] = static_cast<std::int64_t>(t % kS);
    VBxClustering vbx;
    vbx.psi.assign(kD, 1.0);
    vbx.config.vbx.maxIterations = kIterations;
    vbx.config.vbx.convergenceTolerance = -1;  // every iteration runs
    for (auto _ : state) {
        auto output = vbx.cluster(features, labels);
        // A run that stops before 20 ELBO values would time less work than the product baseline,
        // so it ends the benchmark as an error.
        if (!output || output->elbos().size() != static_cast<std::size_t>(kIterations)) {
            state.SkipWithError("VBx did not run every iteration");
            break;
        }
        benchmark::DoNotOptimize(output->pi().data());
    }
}
BENCHMARK(BM_VBx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VBxProductsOnly(benchmark::State& state) {
    // The values are constant because only the cost of the products matters here.
    std::vector<double> gamma(kT * kS, 1.0 / kS), rho(kT * kD, 0.5), alpha(kS * kD), l(kT * kS);
    using platform::accel::Transpose;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < kIterations; ++i) {
            // Alpha (S × D) is gammaᵀ times rho, summing over T, and l (T × S) is rho times
            // alphaᵀ, summing over D.
            platform::accel::gemm(Transpose::yes, Transpose::no, kS, kD, kT, 1.0, gamma.data(), kS, rho.data(), kD,
                                  0.0, alpha.data(), kD);
            platform::accel::gemm(Transpose::no, Transpose::yes, kT, kS, kD, 1.0, rho.data(), kD, alpha.data(), kD,
                                  0.0, l.data(), kS);
        }
        benchmark::DoNotOptimize(l.data());
    }
}
BENCHMARK(BM_VBxProductsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Windows start every 2 s and last 10 s, so 1796 of them end at 1795 × 2 + 10 = 3600 s; the brief
// 176 end at 360 s.
const std::int64_t kChunks = kBrief ? 176 : 1796;
constexpr std::int64_t kFrames = 589, kLocal = 3;
constexpr std::size_t kClusters = 20;
// About 0.017 s: 589 frames span each 10 s window.
constexpr double kFrameDuration = 10.0 / kFrames;

struct Hour {
    SegmentationOutput segmentation;
    // For each chunk, the global cluster of each local slot.
    std::vector<std::vector<std::int64_t>> map;
};

// Turns of 5 s, every fifth overlapping the next; turn u is spoken by
// cluster u mod 20 and takes local slot u − (the chunk's first turn).
Hour anHour() {
    constexpr double kTurn = 5.0;
    std::vector<FrameRows> weights(kChunks, FrameRows(kFrames, std::vector<float>(kLocal, 0.0f)));
    std::vector<double> offsets(kChunks);
    std::vector<std::vector<std::int64_t>> map(kChunks, std::vector<std::int64_t>(kLocal, -2));
    for (std::size_t j = 0; j < static_cast<std::size_t>(kChunks); ++j) {
        offsets[j] = 2.0 * static_cast<double>(j);
        // The turn in progress at the chunk's start; a chunk at 14 s starts in turn 2 and its 10 s
        // reach into turn 4, so at most three turns, one per local slot, fall in one chunk.
        const auto firstTurn = static_cast<std::int64_t>(offsets[j] / kTurn);
        // Slot l belongs to turn firstTurn + l, whose speaker is that turn's number mod 20.
        for (std::int64_t l = 0; l < kLocal; ++l) map[j][l] = (firstTurn + l) % static_cast<std::int64_t>(kClusters);
        for (std::size_t k = 0; k < static_cast<std::size_t>(kFrames); ++k) {
            const auto turn = static_cast<std::int64_t>((offsets[j] + kFrameDuration * static_cast<double>(k)) / kTurn);
            const auto slot = static_cast<std::size_t>(turn - firstTurn);
            // The guard drops any frame whose turn would need a fourth slot.
            if (slot < static_cast<std::size_t>(kLocal)) weights[j][k][slot] = 1.0f;
            // During turns numbered 0, 5, 10 and so on, the next turn's slot is active too, giving
            // the overlap.
            if (turn % 5 == 0 && slot + 1 < static_cast<std::size_t>(kLocal)) weights[j][k][slot + 1] = 1.0f;
        }
    }
    return {SegmentationOutput({}, std::move(weights), kChunks, kFrames, kLocal, std::move(offsets), kFrameDuration),
            std::move(map)};
}

void BM_ReconstructHour(benchmark::State& state) {
    const Hour hour = anHour();
    // All centroids are equal and the reconstruction uses them only as given inputs, so their
    // values do not shape the timing.
    std::vector<std::vector<double>> centroids(kClusters, std::vector<double>(256, 0.1));
    const OfflineReconstruction reconstruction;
    for (auto _ : state) {
        auto segments = reconstruction.reconstruct(hour.segmentation, hour.map, centroids);
        // The segment count is reported alongside the time.
        state.counters["segments"] = static_cast<double>(segments.size());
        benchmark::DoNotOptimize(segments.data());
    }
}
BENCHMARK(BM_ReconstructHour)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AccumulateHourOnly(benchmark::State& state) {
    const Hour hour = anHour();
    const auto& seg = hour.segmentation;
    // The grid spans to the end of the last window: for the full hour, 3600 s × 58.9 frames per
    // second, about 212040 frames, times 20 clusters, which is about 34 MB of doubles.
    const auto frames = static_cast<std::size_t>(std::ceil((seg.chunkOffsets().back() + kFrameDuration * kFrames) /
                                                           kFrameDuration));
    for (auto _ : state) {
        std::vector<double> grid(frames * kClusters, 0.0);  // a fresh grid, as reconstruction makes one
        for (std::size_t j = 0; j < static_cast<std::size_t>(kChunks); ++j) {
            const auto& chunk = seg.speakerWeights()[j];
            for (std::size_t k = 0; k < chunk.size(); ++k) {
                // A chunk frame lands on the global frame nearest its absolute time, clamped to
                // the grid's last row; frame 0 of the chunk at 2 s goes to round(2 / 0.017) = 118.
                const auto f = std::min(frames - 1, static_cast<std::size_t>(std::round(
                                                        (seg.chunkOffsets()[j] + kFrameDuration * k) / kFrameDuration)));
                for (std::size_t l = 0; l < static_cast<std::size_t>(kLocal); ++l) {
                    const std::int64_t cluster = hour.map[j][l];
                    // Negative map entries stand for slots without a cluster and add nothing.
                    if (cluster >= 0) grid[f * kClusters + static_cast<std::size_t>(cluster)] += chunk[k][l];
                }
            }
        }
        benchmark::DoNotOptimize(grid.data());
    }
}
BENCHMARK(BM_AccumulateHourOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each target bounds the first benchmark's real time divided by the second's at the given factor.
PARLOWEN_RATIO_TARGET("BM_VBx/real_time", "BM_VBxProductsOnly/real_time", 3.0);
PARLOWEN_RATIO_TARGET("BM_ReconstructHour/real_time", "BM_AccumulateHourOnly/real_time", 3.0);

}  // namespace

// The centroid-linkage kernel on random unit vectors of 256 values, n = 2000
// against n = 5000 in the same run: time may grow at most quadratically
// ((5000/2000)² × 1.3), and the resident memory a call adds at its peak at
// most linearly in n·d ((5000/2000) × 1.3), which no n × n matrix would allow.
//
// Peak resident growth: the kernel's working arrays are large, so with the
// mmap threshold pinned each one is mapped on allocation and returned on
// release; the process's resident high-water mark is reset (clear_refs)
// before a call and read after it.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Auralith/diarization/offline/CentroidLinkage.h"
#include "bench/BenchMain.h"

namespace {

constexpr std::size_t kDimension = 256;

std::vector<double> randomUnitVectors(std::size_t n) {
    std::mt19937_64 random(n);
    std::normal_distribution<double> normal;
    std::vector<double> points(n * kDimension);
    for (std::size_t i = 0; i < n; ++i) {
        double* row = points.data() + i * kDimension;
        double sum = 0;
        for (std::size_t j = 0; j < kDimension; ++j) {
            row[j] = normal(random);
            sum += row[j] * row[j];
        }
        for (std::size_t j = 0; j < kDimension; ++j) row[j] /= std::sqrt(sum);
    }
    return points;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::optional<std::uint64_t> statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == field + ":") {
            std::uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return std::nullopt;
}

bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::optional<double> smallRunGrowthMB;

void BM_CentroidLinkage(benchmark::State& state) {
    // Large blocks always mapped, never kept in the heap after release.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> points = randomUnitVectors(n);
    std::vector<double> rows(4 * (n - 1));
    double growthMB = 0;
    bool measured = true;
    for (auto _ : state) {
        state.PauseTiming();
        measured = measured && resetPeakResident();
        const auto before = statusBytes("VmRSS");
        state.ResumeTiming();
        const int32_t status =
            fastcluster_compute_centroid_linkage(points.data(), n, kDimension, rows.data(), rows.size());
        state.PauseTiming();
        const auto peak = statusBytes("VmHWM");
        if (status != 0) {
            state.SkipWithError(("the kernel failed with status " + std::to_string(status)).c_str());
            break;
        }
        if (before && peak && *peak > *before) {
            growthMB = std::max(growthMB, static_cast<double>(*peak - *before) / 1e6);
        }
        measured = measured && before && peak;
        state.ResumeTiming();
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["peak_resident_growth_MB"] = growthMB;
    if (!measured) return;
    if (n == 2000) smallRunGrowthMB = growthMB;
    // The working storage of n = 2000 alone is about 4 MB, so a small-run
    // growth below 1 MB means the measurement did not see it.
    if (n == 5000 && smallRunGrowthMB && *smallRunGrowthMB > 1.0) {
        const double ratio = growthMB / *smallRunGrowthMB;
        state.counters["resident_growth_ratio"] = ratio;
        if (ratio > 2.5 * 1.3) {
            state.SkipWithError(("resident growth is not linear in n·d: ratio " + std::to_string(ratio)).c_str());
        }
    }
}
BENCHMARK(BM_CentroidLinkage)->Arg(2000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

PARLOWEN_RATIO_TARGET("BM_CentroidLinkage/5000/iterations:1/real_time",
                      "BM_CentroidLinkage/2000/iterations:1/real_time", 2.5 * 2.5 * 1.3);

}  // namespace

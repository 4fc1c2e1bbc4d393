#pragma once

// The baseline of the meter benchmarks: the bare shift of 30 levels that
// every meter path must stay within a few times of, and the levels fed.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

namespace bench {

// Levels rising from 0.05 to 0.95 and over again.
inline float nextLevel(float& level) {
    level = level > 0.95f ? 0.05f : level + 0.0137f;
    return level;
}

// Register with BENCHMARK(bench::BM_BareShift30)->UseRealTime().
inline void BM_BareShift30(benchmark::State& state) {
    std::array<float, 30> levels{};
    float level = 0;
    for (auto _ : state) {
        std::memmove(levels.data(), levels.data() + 1, (levels.size() - 1) * sizeof(float));
        levels.back() = nextLevel(level);
        benchmark::DoNotOptimize(levels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace bench

// The noise input of the Kokoro whole models: 3,240,000 values (the
// 15-second model's [1, 360000, 9]) from generateNoise, against raw 64-bit
// draws of the same engine into the same buffer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Auralith/tts/KokoroLexicon.h"
#include "bench/BenchMain.h"

namespace {

constexpr std::size_t kValues = 3'240'000;

void BM_GenerateNoise(benchmark::State& state) {
    std::vector<float> buffer(kValues);
    auralith::KokoroSynthesizer::NoiseEngine engine(7);
    for (auto _ : state) {
        auralith::KokoroSynthesizer::generateNoise(buffer, engine);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_GenerateNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawDraws(benchmark::State& state) {
    std::vector<float> buffer(kValues);
    auralith::KokoroSynthesizer::NoiseEngine engine(7);
    for (auto _ : state) {
        for (float& value : buffer) {
            const auto bits = static_cast<std::uint32_t>(engine());
            std::memcpy(&value, &bits, sizeof value);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_RawDraws)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_GenerateNoise/real_time", "BM_RawDraws/real_time", 2.0);

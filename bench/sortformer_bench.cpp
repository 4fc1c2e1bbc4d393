// Sortformer's per-step host work: speaker-cache compression with the
// high-context preset (528 cached frames of 4 speakers down to 188) against a
// plain partial sort that selects the same number of (frame, speaker) pairs
// from the same scores; and the streaming feature buffer over ten minutes of
// audio arriving in 20 ms pieces, chunks taken as the diarizer takes them,
// within a budget (one whole computeFlat of the recording is reported beside
// it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "Auralith/diarization/sortformer/SortformerFeatures.h"
#include "Auralith/diarization/sortformer/SortformerStreamingState.h"
#include "bench/BenchMain.h"

namespace {

using auralith::SortformerConfig;

constexpr int kFrames = 528;  // 188 cached + 340 popped
constexpr int kSpeakers = 4;
constexpr int kDims = 512;

// Probabilities with one or two talkers at a time, as a model gives them.
std::vector<float> cachePredictions() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> low(0.0f, 0.3f), high(0.6f, 1.0f);
    std::vector<float> preds(kFrames * kSpeakers);
    for (int t = 0; t < kFrames; ++t) {
        const int talker = (t / 23) % 5;
        const int overlap = (t / 7) % 9 == 0 ? (talker + 1) % 4 : -1;
        for (int k = 0; k < kSpeakers; ++k)
            preds[static_cast<std::size_t>(t * kSpeakers + k)] = k == talker || k == overlap ? high(rng) : low(rng);
    }
    return preds;
}

auralith::SortformerStreamingState overflowingCache(const SortformerConfig& config) {
    auralith::SortformerStreamingState state(config);
    state.spkcache.resize(static_cast<std::size_t>(kFrames) * kDims);
    for (std::size_t i = 0; i < state.spkcache.size(); ++i) state.spkcache[i] = static_cast<float>(i % 977) / 977.0f;
    state.spkcacheLength = kFrames;
    state.spkcachePreds = cachePredictions();
    return state;
}

void BM_SortformerCompression_HighContext(benchmark::State& state) {
    const auto config = SortformerConfig::highContextV2_1();
    const auralith::SortformerStateUpdater updater(config);
    const auto full = overflowingCache(config);
    auto work = full;
    for (auto _ : state) {
        state.PauseTiming();
        work.spkcache = full.spkcache;
        work.spkcacheLength = full.spkcacheLength;
        work.spkcachePreds = full.spkcachePreds;
        state.ResumeTiming();
        updater.compressSpkcache(work);
        benchmark::DoNotOptimize(work.spkcache.data());
    }
}
BENCHMARK(BM_SortformerCompression_HighContext)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same scores as the compression ranks (silence slots included), and the
// L best pairs chosen by std::partial_sort.
void BM_PartialSort_SameSelection(benchmark::State& state) {
    const auto config = SortformerConfig::highContextV2_1();
    const auralith::SortformerStateUpdater updater(config);
    const auto preds = cachePredictions();
    auto scores = updater.getLogPredScores(preds, kFrames);
    scores.resize(scores.size() + static_cast<std::size_t>(config.spkcacheSilFramesPerSpk * kSpeakers),
                  INFINITY);
    std::vector<int> order(scores.size());
    const auto keep = static_cast<std::ptrdiff_t>(config.spkcacheLen);
    for (auto _ : state) {
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + keep, order.end(),
                          [&](int a, int b) { return scores[static_cast<std::size_t>(a)] > scores[static_cast<std::size_t>(b)]; });
        benchmark::DoNotOptimize(order.data());
    }
}
BENCHMARK(BM_PartialSort_SameSelection)->Unit(benchmark::kMicrosecond)->UseRealTime();

const std::vector<float>& tenMinutes() {
    static const std::vector<float> audio = [] {
        std::mt19937 rng(9);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        std::vector<float> a(16000 * 600);
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f) * std::sin(static_cast<float>(i) * 0.0003f) + noise(rng);
        return a;
    }();
    return audio;
}

void BM_SortformerFeatureBuffer_TenMinutesIn20msPieces(benchmark::State& state) {
    const auto config = SortformerConfig::fastV2_1();
    const auto& audio = tenMinutes();
    const int ahead = config.coreChunkMelFrames() + config.chunkRightContext * config.subsamplingFactor;
    auralith::SortformerFeatureBuffer buffer(config);
    std::size_t chunks = 0;
    for (auto _ : state) {
        buffer.reset();
        chunks = 0;
        for (std::size_t at = 0; at < audio.size(); at += 320) {
            buffer.appendAudio(std::span(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)));
            buffer.preprocessAudio(buffer.startFeat() + ahead);
            while (auto chunk = buffer.nextFeatureChunk()) {
                benchmark::DoNotOptimize(chunk->features.data());
                ++chunks;
            }
        }
        buffer.finishAudio();
        while (auto chunk = buffer.nextFeatureChunk()) ++chunks;
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_SortformerFeatureBuffer_TenMinutesIn20msPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ComputeFlat_TenMinutes(benchmark::State& state) {
    const auto& audio = tenMinutes();
    auralith::AudioMelSpectrogram mel(auralith::sortformerMelSettings());
    for (auto _ : state) {
        auto result = mel.computeFlat(audio);
        benchmark::DoNotOptimize(result.features.data());
    }
}
BENCHMARK(BM_ComputeFlat_TenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

PARLOWEN_RATIO_TARGET("BM_SortformerCompression_HighContext/real_time", "BM_PartialSort_SameSelection/real_time", 3.0);
// Ten minutes of audio: a front end that keeps a live stream's features well
// ahead of the speaker takes a small fraction of that.
PARLOWEN_BUDGET("BM_SortformerFeatureBuffer_TenMinutesIn20msPieces/iterations:3/real_time", 2.0);

}  // namespace

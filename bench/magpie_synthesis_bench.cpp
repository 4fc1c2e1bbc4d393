// Chunked Magpie synthesis keeps the codec off the critical path: with a
// codec whose latency equals one chunk's generation time, synthesising two
// chunks (decoding chunk 1 while chunk 2 is generated) must take at most 0.8
// of generating and decoding the same chunks one after the other.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "Auralith/tts/magpie/MagpieSynthesisTestRepo.h"
#include "Auralith/tts/magpie/MagpieSynthesizer.h"
#include "bench/BenchMain.h"
#include "bench/RunTask.h"
#include "bench/TempFolder.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/runtime/WorkerPool.h"

namespace {

using namespace auralith;
namespace ml = platform::ml;

// Two sentences that the chunker must split into exactly two chunks. The chunked benchmark flags
// an error otherwise.
const std::string kText =
    "The first sentence of this test is long enough to stand on its own here. "
    "The second sentence follows it and is long enough for a chunk of its own.";
// Every chunk runs exactly 24 steps.
const MagpieSynthesisOptions kOptions(1.0f, 1, 24, 24, 1.0f, 1, false, false);

// Members are initialized in declaration order. runtime comes before registration, base before
// registry, pool before reporter, and http, registry and reporter before downloads.
struct Setup {
    std::shared_ptr<ml::TestModelRuntime> runtime = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration{runtime};
    std::filesystem::path base = bench::tempFolder("magpie-synthesis-bench");
    ModelRegistry registry{platform::Environment({{"HOME", base.string()}, {"REGISTRY_URL", "http://127.0.0.1:9"}})};
    platform::CurlHttpClient http;
    // The same three-worker pool serves the store and both of the synthesizer's pool arguments.
    platform::WorkerPool pool{3};
    SystemInfoReporter reporter{pool};
    DownloadUtils downloads{http, registry, reporter};
    std::shared_ptr<MagpieModelStore> store;
    std::shared_ptr<MagpieTokenizer> tokenizer;
    std::shared_ptr<MagpieSynthesizer> synthesizer;
    std::vector<MagpieTokenizedText> chunks;

    Setup() {
        magpietest::registerSynthesisFakes(*runtime);
        magpietest::writeSynthesisRepo(base, {});
        runtime->stopRecording(magpietest::kEosStep);
        store = std::make_shared<MagpieModelStore>(MagpieDownloadServices{downloads, registry, http}, pool, base);
        // Throws during setup when the repository fails to load, so no benchmark times a store
        // that is not ready.
        if (!bench::run(pool, store->loadIfNeeded())) throw std::runtime_error("repository did not load");
        tokenizer = std::make_shared<magpietest::ByteMagpieTokenizer>(base, 99);
        synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer, pool, pool);
        for (const auto& chunk : MagpieChunker::chunk(kText, MagpieLanguage::english))
            chunks.push_back(*tokenizer->tokenize(chunk.text, MagpieLanguage::english, kOptions));
        // The codec takes as long as one chunk's generation.
        (void)bench::run(pool, synthesizer->generateFrames(chunks[0], MagpieSpeaker::john, kOptions));
        // Times five generations after one untimed warm-up and sets their mean as the codec's
        // latency. For example, 60 ms over 5 rounds gives 12 ms.
        const auto start = std::chrono::steady_clock::now();
        constexpr int kRounds = 5;
        for (int i = 0; i < kRounds; ++i)
            (void)bench::run(pool, synthesizer->generateFrames(chunks[0], MagpieSpeaker::john, kOptions));
        runtime->setLatency(magpietest::kCodec, (std::chrono::steady_clock::now() - start) / kRounds);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_MagpieChunkedSynthesis(benchmark::State& state) {
    auto& s = setup();
    // The 0.8 target assumes exactly two chunks, so that chunk 1's decoding can overlap chunk 2's
    // generation.
    if (s.chunks.size() != 2) state.SkipWithError("the text is not two chunks");
    for (auto _ : state) {
        // The whole text goes through synthesize, which does its own chunking.
        auto result = bench::run(s.pool, s.synthesizer->synthesize(kText, MagpieSpeaker::john, MagpieLanguage::english, kOptions));
        if (!result) state.SkipWithError(result.error().description.c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_MagpieChunkedSynthesis)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MagpieGenerateThenDecodeEachChunk(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        for (const auto& chunk : s.chunks) {
            // Each chunk gets its own synthesize call, run before the next chunk starts, so
            // generation and decoding follow one another.
            auto result = bench::run(s.pool, s.synthesizer->synthesize(chunk, MagpieSpeaker::john, kOptions));
            if (!result) state.SkipWithError(result.error().description.c_str());
            benchmark::DoNotOptimize(result);
        }
    }
}
BENCHMARK(BM_MagpieGenerateThenDecodeEachChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// If generating and decoding each take G, the serial run costs about 4G. Overlapping chunk 1's
// decode with chunk 2's generation costs about 3G, which is 0.75 of it.
PARLOWEN_RATIO_TARGET("BM_MagpieChunkedSynthesis/real_time", "BM_MagpieGenerateThenDecodeEachChunk/real_time", 0.8);

}  // namespace

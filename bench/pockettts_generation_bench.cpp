// PocketTTS generation: the synthesizer's own work per 80 ms frame (one
// language-model step, eight flow steps, one Mimi call) against the bare
// predictions of one frame with the same zero-cost models, at most 1.3 times;
// and a deep copy of a 24-layer key/value cache against a plain memcpy of the
// same bytes into fresh memory, at most 1.5 times.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Auralith/tts/pockettts/PocketTtsPackFakes.h"
#include "Auralith/tts/pockettts/PocketTtsSynthesizer.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

using namespace auralith;
namespace ml = platform::ml;
namespace S = PocketTtsSynthesizer;

// Models whose behaviours hand back arrays made once.
struct ZeroCostPack {
    ZeroCostPack() {
        registration = std::make_unique<ml::ScopedRuntimeRegistration>(runtime);
        auto array = [](const ml::Shape& shape) { return *ml::MultiArray::make(shape, ml::DataType::float32); };
        // Two sets in turn, so that no output is the array its input came in
        // (which the model layer would copy rather than overwrite).
        auto stepOutputs = [&] {
            return ml::FeatureMap{{"new_cache_1_internal_tensor_assign_2", array({2, 1, 512, 16, 64})},
                                  {"new_position_0", array({1})},
                                  {"transformer_out", array({1, 1, 1024})},
                                  {"hidden", array({1, 1, 32})},
                                  {"eos_logit", array({1, 1, 1})}};
        };
        auto turn = std::make_shared<std::atomic<int>>(0);
        runtime->registerBehaviour("zero-step", [sets = std::array{stepOutputs(), stepOutputs()}, turn](
                                                    const ml::TestPrediction&) { return sets[(*turn)++ % 2]; });
        const ml::FeatureMap flow{{"velocity", array({1, 32})}};
        runtime->registerBehaviour("zero-flow", [flow](const ml::TestPrediction&) { return flow; });
        auto mimiOutputs = [&] {
            return ml::FeatureMap{{"audio", array({1, 1, 1920})},
                                  {"attn0_cache", array({1, 3})},
                                  {"var_9", array({1, 3})},
                                  {"var_12", array({1, 3})}};
        };
        auto mimiTurn = std::make_shared<std::atomic<int>>(0);
        runtime->registerBehaviour("zero-mimi", [sets = std::array{mimiOutputs(), mimiOutputs()}, mimiTurn](
                                                    const ml::TestPrediction&) { return sets[(*mimiTurn)++ % 2]; });
        auto load = [&](const char* name, const ml::ModelDescription& d, const char* behaviour) {
            const auto bundle = bench::tempFolder("pockettts-generation") / name;
            (void)ml::writeTestModelBundle(bundle, d, behaviour);
            return *ml::Model::load(bundle);
        };
        models.flowlmStep = load("lm.mlmodelc", testmodels::stepModelDescription(1, true), "zero-step");
        models.flowDecoder = load("flow.mlmodelc", testmodels::flowDecoderDescription(), "zero-flow");
        models.mimiDecoder = load("mimi.mlmodelc", testmodels::mimiFakeDescription(false), "zero-mimi");
        models.flowlmLayerKeys = *PocketTtsLayerKeys::discover(models.flowlmStep, true, 1, "flowlm_step");
        models.mimiKeys = *PocketTtsMimiKeys::discover(models.mimiDecoder);
        state = *S::emptyKVCache(1);
        mimiState = *S::loadMimiInitialState(bench::tempFolder("pockettts-generation"), models.mimiKeys.stateShapes);
        bos = array({32});
    }

    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(executor, std::move(task));
        executor.runUntil([&] { return h.done(); }, std::chrono::seconds(60));
        runtime->clearRecords();  // the test runtime keeps copies of every input
        return h.value();
    }

    std::shared_ptr<ml::TestModelRuntime> runtime = std::make_shared<ml::TestModelRuntime>();
    std::unique_ptr<ml::ScopedRuntimeRegistration> registration;
    S::Models models;
    S::KVCacheState state;
    S::MimiState mimiState;
    ml::MultiArray bos;
    platform::ManualExecutor executor;
};

platform::Task<platform::Status> synthesizerFrame(ZeroCostPack& p, SeededRNG& rng) {
    auto sequence = S::bosSequence();
    auto out = co_await S::runFlowLMStep(*sequence, p.bos, p.state, p.models.flowlmStep, p.models.flowlmLayerKeys);
    if (!out) co_return platform::fail(out.error());
    auto latent = co_await S::flowDecode(out->transformerOut, 8, p.models.flowDecoder, rng, 0.7f);
    if (!latent) co_return platform::fail(latent.error());
    auto audio = co_await S::decodeMimi(*latent, p.mimiState, p.models.mimiDecoder, p.models.mimiKeys);
    if (!audio) co_return platform::fail(audio.error());
    benchmark::DoNotOptimize(S::latentSequence(*latent));
    co_return platform::ok();
}

platform::Task<platform::Status> bareFrame(ZeroCostPack& p, const ml::DictionaryFeatureProvider& lm,
                                           const ml::DictionaryFeatureProvider& flow,
                                           const ml::DictionaryFeatureProvider& mimi) {
    if (auto r = co_await p.models.flowlmStep.predictionAsync(lm); !r) co_return platform::fail(r.error());
    for (int k = 0; k < 8; ++k)
        if (auto r = co_await p.models.flowDecoder.predictionAsync(flow); !r) co_return platform::fail(r.error());
    if (auto r = co_await p.models.mimiDecoder.predictionAsync(mimi); !r) co_return platform::fail(r.error());
    co_return platform::ok();
}

void BM_SynthesizerFrame(benchmark::State& state) {
    ZeroCostPack pack;
    SeededRNG rng(1);
    for (auto _ : state)
        if (!pack.run(synthesizerFrame(pack, rng))) state.SkipWithError("frame failed");
}

void BM_BarePredictionsOfOneFrame(benchmark::State& state) {
    ZeroCostPack pack;
    auto array = [](const ml::Shape& shape) { return *ml::MultiArray::make(shape, ml::DataType::float32); };
    const ml::DictionaryFeatureProvider lm{{"sequence", array({1, 1, 32})}, {"bos_emb", pack.bos},
                                           {"cache0", pack.state.caches[0]}, {"position0", pack.state.positions[0]}};
    const ml::DictionaryFeatureProvider flow{{"transformer_out", array({1, 1024})}, {"latent", array({1, 32})},
                                             {"s", array({1, 1})}, {"t", array({1, 1})}};
    const ml::DictionaryFeatureProvider mimi{{"latent", array({1, 32})}, {"attn0_cache", array({1, 3})},
                                             {"conv0_prev", array({1, 3})}};
    for (auto _ : state)
        if (!pack.run(bareFrame(pack, lm, flow, mimi))) state.SkipWithError("prediction failed");
}

S::KVCacheState bigState() {
    S::KVCacheState state = *S::emptyKVCache(24);
    for (auto& cache : state.caches) std::memset(cache.data(), 1, static_cast<std::size_t>(cache.count()) * 4);
    return state;
}

void BM_CopyKVCache24(benchmark::State& state) {
    const auto source = bigState();
    for (auto _ : state) {
        auto copy = S::copyKVCache(source);
        benchmark::DoNotOptimize(copy->caches[23].data());
    }
}

void BM_MemcpySameBytes(benchmark::State& state) {
    const auto source = bigState();
    for (auto _ : state) {
        std::vector<void*> copies;
        for (const auto& list : {&source.caches, &source.positions})
            for (const auto& array : *list) {
                const std::size_t bytes = static_cast<std::size_t>(array.count()) * 4;
                void* memory = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
                std::memcpy(memory, array.data(), bytes);
                copies.push_back(memory);
            }
        benchmark::DoNotOptimize(copies.data());
        for (void* memory : copies) std::free(memory);
    }
}

BENCHMARK(BM_SynthesizerFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BarePredictionsOfOneFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CopyKVCache24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_SynthesizerFrame/real_time", "BM_BarePredictionsOfOneFrame/real_time", 1.3);
PARLOWEN_RATIO_TARGET("BM_CopyKVCache24/real_time", "BM_MemcpySameBytes/real_time", 1.5);

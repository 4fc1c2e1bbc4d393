// PocketTTS generation: the synthesizer's own work per 80 ms frame (one
// language-model step, eight flow steps, one Mimi call) against the bare
// predictions of one frame with the same zero-cost models, at most 1.3 times;
// a deep copy of a 24-layer key/value cache against a plain memcpy of the
// same bytes into fresh memory, at most 1.5 times; 200 frames streamed through
// the streaming generator to a consumer against the same generation called
// directly, at most 1.1 times; and a session speaking ten texts against ten
// whole-text syntheses of them, at most 1.1 times.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Auralith/tts/pockettts/testing/FakePocketTtsPacks.h"
#include "Auralith/tts/pockettts/PocketTtsSession.h"
#include "Auralith/tts/pockettts/PocketTtsStreaming.h"
#include "Auralith/tts/pockettts/PocketTtsSynthesis.h"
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
    // Builds four test-runtime models whose predictions do no real work, loads them, discovers
    // their keys and prepares the states and constants that every benchmark below draws from; the
    // steps run in order, since key discovery needs the loaded models and the Mimi state needs the
    // discovered shapes.
    ZeroCostPack() {
        // Made before any model is loaded below and held as a member, so it lasts as long as the
        // pack.
        registration = std::make_unique<ml::ScopedRuntimeRegistration>(runtime);
        // Dereferences the made result directly: a failure here is not handled.
        auto array = [](const ml::Shape& shape) { return *ml::MultiArray::make(shape, ml::DataType::float32); };
        // Two sets in turn, so that no output is the array its input came in
        // (which the model layer would copy rather than overwrite).
        auto stepOutputs = [&](bool flowLM) {
            // The step output shapes and names match the one-layer step descriptions loaded
            // further down.
            ml::FeatureMap outputs{{"new_cache_1_internal_tensor_assign_2", array({2, 1, 512, 16, 64})},
                                   {"new_position_0", array({1})},
                                   {"transformer_out", array({1, 1, 1024})},
                                   {"hidden", array({1, 1, 32})}};
            if (flowLM) {
                auto eos = array({1, 1, 1});
                // As written, the flow-LM step never reports the end of speech, so each prompt
                // runs until its frame budget is used up.
                eos.set(0, -10.0);  // never the end of speech: every prompt runs its whole budget
                outputs.emplace("eos_logit", eos);
            }
            return outputs;
        };
        // Each behaviour gets its own counter behind a shared_ptr, so every copy of the lambda
        // advances the same turn: calls return set 0, set 1, set 0, and so on.
        for (const bool flowLM : {true, false}) {
            auto turn = std::make_shared<std::atomic<int>>(0);
            runtime->registerBehaviour(flowLM ? "zero-step" : "zero-cond",
                                       [sets = std::array{stepOutputs(flowLM), stepOutputs(flowLM)}, turn](
                                           const ml::TestPrediction&) { return sets[(*turn)++ % 2]; });
        }
        // The flow decoder hands back one array on every call, with no alternation.
        const ml::FeatureMap flow{{"velocity", array({1, 32})}};
        runtime->registerBehaviour("zero-flow", [flow](const ml::TestPrediction&) { return flow; });
        auto mimiOutputs = [&] {
            return ml::FeatureMap{{"audio", array({1, 1, 1920})},
                                  {"attn0_cache", array({1, 3})},
                                  {"var_9", array({1, 3})},
                                  {"var_12", array({1, 3})}};
        };
        // A separate counter from the step models, so Mimi's alternation does not depend on how
        // many step calls came between.
        auto mimiTurn = std::make_shared<std::atomic<int>>(0);
        runtime->registerBehaviour("zero-mimi", [sets = std::array{mimiOutputs(), mimiOutputs()}, mimiTurn](
                                                    const ml::TestPrediction&) { return sets[(*mimiTurn)++ % 2]; });
        // Writes a test bundle bound to the named behaviour into the shared temp folder and loads
        // it; the write's result is discarded and only the load is checked.
        auto load = [&](const char* name, const ml::ModelDescription& d, const char* behaviour) {
            const auto bundle = bench::tempFolder("pockettts-generation") / name;
            (void)ml::writeTestModelBundle(bundle, d, behaviour);
            return *ml::Model::load(bundle);
        };
        models.condStep = load("cond.mlmodelc", testmodels::stepModelDescription(1, false), "zero-cond");
        models.flowlmStep = load("lm.mlmodelc", testmodels::stepModelDescription(1, true), "zero-step");
        models.flowDecoder = load("flow.mlmodelc", testmodels::flowDecoderDescription(), "zero-flow");
        models.mimiDecoder = load("mimi.mlmodelc", testmodels::mimiFakeDescription(false), "zero-mimi");
        models.condLayerKeys = *PocketTtsLayerKeys::discover(models.condStep, false, 1, "cond_step");
        models.flowlmLayerKeys = *PocketTtsLayerKeys::discover(models.flowlmStep, true, 1, "flowlm_step");
        models.mimiKeys = *PocketTtsMimiKeys::discover(models.mimiDecoder);
        // One layer, matching the single-layer step models.
        state = *S::emptyKVCache(1);
        mimiState = *S::loadMimiInitialState(bench::tempFolder("pockettts-generation"), models.mimiKeys.stateShapes);
        // Thirty-two values, the same width as the models' "hidden" and flow "velocity" outputs.
        bos = array({32});
        const auto folder = bench::tempFolder("pockettts-generation") / "pack";
        testmodels::writeFakeConstants(folder);
        constants = std::make_shared<const PocketTtsConstantsBundle>(*PocketTtsConstantsLoader::load(folder));
        // Returned by the lookup as the repository directory.
        directory = folder;
    }

    // Hundreds of calls a run: their copied inputs (megabytes each) are not kept.
    void unrecorded() {
        // Used by the benchmarks that make many calls per iteration (200 frames, or ten texts),
        // where the recorded inputs would otherwise pile up until run() clears them.
        for (const char* behaviour : {"zero-cond", "zero-step", "zero-flow", "zero-mimi"}) runtime->stopRecording(behaviour);
    }

    // Drives the task to completion on this thread through the manual executor, giving up waiting
    // after 60 s.
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(executor, std::move(task));
        executor.runUntil([&] { return h.done(); }, std::chrono::seconds(60));
        // Cleared after every iteration, so recorded inputs never build up across iterations even
        // when recording is on.
        runtime->clearRecords();  // the test runtime keeps copies of every input
        return h.value();
    }

    // Declared first, so it already exists when the constructor body registers it.
    std::shared_ptr<ml::TestModelRuntime> runtime = std::make_shared<ml::TestModelRuntime>();
    std::unique_ptr<ml::ScopedRuntimeRegistration> registration;
    S::Models models;
    S::KVCacheState state;
    S::MimiState mimiState;
    ml::MultiArray bos;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    std::filesystem::path directory;
    platform::ManualExecutor executor;
};

// The pack as a model store for the entry points.
class ZeroCostLookup : public PocketTtsModelLookup {
public:
    // Holds a reference only: the pack must outlive the lookup.
    explicit ZeroCostLookup(const ZeroCostPack& p) : p_(p) {}
    platform::Result<std::shared_ptr<const PocketTtsConstantsBundle>> constants() const override { return p_.constants; }
    platform::Result<ml::Model> condStep() const override { return p_.models.condStep; }
    platform::Result<ml::Model> flowlmStep() const override { return p_.models.flowlmStep; }
    platform::Result<ml::Model> flowDecoder() const override { return p_.models.flowDecoder; }
    platform::Result<ml::Model> mimiDecoder() const override { return p_.models.mimiDecoder; }
    platform::Result<PocketTtsLayerKeys> condLayerKeys() const override { return p_.models.condLayerKeys; }
    platform::Result<PocketTtsLayerKeys> flowlmLayerKeys() const override { return p_.models.flowlmLayerKeys; }
    platform::Result<PocketTtsMimiKeys> mimiKeys() const override { return p_.models.mimiKeys; }
    platform::Result<std::filesystem::path> repositoryDirectory() const override { return p_.directory; }
    // Ignores the name and gives an empty voice, the same voice the other benchmarks pass.
    platform::Task<platform::Result<PocketTtsVoiceData>> voiceData(std::string) override {
        co_return PocketTtsVoiceData{};
    }

private:
    const ZeroCostPack& p_;
};

// One frame through the synthesizer's own steps: a language-model step from the start sequence, a
// flow decode of 8 steps, then one Mimi decode. That is the same 1 + 8 + 1 predictions bareFrame
// makes, so the ratio between the two measures only the synthesizer's own handling around them.
platform::Task<platform::Status> synthesizerFrame(ZeroCostPack& p, SeededRNG& rng) {
    auto sequence = S::bosSequence();
    auto out = co_await S::runFlowLMStep(*sequence, p.bos, p.state, p.models.flowlmStep, p.models.flowlmLayerKeys);
    if (!out) co_return platform::fail(out.error());
    auto latent = co_await S::flowDecode(out->transformerOut, 8, p.models.flowDecoder, rng, 0.7f);
    if (!latent) co_return platform::fail(latent.error());
    auto audio = co_await S::decodeMimi(*latent, p.mimiState, p.models.mimiDecoder, p.models.mimiKeys);
    if (!audio) co_return platform::fail(audio.error());
    // Keeps the latent-to-sequence conversion in the timed work.
    benchmark::DoNotOptimize(S::latentSequence(*latent));
    co_return platform::ok();
}

// The same models called with inputs built once by the caller, so nothing but the predictions
// themselves is timed.
platform::Task<platform::Status> bareFrame(ZeroCostPack& p, const ml::DictionaryFeatureProvider& lm,
                                           const ml::DictionaryFeatureProvider& flow,
                                           const ml::DictionaryFeatureProvider& mimi) {
    if (auto r = co_await p.models.flowlmStep.predictionAsync(lm); !r) co_return platform::fail(r.error());
    for (int k = 0; k < 8; ++k)
        if (auto r = co_await p.models.flowDecoder.predictionAsync(flow); !r) co_return platform::fail(r.error());
    if (auto r = co_await p.models.mimiDecoder.predictionAsync(mimi); !r) co_return platform::fail(r.error());
    co_return platform::ok();
}

// Recording stays on here; run() clears the records after each frame.
void BM_SynthesizerFrame(benchmark::State& state) {
    ZeroCostPack pack;
    SeededRNG rng(1);
    for (auto _ : state)
        if (!pack.run(synthesizerFrame(pack, rng))) state.SkipWithError("frame failed");
}

void BM_BarePredictionsOfOneFrame(benchmark::State& state) {
    ZeroCostPack pack;
    auto array = [](const ml::Shape& shape) { return *ml::MultiArray::make(shape, ml::DataType::float32); };
    // Cache and position come from the pack's one-layer state, so the inputs have the model's real
    // shapes.
    const ml::DictionaryFeatureProvider lm{{"sequence", array({1, 1, 32})}, {"bos_emb", pack.bos},
                                           {"cache0", pack.state.caches[0]}, {"position0", pack.state.positions[0]}};
    const ml::DictionaryFeatureProvider flow{{"transformer_out", array({1, 1024})}, {"latent", array({1, 32})},
                                             {"s", array({1, 1})}, {"t", array({1, 1})}};
    const ml::DictionaryFeatureProvider mimi{{"latent", array({1, 32})}, {"attn0_cache", array({1, 3})},
                                             {"conv0_prev", array({1, 3})}};
    for (auto _ : state)
        if (!pack.run(bareFrame(pack, lm, flow, mimi))) state.SkipWithError("prediction failed");
}

// A 24-layer cache with every byte set, four bytes per float32 element; writing the whole buffer
// makes sure its memory is really touched before any copy is timed.
S::KVCacheState bigState() {
    S::KVCacheState state = *S::emptyKVCache(24);
    for (auto& cache : state.caches) std::memset(cache.data(), 1, static_cast<std::size_t>(cache.count()) * 4);
    return state;
}

void BM_CopyKVCache24(benchmark::State& state) {
    const auto source = bigState();
    for (auto _ : state) {
        auto copy = S::copyKVCache(source);
        // Reading the last layer's data keeps the copy from being optimized away.
        benchmark::DoNotOptimize(copy->caches[23].data());
    }
}

// The baseline repeats the copy's allocations: one fresh buffer per cache and per position array,
// then a memcpy, and everything freed inside the iteration so both sides pay for allocation.
void BM_MemcpySameBytes(benchmark::State& state) {
    const auto source = bigState();
    for (auto _ : state) {
        std::vector<void*> copies;
        for (const auto& list : {&source.caches, &source.positions})
            for (const auto& array : *list) {
                const std::size_t bytes = static_cast<std::size_t>(array.count()) * 4;
                // aligned_alloc needs a size that is a multiple of the alignment, so sizes are
                // rounded up: 100 bytes becomes (100 + 63) / 64 * 64 = 128.
                void* memory = std::aligned_alloc(64, (bytes + 63) / 64 * 64);
                std::memcpy(memory, array.data(), bytes);
                copies.push_back(memory);
            }
        benchmark::DoNotOptimize(copies.data());
        for (void* memory : copies) std::free(memory);
    }
}

// ---- Streaming and sessions ----

const std::string kTwoHundredFrames = "a b c d e f g h i j k l m n";  // (14 + 2) x 12.5 frames
// The count that both 200-frame benchmarks check their result against.
constexpr std::size_t kFrames = 200;

// Copies the pack's Mimi state so that every iteration starts from the same state, and counts only
// frames that carry audio; a failed prompt returns 0, which then fails the count check.
platform::Task<std::size_t> directFrames(ZeroCostPack& p, std::uint64_t seed) {
    SeededRNG rng(seed);
    auto mimi = p.mimiState;
    std::size_t frames = 0;
    S::PromptContext context{p.models, *p.constants, p.bos, rng, 0.7f, mimi, {},
                             [&frames](S::Frame f) { frames += !f.audio.empty(); }};
    if (auto spoken = co_await S::generatePrompt(kTwoHundredFrames, PocketTtsVoiceData{}, context); !spoken)
        co_return 0;
    co_return frames;
}

// Reads until next() fails or yields an empty value, which ends the stream; like directFrames, it
// counts only frames with samples.
platform::Task<std::size_t> consume(S::AudioFrameStream stream) {
    std::size_t frames = 0;
    for (;;) {
        auto next = co_await stream.next();
        if (!next || !*next) break;
        frames += !(*next)->samples.empty();
    }
    co_return frames;
}

// Same text, seed and 0.7 as directFrames, so both sides generate the same 200 frames.
S::StreamingGenerator streamingGenerator(const ZeroCostPack& p, std::uint64_t seed) {
    return S::StreamingGenerator{p.constants, PocketTtsVoiceData{}, {kTwoHundredFrames}, p.models, p.mimiState,
                                 p.bos,       SeededRNG(seed),      1,                   0.7f};
}

void BM_GenerationCalledDirectly200(benchmark::State& state) {
    ZeroCostPack pack;
    // Two hundred frames make about 2,000 calls per iteration, so their inputs are not recorded.
    pack.unrecorded();
    for (auto _ : state)
        if (pack.run(directFrames(pack, 1)) != kFrames) state.SkipWithError("wrong frame count");
}

void BM_StreamingGenerator200(benchmark::State& state) {
    ZeroCostPack pack;
    pack.unrecorded();
    for (auto _ : state)
        if (pack.run(consume(S::makeFrameStream(pack.executor, streamingGenerator(pack, 1)))) != kFrames)
            state.SkipWithError("wrong frame count");
}

const std::vector<std::string> kTenTexts = {"a b c", "d e f", "g h i", "j k l", "m n o",
                                            "p q r", "s t u", "v w x", "y z a", "b c d"};

// Each text goes through a full synthesis on its own, summing the frame counts it reports; any
// failure returns 0.
platform::Task<std::size_t> wholeTexts(ZeroCostPack& p) {
    ZeroCostLookup lookup(p);
    std::size_t frames = 0;
    for (const auto& text : kTenTexts) {
        auto result = co_await S::synthesize(&lookup, text, PocketTtsVoiceData{}, 0.7f, 1, false);
        if (!result) co_return 0;
        frames += static_cast<std::size_t>(result->frameCount);
    }
    co_return frames;
}

// One session for all ten texts: every text is queued and the session finished before any frame is
// read, then the session's stream is drained to its end. Here every frame is counted, whether or
// not it has samples.
platform::Task<std::size_t> sessionTexts(ZeroCostPack& p) {
    ZeroCostLookup lookup(p);
    auto session = co_await S::makeSession(&lookup, PocketTtsVoiceData{}, 0.7f, 1);
    if (!session) co_return 0;
    for (const auto& text : kTenTexts) (*session)->enqueue(text);
    (*session)->finish();
    std::size_t frames = 0;
    for (;;) {
        auto next = co_await (*session)->frames().next();
        if (!next || !*next) break;
        ++frames;
    }
    co_return frames;
}

void BM_TenWholeTextSyntheses(benchmark::State& state) {
    ZeroCostPack pack;
    pack.unrecorded();
    // 620 frames: ten texts at 62 each.
    for (auto _ : state)
        if (pack.run(wholeTexts(pack)) != 10u * 62) state.SkipWithError("wrong frame count");
}

void BM_SessionOfTenTexts(benchmark::State& state) {
    ZeroCostPack pack;
    pack.unrecorded();
    for (auto _ : state)
        if (pack.run(sessionTexts(pack)) != 10u * 62) state.SkipWithError("wrong frame count");
}

// Real time gives the "/real_time" names that the ratio targets below refer to.
BENCHMARK(BM_SynthesizerFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BarePredictionsOfOneFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CopyKVCache24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GenerationCalledDirectly200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamingGenerator200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TenWholeTextSyntheses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionOfTenTexts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Each target limits how far the first benchmark's time may exceed the second's: the synthesizer
// frame at 1.3 times, the cache copy at 1.5, streaming at 1.1 and the session at 1.1.
PARLOWEN_RATIO_TARGET("BM_SynthesizerFrame/real_time", "BM_BarePredictionsOfOneFrame/real_time", 1.3);
PARLOWEN_RATIO_TARGET("BM_CopyKVCache24/real_time", "BM_MemcpySameBytes/real_time", 1.5);
PARLOWEN_RATIO_TARGET("BM_StreamingGenerator200/real_time", "BM_GenerationCalledDirectly200/real_time", 1.1);
PARLOWEN_RATIO_TARGET("BM_SessionOfTenTexts/real_time", "BM_TenWholeTextSyntheses/real_time", 1.1);

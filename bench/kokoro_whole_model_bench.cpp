// The Kokoro whole models.
// - The noise input: 3,240,000 values (the 15-second model's [1, 360000, 9])
//   from generateNoise, against raw 64-bit draws of the same engine into the
//   same buffer: at most 2; and its conversion into the model's half-float
//   array within 1.2 times the same draws through the bulk conversion.
// - The pipeline's glue per chunk (pool, inputs, valid-length trim, stitching,
//   normalisation, WAV) around a zero-compute 5-second model, against one
//   prediction of a generated stand-in on ONNX Runtime with the same inputs
//   and outputs and a fixed 1024³ ≈ 10^9 multiply-adds: at most 0.2.
// - Peak resident growth of a 2,000-word synthesis (about 20 chunks on the
//   15-second model with its noise input, short audio from zero-compute
//   models) against a 1,000-word one: at most 1.2, since the arrays in
//   flight must not grow with the text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/ModelRegistry.h"
#include "Auralith/foundation/SystemInfo.h"
#include "Auralith/tts/KokoroLanguageServices.h"
#include "Auralith/tts/KokoroLexicon.h"
#include "Auralith/tts/KokoroSynthesisPipeline.h"
#include "bench/BenchMain.h"
#include "bench/ProcessMemory.h"
#include "bench/TempFolder.h"
#include "platform/accel/Half.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using auralith::KokoroSynthesizer;
using Variant = auralith::TtsVariant;

// ---- The noise input ---------------------------------------------------------------------

constexpr std::size_t kValues = 3'240'000;

// Refills one preallocated buffer on each iteration, so only the drawing is timed. The engine,
// seeded with 7, keeps its state across iterations, so each pass draws fresh values. Its time is
// held to at most twice BM_RawDraws.
void BM_GenerateNoise(benchmark::State& state) {
    std::vector<float> buffer(kValues);
    KokoroSynthesizer::NoiseEngine engine(7);
    for (auto _ : state) {
        KokoroSynthesizer::generateNoise(buffer, engine);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_GenerateNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline cost of the engine alone: one draw per float and a store, with no shaping of the
// values. Same seed, same buffer and same count as BM_GenerateNoise, so the two times differ only
// by what generateNoise adds per value.
void BM_RawDraws(benchmark::State& state) {
    std::vector<float> buffer(kValues);
    KokoroSynthesizer::NoiseEngine engine(7);
    for (auto _ : state) {
        for (float& value : buffer) {
            // The cast keeps the low 32 bits of the draw. memcpy reinterprets those bits as a
            // float without breaking strict aliasing; the results are never read as numbers, so
            // NaN or infinite patterns do not matter.
            const auto bits = static_cast<std::uint32_t>(engine());
            std::memcpy(&value, &bits, sizeof value);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_RawDraws)->Unit(benchmark::kMillisecond)->UseRealTime();

// The noise input as the 15-second model takes it: drawn, then converted to
// half floats in the model's array.
void BM_SourceNoiseInHalves(benchmark::State& state) {
    // kValues / 9 = 360,000 rows of 9 gives the full 3,240,000 elements in float16. If the array
    // cannot be made, the benchmark is skipped instead of touching a null result.
    auto array = MultiArray::make({1, static_cast<std::int64_t>(kValues / 9), 9}, DataType::float16);
    if (!array) return state.SkipWithError(array.error().description.c_str());
    for (auto _ : state) {
        // Draws and converts in one call straight into the model's half-float array. It is held to
        // within 1.2 times the two-step path timed in BM_NoiseThenBulkConversion.
        KokoroSynthesizer::fillSourceNoise(*array);
        benchmark::DoNotOptimize(array->data());
    }
}
BENCHMARK(BM_SourceNoiseInHalves)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same draws followed by the accel layer's bulk conversion alone.
void BM_NoiseThenBulkConversion(benchmark::State& state) {
    std::vector<platform::accel::Half> halves(kValues);
    for (auto _ : state) {
        // Draws kValues floats through the counting overload, then converts them in bulk. The
        // halves buffer is allocated once, outside the loop, so only the draws and the conversion
        // fall inside the timed region.
        const auto values = KokoroSynthesizer::generateNoise(kValues);
        platform::accel::convertFloatToHalf(values, halves);
        benchmark::DoNotOptimize(halves.data());
    }
}
BENCHMARK(BM_NoiseThenBulkConversion)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Zero-compute models: outputs made once, nothing computed ------------------------------

constexpr std::int64_t kTokens = 124;        // the 5-second model's T
constexpr std::int64_t kLongTokens = 242;    // the 15-second model's T
constexpr std::int64_t kWidth = 256;         // of "ref_s"
constexpr std::int64_t kAudio = 120000;      // 5 s at 24 kHz
constexpr float kDuration = 1.25f;           // per token: 155 frames, 93,000 valid samples
constexpr std::int64_t kShortAudio = 4800;   // what the memory run's models return
// One MatMul of two 1024×1024 matrices costs 1024 × 1024 × 1024 = 1,073,741,824 multiply-adds.
constexpr std::int64_t kInner = 1024;        // 1024³ multiply-adds in the stand-in

// Describes the inputs and outputs that writeModelBundle records for a bundle. The input and
// output shapes follow `tokens`, while the noise input's length always comes from the
// fifteen-second variant. Only the memory run's bundle passes noise = true.
ModelDescription wholeModelDescription(std::int64_t tokens, bool noise) {
    ModelDescription d;
    d.inputs = {arrayFeature("input_ids", DataType::int64, {1, tokens}),
                arrayFeature("attention_mask", DataType::int64, {1, tokens}),
                arrayFeature("ref_s", DataType::float32, {1, kWidth}),
                arrayFeature("random_phases", DataType::float32, {1, 9})};
    if (noise)
        d.inputs.push_back(arrayFeature("source_noise", DataType::float16,
                                        {1, KokoroSynthesizer::sourceNoiseFrames(Variant::fifteenSecond), 9}));
    d.outputs = {arrayFeature("audio", DataType::float32, {}),
                 arrayFeature("pred_dur", DataType::float32, {1, tokens})};
    return d;
}

// Builds both outputs once, in the constructor. predict ignores the request and returns the same
// two arrays on every call, so a prediction costs nothing beyond handing them back. The audio is a
// repeating ramp from 0.000 to 0.099, and every token's duration is kDuration.
class ZeroEngine final : public ModelEngine {
public:
    ZeroEngine(std::int64_t tokens, std::int64_t audioLength) {
        audio_ = *MultiArray::make({1, audioLength}, DataType::float32);
        for (std::int64_t i = 0; i < audioLength; ++i) audio_.dataAs<float>()[i] = 0.001f * static_cast<float>(i % 100);
        durations_ = *MultiArray::make({1, tokens}, DataType::float32);
        for (std::int64_t i = 0; i < tokens; ++i) durations_.dataAs<float>()[i] = kDuration;
    }
    platform::Result<FeatureMap> predict(const PredictionRequest&) override {
        return FeatureMap{{"audio", audio_}, {"pred_dur", durations_}};
    }

private:
    MultiArray audio_, durations_;
};

// Chooses output sizes from the bundle's path alone. A bundle named for the fifteen-second variant
// gets 242 tokens, and a parent folder named "memory" gets 4,800 samples. For example,
// benchFolder()/memory/<15 s bundle> gives ZeroEngine(242, 4800), and benchFolder()/glue/<5 s
// bundle> gives ZeroEngine(124, 120000).
class ZeroRuntime final : public ModelRuntime {
public:
    // This name is written into the zero-compute bundles. That lets Model::load, given
    // zeroRegistry, resolve those bundles to this runtime.
    static constexpr const char* kName = "parlowen-bench-kokoro-whole-zero";
    std::string name() const override { return kName; }
    platform::Result<std::unique_ptr<ModelEngine>> load(const ModelBundle& bundle, const ModelConfiguration&) override {
        const bool isLong = bundle.path.filename() == auralith::ModelNames::TTS::bundle(Variant::fifteenSecond);
        const bool shortAudio = bundle.path.parent_path().filename() == "memory";
        return std::unique_ptr<ModelEngine>(
            new ZeroEngine(isLong ? kLongTokens : kTokens, shortAudio ? kShortAudio : kAudio));
    }
};

// ---- The stand-in on ONNX Runtime --------------------------------------------------------

// audio = ramp + 10^-30 · sum(W' · W), W' = W + 10^-30 · sum(mask): the product
// depends on the input, so it is never folded away.
OnnxGraph standInGraph() {
    // 1 is the ONNX TensorProto code for FLOAT, and Cast reads it as its "to" attribute.
    constexpr std::int64_t kFloat = 1;
    const auto node = [](std::string op, std::vector<std::string> in, std::string out,
                         std::vector<OnnxAttribute> attrs = {}) {
        return OnnxNode{std::move(op), std::move(in), {std::move(out)}, std::move(attrs)};
    };
    OnnxGraph g;
    // From opset 13 on, ReduceSum takes its axes as an optional input. None are given here, so
    // each ReduceSum sums over every axis, and keepdims 0 makes the result a scalar.
    g.opsetVersion = 17;
    g.inputs = {{"input_ids", DataType::int64, {1, kTokens}},
                {"attention_mask", DataType::int64, {1, kTokens}},
                {"ref_s", DataType::float32, {1, kWidth}},
                {"random_phases", DataType::float32, {1, 9}}};
    g.outputs = {{"audio", DataType::float32, {1, kAudio}}, {"pred_dur", DataType::float32, {1, kTokens}}};
    std::vector<float> ramp(kAudio);
    for (std::int64_t i = 0; i < kAudio; ++i) ramp[i] = 0.001f * static_cast<float>(i % 100);
    g.initializers = {floatInitializer("ramp", {1, kAudio}, ramp), floatInitializer("duration", {1}, {kDuration}),
                      floatInitializer("tiny", {1}, {1e-30f}),
                      floatInitializer("W", {kInner, kInner}, std::vector<float>(kInner * kInner, 0.001f))};
    // Trace with an all-ones mask. mf holds 124 ones, pred_dur = 1.25 for each token, count = 124,
    // and z = (124 + style sum) × 1e-30. P = W2·W has entries near 1024 × 0.001 × 0.001 ≈ 0.001,
    // so ps ≈ 1,074 and pz ≈ 1e-27, which leaves audio equal to the ramp. Because z comes from the
    // inputs, the MatMul cannot be folded into a constant when the model loads.
    g.nodes = {node("Cast", {"attention_mask"}, "mf", {OnnxAttribute{"to", kFloat, {}}}),
               node("Mul", {"mf", "duration"}, "pred_dur"),
               node("ReduceSum", {"mf"}, "count", {OnnxAttribute{"keepdims", 0, {}}}),
               node("ReduceSum", {"ref_s"}, "style", {OnnxAttribute{"keepdims", 0, {}}}),
               node("Add", {"count", "style"}, "cs"),
               node("Mul", {"cs", "tiny"}, "z"),
               node("Add", {"W", "z"}, "W2"),
               node("MatMul", {"W2", "W"}, "P"),
               node("ReduceSum", {"P"}, "ps", {OnnxAttribute{"keepdims", 0, {}}}),
               node("Mul", {"ps", "tiny"}, "pz"),
               node("Add", {"ramp", "pz"}, "audio")};
    return g;
}

// Every bundle and the bench's HOME live under this one temporary folder.
const fs::path& benchFolder() { return bench::tempFolder("parlowen-kokoro-whole-model-bench"); }

// Holds the two 5-second models for the glue comparison, plus the registry that ZeroRuntime is
// registered in. A failed ONNX load is kept as text, so only the benchmark that needs that model
// is skipped.
struct Models {
    RuntimeRegistry zeroRegistry;
    std::optional<Model> zero, onnx;
    std::string onnxError;

    Models() {
        zeroRegistry.add(std::make_shared<ZeroRuntime>());
        // The "glue" folder is not named "memory", so ZeroRuntime returns the full 120,000 samples
        // here.
        const auto zeroBundle = benchFolder() / "glue" / std::string(auralith::ModelNames::TTS::bundle(Variant::fiveSecond));
        (void)writeModelBundle(zeroBundle, wholeModelDescription(kTokens, false), ZeroRuntime::kName);
        zero = *Model::load(zeroBundle, {}, zeroRegistry);
        const auto onnxBundle = benchFolder() / "onnx" / std::string(auralith::ModelNames::TTS::bundle(Variant::fiveSecond));
        // The folder must exist before model.onnx is written into it. The bundle description then
        // names that file and asks for one intra-op thread.
        fs::create_directories(onnxBundle);
        (void)writeOnnxModel(onnxBundle / "model.onnx", standInGraph());
        (void)writeModelBundle(onnxBundle, wholeModelDescription(kTokens, false), kOnnxRuntimeName,
                               R"({"model": "model.onnx", "intraOpThreads": 1})");
        auto loaded = Model::load(onnxBundle);
        if (loaded) onnx = *loaded;
        else onnxError = loaded.error().description;
    }
};

// Built on first use. That happens before a benchmark's timed loop, so writing and loading the
// bundles is never timed, and later benchmarks reuse the same instance.
Models& models() {
    static Models m;
    return m;
}

// The bench's own HOME: vocabulary, lexicon and a voice as Kokoro synthesis finds them.
struct Home {
    // HOME is redirected to this folder, so the registry and downloads look for Kokoro's files
    // here and nowhere else.
    fs::path root = benchFolder() / "home";
    platform::Environment environment{{{"HOME", root.string()}, {"REGISTRY_URL", "http://127.0.0.1:1"}}};
    auralith::ModelRegistry registry{environment};
    platform::FakeHttpClient http;  // never asked: every file is in place and the models are handed in
    platform::ManualExecutor reporterExecutor;
    auralith::SystemInfoReporter reporter{reporterExecutor};
    auralith::DownloadUtils downloads{http, registry, reporter};
    auralith::TtsModels::Services modelServices() { return {downloads, environment, {}}; }

    // Writes a five-symbol vocabulary, a lexicon covering "ab" and "c", and the af_heart voice.
    // The text from words() uses only "c", "." and " ", and all three are in the vocabulary.
    Home() {
        const auto kokoro = root / ".cache/auralith/Models/kokoro";
        fs::create_directories(kokoro / "voices");
        std::ofstream(kokoro / "vocab_index.json") << R"({"vocab": {"a": 1, "b": 2, "c": 3, " ": 4, ".": 5}})";
        std::ofstream(kokoro / "us_lexicon_cache.json")
            << R"({"lower": {"ab": ["a", "b"], "c": ["c"]}, "caseSensitive": {"C": ["c"]}})";
        std::ofstream voice(kokoro / "voices" / "af_heart.json");
        // The embedding must have kWidth = 256 values to match ref_s [1, 256]: 0.5 followed by 255
        // zeros.
        voice << "{\"embedding\": [0.5";
        for (int i = 1; i < kWidth; ++i) voice << ", 0";
        voice << "]}";
    }
};

Home& home() {
    static Home h;
    return h;
}

// ---- Glue per chunk ----------------------------------------------------------------------

void BM_ChunkGlueOnZeroComputeModel(benchmark::State& state) {
    auto& m = models();
    platform::ManualExecutor ex;
    auralith::KokoroModelCache cache(ex, home().modelServices(), std::nullopt, ComputeUnits::all);
    // registerPreloaded only runs while the executor is driven. runUntil drives it for at most 10
    // s before the cache is used.
    auto registered = platform::spawn(ex, cache.registerPreloaded({{Variant::fiveSecond, *m.zero}}));
    ex.runUntil([&] { return registered.done(); }, std::chrono::seconds(10));
    auralith::MultiArrayPool pool(ex);
    auralith::KokoroSynthesisContext context;
    context.modelCache = &cache;
    context.arrayPool = &pool;
    auralith::TextChunk chunk;
    chunk.words = {"c"};
    // 124 tokens of vocabulary id 3, the entry for "c", with id 0 at both ends.
    std::vector<std::int32_t> ids(kTokens, 3);
    ids.front() = ids.back() = 0;
    const std::vector<float> style(kWidth, 0.25f);
    std::vector<KokoroSynthesizer::ChunkInfoTemplate> templates(1);
    for (auto _ : state) {
        auto h = platform::spawn(ex, KokoroSynthesizer::synthesizeChunk(context, chunk, ids, Variant::fiveSecond,
                                                                        kTokens, style));
        ex.runUntil([&] { return h.done(); }, std::chrono::seconds(60));
        auto result = h.value();
        if (!result) return state.SkipWithError(result.error().description.c_str());
        std::vector<KokoroSynthesizer::ChunkSynthesisResult> results{{0, std::move(result->samples), 0}};
        std::vector<std::vector<float>> arrays(1);
        auto finished = KokoroSynthesizer::finish(KokoroSynthesizer::stitch(results, templates, arrays),
                                                  std::move(arrays), templates, false, 1.0f);
        // 155 frames give 93,000 valid samples out of the 120,000 returned. Finishing must leave
        // 93,000 − 2,400 = 90,600 of them, so any change in the trimming skips the benchmark
        // instead of timing different work.
        if (!finished || finished->sampleCount != 93000 - 2400)
            return state.SkipWithError("unexpected chunk length");
        benchmark::DoNotOptimize(finished->audio.data());
    }
}

void BM_OnePredictionOnOnnxStandIn(benchmark::State& state) {
    auto& m = models();
    if (!m.onnx) return state.SkipWithError(("ONNX Runtime stand-in unavailable: " + m.onnxError).c_str());
    // The inputs are built once, outside the loop. ids are all 3 and the mask is all ones, so the
    // graph's count is 124, while style and phases keep whatever make gave them.
    auto ids = *MultiArray::make({1, kTokens}, DataType::int64);
    auto mask = *MultiArray::make({1, kTokens}, DataType::int64);
    for (std::int64_t i = 0; i < kTokens; ++i) {
        ids.dataAs<std::int64_t>()[i] = 3;
        mask.dataAs<std::int64_t>()[i] = 1;
    }
    auto style = *MultiArray::make({1, kWidth}, DataType::float32);
    auto phases = *MultiArray::make({1, 9}, DataType::float32);
    const DictionaryFeatureProvider inputs(
        FeatureMap{{"input_ids", ids}, {"attention_mask", mask}, {"ref_s", style}, {"random_phases", phases}});
    for (auto _ : state) {
        auto outputs = m.onnx->prediction(inputs);
        if (!outputs) return state.SkipWithError(outputs.error().description.c_str());
        // Keeps the prediction's result in use so that the call cannot be dropped.
        benchmark::DoNotOptimize(outputs->featureNames().size());
    }
}

// ---- Peak memory against the text's length ----------------------------------------------

// Sentences of twenty one-token words.
std::string words(int count) {
    std::string text;
    // Every twentieth word ends a sentence. words(40), for example, is two sentences of nineteen
    // "c " followed by "c. ", and 1,000 words make 50 sentences.
    for (int i = 1; i <= count; ++i) text += i % 20 == 0 ? "c. " : "c ";
    return text;
}

// Resident growth in bytes from the start of one synthesis to its peak, and its chunk count.
platform::Result<std::pair<double, std::size_t>> peakMemoryRun(int wordCount, const Model& longModel) {
    auto& h = home();
    platform::ManualExecutor ex;
    // Fresh shared objects each run: nothing pooled by an earlier one.
    auralith::KokoroPackageContext package(ex, h.registry, h.http);
    auralith::PlatformKokoroLanguageServices language;
    auralith::LexiconAssetManager assets(ex, h.registry, h.http);
    auralith::KokoroModelCache cache(ex, h.modelServices(), std::nullopt, ComputeUnits::all);
    auto registered = platform::spawn(ex, cache.registerPreloaded({{Variant::fifteenSecond, longModel}}));
    ex.runUntil([&] { return registered.done(); }, std::chrono::seconds(10));
    KokoroSynthesizer::SynthesisServices services{package, language, ex};
    // Throws away anything the synthesis writes to standard output.
    services.standardOutput = [](std::string_view) {};
    auralith::KokoroSynthesisContext context;
    context.lexiconAssets = &assets;
    context.modelCache = &cache;

    // The reset must come before the VmRSS reading. Otherwise VmHWM could report a peak left over
    // from setup or from an earlier run.
    bench::resetPeakResident();  // the high-water mark starts here
    const std::int64_t before = bench::statusKilobytes("VmRSS:");
    auto run = platform::spawn(ex, KokoroSynthesizer::synthesizeDetailed(
                                       context, services, {words(wordCount), "af_heart", 1.0f, Variant::fifteenSecond, {}, false}));
    ex.runUntil([&] { return run.done(); }, std::chrono::seconds(120));
    const std::int64_t peak = bench::statusKilobytes("VmHWM:");
    const auto& result = run.value();
    if (!result) return platform::fail(result.error());
    return std::pair{double(std::max<std::int64_t>(peak - before, 1)) * 1024, result->chunks.size()};
}

void peakMemory(benchmark::State& state, int wordCount) {
    auto& m = models();
    // Built once per process. The "memory" folder and the fifteen-second name make ZeroRuntime
    // return 242 durations and 4,800 samples, and noise = true adds the source-noise input.
    static const auto longModel = [&m] {
        const auto bundle = benchFolder() / "memory" / std::string(auralith::ModelNames::TTS::bundle(Variant::fifteenSecond));
        (void)writeModelBundle(bundle, wholeModelDescription(kLongTokens, true), ZeroRuntime::kName);
        return *Model::load(bundle, {}, m.zeroRegistry);
    }();
    const std::string text = words(wordCount);
    // One short synthesis first, so that what is made once per process is not counted.
    static const bool warmedUp = [&] {
        // Its result is ignored: this run only pays the once-per-process costs before anything is
        // measured.
        peakMemoryRun(40, longModel);
        return true;
    }();
    (void)warmedUp;
    for (auto _ : state) {
        auto measured = peakMemoryRun(wordCount, longModel);
        if (!measured) return state.SkipWithError(measured.error().description.c_str());
        const auto [growth, chunks] = *measured;
        state.counters["chunks"] = static_cast<double>(chunks);
        state.counters["growth_MB"] = growth / 1e6;
        // Reports the memory growth as manual time. With millisecond units, 30,720,000 bytes
        // becomes 0.03072 s, shown as 30.72 ms, so the ratio target at the end compares memory
        // rather than speed.
        state.SetIterationTime(growth / 1e9);
    }
}

void BM_PeakMemory1000Words(benchmark::State& s) { peakMemory(s, 1000); }
void BM_PeakMemory2000Words(benchmark::State& s) { peakMemory(s, 2000); }

}  // namespace

BENCHMARK(BM_ChunkGlueOnZeroComputeModel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OnePredictionOnOnnxStandIn)->Unit(benchmark::kMillisecond)->UseRealTime();
// One iteration with manual time. That gives the "/iterations:1/manual_time" suffix that the last
// ratio target names.
BENCHMARK(BM_PeakMemory1000Words)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory2000Words)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Each target names two results, including the suffix that UseRealTime or manual time adds, and a
// bound on their ratio. The bounds are 2.0 and 1.2 for the noise, 0.2 for the glue and 1.2 for
// memory.
PARLOWEN_RATIO_TARGET("BM_GenerateNoise/real_time", "BM_RawDraws/real_time", 2.0);
PARLOWEN_RATIO_TARGET("BM_SourceNoiseInHalves/real_time", "BM_NoiseThenBulkConversion/real_time", 1.2);
PARLOWEN_RATIO_TARGET("BM_ChunkGlueOnZeroComputeModel/real_time", "BM_OnePredictionOnOnnxStandIn/real_time", 0.2);
PARLOWEN_RATIO_TARGET("BM_PeakMemory2000Words/iterations:1/manual_time", "BM_PeakMemory1000Words/iterations:1/manual_time",
                      1.2);

// The Neural-Engine Kokoro voice. The synthesiser's own work per 510-phoneme
// sentence (N = 512 ids, F = 2000 frames: tensor building and conversions,
// feature providers, duration math) on zero-compute stages, against one
// synthesis through seven stand-in stages on ONNX Runtime with the same
// tensors and a fixed 10^9 multiply-adds in all: at most 0.1. A voice-pack
// load against a plain read of the same 522,240-byte file: at most 1.5; a
// style pick against copying 256 floats: at most 2.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Auralith/tts/kokoro-ane/KokoroAneSynthesizer.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroAneModels.h"
#include "Auralith/tts/kokoro-ane/KokoroAneVocab.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "Auralith/foundation/DownloadUtils.h"
#include "Auralith/foundation/SystemInfo.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using auralith::KokoroAneStage;

// Number of ids per synthesis; the zero postAlbert stage copies kTokens durations into a {1, n}
// tensor and the ONNX one adds a {1, kTokens} table to a {1, n} tensor, so n taken from input_ids
// has to equal this.
constexpr std::int64_t kTokens = 512;
// Width shared by bert_dur, d, t_en, en and asr in both stage kinds, and the length of the onesH
// initializer.
constexpr std::int64_t kHidden = 128;
// Follows from durationTable: 464 · 4 + 48 · 3 = 1856 + 144 = 2000; synthesizeWith rejects any run
// whose acousticFrames differs.
constexpr std::int64_t kFrames = 2000;
// The tail stages turn each of x_pre's f columns into 600 samples, so 2000 frames give 1,200,000
// audio samples.
constexpr std::int64_t kWidth = 64;    // rows of x_pre
constexpr std::int64_t kRows = 954;    // 954 · 1024 · 1024 ≈ 10^9 multiply-adds
// Serves as both the inner dimension and B's column count, so MatMul of A2 (kRows × kInner) by B
// (kInner × kInner) costs kRows · kInner · kInner multiply-adds.
constexpr std::int64_t kInner = 1024;

// 464 tokens of 4 frames and 48 of 3: 2000 frames.
std::vector<float> durationTable() {
    std::vector<float> d(kTokens, 3.0f);
    // Entries from 464 to 511 keep their 3.0; both the zero and the ONNX postAlbert stages return
    // this same table, so both paths align to the same frame count.
    for (std::int64_t i = 0; i < 464; ++i) d[static_cast<std::size_t>(i)] = 4.0f;
    return d;
}

// Every bundle and the voice-pack file are written under this one folder, in "zero" and "onnx"
// subfolders and as af_heart.bin.
const fs::path& benchFolder() { return bench::tempFolder("parlowen-kokoro-ane-bench"); }

// ---- Zero-compute stages: outputs of the right shapes, nothing computed ----------------

using StageFunction = std::function<platform::Result<FeatureMap>(const FeatureProvider&)>;

// Made once per shape: the stages compute nothing, not even fresh zeros
// (the synthesiser only reads what a stage returns).
MultiArray zeros(Shape shape) {
    static std::mutex mutex;
    static std::map<Shape, MultiArray> made;
    // Lookup and insertion happen under one lock, so stages asking for the same shape at once
    // create it a single time.
    std::lock_guard lock(mutex);
    auto it = made.find(shape);
    if (it == made.end()) it = made.emplace(shape, *MultiArray::make(shape, DataType::float32)).first;
    return it->second;
}
// Stages assume each named input is present and a multi-array; the result is dereferenced
// unchecked.
MultiArray inputOf(const FeatureProvider& p, std::string_view name) { return *multiArrayFeature(p, name); }

StageFunction zeroStage(KokoroAneStage stage) {
    using S = KokoroAneStage;
    using R = platform::Result<FeatureMap>;
    switch (stage) {
        case S::albert:
            return [](const FeatureProvider& p) -> R {
                // The output shape is derived from the input: 512 ids give bert_dur of {1, 512,
                // 128}.
                return FeatureMap{{"bert_dur", zeros({1, inputOf(p, "input_ids").shape()[1], kHidden})}};
            };
        case S::postAlbert:
            return [](const FeatureProvider& p) -> R {
                const auto n = inputOf(p, "input_ids").shape()[1];
                auto duration = zeros({1, n});
                const auto table = durationTable();
                // Fills the {1, n} duration tensor with the fixed table, so the frame count
                // downstream comes from durationTable rather than from the ids.
                std::memcpy(duration.data(), table.data(), table.size() * sizeof(float));
                return FeatureMap{{"duration", duration}, {"d", zeros({1, n, kHidden})}, {"t_en", zeros({1, kHidden, n})}};
            };
        case S::alignment:
            return [](const FeatureProvider& p) -> R {
                std::int64_t f = 0;
                const auto pred = inputOf(p, "pred_dur");
                // The frame count is the truncated sum of the predicted durations; with the table
                // that is 2000.
                for (std::int64_t i = 0; i < pred.count(); ++i) f += static_cast<std::int64_t>(pred.get(i));
                return FeatureMap{{"en", zeros({1, kHidden, f})}, {"asr", zeros({1, kHidden, f})}};
            };
        case S::prosody:
            return [](const FeatureProvider& p) -> R {
                const auto f = inputOf(p, "en").shape()[2];
                // Pitch and noise curves carry two values per frame: 2000 frames give {1, 4000}.
                return FeatureMap{{"F0", zeros({1, 2 * f})}, {"N", zeros({1, 2 * f})}};
            };
        case S::noise:
            return [](const FeatureProvider& p) -> R {
                // Both sources take F0_curve's width, for example 4000.
                const auto f2 = inputOf(p, "F0_curve").shape()[1];
                return FeatureMap{{"x_source_0", zeros({1, f2})}, {"x_source_1", zeros({1, f2})}};
            };
        case S::vocoder:
            return [](const FeatureProvider& p) -> R {
                // x_pre is kWidth rows by one column per frame taken from asr's third dimension:
                // {64, 2000}.
                return FeatureMap{{"x_pre", zeros({kWidth, inputOf(p, "asr").shape()[2]})}};
            };
        case S::tail:
            return [](const FeatureProvider& p) -> R {
                // 600 samples per x_pre column.
                return FeatureMap{{"audio", zeros({1, inputOf(p, "x_pre").shape()[1] * 600})}};
            };
    }
    // Reached only for a value outside the seven cases; the returned function is then empty.
    return {};
}

class ZeroEngine final : public ModelEngine {
public:
    explicit ZeroEngine(StageFunction f) : f_(std::move(f)) {}
    // Each prediction forwards only the request's inputs to the stage function.
    platform::Result<FeatureMap> predict(const PredictionRequest& request) override { return f_(request.inputs); }

private:
    StageFunction f_;
};

class ZeroRuntime final : public ModelRuntime {
public:
    static constexpr const char* kName = "parlowen-bench-kokoro-zero";
    std::string name() const override { return kName; }
    // The stage is identified by the bundle's file name; Fixture writes kName into each zero
    // bundle and loads them through a registry holding only this runtime.
    platform::Result<std::unique_ptr<ModelEngine>> load(const ModelBundle& bundle, const ModelConfiguration&) override {
        for (const auto stage : auralith::allKokoroAneStages)
            if (bundle.path.filename() == auralith::modelFileName(stage))
                return std::unique_ptr<ModelEngine>(new ZeroEngine(zeroStage(stage)));
        return platform::fail(mlError(MLErrorCode::io, "no such stage"));
    }
};

// ---- The same tensors from ONNX graphs, with the multiply-adds in albert ----------------

OnnxGraph standInStage(KokoroAneStage stage) {
    // Cast target 1 is float in ONNX's element-type numbering.
    constexpr std::int64_t kFloat = 1;
    const auto i64 = DataType::int64, f16 = DataType::float16, f32 = DataType::float32;
    const std::optional<std::int64_t> any;
    // Every dimension is left unknown, so one graph accepts any n or frame count.
    const auto open = [&](std::string n, DataType t, int rank) {
        return OnnxTensorInfo{std::move(n), t, std::vector<std::optional<std::int64_t>>(static_cast<std::size_t>(rank), any)};
    };
    const auto node = [](std::string op, std::vector<std::string> in, std::string out, std::vector<OnnxAttribute> a = {}) {
        return OnnxNode{std::move(op), std::move(in), {std::move(out)}, std::move(a)};
    };
    const auto attr = [](std::string n, std::int64_t v) { return OnnxAttribute{std::move(n), v, {}}; };
    const auto cast = [&](std::string in, std::string out) { return node("Cast", {std::move(in)}, std::move(out), {attr("to", kFloat)}); };
    // ReduceMean takes axes as an attribute up to opset 17, which the graph declares; the string
    // holds exactly one axis.
    const auto mean = [&](std::string in, std::string axes, std::string out, int keep) {
        return node("ReduceMean", {std::move(in)}, std::move(out), {OnnxAttribute{"axes", std::nullopt, {std::stoll(axes)}},
                                                                      attr("keepdims", keep)});
    };
    OnnxGraph g;
    g.opsetVersion = 17;
    g.initializers = {int64Initializer("ax0", {1}, {0}), int64Initializer("ax1", {1}, {1}),
                      int64Initializer("ax2", {1}, {2}), floatInitializer("zero", {1}, {0.0f}),
                      floatInitializer("onesH", {kHidden}, std::vector<float>(kHidden, 1.0f))};
    switch (stage) {
        case KokoroAneStage::albert: {
            g.inputs = {open("input_ids", i64, 2), open("attention_mask", i64, 2)};
            g.outputs = {open("bert_dur", f32, 3)};
            g.initializers.push_back(floatInitializer("tiny", {1}, {1e-30f}));
            // A is 954 × 1024 floats (3,907,584 bytes) and B 1024 × 1024; only A2 = A plus a sum
            // over the mask goes into the MatMul.
            g.initializers.push_back(floatInitializer("A", {kRows, kInner}, std::vector<float>(kRows * kInner, 0.001f)));
            g.initializers.push_back(floatInitializer("B", {kInner, kInner}, std::vector<float>(kInner * kInner, 0.002f)));
            // bert_dur is mask·ids spread over kHidden columns; the MatMul result is summed (each
            // P entry is 1024 · 0.001 · 0.002 ≈ 0.002, total ≈ 2000) and scaled by 1e-30 to about
            // 2e-27 before being added, so the output depends on the product without changing it
            // visibly.
            g.nodes = {node("Mul", {"input_ids", "attention_mask"}, "m"), cast("m", "mf"),
                       node("Unsqueeze", {"mf", "ax2"}, "col"), node("Mul", {"col", "onesH"}, "spread"),
                       node("ReduceSum", {"mf"}, "s", {attr("keepdims", 0)}), node("Mul", {"s", "tiny"}, "z"),
                       node("Add", {"A", "z"}, "A2"),  // depends on the input: never folded away
                       node("MatMul", {"A2", "B"}, "P"), node("ReduceSum", {"P"}, "ps", {attr("keepdims", 0)}),
                       node("Mul", {"ps", "tiny"}, "pz"), node("Add", {"spread", "pz"}, "bert_dur")};
            break;
        }
        case KokoroAneStage::postAlbert: {
            g.inputs = {open("bert_dur", f16, 3), open("input_ids", i64, 2), open("style_s", f16, 2),
                        open("speed", f16, 1), open("attention_mask", i64, 2)};
            g.outputs = {open("duration", f32, 2), open("d", f32, 3), open("t_en", f32, 3)};
            const auto table = durationTable();
            g.initializers.push_back(floatInitializer("table", {1, kTokens}, table));
            // ids · 0 ties duration to the input; Transpose with perm 0, 2, 1 turns {1, n, 128}
            // into t_en's {1, 128, n}.
            g.nodes = {cast("bert_dur", "b"), cast("input_ids", "idf"), node("Mul", {"idf", "zero"}, "iz"),
                       node("Add", {"table", "iz"}, "duration"), node("Add", {"b", "zero"}, "d"),
                       node("Transpose", {"b"}, "t_en", {OnnxAttribute{"perm", std::nullopt, {0, 2, 1}}})};
            break;
        }
        case KokoroAneStage::alignment: {
            g.inputs = {open("pred_dur", i64, 2), open("d", f16, 3), open("t_en", f16, 3)};
            g.outputs = {open("en", f32, 3), open("asr", f32, 3)};
            g.initializers.push_back(int64Initializer("zero_i", {}, {0}));
            g.initializers.push_back(int64Initializer("one_i", {}, {1}));
            g.initializers.push_back(int64Initializer("ax01", {2}, {0, 1}));
            // total = sum of pred_dur (2000); Range gives 0 … 1999 as {1, 1, f}, multiplied by
            // t_en's per-row mean {1, 128, 1} to form en and asr of {1, 128, f}.
            g.nodes = {node("ReduceSum", {"pred_dur"}, "total", {attr("keepdims", 0)}),
                       node("Range", {"zero_i", "total", "one_i"}, "frames"), cast("frames", "ff"),
                       node("Unsqueeze", {"ff", "ax01"}, "row"), cast("t_en", "tf"), mean("tf", "2", "tm", 1),
                       node("Mul", {"tm", "row"}, "en"), node("Add", {"en", "zero"}, "asr")};
            break;
        }
        case KokoroAneStage::prosody:
            g.inputs = {open("en", f16, 3), open("style_s", f16, 2)};
            g.outputs = {open("F0", f32, 2), open("N", f32, 2)};
            // Mean over the hidden axis gives {1, f}; concatenating it with itself gives F0 of {1,
            // 2f}, and N is its zeroed copy.
            g.nodes = {cast("en", "e"), mean("e", "1", "m", 0), node("Concat", {"m", "m"}, "F0", {attr("axis", 1)}),
                       node("Mul", {"F0", "zero"}, "N")};
            break;
        case KokoroAneStage::noise:
            g.inputs = {open("F0_curve", f32, 2), open("style_timbre", f32, 2)};
            g.outputs = {open("x_source_0", f32, 2), open("x_source_1", f32, 2)};
            g.nodes = {node("Add", {"F0_curve", "zero"}, "x_source_0"), node("Mul", {"F0_curve", "zero"}, "x_source_1")};
            break;
        case KokoroAneStage::vocoder:
            g.inputs = {open("asr", f16, 3),        open("F0_curve", f16, 2),   open("N_pred", f16, 2),
                        open("x_source_0", f16, 2), open("x_source_1", f16, 2), open("style_timbre", f16, 2)};
            g.outputs = {open("x_pre", f32, 2)};
            g.initializers.push_back(floatInitializer("onesW", {kWidth, 1}, std::vector<float>(kWidth, 1.0f)));
            // Only asr is read: its hidden mean {1, f} times onesW {64, 1} broadcasts to {64, f}.
            g.nodes = {cast("asr", "a"), mean("a", "1", "am", 0), node("Mul", {"am", "onesW"}, "x_pre")};
            break;
        case KokoroAneStage::tail:
            g.inputs = {open("x_pre", f32, 2)};
            g.outputs = {open("audio", f32, 2)};
            g.initializers.push_back(floatInitializer("ones600", {600}, std::vector<float>(600, 1.0f)));
            g.initializers.push_back(int64Initializer("flat", {2}, {1, -1}));
            // Mean over rows {1, f}, unsqueezed to {1, f, 1}, times 600 ones {1, f, 600}, reshaped
            // by {1, -1} to {1, 600f}.
            g.nodes = {mean("x_pre", "0", "m", 1), node("Unsqueeze", {"m", "ax2"}, "col"),
                       node("Mul", {"col", "ones600"}, "wide"), node("Reshape", {"wide", "flat"}, "audio")};
            break;
    }
    return g;
}

// A store whose models are loaded directly from `folder`'s bundles.
class DirectStore : public auralith::KokoroAneModelStore {
public:
    DirectStore(platform::Executor& ex, const auralith::KokoroAneResourceDownloader& d, std::map<KokoroAneStage, Model> m)
        : KokoroAneModelStore(ex, d, std::nullopt, {}, auralith::KokoroAneVariant::english), models_(std::move(m)) {}
    // .at throws for a stage missing from the map.
    platform::Task<platform::Result<Model>> model(KokoroAneStage stage) override { co_return models_.at(stage); }

private:
    std::map<KokoroAneStage, Model> models_;
};

struct Fixture {
    platform::ManualExecutor ex;
    // Never asked for anything: the stores hand out their models directly.
    platform::FakeHttpClient http;
    auralith::ModelRegistry registry{platform::Environment(std::map<std::string, std::string>{})};
    auralith::SystemInfoReporter reporter{ex};
    auralith::DownloadUtils downloads{http, registry, reporter};
    auralith::KokoroAneResourceDownloader downloader{downloads, http, registry};
    RuntimeRegistry zeroRegistry;
    std::shared_ptr<auralith::KokoroAneModelStore> zeroStore, onnxStore;
    // Description of the last ONNX load that failed; empty means every stage loaded.
    std::string onnxError;

    Fixture() {
        zeroRegistry.add(std::make_shared<ZeroRuntime>());
        std::map<KokoroAneStage, Model> zero, onnx;
        for (const auto stage : auralith::allKokoroAneStages) {
            const auto file = std::string(auralith::modelFileName(stage));
            const auto zeroBundle = benchFolder() / "zero" / file;
            (void)writeModelBundle(zeroBundle, auralith::testmodels::kokoroStageDescription(stage), ZeroRuntime::kName);
            zero.emplace(stage, *Model::load(zeroBundle, {}, zeroRegistry));
            const auto onnxBundle = benchFolder() / "onnx" / file;
            fs::create_directories(onnxBundle);
            (void)writeOnnxModel(onnxBundle / "model.onnx", standInStage(stage));
            (void)writeModelBundle(onnxBundle, auralith::testmodels::kokoroStageDescription(stage, DataType::int64),
                                   kOnnxRuntimeName, R"({"model": "model.onnx", "intraOpThreads": 1})");
            auto loaded = Model::load(onnxBundle);
            // A failure does not stop the loop, so later stages are still tried and the last error
            // is kept.
            if (!loaded) onnxError = loaded.error().description;
            else onnx.emplace(stage, *loaded);
        }
        zeroStore = std::make_shared<DirectStore>(ex, downloader, std::move(zero));
        // onnxStore stays null when any stage failed, which BM_SynthesisOnOnnxStandInStages
        // reports as a skip.
        if (onnxError.empty()) onnxStore = std::make_shared<DirectStore>(ex, downloader, std::move(onnx));
    }
};

Fixture& fixture() {
    // Built on the first call, so bundle writing and model loading happen once and before any
    // timed loop that calls fixture() first.
    static Fixture f;
    return f;
}

void synthesizeWith(benchmark::State& state, const std::shared_ptr<auralith::KokoroAneModelStore>& store) {
    auto& f = fixture();
    std::vector<std::int32_t> ids(kTokens, 5);
    // 512 ids of 5 with 0 at each end; the same 128-float style serves as both style arguments.
    ids.front() = ids.back() = 0;
    const std::vector<float> style(128, 0.25f);
    for (auto _ : state) {
        auto h = platform::spawn(f.ex, auralith::KokoroAneSynthesizer::synthesize(ids, style, style, 1.0f, store));
        // The manual executor makes progress only while driven here, until the task finishes or
        // 120 seconds pass.
        f.ex.runUntil([&] { return h.done(); }, std::chrono::seconds(120));
        const auto& result = h.value();
        if (!result) {
            state.SkipWithError(result.error().description.c_str());
            return;
        }
        // 2000 frames show that the fixed durations reached alignment.
        if (result->acousticFrames != kFrames) {
            state.SkipWithError("unexpected frame count");
            return;
        }
        benchmark::DoNotOptimize(result->samples.data());
    }
}

void BM_SynthesisGlueOnZeroComputeStages(benchmark::State& state) { synthesizeWith(state, fixture().zeroStore); }

void BM_SynthesisOnOnnxStandInStages(benchmark::State& state) {
    auto& f = fixture();
    if (!f.onnxStore) {
        state.SkipWithError(("ONNX Runtime stand-ins unavailable: " + f.onnxError).c_str());
        return;
    }
    synthesizeWith(state, f.onnxStore);
}

// ---- Voice packs ---------------------------------------------------------------------

fs::path packFile() {
    // Written once on first call, then reused by every voice-pack benchmark.
    static const fs::path file = [] {
        const auto p = benchFolder() / "af_heart.bin";
        std::ofstream(p, std::ios::binary) << auralith::testmodels::kokoroVoicePackBytes(0.0f);
        return p;
    }();
    return file;
}

void BM_VoicePackLoad(benchmark::State& state) {
    const auto file = packFile();
    for (auto _ : state) {
        auto pack = auralith::KokoroAneVoicePack::fromContentsOf(file);
        if (!pack) {
            state.SkipWithError(pack.error().description.c_str());
            return;
        }
        benchmark::DoNotOptimize(pack->storage().data());
    }
}

void BM_PlainReadOfThePackFile(benchmark::State& state) {
    const auto file = packFile();
    for (auto _ : state) {
        std::ifstream in(file, std::ios::binary);
        // 522,240 bytes = 510 rows · 256 floats · 4 bytes.
        std::vector<char> bytes(522240);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        benchmark::DoNotOptimize(bytes.data());
    }
}

void BM_StylePick(benchmark::State& state) {
    const auto pack = *auralith::KokoroAneVoicePack::fromContentsOf(packFile());
    std::int64_t n = 0;
    for (auto _ : state) {
        // Cycles through indices 0 … 599; how an index maps to stored rows is decided by the pack.
        auto style = pack.style(n++ % 600);
        benchmark::DoNotOptimize(style.styleS.data());
        benchmark::DoNotOptimize(style.styleTimbre.data());
    }
}

void BM_Copy256Floats(benchmark::State& state) {
    const auto pack = *auralith::KokoroAneVoicePack::fromContentsOf(packFile());
    std::int64_t n = 0;
    for (auto _ : state) {
        // Row offset (n % 510) · 256, so the last row starts at float 130,304 and ends at 130,560,
        // the pack's full size.
        const auto* row = pack.storage().data() + (n++ % 510) * 256;
        std::vector<float> copy(row, row + 256);
        benchmark::DoNotOptimize(copy.data());
    }
}

}  // namespace

// MinTime(2.0) puts "/min_time:2.000" in the benchmark's name, which the ratio targets below must
// spell exactly.
BENCHMARK(BM_SynthesisGlueOnZeroComputeStages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SynthesisOnOnnxStandInStages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_VoicePackLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainReadOfThePackFile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StylePick)->UseRealTime();
BENCHMARK(BM_Copy256Floats)->UseRealTime();

// Glue on zero-compute stages must take at most a tenth of the ONNX synthesis time.
PARLOWEN_RATIO_TARGET("BM_SynthesisGlueOnZeroComputeStages/min_time:2.000/real_time", "BM_SynthesisOnOnnxStandInStages/min_time:2.000/real_time", 0.1);
PARLOWEN_RATIO_TARGET("BM_VoicePackLoad/real_time", "BM_PlainReadOfThePackFile/real_time", 1.5);
// Both sides read from the same loaded pack, so neither side's time includes loading the file.
PARLOWEN_RATIO_TARGET("BM_StylePick/real_time", "BM_Copy256Floats/real_time", 2.0);

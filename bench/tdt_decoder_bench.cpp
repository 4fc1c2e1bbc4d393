// The greedy TDT decode of a [1, 1024, 188] encoder output, blank-heavy and
// token-heavy, on ONNX Runtime with the tiny generated graphs, within 1.2× of
// running the same graphs the same number of times directly through ORT, and
// within an absolute budget. Zero-cost fakes only count the runs a decode makes. Without ONNX Runtime
// its benchmarks report an error and nothing is checked.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/asr/TdtDecoderV3.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "bench/ZeroCostTdtNetworks.h"
#include "platform/ml/Model.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/OnnxRuntimeLibrary.h"

namespace {

using namespace platform::ml;
using auralith::TdtDecoderV3;
namespace fs = std::filesystem;

constexpr int kHidden = 1024;
constexpr int kFrames = 188;
constexpr int kBlank = 8192;

// Frames of the toy joint's script (token, second token, duration class, probability).
using Script = std::vector<std::vector<float>>;

// Mostly blank: a token every twelfth frame.
Script blankHeavy() {
    Script s(kFrames, std::vector<float>{kBlank, 0, 1, 0.5f});
    for (int t = 3; t < kFrames; t += 12) s[t] = {float(5 + (t / 12) % 4), 0, 1, 0.9f};
    return s;
}

// A token on every frame, and every eighth frame two tokens that keep the
// decoder on the frame until its symbol limit moves it on.
Script tokenHeavy() {
    Script s(kFrames);
    for (int t = 0; t < kFrames; ++t) s[t] = t % 8 == 7 ? std::vector<float>{7, 8, 0, 0.7f} : std::vector<float>{float(5 + t % 2), 0, 1, 0.8f};
    return s;
}

// Predictions the fakes were asked for.
struct FakeCalls {
    int decoder = 0;
    int joint = 0;
    void reset() { decoder = joint = 0; }
};
FakeCalls& calls() {
    static FakeCalls c;
    return c;
}

class FakeRuntime final : public ModelRuntime {
public:
    static constexpr const char* kName = "parlowen-bench-fake";
    std::string name() const override { return kName; }
    platform::Result<std::unique_ptr<ModelEngine>> load(const ModelBundle& bundle, const ModelConfiguration&) override {
        if (bundle.path.filename() == "FakeJoint.mlmodelc")
            return std::unique_ptr<ModelEngine>(new bench::ZeroCostJoint(kBlank, [] { ++calls().joint; }));
        return std::unique_ptr<ModelEngine>(new bench::ZeroCostPrediction(1, [] { ++calls().decoder; }));
    }
};

const fs::path& folder() { return bench::tempFolder("parlowen-tdt-bench"); }

// The models of both sides, loaded once.
struct Models {
    std::string error;      // the ONNX side cannot run
    RuntimeRegistry registry;
    std::shared_ptr<OnnxModelRuntime> onnx;
    Model fakeDecoder, fakeJoint, onnxDecoder, onnxJoint;
    OrtSession* bareDecoder = nullptr;
    OrtSession* bareJoint = nullptr;
};

platform::Result<Model> load(Models& m, const std::string& name) {
    return Model::load(folder() / (name + ".mlmodelc"), {}, m.registry);
}

bool writeOnnx(const std::string& name, const OnnxGraph& graph, const ModelDescription& description, std::string& error) {
    const auto dir = folder() / (name + ".mlmodelc");
    fs::create_directories(dir);
    auto w = writeOnnxModel(dir / "model.onnx", graph);
    if (w) w = writeModelBundle(dir, description, kOnnxRuntimeName, R"({"model":"model.onnx"})");
    if (!w) error = w.error().description;
    return static_cast<bool>(w);
}

// A bare session with the options the ml layer gives ORT.
OrtSession* openBare(const OnnxModelRuntime& runtime, const fs::path& onnx) {
    const auto& lib = runtime.library();
    const OrtApi* api = lib.api;
    OrtSessionOptions* options = nullptr;
    OrtSession* session = nullptr;
    const bool good = lib.check(api->CreateSessionOptions(&options)) &&
                      lib.check(api->SetIntraOpNumThreads(options, 1)) &&
                      lib.check(api->SetInterOpNumThreads(options, 1)) &&
                      lib.check(api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL)) &&
                      lib.check(api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0")) &&
                      lib.check(api->CreateSession(lib.env, onnx.c_str(), options, &session));
    if (options) api->ReleaseSessionOptions(options);
    return good ? session : nullptr;
}

void makeModels(Models& m) {
    m.registry.add(std::make_shared<FakeRuntime>());
    using namespace auralith::testing;
    auto fakeDecoder = writeModelBundle(folder() / "FakeDecoder.mlmodelc", predictionDescription(1), FakeRuntime::kName);
    auto fakeJoint = writeModelBundle(folder() / "FakeJoint.mlmodelc", jointDescription(kHidden, false), FakeRuntime::kName);
    if (!fakeDecoder || !fakeJoint) return void(m.error = "cannot write the fake bundles");
    auto d = load(m, "FakeDecoder");
    auto j = load(m, "FakeJoint");
    if (!d || !j) return void(m.error = (d ? j.error() : d.error()).description);
    m.fakeDecoder = *d;
    m.fakeJoint = *j;

    auto runtime = OnnxModelRuntime::open();
    if (!runtime) return void(m.error = runtime.error().description);
    m.onnx = *runtime;
    m.registry.add(m.onnx);
    if (!writeOnnx("OnnxDecoder", toyLstmGraph(), predictionDescription(1), m.error) ||
        !writeOnnx("OnnxJoint", toyJointGraph(kHidden, kBlank), jointDescription(kHidden, false), m.error))
        return;
    auto od = load(m, "OnnxDecoder");
    auto oj = load(m, "OnnxJoint");
    if (!od || !oj) return void(m.error = (od ? oj.error() : od.error()).description);
    m.onnxDecoder = *od;
    m.onnxJoint = *oj;
    m.bareDecoder = openBare(*m.onnx, folder() / "OnnxDecoder.mlmodelc" / "model.onnx");
    m.bareJoint = openBare(*m.onnx, folder() / "OnnxJoint.mlmodelc" / "model.onnx");
    if (!m.bareDecoder || !m.bareJoint) m.error = "cannot open a bare session";
}

Models& models() {
    static const std::unique_ptr<Models> m = [] {
        auto made = std::make_unique<Models>();
        makeModels(*made);
        return made;
    }();
    return *m;
}

// One decode of `script` with its own fresh state, on the given networks.
struct Decode {
    platform::ml::MultiArray encoder;
    auralith::TdtDecoderState state;
    TdtDecoderV3 decoder{auralith::ASRConfig(16000, auralith::TdtConfig::defaultValue(), kHidden)};

    explicit Decode(const Script& script)
        : encoder(auralith::testing::encoderOutput(script, kHidden)), state(*auralith::TdtDecoderState::init(1)) {}

    platform::Result<auralith::TdtHypothesis> run(const Model& prediction, const Model& joint) {
        // A fresh stream on the same arrays: making a state is not part of a decode.
        state.reset();
        auralith::TdtDecodeArguments a;
        a.encoderOutput = encoder;
        a.encoderSequenceLength = a.actualAudioFrames = kFrames;
        a.decoderModel = prediction;
        a.jointModel = joint;
        a.decoderState = &state;
        a.isLastChunk = true;
        return decoder.decode(a);
    }
};

struct BareOnnx {
    std::vector<MultiArray> arrays;
    std::vector<OrtValue*> predictionValues, jointValues;
    std::vector<const char*> predictionIn{"targets", "target_length", "h_in", "c_in"}, predictionOut{"decoder", "h_out", "c_out"};
    std::vector<const char*> jointIn{"encoder_step", "decoder_step"}, jointOut{"token_id", "token_prob", "duration"};
    explicit BareOnnx(const OnnxRuntimeLibrary& lib) {
        OrtMemoryInfo* memory = nullptr;
        if (!lib.check(lib.api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory))) return;
        auto add = [&](std::vector<OrtValue*>& into, const Shape& shape, DataType type) {
            arrays.push_back(*MultiArray::make(shape, type));
            const auto& a = arrays.back();
            OrtValue* v = nullptr;
            (void)lib.check(lib.api->CreateTensorWithDataAsOrtValue(
                memory, a.data(), static_cast<std::size_t>(a.count()) * bytesPerElement(type), a.shape().data(),
                a.shape().size(),
                type == DataType::int32 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v));
            into.push_back(v);
        };
        add(predictionValues, {1, 1}, DataType::int32);
        add(predictionValues, {1}, DataType::int32);
        add(predictionValues, {1, 1, 640}, DataType::float32);
        add(predictionValues, {1, 1, 640}, DataType::float32);
        add(jointValues, {1, kHidden, 1}, DataType::float32);
        add(jointValues, {1, 640, 1}, DataType::float32);
        lib.api->ReleaseMemoryInfo(memory);
    }
    bool run(const OnnxRuntimeLibrary& lib, OrtSession* session, bool joint) {
        auto& in = joint ? jointIn : predictionIn;
        auto& out = joint ? jointOut : predictionOut;
        auto& values = joint ? jointValues : predictionValues;
        OrtValue* outputs[3] = {nullptr, nullptr, nullptr};
        const bool ran = static_cast<bool>(
            lib.check(lib.api->Run(session, nullptr, in.data(), values.data(), in.size(), out.data(), out.size(), outputs)));
        for (auto* v : outputs)
            if (v) lib.api->ReleaseValue(v);
        return ran;
    }
};

// The same number of each prediction, interleaved, with nothing else.
template <class RunOne>
bool bareLoop(int predictions, int joints, RunOne runOne) {
    for (int i = 0; i < std::max(predictions, joints); ++i) {
        if (i < predictions && !runOne(false)) return false;
        if (i < joints && !runOne(true)) return false;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// Each iteration runs both sides and times only its own, so both see the
// same load on the shared machine. False (with the error set) when a side fails.
template <class DecodeOnce, class BareOnce>
bool timeSides(benchmark::State& state, bool timeDecode, DecodeOnce decodeOnce, BareOnce bareOnce) {
    double fastest = 1e9;
    for (auto _ : state) {
        if (!(timeDecode ? bareOnce() : decodeOnce())) return state.SkipWithError("the untimed side failed"), false;
        const auto start = Clock::now();
        const bool ran = timeDecode ? decodeOnce() : bareOnce();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        fastest = std::min(fastest, seconds);
        if (!ran) return state.SkipWithError("a run failed"), false;
    }
    // The fastest run, which load on a shared machine disturbs least.
    state.counters["fastest_us"] = fastest * 1e6;
    return true;
}
void decodeOnOnnx(benchmark::State& state, const Script& script, bool timeDecode) {
    auto& m = models();
    if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
    Decode decode(script);
    auto& c = calls();
    c.reset();
    auto onFakes = decode.run(m.fakeDecoder, m.fakeJoint);
    const int predictions = c.decoder, joints = c.joint;
    auto onOnnx = decode.run(m.onnxDecoder, m.onnxJoint);
    if (!onFakes || !onOnnx) return state.SkipWithError("a decode failed");
    // The fakes and the graphs compute the same, so they take the same runs.
    if (onFakes->ySequence != onOnnx->ySequence || onFakes->timestamps != onOnnx->timestamps)
        return state.SkipWithError("the graphs decode differently from the fakes");
    const auto& lib = m.onnx->library();
    BareOnnx bare(lib);
    auto runOne = [&](bool joint) { return bare.run(lib, joint ? m.bareJoint : m.bareDecoder, joint); };

    if (!timeSides(state, timeDecode, [&] { return static_cast<bool>(decode.run(m.onnxDecoder, m.onnxJoint)); },
                   [&] { return bareLoop(predictions, joints, runOne); }))
        return;
    state.counters["predictions"] = predictions;
    state.counters["joints"] = joints;
}

void BM_TdtBlankHeavyOnnxBare(benchmark::State& s) { decodeOnOnnx(s, blankHeavy(), false); }
void BM_TdtBlankHeavyOnnxDecode(benchmark::State& s) { decodeOnOnnx(s, blankHeavy(), true); }
void BM_TdtTokenHeavyOnnxBare(benchmark::State& s) { decodeOnOnnx(s, tokenHeavy(), false); }
void BM_TdtTokenHeavyOnnxDecode(benchmark::State& s) { decodeOnOnnx(s, tokenHeavy(), true); }

BENCHMARK(BM_TdtBlankHeavyOnnxBare)->UseManualTime();
BENCHMARK(BM_TdtBlankHeavyOnnxDecode)->UseManualTime();
BENCHMARK(BM_TdtTokenHeavyOnnxBare)->UseManualTime();
BENCHMARK(BM_TdtTokenHeavyOnnxDecode)->UseManualTime();

PARLOWEN_RATIO_TARGET("BM_TdtBlankHeavyOnnxDecode/manual_time", "BM_TdtBlankHeavyOnnxBare/manual_time", 1.2);
PARLOWEN_RATIO_TARGET("BM_TdtTokenHeavyOnnxDecode/manual_time", "BM_TdtTokenHeavyOnnxBare/manual_time", 1.2);
// The package's pipeline on the tiny graphs: 188 encoder frames (15 s of
// audio) decoded in a small part of a second.
PARLOWEN_BUDGET("BM_TdtBlankHeavyOnnxDecode/manual_time", 0.05);
PARLOWEN_BUDGET("BM_TdtTokenHeavyOnnxDecode/manual_time", 0.05);

}  // namespace

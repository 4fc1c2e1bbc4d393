// The recogniser's own share of a transcription on a published Parakeet TDT
// export: 15 s of audio through the host front end, the encoder and the
// greedy decode of the fused decoder-joint, on ONNX Runtime with generated
// graphs of the published interface and of the export's sizes where they
// matter per decoder step (a 2-layer 640-wide LSTM, the 1024 -> 640 joint,
// 1030 scores). The encoder does a sixth of the real one's arithmetic (96
// 1024 x 1024 products per frame), so the share it leaves the host is larger
// than with the real one. Time inside ONNX Runtime is measured around every
// model run of the same transcriptions; the host's share (front end, decode
// loop, scores, glue) must stay under 5 %: the total within 1.053 x the time
// in ONNX Runtime. Without ONNX Runtime the benchmarks report an error.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Auralith/asr/AsrManager.h"
#include "Auralith/asr/testing/PublishedTdtModels.h"
#include "bench/BenchMain.h"
#include "bench/RunTask.h"
#include "bench/TempFolder.h"
#include "platform/ml/Model.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"

namespace {

using namespace platform::ml;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTokens = 1025;  // v2: blank 1024
constexpr int kScores = kTokens + 5;
constexpr int kEncoderProducts = 96;
constexpr int kThreads = 4;

const fs::path& folder() { return bench::tempFolder("parlowen-parakeet-bench"); }

// Small deterministic weights.
std::vector<float> weights(std::size_t count, std::uint32_t seed, float scale) {
    std::vector<float> w(count);
    for (auto& v : w) {
        seed = seed * 1664525u + 1013904223u;
        v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2.0f * scale;
    }
    return w;
}

// audio_signal [N, 128, T], length [N] -> outputs [N, 1024, ceil(T / 8)]:
// every eighth frame, projected to 1024 and through kEncoderProducts
// products with one shared 1024 x 1024 weight.
OnnxGraph encoderGraph() {
    OnnxGraph g;
    g.inputs = {{"audio_signal", DataType::float32, {std::nullopt, 128, std::nullopt}},
                {"length", DataType::int64, {std::nullopt}}};
    g.outputs = {{"outputs", DataType::float32, {std::nullopt, 1024, std::nullopt}},
                 {"encoded_lengths", DataType::int64, {std::nullopt}}};
    g.initializers = {floatInitializer("w_in", {128, 1024}, weights(128 * 1024, 1, 0.1f)),
                      floatInitializer("w", {1024, 1024}, weights(1024 * 1024, 2, 0.03f)),
                      int64Initializer("pads", {6}, {0, 0, 0, 0, 0, 4}),
                      int64Initializer("starts", {1}, {4}),
                      int64Initializer("ends", {1}, {1LL << 40}),
                      int64Initializer("axes", {1}, {2}),
                      int64Initializer("steps", {1}, {8}),
                      int64Initializer("seven", {1}, {7}),
                      int64Initializer("eight", {1}, {8})};
    g.nodes = {{"Pad", {"audio_signal", "pads"}, {"padded"}},
               {"Slice", {"padded", "starts", "ends", "axes", "steps"}, {"frames"}},
               {"Transpose", {"frames"}, {"time_major"}, {{"perm", std::nullopt, {0, 2, 1}}}},
               {"MatMul", {"time_major", "w_in"}, {"h0"}}};
    std::string last = "h0";
    for (int i = 1; i <= kEncoderProducts; ++i) {
        const std::string product = "m" + std::to_string(i), out = "h" + std::to_string(i);
        g.nodes.push_back({"MatMul", {last, "w"}, {product}});
        g.nodes.push_back({"Tanh", {product}, {out}});
        last = out;
    }
    g.nodes.push_back({"Transpose", {last}, {"outputs"}, {{"perm", std::nullopt, {0, 2, 1}}}});
    g.nodes.push_back({"Add", {"length", "seven"}, {"rounded"}});
    g.nodes.push_back({"Div", {"rounded", "eight"}, {"encoded_lengths"}});
    return g;
}

// The fused decoder-joint at the export's sizes: an embedding, two LSTM
// layers of 640 (sharing weights, to keep the files small), the joint.
// Biases make most frames blank with a duration of one.
OnnxGraph decoderJointGraph() {
    OnnxGraph g;
    g.inputs = {{"encoder_outputs", DataType::float32, {std::nullopt, 1024, 1}},
                {"targets", DataType::int32, {std::nullopt, 1}},
                {"target_length", DataType::int32, {std::nullopt}},
                {"input_states_1", DataType::float32, {2, std::nullopt, 640}},
                {"input_states_2", DataType::float32, {2, std::nullopt, 640}}};
    g.outputs = {{"outputs", DataType::float32, {std::nullopt, std::nullopt, std::nullopt, kScores}},
                 {"prednet_lengths", DataType::int32, {std::nullopt}},
                 {"output_states_1", DataType::float32, {2, std::nullopt, 640}},
                 {"output_states_2", DataType::float32, {2, std::nullopt, 640}}};
    std::vector<float> bias(kScores, 0.0f);
    bias[kTokens - 1] = 2.0f;  // the blank
    bias[kTokens + 1] = 2.0f;  // duration 1
    g.initializers = {floatInitializer("embedding", {kTokens, 640}, weights(kTokens * 640, 3, 0.1f)),
                      floatInitializer("lstm_w", {1, 2560, 640}, weights(2560 * 640, 4, 0.04f)),
                      floatInitializer("lstm_r", {1, 2560, 640}, weights(2560 * 640, 5, 0.04f)),
                      floatInitializer("joint_e", {1024, 640}, weights(1024 * 640, 6, 0.03f)),
                      floatInitializer("joint_p", {640, 640}, weights(640 * 640, 7, 0.04f)),
                      floatInitializer("joint_o", {640, kScores}, weights(640 * kScores, 8, 0.1f)),
                      floatInitializer("joint_b", {kScores}, bias),
                      int64Initializer("zero", {1}, {0}), int64Initializer("one", {1}, {1}),
                      int64Initializer("two", {1}, {2}), int64Initializer("seq", {3}, {1, 1, 640}),
                      int64Initializer("row", {2}, {1, 640}), int64Initializer("frame", {2}, {1, 1024}),
                      int64Initializer("scores", {4}, {1, 1, 1, kScores})};
    const std::vector<OnnxAttribute> lstm{{"hidden_size", 640, {}}};
    g.nodes = {
        {"Gather", {"embedding", "targets"}, {"embedded"}, {{"axis", 0, {}}}},
        {"Reshape", {"embedded", "seq"}, {"x1"}},
        {"Slice", {"input_states_1", "zero", "one", "zero"}, {"h1_in"}},
        {"Slice", {"input_states_2", "zero", "one", "zero"}, {"c1_in"}},
        {"Slice", {"input_states_1", "one", "two", "zero"}, {"h2_in"}},
        {"Slice", {"input_states_2", "one", "two", "zero"}, {"c2_in"}},
        {"LSTM", {"x1", "lstm_w", "lstm_r", "", "", "h1_in", "c1_in"}, {"y1", "h1", "c1"}, lstm},
        {"Reshape", {"y1", "seq"}, {"x2"}},
        {"LSTM", {"x2", "lstm_w", "lstm_r", "", "", "h2_in", "c2_in"}, {"y2", "h2", "c2"}, lstm},
        {"Concat", {"h1", "h2"}, {"output_states_1"}, {{"axis", 0, {}}}},
        {"Concat", {"c1", "c2"}, {"output_states_2"}, {{"axis", 0, {}}}},
        {"Reshape", {"y2", "row"}, {"prediction"}},
        {"Reshape", {"encoder_outputs", "frame"}, {"encoded"}},
        {"MatMul", {"encoded", "joint_e"}, {"from_encoder"}},
        {"MatMul", {"prediction", "joint_p"}, {"from_prediction"}},
        {"Add", {"from_encoder", "from_prediction"}, {"joined"}},
        {"Relu", {"joined"}, {"activated"}},
        {"MatMul", {"activated", "joint_o"}, {"raw"}},
        {"Add", {"raw", "joint_b"}, {"biased"}},
        {"Reshape", {"biased", "scores"}, {"outputs"}},
        {"Identity", {"target_length"}, {"prednet_lengths"}},
    };
    return g;
}

// ONNX Runtime with a clock around every model run.
class TimedEngine final : public ModelEngine {
public:
    TimedEngine(std::unique_ptr<ModelEngine> inner, std::atomic<std::int64_t>& nanoseconds)
        : inner_(std::move(inner)), nanoseconds_(nanoseconds) {}
    platform::Result<FeatureMap> predict(const PredictionRequest& request) override {
        const auto start = Clock::now();
        auto out = inner_->predict(request);
        add(start);
        return out;
    }
    platform::Status predictInto(const PredictionRequest& request, FeatureMap& outputs) override {
        const auto start = Clock::now();
        auto out = inner_->predictInto(request, outputs);
        add(start);
        return out;
    }
    platform::Status acceptOutputBackings(const PredictionRequest& request) override {
        return inner_->acceptOutputBackings(request);
    }
    std::optional<ModelDescription> graphDescription() const override { return inner_->graphDescription(); }

private:
    void add(Clock::time_point start) {
        nanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
    std::unique_ptr<ModelEngine> inner_;
    std::atomic<std::int64_t>& nanoseconds_;
};

class TimedRuntime final : public ModelRuntime {
public:
    explicit TimedRuntime(std::shared_ptr<OnnxModelRuntime> inner) : inner_(std::move(inner)) {}
    std::string name() const override { return kOnnxRuntimeName; }
    platform::Result<std::unique_ptr<ModelEngine>> load(const ModelBundle& bundle,
                                                        const ModelConfiguration& configuration) override {
        auto engine = inner_->load(bundle, configuration);
        if (!engine) return platform::fail(engine.error());
        return std::unique_ptr<ModelEngine>(new TimedEngine(std::move(*engine), nanoseconds));
    }
    std::atomic<std::int64_t> nanoseconds{0};

private:
    std::shared_ptr<OnnxModelRuntime> inner_;
};

struct Setup {
    std::string error;
    RuntimeRegistry registry;
    std::shared_ptr<TimedRuntime> timed;
    std::shared_ptr<auralith::AsrManager> manager;
};

Setup& setup() {
    static const std::unique_ptr<Setup> s = [] {
        auto made = std::make_unique<Setup>();
        auto ort = OnnxModelRuntime::open();
        if (!ort) {
            made->error = ort.error().description;
            return made;
        }
        made->timed = std::make_shared<TimedRuntime>(*ort);
        made->registry.add(made->timed);
        auto load = [&](const std::string& name, const OnnxGraph& graph) -> platform::Result<Model> {
            const auto bundle = folder() / (name + ".mlmodelc");
            if (auto w = auralith::testing::writePublishedBundle(bundle, graph, name + ".onnx", kThreads); !w)
                return platform::fail(w.error());
            return Model::load(bundle, {}, made->registry);
        };
        auto encoder = load("encoder", encoderGraph());
        auto fused = load("decoder_joint", decoderJointGraph());
        if (!encoder || !fused) {
            made->error = (encoder ? fused.error() : encoder.error()).description;
            return made;
        }
        auralith::PublishedParakeetGraphs graphs;
        graphs.encoder = *encoder;
        graphs.decoderJoint = *fused;
        graphs.vocabulary = auralith::testing::publishedVocabulary(kTokens);
        auto models = auralith::AsrModels::fromPublished(std::move(graphs));
        if (!models) {
            made->error = models.error().description;
            return made;
        }
        made->manager = auralith::AsrManager::create(auralith::ASRConfig::defaultValue(), std::move(*models));
        return made;
    }();
    return *s;
}

// Speech-like audio: a few tones that come and go.
std::vector<float> audio(std::size_t samples) {
    std::vector<float> a(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        a[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)) +
                                  0.05 * std::sin(2 * M_PI * 1800 * t));
    }
    return a;
}

// The transcriptions' times, total and inside ONNX Runtime, summed.
struct Measured {
    double total = 0, inRuntime = 0;
    int runs = 0;
};
Measured& measured() {
    static Measured m;
    return m;
}

void BM_PublishedTranscribe15s(benchmark::State& state) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const auto samples = audio(240000);  // 15 s
    auto once = [&]() -> std::optional<std::pair<double, double>> {
        auto decoderState = *auralith::TdtDecoderState::init(2);
        const std::int64_t before = s.timed->nanoseconds.load();
        const auto start = Clock::now();
        auto result = bench::run(platform::ml::predictionExecutor(), s.manager->transcribe(samples, &decoderState));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!result) return std::nullopt;
        return std::pair{seconds, static_cast<double>(s.timed->nanoseconds.load() - before) / 1e9};
    };
    // The first transcription makes what later ones reuse (plans, buffers, the runtime's arenas).
    if (!once()) return state.SkipWithError("a transcription failed");
    auto& m = measured();
    m = {};
    for (auto _ : state) {
        auto times = once();
        if (!times) return state.SkipWithError("a transcription failed");
        m.total += times->first;
        m.inRuntime += times->second;
        ++m.runs;
        state.SetIterationTime(times->first);
    }
    state.counters["host_share_percent"] = 100.0 * (m.total - m.inRuntime) / m.total;
}

// The time inside ONNX Runtime of the same transcriptions, so that the ratio
// of the two compares like with like on a shared machine.
void BM_PublishedTranscribe15sInOnnxRuntime(benchmark::State& state) {
    const auto& m = measured();
    if (m.runs == 0) return state.SkipWithError("the transcriptions did not run");
    for (auto _ : state) state.SetIterationTime(m.inRuntime / m.runs);
}

const bool registered = [] {
    auto* total = benchmark::RegisterBenchmark("BM_PublishedTranscribe15s", BM_PublishedTranscribe15s)
                      ->UseManualTime()
                      ->Unit(benchmark::kMillisecond);
    // Several transcriptions (a full run): the share is a mean, not one sample.
    if (!std::getenv("PARLOWEN_BENCH_BRIEF")) total->MinTime(5.0);
    benchmark::RegisterBenchmark("BM_PublishedTranscribe15sInOnnxRuntime", BM_PublishedTranscribe15sInOnnxRuntime)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return true;
}();

// Host share under 5 %: total / time in ONNX Runtime at most 1 / 0.95.
PARLOWEN_RATIO_TARGET("BM_PublishedTranscribe15s/min_time:5.000/manual_time", "BM_PublishedTranscribe15sInOnnxRuntime/manual_time",
                      1.053);

}  // namespace

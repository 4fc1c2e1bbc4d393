// The on-device voice on the published single-graph interface, on ONNX
// Runtime: a generated graph with the onnx-community export's inputs and
// output whose compute grows with the ids (24 512×512 layers per id), as a
// real graph's does.
// - Time to first audio: a fresh voice loads the graph, the vocabulary and
//   the voice pack and speaks a first sentence.
// - A warm sentence through the voice (ids, style row, speed, prediction, WAV)
//   against the same prediction of the graph run directly with the same
//   inputs: at most 1.05, the host's share outside ONNX Runtime under 5 %.
//   The real-time factor (seconds of work per second of audio) is reported;
//   it is the generated graph's, not the real model's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/kokoro-ane/KokoroSingleGraph.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "bench/BenchMain.h"
#include "bench/RunTask.h"
#include "bench/TempFolder.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
namespace kt = auralith::testing;

// A sentence of 150 phonemes, every one in the vocabulary (so T = 152 ids both ways).
const std::string kPhonemes = [] {
    std::string s;
    while (s.size() < 150) s += "hAlO wɜɹld ðə bɹWn fɑks ";
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size() && n < 150; ++n) {
        std::size_t len = (static_cast<unsigned char>(s[i]) < 0x80) ? 1 : 2;
        out += s.substr(i, len);
        i += len;
    }
    return out;
}();
constexpr std::int64_t kIds = 152;
constexpr std::int64_t kWidth = 512;
constexpr int kLayers = 24;

// The export's interface with weight: h = ids broadcast to [1, T, 512], then
// 24 layers tanh(h · W) (about 10^9 multiply-adds for a sentence, the order
// of the real model's work); the amplitude gets mean(h) · 0 added, so the
// layers cannot be skipped.
OnnxGraph weightedGraph() {
    OnnxGraph g = kt::kokoroExportGraph(kt::KokoroExport::onnxCommunity);
    std::vector<float> w(kWidth * kWidth);
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<float>((i * 2654435761u) % 1000) / 128000.0f - 0.0039f;
    g.initializers.push_back(floatInitializer("w", {kWidth, kWidth}, w));
    g.initializers.push_back(floatInitializer("row", {1, kWidth}, std::vector<float>(kWidth, 0.001f)));
    g.initializers.push_back(int64Initializer("axis2", {1}, {2}));
    g.initializers.push_back(floatInitializer("nothing", {}, {0.0f}));
    std::vector<OnnxNode> layers{{"Cast", {"input_ids"}, {"ids_w"}, {OnnxAttribute{"to", 1, {}, nullptr}}},
                                 {"Unsqueeze", {"ids_w", "axis2"}, {"ids_col"}, {}},
                                 {"MatMul", {"ids_col", "row"}, {"h0"}, {}}};
    std::string h = "h0";
    for (int k = 0; k < kLayers; ++k) {
        const std::string m = "m" + std::to_string(k), t = "h" + std::to_string(k + 1);
        layers.push_back({"MatMul", {h, "w"}, {m}, {}});
        layers.push_back({"Tanh", {m}, {t}, {}});
        h = t;
    }
    layers.push_back({"ReduceMean", {h}, {"h_mean"}, {OnnxAttribute{"keepdims", 0, {}, nullptr}}});
    layers.push_back({"Mul", {"h_mean", "nothing"}, {"h_zero"}, {}});
    std::vector<OnnxNode> nodes = layers;
    for (auto node : g.nodes) {
        if (node.op == "Mul" && node.inputs == std::vector<std::string>{"tone", "amplitude"}) node.inputs[1] = "amplitude_w";
        nodes.push_back(node);
        if (node.outputs.front() == "amplitude") nodes.push_back({"Add", {"amplitude", "h_zero"}, {"amplitude_w"}, {}});
    }
    g.nodes = std::move(nodes);
    return g;
}

struct Files {
    fs::path graph, vocabulary, pack;
};

const Files& files() {
    static const Files f = [] {
        const fs::path dir = bench::tempFolder("kokoro-published");
        Files out{dir / "model.onnx", dir / "tokenizer.json", dir / "af_heart.bin"};
        (void)writeOnnxModel(out.graph, weightedGraph());
        std::ofstream(out.vocabulary, std::ios::binary) << kt::kokoroVocabularyFile(kt::VocabularyFormat::tokenizerJson);
        std::ofstream(out.pack, std::ios::binary) << kt::kokoroRowPackBytes(1);
        return out;
    }();
    return f;
}

std::unique_ptr<auralith::KokoroPublishedVoice> makeVoice(platform::Executor& workers) {
    auralith::KokoroPublishedVoice::Files f;
    f.graph = files().graph;
    f.vocabulary = files().vocabulary;
    f.voices = [](const std::string&) {
        return std::optional<auralith::KokoroPublishedVoice::VoiceFile>({files().pack, std::nullopt});
    };
    return std::make_unique<auralith::KokoroPublishedVoice>(workers, std::move(f));
}

bool haveRuntime(benchmark::State& state) {
    if (RuntimeRegistry::shared().find(kOnnxRuntimeName)) return true;
    state.SkipWithError("ONNX Runtime is not installed");
    return false;
}

void BM_PublishedVoiceFirstAudio(benchmark::State& state) {
    if (!haveRuntime(state)) return;
    platform::ManualExecutor ex;
    for (auto _ : state) {
        auto voice = makeVoice(ex);
        auto wav = bench::run(ex, voice->synthesizeWavPhonemes(kPhonemes, std::nullopt, 1.0f));
        if (!wav) return state.SkipWithError(wav.error().description.c_str());
        benchmark::DoNotOptimize(wav->data());
    }
}
BENCHMARK(BM_PublishedVoiceFirstAudio)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PublishedVoiceSentence(benchmark::State& state) {
    if (!haveRuntime(state)) return;
    platform::ManualExecutor ex;
    auto voice = makeVoice(ex);
    double audioSeconds = 0, workSeconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto wav = bench::run(ex, voice->synthesizeWavPhonemes(kPhonemes, std::nullopt, 1.0f));
        workSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!wav) return state.SkipWithError(wav.error().description.c_str());
        audioSeconds += static_cast<double>((wav->size() - 44) / 2) / 24000.0;
    }
    // Seconds of work per second of speech.
    state.counters["rtf"] = audioSeconds > 0 ? workSeconds / audioSeconds : 0;
}
BENCHMARK(BM_PublishedVoiceSentence)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same prediction with inputs made once: what ONNX Runtime itself costs.
void BM_PublishedGraphDirect(benchmark::State& state) {
    if (!haveRuntime(state)) return;
    auto model = Model::loadGraph(files().graph);
    if (!model) return state.SkipWithError(model.error().description.c_str());
    const auto T = kIds;
    auto ids = MultiArray::make({1, T}, DataType::int64);
    auto style = MultiArray::make({1, 256}, DataType::float32);
    auto speed = MultiArray::make({1}, DataType::float32);
    for (std::int64_t i = 1; i + 1 < T; ++i) ids->set(i, 40);
    for (int i = 0; i < 256; ++i) style->set(i, 0.1);
    speed->set(0, 1.0);
    const DictionaryFeatureProvider inputs{{"input_ids", *ids}, {"style", *style}, {"speed", *speed}};
    for (auto _ : state) {
        auto out = model->prediction(inputs);
        if (!out) return state.SkipWithError(out.error().description.c_str());
        benchmark::DoNotOptimize(out->featureCount());
    }
}
BENCHMARK(BM_PublishedGraphDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
PARLOWEN_RATIO_TARGET("BM_PublishedVoiceSentence/real_time", "BM_PublishedGraphDirect/real_time", 1.05);

}  // namespace

// The Cohere recogniser's own work against baselines of the same run:
//  - the mel features of one 35 s window (560000 samples, 3501 frames) against
//    a direct FFTW real transform of the same windowed frames plus a sparse
//    filter bank (each band over its nonzero bins), at most 1.5×;
//  - the decode steps on a zero-cost fake decoder (caches, masks, Float16
//    logits over 16384 ids, penalty, 3-gram ban, arg-max) against the bare
//    predictions of that fake, the same number of them, at most 1.3×. The
//    timing starts at the decoder's first prediction, so the per-call set-up
//    (sixteen zeroed caches) is left out; it ends as the last prediction
//    starts, before the call releases its caches. The fake hands out two sets of
//    cache arrays in turn, like a runtime making fresh outputs, and counts
//    every step whose cache inputs are not the very arrays (same memory) it
//    returned the step before; any such step, and any allocation after the
//    first step, fails the benchmark.

#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>

#include "Auralith/asr/cohere/CoherePipeline.h"
#include "Auralith/asr/cohere/testing/CohereModels.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/audio/AllocationProbe.h"
#include "platform/ml/Model.h"

namespace {

using namespace platform::ml;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWindowSamples = 560000;
constexpr int kVocabulary = 16384;

auralith::CohereMelSpectrogram::Config melConfig() {
    return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 1.0f / (1 << 24), 1e-5f};
}

std::vector<float> speechLikeAudio() {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(kWindowSamples);
    for (int i = 0; i < kWindowSamples; ++i)
        audio[i] = 0.2f * std::sin(0.07f * static_cast<float>(i)) * std::sin(0.0003f * static_cast<float>(i)) + noise(rng);
    return audio;
}

void BM_CohereMelWindow(benchmark::State& state) {
    const auto mel = *auralith::CohereMelSpectrogram::make(melConfig());
    const auto audio = speechLikeAudio();
    for (auto _ : state) {
        auto out = mel.compute(audio);
        benchmark::DoNotOptimize(out.mel.data());
    }
    state.counters["frames"] = static_cast<double>(mel.compute(audio).mel[0].size());
}
BENCHMARK(BM_CohereMelWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frames through FFTW directly, power spectrum, sparse filter bank.
void BM_FftwSparseMelWindow(benchmark::State& state) {
    const auto reference = *auralith::CohereMelSpectrogram::make(melConfig());
    const int n = reference.nFFT(), bins = n / 2 + 1, hop = 160;
    const auto& window = reference.paddedWindow();
    struct Band {
        int first;
        std::vector<float> weights;
    };
    std::vector<Band> bands;
    for (const auto& row : reference.melFilter()) {
        int first = 0, end = bins;
        while (first < end && row[first] == 0.0f) ++first;
        while (end > first && row[end - 1] == 0.0f) --end;
        bands.push_back({first, std::vector<float>(row.begin() + first, row.begin() + end)});
    }
    const auto audio = speechLikeAudio();
    std::vector<float> padded(audio.size() + n, 0.0f);
    std::copy(audio.begin(), audio.end(), padded.begin() + n / 2);
    const std::size_t frames = (padded.size() - n) / hop + 1;
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(bins);
    const fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
    std::vector<float> power(bins);
    for (auto _ : state) {
        std::vector<float> mel(bands.size() * frames);
        for (std::size_t t = 0; t < frames; ++t) {
            const float* src = padded.data() + t * hop;
            for (int i = 0; i < n; ++i) in[i] = src[i] * window[i];
            fftwf_execute(plan);
            for (int k = 0; k < bins; ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
            for (std::size_t m = 0; m < bands.size(); ++m) {
                float sum = 0;
                const auto& b = bands[m];
                for (std::size_t k = 0; k < b.weights.size(); ++k) sum += b.weights[k] * power[b.first + k];
                mel[m * frames + t] = sum;
            }
        }
        benchmark::DoNotOptimize(mel.data());
    }
    fftwf_destroy_plan(plan);
    fftwf_free(out);
    fftwf_free(in);
}
BENCHMARK(BM_FftwSparseMelWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

PARLOWEN_RATIO_TARGET("BM_CohereMelWindow/real_time", "BM_FftwSparseMelWindow/real_time", 1.5);

// ---- Decode steps on a zero-cost decoder --------------------------------------------

// Picks 100 + step as the next id (never the end token) in Float16 logits;
// returns two sets of cache arrays in turn and checks the hand-over.
class ZeroCostDecoder final : public ModelEngine {
public:
    ZeroCostDecoder() : logits_(*MultiArray::make({1, 1, kVocabulary}, DataType::float16)) {
        for (auto& set : caches_)
            for (auto& cache : set) cache = *MultiArray::make({1, 8, 108, 128}, DataType::float16);
        for (int i = 0; i < 8; ++i) {
            names_[2 * i] = "k_cache_" + std::to_string(i);
            names_[2 * i + 1] = "v_cache_" + std::to_string(i);
            outNames_[2 * i] = names_[2 * i] + "_out";
            outNames_[2 * i + 1] = names_[2 * i + 1] + "_out";
        }
    }
    platform::Result<FeatureMap> predict(const PredictionRequest& request) override {
        FeatureMap out;
        if (auto s = predictInto(request, out); !s) return platform::fail(s.error());
        return out;
    }
    platform::Status predictInto(const PredictionRequest& request, FeatureMap& outputs) override {
        const int step = static_cast<int>(request.inputs.featureValue("position_id")->multiArrayIf()->dataAs<std::int32_t>()[0]);
        lastRun = Clock::now();
        if (step == 0) firstRun = lastRun;
        if (step == 1 && armProbe) probe.emplace();
        ++runs;
        // The same lookups on every run (the bare loop's too); only the
        // decode's later steps must find last step's arrays.
        const auto& previous = caches_[(step + 1) % 2];
        bool handedOver = true;
        for (int i = 0; i < 16; ++i) {
            const auto value = request.inputs.featureValue(names_[i]);
            handedOver = handedOver && value && value->multiArrayIf()->data() == previous[i].data();
        }
        if (step > 0 && !handedOver) ++handOverFaults;
        auto* scores = logits_.dataAs<platform::accel::Half>();
        scores[chosen_] = 0;
        chosen_ = 100 + step;
        scores[chosen_] = platform::accel::floatToHalf(10.0f);
        const auto& next = caches_[step % 2];
        std::array<std::pair<std::string_view, FeatureValue>, 17> features{{
            {"logits", logits_},
            {outNames_[0], next[0]},   {outNames_[1], next[1]},   {outNames_[2], next[2]},   {outNames_[3], next[3]},
            {outNames_[4], next[4]},   {outNames_[5], next[5]},   {outNames_[6], next[6]},   {outNames_[7], next[7]},
            {outNames_[8], next[8]},   {outNames_[9], next[9]},   {outNames_[10], next[10]}, {outNames_[11], next[11]},
            {outNames_[12], next[12]}, {outNames_[13], next[13]}, {outNames_[14], next[14]}, {outNames_[15], next[15]},
        }};
        assignFeatures(outputs, features);
        return platform::ok();
    }

    Clock::time_point firstRun, lastRun;
    int runs = 0;
    int handOverFaults = 0;
    bool armProbe = false;
    std::optional<platform::AllocationProbe> probe;

private:
    MultiArray logits_;
    std::array<std::array<MultiArray, 16>, 2> caches_;
    std::array<std::string, 16> names_, outNames_;
    int chosen_ = 0;
};

ZeroCostDecoder* engine = nullptr;

class ZeroCostRuntime final : public ModelRuntime {
public:
    std::string name() const override { return "parlowen-bench-cohere"; }
    platform::Result<std::unique_ptr<ModelEngine>> load(const ModelBundle&, const ModelConfiguration&) override {
        auto made = std::make_unique<ZeroCostDecoder>();
        engine = made.get();
        return std::unique_ptr<ModelEngine>(std::move(made));
    }
};

struct DecodeSetup {
    std::string error;
    RuntimeRegistry registry;
    Model decoder;
    MultiArray hidden;
    std::optional<auralith::CoherePipeline> pipeline;
};

DecodeSetup& setup() {
    static const std::unique_ptr<DecodeSetup> s = [] {
        auto made = std::make_unique<DecodeSetup>();
        made->registry.add(std::make_shared<ZeroCostRuntime>());
        auto description = auralith::testing::fakeDecoderDescription();
        for (auto& output : description.outputs)
            if (output.name == "logits") output = arrayFeature("logits", DataType::float16, {1, 1, kVocabulary});
        const fs::path bundle = bench::tempFolder("parlowen-cohere-bench") / "decoder.mlmodelc";
        if (auto w = writeModelBundle(bundle, description, "parlowen-bench-cohere"); !w) {
            made->error = w.error().description;
            return made;
        }
        auto loaded = Model::load(bundle, {}, made->registry);
        if (!loaded) {
            made->error = loaded.error().description;
            return made;
        }
        made->decoder = *loaded;
        made->hidden = *MultiArray::make({1, auralith::testing::kFakeEncoderFrames, 2}, DataType::float32);
        made->pipeline.emplace(*auralith::CohereMelSpectrogram::make(melConfig()));
        return made;
    }();
    return *s;
}

// 108 steps: the prompt and 99 generated ids, 3-gram ban and a penalty on.
bool decodeOnce(DecodeSetup& s, double& seconds) {
    auto ids = s.pipeline->decode(s.hidden, 438, auralith::CohereLanguage::english, 200, 3, s.decoder, true, 1.2f);
    seconds = std::chrono::duration<double>(engine->lastRun - engine->firstRun).count();
    return ids && ids->size() == 99;
}

// The same predictions with nothing else, on inputs made once.
struct Bare {
    DictionaryFeatureProvider inputs, outputs;
    explicit Bare(DecodeSetup& s) {
        FeatureMap features{{"input_id", *MultiArray::make({1, 1}, DataType::int32)},
                            {"position_id", *MultiArray::make({1, 1}, DataType::int32)},
                            {"encoder_hidden_states", s.hidden},
                            {"cross_attention_mask", *MultiArray::make({1, 1, 1, 438}, DataType::float16)},
                            {"attention_mask", *MultiArray::make({1, 1, 1, 108}, DataType::float16)}};
        for (int i = 0; i < 8; ++i) {
            features.emplace("k_cache_" + std::to_string(i), *MultiArray::make({1, 8, 108, 128}, DataType::float16));
            features.emplace("v_cache_" + std::to_string(i), *MultiArray::make({1, 8, 108, 128}, DataType::float16));
        }
        inputs = DictionaryFeatureProvider(std::move(features));
    }
    bool run(const Model& decoder, int predictions) {
        // Position 0 onwards only where the fake checks nothing: keep it at 0.
        for (int i = 0; i < predictions; ++i)
            if (!decoder.prediction(inputs, {}, outputs)) return false;
        return true;
    }
};

void decodeSteps(benchmark::State& state, bool timeDecode) {
    auto& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    double seconds = 0;
    engine->runs = 0;
    if (!decodeOnce(s, seconds)) return state.SkipWithError("the decode failed");
    // Timed: from the first prediction's start to the last one's, so
    // predictions − 1 whole steps, without the call's set-up and tear-down.
    const int predictions = engine->runs - 1;

    engine->handOverFaults = 0;
    engine->armProbe = true;
    const bool counted = decodeOnce(s, seconds);
    const double allocations = engine->probe ? static_cast<double>(engine->probe->count()) : -1;
    engine->probe.reset();
    engine->armProbe = false;
    if (!counted) return state.SkipWithError("the counted decode failed");
    if (engine->handOverFaults != 0) return state.SkipWithError("a cache input was not the previous step's output");
    if (allocations != 0)
        return state.SkipWithError(("the decode allocates after its first step: " + std::to_string(allocations)).c_str());

    Bare bare(s);
    double fastest = 1e9;
    for (auto _ : state) {
        double decodeSeconds = 0;
        bool ran = true;
        if (timeDecode) {
            (void)bare.run(s.decoder, predictions);
            ran = decodeOnce(s, decodeSeconds);
        } else {
            (void)decodeOnce(s, decodeSeconds);
            const auto start = Clock::now();
            ran = bare.run(s.decoder, predictions);
            decodeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (!ran) return state.SkipWithError("a run failed");
        state.SetIterationTime(decodeSeconds);
        fastest = std::min(fastest, decodeSeconds);
    }
    state.counters["fastest_us"] = fastest * 1e6;
    state.counters["predictions"] = predictions;
}

void BM_CohereDecodeStepsFakeBare(benchmark::State& state) { decodeSteps(state, false); }
void BM_CohereDecodeStepsFakeDecode(benchmark::State& state) { decodeSteps(state, true); }
BENCHMARK(BM_CohereDecodeStepsFakeBare)->UseManualTime();
BENCHMARK(BM_CohereDecodeStepsFakeDecode)->UseManualTime();

PARLOWEN_RATIO_TARGET("BM_CohereDecodeStepsFakeDecode/manual_time", "BM_CohereDecodeStepsFakeBare/manual_time", 1.3);

}  // namespace

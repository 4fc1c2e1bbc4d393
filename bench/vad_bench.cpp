// The voice-activity manager's own cost per 256 ms chunk, against baselines
// in the same run:
// - one hour of audio (14063 chunks) through process(samples) with a model
//   that does no work, against as many bare predictions of that model with
//   fresh inputs; the manager must reuse its three pooled input arrays (the
//   model sees one address per input for the whole hour);
// - processChunk with the real Silero wrapper on ONNX Runtime against running
//   the same graph directly through ONNX Runtime on the same chunks.
// Without ONNX Runtime the second pair reports an error and is not checked.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <malloc.h>
#include <set>

#include "Auralith/vad/VadManager.h"
#include "Auralith/vad/testing/VadModels.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/audio/AllocationProbe.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/OnnxRuntimeLibrary.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using auralith::VadManager;

constexpr std::int64_t kHourChunks = 14063;

const fs::path& folder() { return bench::tempFolder("parlowen-vad-bench"); }

// Speech-like test audio: a few tones under an envelope.
std::vector<float> signal(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000;
        v[i] = float(0.3 * std::sin(2 * M_PI * 3 * t) * (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 660 * t)));
    }
    return v;
}

// ---- A model that does no work

// Hands back outputs made once and notes where each input lives.
class ZeroCostEngine : public ml::ModelEngine {
public:
    ZeroCostEngine() {
        probability_ = *ml::MultiArray::make({1, 1}, ml::DataType::float32);
        hidden_ = *ml::MultiArray::make({1, 128}, ml::DataType::float32);
        cell_ = *ml::MultiArray::make({1, 128}, ml::DataType::float32);
    }
    platform::Result<ml::FeatureMap> predict(const ml::PredictionRequest& request) override {
        if (auto audio = request.inputs.featureValue("audio_input"); audio && audio->multiArrayIf())
            addresses.insert(audio->multiArrayIf()->data());
        return ml::FeatureMap{{"vad_output", probability_}, {"new_hidden_state", hidden_}, {"new_cell_state", cell_}};
    }
    std::set<const void*> addresses;

private:
    ml::MultiArray probability_, hidden_, cell_;
};

class ZeroCostRuntime : public ml::ModelRuntime {
public:
    std::string name() const override { return "vad-bench-zero"; }
    platform::Result<std::unique_ptr<ml::ModelEngine>> load(const ml::ModelBundle&,
                                                            const ml::ModelConfiguration&) override {
        auto engine = std::make_unique<ZeroCostEngine>();
        last = engine.get();
        return std::unique_ptr<ml::ModelEngine>(std::move(engine));
    }
    ZeroCostEngine* last = nullptr;
};

struct ZeroCostModel {
    std::shared_ptr<ZeroCostRuntime> runtime = std::make_shared<ZeroCostRuntime>();
    ml::Model model;
    std::string error;
    ZeroCostModel() {
        ml::RuntimeRegistry registry;
        registry.add(runtime);
        const fs::path bundle = folder() / "Zero.mlmodelc";
        if (auto w = ml::writeModelBundle(bundle, auralith::vadtest::sileroDescription(), runtime->name()); !w) {
            error = w.error().description;
            return;
        }
        auto loaded = ml::Model::load(bundle, {}, registry);
        if (!loaded) error = loaded.error().description;
        else model = *loaded;
    }
};

// Made once for both benchmarks of the hour.
const std::vector<float>& hourOfAudio() {
    static const auto audio = signal(static_cast<std::size_t>(kHourChunks) * VadManager::chunkSize);
    return audio;
}

using ResultsTask = platform::Task<platform::Result<std::vector<auralith::VadResult>>>;
using Clock = std::chrono::steady_clock;

// Awaits the manager's task without taking it over: its frame, and the
// samples in it, live until the caller drops the task.
ResultsTask awaitKept(ResultsTask& task) { co_return co_await task; }

// Both sides of the hour. Each benchmark iteration runs both and times only
// its own, so the two see the same load on the shared machine.
struct HourSides {
    ZeroCostModel zero;
    platform::ManualExecutor ex;
    std::shared_ptr<VadManager> manager;
    const std::vector<float>& audio = hourOfAudio();
    std::size_t allocations = 0;
    bool inputsMoved = false;  // the model saw more than one audio input array in a run

    HourSides() {
        auralith::VadManager::Dependencies deps;
        deps.executor = &ex;
        if (zero.error.empty()) manager = VadManager::withModel({}, zero.model, deps);
        // An hour of results holds 18 MB of model states. The heap keeps what
        // one run freed for the next, as in a process that keeps working;
        // otherwise every run pays the kernel's first touch of fresh pages.
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_TOP_PAD, 64 << 20);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }

    // Seconds of process(samples) over the hour; negative when it failed.
    double managerOnce() {
        // The caller hands its samples over; copying an hour of them is not the manager's cost.
        std::vector<float> samples = audio;
        zero.runtime->last->addresses.clear();
        const auto start = Clock::now();
        platform::AllocationProbe probe;
        auto task = manager->process(std::move(samples));
        auto h = platform::spawn(ex, awaitKept(task));
        ex.runUntilIdle();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        allocations = probe.count();
        if (!h.done() || !h.value()) return -1;
        inputsMoved = inputsMoved || zero.runtime->last->addresses.size() != 1;
        benchmark::DoNotOptimize(h.value()->back().probability);
        // Handing the results back is the caller's, and so is the end of its
        // samples: the task holds them, and releasing an hour of them (56,000
        // pages given back to the kernel) is no more the manager's cost than
        // copying them was.
        return seconds;
    }

    // Seconds of as many bare predictions with fresh inputs; negative when one failed.
    double bareOnce() {
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < kHourChunks; ++i) {
            auto input = *ml::MultiArray::make({1, 4160}, ml::DataType::float32);
            auto hidden = *ml::MultiArray::make({1, 128}, ml::DataType::float32);
            auto cell = *ml::MultiArray::make({1, 128}, ml::DataType::float32);
            const auto at = audio.begin() + i * VadManager::chunkSize;
            if (i == 0) std::fill_n(input.dataAs<float>(), 64, 0.0f);
            else std::copy(at - 64, at, input.dataAs<float>());
            std::copy(at, at + VadManager::chunkSize, input.dataAs<float>() + 64);
            std::fill_n(hidden.dataAs<float>(), 128, 0.0f);
            std::fill_n(cell.dataAs<float>(), 128, 0.0f);
            ml::DictionaryFeatureProvider inputs{{"audio_input", input}, {"hidden_state", hidden}, {"cell_state", cell}};
            auto out = zero.model.prediction(inputs);
            if (!out) return -1;
            benchmark::DoNotOptimize(out->featureCount());
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// Runs both sides per iteration and reports the time of one of them.
template <class Sides>
void timeSides(benchmark::State& state, Sides& sides, bool timeManager) {
    for (auto _ : state) {
        const double other = timeManager ? sides.bareOnce() : sides.managerOnce();
        const double own = timeManager ? sides.managerOnce() : sides.bareOnce();
        if (other < 0 || own < 0) return state.SkipWithError("processing failed");
        state.SetIterationTime(own);
    }
}

void BM_VadProcessHourZeroCost(benchmark::State& state) {
    HourSides sides;
    if (!sides.zero.error.empty()) return state.SkipWithError(sides.zero.error.c_str());
    timeSides(state, sides, true);
    if (sides.inputsMoved)
        return state.SkipWithError("the model's audio input moved: inputs were allocated per chunk");
    state.counters["allocations_per_chunk"] = double(sides.allocations) / double(kHourChunks);
}

void BM_VadBarePredictionsZeroCost(benchmark::State& state) {
    HourSides sides;
    if (!sides.zero.error.empty()) return state.SkipWithError(sides.zero.error.c_str());
    timeSides(state, sides, false);
}

// ---- The real model

struct RealModel {
    std::string error;
    ml::Model model;
    std::shared_ptr<ml::OnnxModelRuntime> runtime;
    OrtSession* session = nullptr;
    RealModel() {
        const fs::path onnx = ml::onnxRuntimePrefix() / "models" / "silero_vad_v6.onnx";
        const fs::path bundle = folder() / "SileroUnified.mlmodelc";
        if (auto w = ml::writeSileroVadUnifiedBundle(bundle, onnx); !w) {
            error = w.error().description;
            return;
        }
        auto opened = ml::OnnxModelRuntime::open();
        if (!opened) {
            error = opened.error().description;
            return;
        }
        runtime = *opened;
        ml::RuntimeRegistry registry;
        registry.add(runtime);
        auto loaded = ml::Model::load(bundle, {}, registry);
        if (!loaded) {
            error = loaded.error().description;
            return;
        }
        model = *loaded;
        // The same graph with the options the runtime gives its sessions.
        const auto& lib = runtime->library();
        const OrtApi* api = lib.api;
        OrtSessionOptions* options = nullptr;
        const bool good = lib.check(api->CreateSessionOptions(&options)) &&
                          lib.check(api->SetIntraOpNumThreads(options, 1)) &&
                          lib.check(api->SetInterOpNumThreads(options, 1)) &&
                          lib.check(api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL)) &&
                          lib.check(api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0")) &&
                          lib.check(api->CreateSession(lib.env, (bundle / "model.onnx").c_str(), options, &session));
        if (options) api->ReleaseSessionOptions(options);
        if (!good) error = "cannot open a bare session";
    }
    ~RealModel() {
        if (session) runtime->library().api->ReleaseSession(session);
    }
};

constexpr int kRealChunks = 64;

// The manager and the bare session over the same chunks, one chunk of each
// per benchmark iteration.
struct RealSides {
    RealModel real;
    platform::ManualExecutor ex;
    std::shared_ptr<VadManager> manager;
    std::vector<std::vector<float>> chunks;
    std::optional<auralith::VadState> vadState;
    int managerAt = 0;
    // The bare side's inputs, bound once.
    std::vector<float> input = std::vector<float>(4160, 0.0f), hidden = std::vector<float>(128, 0.0f),
                       cell = std::vector<float>(128, 0.0f);
    OrtValue* values[3] = {};
    int bareAt = 0;

    RealSides() {
        if (!real.error.empty()) return;
        auralith::VadManager::Dependencies deps;
        deps.executor = &ex;
        manager = VadManager::withModel({}, real.model, deps);
        const auto audio = signal(std::size_t(kRealChunks) * 4096);
        for (int c = 0; c < kRealChunks; ++c)
            chunks.emplace_back(audio.begin() + c * 4096, audio.begin() + (c + 1) * 4096);
        const auto& lib = real.runtime->library();
        const OrtApi* api = lib.api;
        OrtMemoryInfo* memory = nullptr;
        if (!lib.check(api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory))) {
            real.error = "no memory info";
            return;
        }
        const std::int64_t audioShape[] = {1, 4160}, stateShape[] = {1, 128};
        const bool good = lib.check(api->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * 4,
                                                                        audioShape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                                        &values[0])) &&
                          lib.check(api->CreateTensorWithDataAsOrtValue(memory, hidden.data(), hidden.size() * 4,
                                                                        stateShape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                                        &values[1])) &&
                          lib.check(api->CreateTensorWithDataAsOrtValue(memory, cell.data(), cell.size() * 4,
                                                                        stateShape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                                        &values[2]));
        api->ReleaseMemoryInfo(memory);
        if (!good) real.error = "cannot bind the bare inputs";
    }
    ~RealSides() {
        if (real.runtime)
            for (auto* v : values)
                if (v) real.runtime->library().api->ReleaseValue(v);
    }

    // Seconds of one processChunk; negative when it failed.
    double managerOnce() {
        const auto start = Clock::now();
        auto h = platform::spawn(ex, manager->processChunk(chunks[std::size_t(managerAt)], vadState));
        ex.runUntilIdle();
        if (!h.done() || !h.value()) return -1;
        vadState = h.value()->outputState;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        managerAt = (managerAt + 1) % kRealChunks;
        return seconds;
    }

    // Seconds of one run of the graph straight through ONNX Runtime; negative when it failed.
    double bareOnce() {
        const auto& lib = real.runtime->library();
        const OrtApi* api = lib.api;
        const char* inputNames[] = {"audio_input", "hidden_state", "cell_state"};
        const char* outputNames[] = {"vad_output", "new_hidden_state", "new_cell_state"};
        const auto start = Clock::now();
        std::copy_n(input.begin() + 4096, 64, input.begin());
        std::copy_n(chunks[std::size_t(bareAt)].begin(), 4096, input.begin() + 64);
        OrtValue* outputs[3] = {};
        if (!lib.check(api->Run(real.session, nullptr, inputNames, values, 3, outputNames, 3, outputs))) return -1;
        float* h = nullptr;
        float* k = nullptr;
        api->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&h));
        api->GetTensorMutableData(outputs[2], reinterpret_cast<void**>(&k));
        std::copy_n(h, 128, hidden.begin());
        std::copy_n(k, 128, cell.begin());
        for (auto* o : outputs) api->ReleaseValue(o);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        bareAt = (bareAt + 1) % kRealChunks;
        return seconds;
    }
};

void BM_VadProcessChunkReal(benchmark::State& state) {
    RealSides sides;
    if (!sides.real.error.empty()) return state.SkipWithError(sides.real.error.c_str());
    timeSides(state, sides, true);
}

void BM_VadBareOrtReal(benchmark::State& state) {
    RealSides sides;
    if (!sides.real.error.empty()) return state.SkipWithError(sides.real.error.c_str());
    timeSides(state, sides, false);
}

}  // namespace

BENCHMARK(BM_VadProcessHourZeroCost)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VadBarePredictionsZeroCost)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VadProcessChunkReal)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VadBareOrtReal)->UseManualTime()->Unit(benchmark::kMicrosecond);

PARLOWEN_RATIO_TARGET("BM_VadProcessHourZeroCost/manual_time", "BM_VadBarePredictionsZeroCost/manual_time", 1.2);
PARLOWEN_RATIO_TARGET("BM_VadProcessChunkReal/manual_time", "BM_VadBareOrtReal/manual_time", 1.1);

// The end-of-utterance recogniser over one hour of audio at ms160 (45,000
// chunks) on zero-cost encoder, prediction and joint networks:
//  - its time per chunk against the same work done directly per chunk (the
//    host's log-mel features, then the encoder, prediction and joint calls
//    with fresh input tensors, as the recogniser makes them), at most 1.3x;
//  - the resident growth of that hour at most 1.1x that of five minutes
//    (the growths are reported as the growth benchmarks' times, in seconds
//    per GB). The hour's time and growth come from the same stream.
// The encoder's prediction runs on the ml layer's worker pool in both, as
// in the application.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Auralith/asr/testing/TdtModels.h"
#include "Auralith/asr/streaming/StreamingEouAsrManager.h"
#include "Auralith/asr/streaming/testing/StreamingModels.h"
#include "bench/BenchMain.h"
#include "bench/ProcessMemory.h"
#include "bench/TempFolder.h"
#include "bench/ZeroCostTdtNetworks.h"
#include "platform/ml/Model.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

using namespace platform::ml;
using auralith::StreamingChunkSize;
using auralith::StreamingEouAsrManager;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kSize = StreamingChunkSize::ms160;
// Brief runs (PARLOWEN_BENCH_BRIEF) only show that everything runs: a tenth of the stream.
const bool kBrief = std::getenv("PARLOWEN_BENCH_BRIEF") != nullptr;
const int kHourChunks = (kBrief ? 360 : 3600) * 16000 / 1280;     // 45,000
const int kFiveMinuteChunks = (kBrief ? 30 : 300) * 16000 / 1280;  // 3,750

// The encoder hands back arrays made once: its caches stay the same arrays
// and its frames carry one token, so after the first chunk every frame is blank.
class ZeroCostEncoder final : public ModelEngine {
public:
    ZeroCostEncoder() {
        const auto& caches = auralith::EncoderCacheManager::parakeetEouCaches();
        auto encoded = *MultiArray::make({1, auralith::testing::kEouFeatureSize, 3}, DataType::float32);
        for (std::int64_t t = 0; t < 3; ++t) encoded.setAt({0, 0, t}, 5);
        outputs_ = {{"encoded_output", encoded},
                    {"new_pre_cache", *MultiArray::make({1, 128, auralith::preEncodeCache(kSize)}, DataType::float32)},
                    {"new_cache_last_channel", *MultiArray::make(caches.channelShape, DataType::float32)},
                    {"new_cache_last_time", *MultiArray::make(caches.timeShape, DataType::float32)},
                    {"new_cache_last_channel_len", *MultiArray::make(caches.lenShape, DataType::int32)}};
    }
    platform::Result<FeatureMap> predict(const PredictionRequest&) override { return outputs_; }

private:
    FeatureMap outputs_;
};

class FakeRuntime final : public ModelRuntime {
public:
    static constexpr const char* kName = "parlowen-streaming-bench-fake";
    std::string name() const override { return kName; }
    platform::Result<std::unique_ptr<ModelEngine>> load(const ModelBundle& bundle, const ModelConfiguration&) override {
        const auto file = bundle.path.filename().string();
        if (file == "streaming_encoder.mlmodelc") return std::unique_ptr<ModelEngine>(new ZeroCostEncoder());
        if (file == "joint_decision.mlmodelc")
            return std::unique_ptr<ModelEngine>(new bench::ZeroCostJoint(auralith::testing::kEouBlank));
        return std::unique_ptr<ModelEngine>(new bench::ZeroCostPrediction(1));
    }
};

const fs::path& folder() { return bench::tempFolder("parlowen-streaming-bench"); }

struct Fakes {
    std::string error;
    std::optional<Model> encoder, decoder, joint;
};

// The model folder, written once, with its runtime in the shared registry.
Fakes& fakes() {
    static const std::unique_ptr<Fakes> made = [] {
        auto f = std::make_unique<Fakes>();
        RuntimeRegistry::shared().add(std::make_shared<FakeRuntime>());
        const std::pair<const char*, ModelDescription> bundles[] = {
            {"streaming_encoder.mlmodelc", auralith::testing::eouEncoderDescription(kSize)},
            {"decoder.mlmodelc", auralith::testing::predictionDescription(1)},
            {"joint_decision.mlmodelc",
             auralith::testing::jointDescription(auralith::testing::kEouFeatureSize, false)}};
        for (const auto& [name, description] : bundles) {
            if (auto w = writeModelBundle(folder() / name, description, FakeRuntime::kName); !w) {
                f->error = w.error().description;
                return f;
            }
        }
        auralith::testing::writeEouVocab(folder());
        auto load = [&](const char* name) { return Model::load(folder() / name); };
        auto e = load("streaming_encoder.mlmodelc");
        auto d = load("decoder.mlmodelc");
        auto j = load("joint_decision.mlmodelc");
        if (!e || !d || !j) {
            f->error = "a fake model did not load";
            return f;
        }
        f->encoder = *e;
        f->decoder = *d;
        f->joint = *j;
        return f;
    }();
    return *made;
}

std::vector<float> hop() {
    std::vector<float> s(1280);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>((i % 97) / 97.0 - 0.5) * 0.1f;
    return s;
}

// Runs an encoder prediction on every thread of the ml layer's pool, so
// that a thread's first job (its stack pages, its allocator arena) does not
// land inside a measured stream.
void warmPredictionPool() {
    const unsigned jobs = 2 * std::max(2u, std::thread::hardware_concurrency());
    std::latch done(jobs);
    const auto& shapes = auralith::EncoderCacheManager::parakeetEouCaches();
    const DictionaryFeatureProvider input(
        {{"audio_signal", *MultiArray::make({1, 128, auralith::melFrames(kSize)}, DataType::float32)},
         {"audio_length", *MultiArray::make({1}, DataType::int32)},
         {"pre_cache", *MultiArray::make({1, 128, auralith::preEncodeCache(kSize)}, DataType::float32)},
         {"cache_last_channel", *MultiArray::make(shapes.channelShape, DataType::float32)},
         {"cache_last_time", *MultiArray::make(shapes.timeShape, DataType::float32)},
         {"cache_last_channel_len", *MultiArray::make(shapes.lenShape, DataType::int32)}});
    for (unsigned i = 0; i < jobs; ++i)
        predictionExecutor().post([&done, &input] {
            (void)fakes().encoder->prediction(input);
            // Held a moment, so the other jobs go to the other threads.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            done.count_down();
        });
    done.wait();
}

struct StreamResult {
    std::string error;
    double secondsPerChunk = 0;
    double growthBytes = 0;            // over the whole stream
    double fiveMinuteGrowthBytes = 0;  // over its first five minutes
};

// Streams `chunks` hops through a fresh recogniser, noting the resident
// growth after five minutes and at the end.
StreamResult streamRecogniser(int chunks) {
    StreamResult r;
    if (!fakes().error.empty()) {
        r.error = fakes().error;
        return r;
    }
    platform::ManualExecutor executor;
    auralith::StreamingEouDependencies dependencies;
    dependencies.executor = &executor;
    auto manager = StreamingEouAsrManager::create({}, kSize, 1280, false, dependencies);
    auto wait = [&executor](auto handle) {
        executor.runUntil([&] { return handle.done(); }, std::chrono::milliseconds(60000));
        return handle.value();
    };
    if (!wait(platform::spawn(executor, manager->loadModels(folder())))) {
        r.error = "the fake models did not load";
        return r;
    }
    const auto samples = hop();
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), 1280);
    std::copy(samples.begin(), samples.end(), buffer.floatChannel(0));
    buffer.setFrameLength(1280);
    (void)manager->appendAudio(buffer);  // the window's first half
    warmPredictionPool();

    bench::resetPeakResident();  // the peak is measured from here
    const std::int64_t before = bench::statusKilobytes("VmRSS:");
    const auto start = Clock::now();
    for (int i = 0; i < chunks; ++i) {
        if (!manager->appendAudio(buffer) || !wait(platform::spawn(executor, manager->processBufferedAudio()))) {
            r.error = "a chunk failed";
            return r;
        }
        if (i + 1 == kFiveMinuteChunks)
            r.fiveMinuteGrowthBytes = double(std::max<std::int64_t>(bench::statusKilobytes("VmHWM:") - before, 1)) * 1024;
    }
    r.secondsPerChunk = std::chrono::duration<double>(Clock::now() - start).count() / chunks;
    r.growthBytes = double(std::max<std::int64_t>(bench::statusKilobytes("VmHWM:") - before, 1)) * 1024;
    if (manager->processedChunks() != chunks) r.error = "not every chunk was decoded";
    return r;
}

const StreamResult& hourStream() {
    static const StreamResult result = streamRecogniser(kHourChunks);
    return result;
}

// The same per chunk, without the recogniser: features, the encoder on the
// pool, and the greedy loop over the chunk's two frames.
struct Bare {
    auralith::AudioMelSpectrogram mel;
    std::vector<float> window = [] {
        auto h = hop();
        std::vector<float> w(h);
        w.insert(w.end(), h.begin(), h.end());
        return w;
    }();
    MultiArray h = *MultiArray::make({1, 1, 640}, DataType::float32);
    MultiArray c = *MultiArray::make({1, 1, 640}, DataType::float32);
    FeatureMap caches;
    std::int32_t lastToken = 1026;

    Bare() {
        const auto& shapes = auralith::EncoderCacheManager::parakeetEouCaches();
        caches = {{"pre_cache", *MultiArray::make({1, 128, auralith::preEncodeCache(kSize)}, DataType::float32)},
                  {"cache_last_channel", *MultiArray::make(shapes.channelShape, DataType::float32)},
                  {"cache_last_time", *MultiArray::make(shapes.timeShape, DataType::float32)},
                  {"cache_last_channel_len", *MultiArray::make(shapes.lenShape, DataType::int32)}};
    }

    static platform::Task<platform::Result<DictionaryFeatureProvider>> encode(Model encoder,
                                                                              DictionaryFeatureProvider input) {
        co_return co_await encoder.predictionAsync(input);
    }

    bool run(platform::ManualExecutor& executor) {
        const auto& f = fakes();
        auto features = mel.computeFlatTransposed(window, 0);
        auto audio = *MultiArray::make({1, 128, features.frameCount}, DataType::float32);
        std::copy(features.features.begin(), features.features.end(), audio.dataAs<float>());
        auto length = *MultiArray::make({1}, DataType::int32);
        *length.dataAs<std::int32_t>() = features.frameCount;
        FeatureMap input = caches;
        input.emplace("audio_signal", audio);
        input.emplace("audio_length", length);
        auto handle = platform::spawn(executor, encode(*f.encoder, DictionaryFeatureProvider(std::move(input))));
        executor.runUntil([&] { return handle.done(); });
        auto encoded = handle.value();
        if (!encoded) return false;
        for (const auto& [name, from] : {std::pair{"pre_cache", "new_pre_cache"},
                                         {"cache_last_channel", "new_cache_last_channel"},
                                         {"cache_last_time", "new_cache_last_time"},
                                         {"cache_last_channel_len", "new_cache_last_channel_len"}})
            caches.insert_or_assign(name, *encoded->featureValue(from));
        const auto frames = *multiArrayFeature(*encoded, "encoded_output");
        for (std::int64_t t = 0; t < auralith::encoderFrames(kSize); ++t) {
            auto frame = *MultiArray::make({1, frames.shape()[1], 1}, DataType::float32);
            for (std::int64_t i = 0; i < frames.shape()[1]; ++i) frame.set(i, frames.getAt({0, i, t}));
            for (int emission = 0; emission < 2; ++emission) {
                auto targets = *MultiArray::make({1, 1}, DataType::int32);
                *targets.dataAs<std::int32_t>() = lastToken;
                auto one = *MultiArray::make({1}, DataType::int32);
                *one.dataAs<std::int32_t>() = 1;
                auto p = f.decoder->prediction(DictionaryFeatureProvider(
                    {{"targets", targets}, {"target_length", one}, {"h_in", h}, {"c_in", c}}));
                if (!p) return false;
                auto j = f.joint->prediction(DictionaryFeatureProvider(
                    {{"encoder_step", frame}, {"decoder_step", *multiArrayFeature(*p, "decoder")}}));
                if (!j) return false;
                const auto k = static_cast<std::int32_t>(multiArrayFeature(*j, "token_id")->getLogical(0));
                if (k == 1024 || k == 1026) break;
                lastToken = k;
                h = *multiArrayFeature(*p, "h_out");
                c = *multiArrayFeature(*p, "c_out");
            }
        }
        return true;
    }
};

void BM_BareHour(benchmark::State& state) {
    if (!fakes().error.empty()) return state.SkipWithError(fakes().error.c_str());
    for (auto _ : state) {
        platform::ManualExecutor executor;
        Bare bare;
        const auto start = Clock::now();
        for (int i = 0; i < kHourChunks; ++i)
            if (!bare.run(executor)) return state.SkipWithError("a bare chunk failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / kHourChunks);
    }
}

void BM_RecogniserHour(benchmark::State& state) {
    const auto& r = hourStream();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    for (auto _ : state) state.SetIterationTime(r.secondsPerChunk);
    state.counters["growth_MB"] = r.growthBytes / 1e6;
}

void BM_RecogniserHourGrowth(benchmark::State& state) {
    const auto& r = hourStream();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    for (auto _ : state) state.SetIterationTime(r.growthBytes / 1e9);
    state.counters["growth_MB"] = r.growthBytes / 1e6;
}

void BM_RecogniserFiveMinutesGrowth(benchmark::State& state) {
    const auto& r = hourStream();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    for (auto _ : state) state.SetIterationTime(r.fiveMinuteGrowthBytes / 1e9);
    state.counters["growth_MB"] = r.fiveMinuteGrowthBytes / 1e6;
}

// Time per chunk (one iteration is one chunk's average over the hour).
BENCHMARK(BM_BareHour)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecogniserHour)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecogniserFiveMinutesGrowth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecogniserHourGrowth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

PARLOWEN_RATIO_TARGET("BM_RecogniserHour/iterations:1/manual_time", "BM_BareHour/iterations:1/manual_time", 1.3);
PARLOWEN_RATIO_TARGET("BM_RecogniserHourGrowth/iterations:1/manual_time",
                      "BM_RecogniserFiveMinutesGrowth/iterations:1/manual_time", 1.1);

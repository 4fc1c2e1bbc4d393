// The Nemotron recogniser over one hour of audio at 1.12 s chunks (3,214
// chunks) on zero-cost preprocessor, encoder, prediction and joint networks:
//  - its time per chunk against the same four model calls made directly per
//    chunk (fresh input tensors, the mel join and mel cache copies, the same
//    numbers of prediction and joint runs), at most 1.3x;
//  - the resident growth of that hour at most 1.1x that of five minutes
//    (reported as the growth benchmarks' times, in seconds per GB). The
//    hour's time and growth come from the same stream.
// Every prediction runs on the ml layer's worker pool in both, as in the
// application.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Auralith/asr/streaming/StreamingNemotronAsrManager.h"
#include "Auralith/asr/streaming/testing/NemotronModels.h"
#include "bench/BenchMain.h"
#include "bench/ProcessMemory.h"
#include "bench/TempFolder.h"
#include "platform/accel/Vector.h"
#include "platform/ml/Model.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

using namespace platform::ml;
using auralith::NemotronStreamingConfig;
using auralith::StreamingNemotronAsrManager;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Read once at start-up; brief runs keep the same shape but stream a tenth of the audio, so every
// timing and growth figure comes from 321 chunks instead of 3,214.
const bool kBrief = std::getenv("PARLOWEN_BENCH_BRIEF") != nullptr;
// Integer division truncates: 3600 × 100 / 112 is 3,214.28, so the hour ends a fraction of a chunk
// short; brief runs get 321.
const int kHourChunks = (kBrief ? 360 : 3600) * 100 / 112;     // 3,214
const int kFiveMinuteChunks = (kBrief ? 30 : 300) * 100 / 112;  // 267
// Width of the encoder's "encoded" output, so each chunk gives this many frames to the greedy
// loop.
constexpr int kFrames = 3;
// The one non-blank token the fake joint emits. It must be a valid index below kConfig.blankIdx,
// since the logits have blankIdx + 1 entries.
constexpr int kToken = 5;
const NemotronStreamingConfig kConfig;

// Each network hands back arrays made once. The joint emits kToken unless
// the decoder just consumed it, so after the first frame every frame is blank:
// one prediction and one joint run per frame.
class Fixed final : public ModelEngine {
public:
    // Serves the same stored map on every call, whatever the request holds.
    explicit Fixed(FeatureMap outputs) : outputs_(std::move(outputs)) {}
    platform::Result<FeatureMap> predict(const PredictionRequest&) override { return outputs_; }

private:
    FeatureMap outputs_;
};

// Copies element 0 of the "token" input into element 0 of "decoder_out". The joint reads it back,
// so the joint can tell whether kToken was the last token fed in. The h and c states it returns
// never change.
class ZeroCostDecoder final : public ModelEngine {
public:
    ZeroCostDecoder()
        : out_(*MultiArray::make({1, 2, 1}, DataType::float32)),
          h_(*MultiArray::make({kConfig.decoderLayers, 1, kConfig.decoderHidden}, DataType::float32)),
          c_(*MultiArray::make({kConfig.decoderLayers, 1, kConfig.decoderHidden}, DataType::float32)) {}
    platform::Result<FeatureMap> predict(const PredictionRequest& request) override {
        out_.set(0, request.inputs.featureValue("token")->multiArrayValue()->get(0));
        return FeatureMap{{"decoder_out", out_}, {"h_out", h_}, {"c_out", c_}};
    }

private:
    MultiArray out_, h_, c_;
};

// Trace with the bare loop: the first frame starts from blank, so the joint sees no kToken and
// scores kToken 1 over blank 0. The argmax emits kToken, the decoder reruns on it, and the joint
// then scores blank 1 and ends the frame. Every later frame starts already holding kToken and is
// blank at once.
class ZeroCostJoint final : public ModelEngine {
public:
    ZeroCostJoint() : logits_(*MultiArray::make({1, 1, 1, kConfig.blankIdx + 1}, DataType::float32)) {}
    platform::Result<FeatureMap> predict(const PredictionRequest& request) override {
        const bool consumed = request.inputs.featureValue("decoder")->multiArrayValue()->get(0) == kToken;
        float* l = logits_.dataAs<float>();
        // Only these two entries are written. The argmax in the bare loop assumes the other
        // entries never beat the winning 1.0.
        l[kToken] = consumed ? 0.0f : 1.0f;
        l[kConfig.blankIdx] = consumed ? 1.0f : 0.0f;
        return FeatureMap{{"logits", logits_}};
    }

private:
    MultiArray logits_;
};

// Fresh arrays each call. Each fake holds its own copy, made once at load.
FeatureMap encoderOutputs() {
    return {{"encoded", *MultiArray::make({1, 4, kFrames}, DataType::float32)},
            {"cache_channel_out", *MultiArray::make(kConfig.cacheChannelShape, DataType::float32)},
            {"cache_time_out", *MultiArray::make(kConfig.cacheTimeShape, DataType::float32)},
            {"cache_len_out", *MultiArray::make({1}, DataType::int32)}};
}

class FakeRuntime final : public ModelRuntime {
public:
    static constexpr const char* kName = "parlowen-nemotron-bench-fake";
    std::string name() const override { return kName; }
    platform::Result<std::unique_ptr<ModelEngine>> load(const ModelBundle& bundle, const ModelConfiguration&) override {
        // Dispatch is by the bundle's file name only, so "encoder/encoder_int8.mlmodelc" matches
        // here.
        const auto file = bundle.path.filename().string();
        if (file == "preprocessor.mlmodelc")
            return std::unique_ptr<ModelEngine>(new Fixed(
                {{"mel", *MultiArray::make({1, kConfig.melFeatures, kConfig.chunkMelFrames}, DataType::float32)}}));
        if (file == "encoder_int8.mlmodelc") return std::unique_ptr<ModelEngine>(new Fixed(encoderOutputs()));
        if (file == "decoder.mlmodelc") return std::unique_ptr<ModelEngine>(new ZeroCostDecoder());
        // Any other name, "joint.mlmodelc" included, gets the joint.
        return std::unique_ptr<ModelEngine>(new ZeroCostJoint());
    }
};

const fs::path& folder() { return bench::tempFolder("parlowen-nemotron-bench"); }

struct Fakes {
    std::string error;
    std::optional<Model> preprocessor, encoder, decoder, joint;
};

// Built once per process. If any step fails, error is set and all four benchmarks skip with it
// instead of running on missing models.
Fakes& fakes() {
    static const std::unique_ptr<Fakes> made = [] {
        auto f = std::make_unique<Fakes>();
        // Registered before the bundles are written and loaded, since Model::load resolves each
        // bundle's runtime by the name kName.
        RuntimeRegistry::shared().add(std::make_shared<FakeRuntime>());
        for (const auto& bundle : auralith::testing::nemotronBundles()) {
            if (auto w = writeModelBundle(folder() / bundle.path, bundle.description, FakeRuntime::kName); !w) {
                f->error = w.error().description;
                return f;
            }
        }
        // The tokenizer is sized from blankIdx, so its vocabulary matches the joint's blankIdx + 1
        // logits.
        auralith::testing::writeNemotronTokenizer(folder(), static_cast<int>(kConfig.blankIdx));
        auto p = Model::load(folder() / "preprocessor.mlmodelc");
        auto e = Model::load(folder() / "encoder/encoder_int8.mlmodelc");
        auto d = Model::load(folder() / "decoder.mlmodelc");
        auto j = Model::load(folder() / "joint.mlmodelc");
        if (!p || !e || !d || !j) {
            // Checked in order p, e, d, j, so when several fail the reported message is the last
            // one's.
            for (const auto* r : {&p, &e, &d, &j})
                if (!*r) f->error = r->error().description;
            return f;
        }
        f->preprocessor = *p;
        f->encoder = *e;
        f->decoder = *d;
        f->joint = *j;
        return f;
    }();
    return *made;
}

// One chunk of deterministic audio: a sawtooth of period 97 samples in [-0.05, 0.05), the same on
// every call, so both sides hand the preprocessor identical input.
std::vector<float> chunkSamples() {
    std::vector<float> s(static_cast<std::size_t>(kConfig.chunkSamples()));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>((i % 97) / 97.0 - 0.5) * 0.1f;
    return s;
}

// Growths are in bytes, measured as peak resident size minus the resident size just before the
// first chunk.
struct StreamResult {
    std::string error;
    double secondsPerChunk = 0;
    double growthBytes = 0;
    double fiveMinuteGrowthBytes = 0;
};

// Spawns the task on the manual executor and drives that executor on this thread until the task
// finishes or 60 s pass.
template <class T>
T waitFor(platform::ManualExecutor& executor, platform::Task<T> task) {
    auto handle = platform::spawn(executor, std::move(task));
    executor.runUntil([&] { return handle.done(); }, std::chrono::milliseconds(60000));
    return handle.value();
}

StreamResult streamRecogniser(int chunks) {
    StreamResult r;
    if (!fakes().error.empty()) {
        r.error = fakes().error;
        return r;
    }
    platform::ManualExecutor executor;
    auralith::StreamingNemotronDependencies dependencies;
    dependencies.executor = &executor;
    // The recogniser gets this executor, so its async work advances only inside waitFor's
    // runUntil.
    auto manager = StreamingNemotronAsrManager::create({}, std::nullopt, dependencies);
    if (!waitFor(executor, manager->loadModels(folder()))) {
        r.error = "the fake models did not load";
        return r;
    }
    const auto samples = chunkSamples();
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannel(0));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));

    // Clears the peak first, so VmHWM afterwards covers only the stream and not model loading.
    bench::resetPeakResident();
    const std::int64_t before = bench::statusKilobytes("VmRSS:");
    const auto start = Clock::now();
    for (int i = 0; i < chunks; ++i) {
        if (!manager->appendAudio(buffer) || !waitFor(executor, manager->processBufferedAudio())) {
            r.error = "a chunk failed";
            return r;
        }
        // Sampled once, after chunk 267, from the same peak counter the hour figure reads later.
        // Both growths are floored at 1 KB, so the ratio target never divides by zero.
        if (i + 1 == kFiveMinuteChunks)
            r.fiveMinuteGrowthBytes = double(std::max<std::int64_t>(bench::statusKilobytes("VmHWM:") - before, 1)) * 1024;
    }
    // Wall time over the whole loop, buffer appends and executor waits included, divided by the
    // chunk count.
    r.secondsPerChunk = std::chrono::duration<double>(Clock::now() - start).count() / chunks;
    r.growthBytes = double(std::max<std::int64_t>(bench::statusKilobytes("VmHWM:") - before, 1)) * 1024;
    // The loop may run cleanly yet drop chunks. This catches that, while keeping the numbers
    // already measured.
    if (manager->processedChunks() != chunks) r.error = "not every chunk was decoded";
    return r;
}

// A function-local static, so the three recogniser benchmarks share one hour-long stream and only
// the first call pays for it.
const StreamResult& hourStream() {
    static const StreamResult result = streamRecogniser(kHourChunks);
    return result;
}

// The same calls per chunk, without the recogniser.
struct Bare {
    // Mirrors the recogniser's state between chunks: the encoder caches, the last mel frames, the
    // decoder's h/c and the last emitted token.
    MultiArray channel = *MultiArray::make(kConfig.cacheChannelShape, DataType::float32);
    MultiArray time = *MultiArray::make(kConfig.cacheTimeShape, DataType::float32);
    MultiArray length = *MultiArray::make({1}, DataType::int32);
    // Empty before the first chunk, so that chunk's first k mel columns are left as
    // MultiArray::make gives them.
    std::optional<MultiArray> melCache;
    MultiArray h = *MultiArray::make({kConfig.decoderLayers, 1, kConfig.decoderHidden}, DataType::float32);
    MultiArray c = *MultiArray::make({kConfig.decoderLayers, 1, kConfig.decoderHidden}, DataType::float32);
    // Decoding starts from blank, as the recogniser is assumed to.
    std::int32_t lastToken = static_cast<std::int32_t>(kConfig.blankIdx);

    static MultiArray int32(const Shape& shape, std::int32_t value) {
        auto a = *MultiArray::make(shape, DataType::int32);
        *a.dataAs<std::int32_t>() = value;
        return a;
    }

    // Takes raw pointers. The caller must keep both alive until the task finishes, which waitFor
    // does by driving it to completion before returning.
    static platform::Task<bool> chunk(Bare* b, const std::vector<float>* samples) {
        const auto& f = fakes();
        const auto n = static_cast<std::int64_t>(samples->size());
        auto audio = *MultiArray::make({1, n}, DataType::float32);
        std::copy(samples->begin(), samples->end(), audio.dataAs<float>());
        const DictionaryFeatureProvider preInput({{"audio", audio}, {"audio_length", int32({1}, static_cast<std::int32_t>(n))}});
        auto pre = co_await f.preprocessor->predictionAsync(preInput);
        if (!pre) co_return false;
        const auto mel = *multiArrayFeature(*pre, "mel");
        // F is the mel bins, total the frames the encoder takes, and k the frames carried over
        // from the previous chunk.
        const std::int64_t F = kConfig.melFeatures, total = kConfig.totalMelFrames, k = kConfig.preEncodeCache;
        const std::int64_t T = mel.shape()[2];
        auto x = *MultiArray::make({1, F, total}, DataType::float32);
        float* xd = x.dataAs<float>();
        for (std::int64_t bin = 0; bin < F; ++bin) {
            if (b->melCache)
                for (std::int64_t j = 0; j < k; ++j) xd[bin * total + j] = static_cast<float>(b->melCache->get(bin * k + j));
            // Preprocessor frames beyond total - k are dropped. If it gives fewer, the tail of x
            // stays unfilled.
            for (std::int64_t j = 0; j < std::min(total - k, T); ++j)
                xd[bin * total + k + j] = static_cast<float>(mel.get(bin * T + j));
        }
        const DictionaryFeatureProvider encInput({{"mel", x},
                                                  {"mel_length", int32({1}, static_cast<std::int32_t>(total))},
                                                  {"cache_channel", b->channel},
                                                  {"cache_time", b->time},
                                                  {"cache_len", b->length}});
        auto enc = co_await f.encoder->predictionAsync(encInput);
        if (!enc) co_return false;
        b->channel = *multiArrayFeature(*enc, "cache_channel_out");
        b->time = *multiArrayFeature(*enc, "cache_time_out");
        b->length = *multiArrayFeature(*enc, "cache_len_out");
        // Keeps each bin's last k frames of this chunk's mel for the next chunk. It needs T >= k,
        // or the index goes below the bin's start.
        auto cache = *MultiArray::make({1, F, k}, DataType::float32);
        for (std::int64_t bin = 0; bin < F; ++bin)
            for (std::int64_t j = 0; j < k; ++j) cache.set(bin * k + j, mel.get(bin * T + T - k + j));
        b->melCache = cache;
        const auto encoded = *multiArrayFeature(*enc, "encoded");
        const std::int64_t D = encoded.shape()[1];
        // Element (0, i, t) of a [1, D, frames] array lies at i × frames + t, so each pass gathers
        // one frame's column.
        for (std::int64_t t = 0; t < encoded.shape()[2]; ++t) {
            auto e = *MultiArray::make({1, D, 1}, DataType::float32);
            for (std::int64_t i = 0; i < D; ++i) e.set(i, encoded.get(i * encoded.shape()[2] + t));
            // At most 10 symbols per frame. With these fakes the loop ends after two runs on the
            // first frame and after one on later frames.
            for (int symbols = 0; symbols < 10; ++symbols) {
                const DictionaryFeatureProvider decInput(
                    {{"token", int32({1, 1}, b->lastToken)}, {"token_length", int32({1}, 1)}, {"h_in", b->h}, {"c_in", b->c}});
                auto dec = co_await f.decoder->predictionAsync(decInput);
                if (!dec) co_return false;
                const auto out = *multiArrayFeature(*dec, "decoder_out");
                auto g = *MultiArray::make({1, out.shape()[1], 1}, DataType::float32);
                // decoder_out is [1, 2, 1] here, so this copies element 0, the token the fake
                // joint checks.
                for (std::int64_t i = 0; i < out.shape()[1]; ++i) g.set(i, out.get(i * out.shape()[2]));
                const DictionaryFeatureProvider jointInput({{"encoder", e}, {"decoder", g}});
                auto joint = co_await f.joint->predictionAsync(jointInput);
                if (!joint) co_return false;
                const auto logits = *multiArrayFeature(*joint, "logits");
                const auto best = platform::accel::argmax(
                    std::span<const float>(logits.dataAs<float>(), static_cast<std::size_t>(logits.count())));
                // A blank ends the frame without touching h, c or lastToken. Only emitted tokens
                // advance the decoder state.
                if (static_cast<std::int64_t>(best->index) == kConfig.blankIdx) break;
                b->lastToken = static_cast<std::int32_t>(best->index);
                b->h = *multiArrayFeature(*dec, "h_out");
                b->c = *multiArrayFeature(*dec, "c_out");
            }
        }
        co_return true;
    }
};

void BM_BareHour(benchmark::State& state) {
    if (!fakes().error.empty()) return state.SkipWithError(fakes().error.c_str());
    // Built outside the timed loop, like the recogniser's buffer.
    const auto samples = chunkSamples();
    for (auto _ : state) {
        platform::ManualExecutor executor;
        Bare bare;
        // The executor and the fresh Bare are built before the clock starts, so their setup is not
        // timed.
        const auto start = Clock::now();
        for (int i = 0; i < kHourChunks; ++i)
            if (!waitFor(executor, Bare::chunk(&bare, &samples))) return state.SkipWithError("a bare chunk failed");
        // One iteration streams the whole hour. Manual time reports its per-chunk average,
        // matching secondsPerChunk.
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
    // Bytes over 1e9 as seconds: 50 MB of growth shows as 50 ms in the millisecond unit. The
    // target's ratio only uses the proportion.
    for (auto _ : state) state.SetIterationTime(r.growthBytes / 1e9);
    state.counters["growth_MB"] = r.growthBytes / 1e6;
}

void BM_RecogniserFiveMinutesGrowth(benchmark::State& state) {
    const auto& r = hourStream();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    for (auto _ : state) state.SetIterationTime(r.fiveMinuteGrowthBytes / 1e9);
    state.counters["growth_MB"] = r.fiveMinuteGrowthBytes / 1e6;
}

// Google Benchmark names these runs "<name>/iterations:1/manual_time". Changing Iterations or
// UseManualTime changes the names the targets below refer to.
BENCHMARK(BM_BareHour)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecogniserHour)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecogniserFiveMinutesGrowth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecogniserHourGrowth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Both names must match registered runs exactly, so renaming a benchmark means changing its string
// here too.
PARLOWEN_RATIO_TARGET("BM_RecogniserHour/iterations:1/manual_time", "BM_BareHour/iterations:1/manual_time", 1.3);
PARLOWEN_RATIO_TARGET("BM_RecogniserHourGrowth/iterations:1/manual_time",
                      "BM_RecogniserFiveMinutesGrowth/iterations:1/manual_time", 1.1);

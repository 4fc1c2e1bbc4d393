// The offline segmentation stage over one hour of audio from a disk-backed
// source through a zero-cost segmentation model, against the same batched
// predictions made directly on windows sliced from the hour in memory, each
// batch filled into one aligned input array as the model takes it; what is
// compared is the stage around the predictions (windows from the source,
// decoding, the chunk lists). The source's file is sparse (an hour of
// silence takes no disk blocks), so the benchmark writes almost nothing.
//
// The PLDA projection of 10,000 embeddings against the same 313 batched
// predictions made directly, through a linear map of the model's size.

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "Auralith/diarization/offline/OfflineSegmentationProcessor.h"
#include "Auralith/diarization/offline/PLDATransform.h"
#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/ZeroCopyFeatureProvider.h"
#include "bench/BenchMain.h"
#include "bench/OfflineDiarizationBench.h"
#include "bench/TempFolder.h"
#include "platform/ml/Model.h"

namespace {

namespace ml = platform::ml;
using auralith::OfflineDiarizerConfig;

// One window of the segmentation model's input. At the 16,000 samples per second that kHour counts
// in, it is 10 s, and it matches the fixed last dimension of the "audio" input declared in
// Fixture.
constexpr std::int64_t kChunk = 160000;
// Hop between window starts (2 s). An hour gives 3,600 × 16,000 / 32,000 = 1,800 windows, the
// count both segmentation benchmarks reach.
constexpr std::int64_t kStep = 32000;
// Frames per window in the "segments" output, fixed in the bundle's declared shape.
constexpr std::int64_t kFrames = 589;
constexpr std::int64_t kHour = 3600 * 16000;

// Segmentation answers a fixed pattern without reading its input; PLDA is a
// real 256 × 128 linear map.
class BenchEngine final : public ml::ModelEngine {
public:
    // Weights are filled for both kinds of engine, but only the PLDA path reads them; sin(0.01 ×
    // i) keeps them the same from run to run.
    explicit BenchEngine(bool segmentation) : segmentation_(segmentation) {
        weights_.resize(256 * 128);
        for (std::size_t i = 0; i < weights_.size(); ++i) weights_[i] = static_cast<float>(std::sin(0.01 * i));
    }
    // Dispatches on the kind fixed at load. Segmentation returns a cached pattern sized to the
    // request's batch; PLDA multiplies each 256-wide embedding row by the 256 × 128 weights into a
    // batch × 128 "rho" array.
    platform::Result<ml::FeatureMap> predict(const ml::PredictionRequest& request) override {
        ml::FeatureMap map;
        if (segmentation_) {
            // Only the batch dimension of "audio" is read and the samples are never touched, so
            // each window costs the model nothing.
            const auto batch = request.inputs.featureValue("audio")->multiArrayIf()->shape()[0];
            map.emplace("segments", segments(batch));
            return map;
        }
        const auto in = *request.inputs.featureValue("embeddings")->multiArrayIf();
        const auto batch = in.shape()[0];
        auto out = ml::MultiArray::make({batch, 128}, ml::DataType::float32).value();
        const float* x = in.dataAs<float>();
        float* y = out.dataAs<float>();
        for (std::int64_t b = 0; b < batch; ++b)
            for (std::int64_t i = 0; i < 256; ++i) {
                // Rows are addressed by the input's own row stride, so padded aligned rows are
                // still read correctly; output rows are written 128 floats apart.
                const float v = x[b * in.strides()[0] + i];
                for (std::int64_t j = 0; j < 128; ++j) y[b * 128 + j] += v * weights_[static_cast<std::size_t>(i * 128 + j)];
            }
        map.emplace("rho", out);
        return map;
    }

private:
    // Builds one array per distinct batch size on first request and returns the cached one
    // afterwards. The lock lets concurrent predictions share the map. Over the hour, sizes 32 and
    // 8 are each built once.
    ml::MultiArray segments(std::int64_t batch) {
        std::lock_guard lock(mutex_);
        auto& array = segments_[batch];
        if (!array) {
            array = ml::MultiArray::make({batch, kFrames, 7}, ml::DataType::float32).value();
            // Flattened frame i gets 4.0 in class (i / 50) % 7, so the marked class changes every
            // 50 frames and cycles through all 7: frames 0–49 mark class 0, 50–99 class 1, and
            // frame 350 wraps back to class 0.
            for (std::int64_t i = 0; i < batch * kFrames; ++i) array.dataAs<float>()[i * 7 + (i / 50) % 7] = 4.0f;
        }
        return array;
    }
    bool segmentation_;
    std::vector<float> weights_;
    std::mutex mutex_;
    std::map<std::int64_t, ml::MultiArray> segments_;
};

class BenchRuntime final : public ml::ModelRuntime {
public:
    std::string name() const override { return "offline-stages-bench"; }
    platform::Result<std::unique_ptr<ml::ModelEngine>> load(const ml::ModelBundle& bundle,
                                                            const ml::ModelConfiguration&) override {
        // The bundle's file name alone picks the engine, so the bundles Fixture writes must keep
        // these names.
        return std::make_unique<BenchEngine>(bundle.path.filename() == "Segmentation.mlmodelc");
    }
};

struct Fixture {
    // Declared first, so the runtime is registered before the constructor body loads the bundles
    // and is unregistered only after both models are destroyed.
    ml::ScopedRuntimeRegistration registration{std::make_shared<BenchRuntime>()};
    ml::Model segmentation;
    ml::Model plda;
    auralith::DiskBackedAudioSampleSource hour;

    Fixture() {
        // Both bundles accept batch sizes 1 to 32. Write results are ignored; a failed write shows
        // up as load().value() failing below.
        const auto folder = bench::tempFolder("offline-stages-bench");
        (void)ml::writeModelBundle(folder / "Segmentation.mlmodelc",
                                   {{bench::ranged("audio", {{1, 32}, {1, 1}, {kChunk, kChunk}})},
                                    {bench::ranged("segments", {{1, 32}, {kFrames, kFrames}, {7, 7}})}, {}, {}},
                                   "offline-stages-bench");
        (void)ml::writeModelBundle(folder / "PldaRho.mlmodelc",
                                   {{bench::ranged("embeddings", {{1, 32}, {256, 256}})},
                                    {bench::ranged("rho", {{1, 32}, {128, 128}})}, {}, {}},
                                   "offline-stages-bench");
        segmentation = ml::Model::load(folder / "Segmentation.mlmodelc").value();
        plda = ml::Model::load(folder / "PldaRho.mlmodelc").value();
        hour = bench::silentSource(folder / "hour.raw", kHour);
    }
};

Fixture& fixture() {
    // Built once on first use and shared by all four benchmarks, so writing and loading the
    // bundles stays outside every timed loop.
    static Fixture f;
    return f;
}

void BM_SegmentationStageOfAnHour(benchmark::State& state) {
    auto& f = fixture();
    const auralith::OfflineSegmentationProcessor processor;
    platform::ManualExecutor executor;
    for (auto _ : state) {
        auto output =
            bench::run(executor, processor.process(f.hour, f.segmentation, OfflineDiarizerConfig::defaultValue()));
        // 1,800 chunks shows the stage covered the whole hour at kStep; any other count would mean
        // a shorter run was timed.
        if (!output || output->numChunks() != kHour / kStep) {
            state.SkipWithError("the hour did not give one chunk per window");
            return;
        }
    }
}
BENCHMARK(BM_SegmentationStageOfAnHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

platform::Task<platform::Status> predictWindows(const ml::Model* model, const std::vector<float>* audio) {
    // The full-size batch array is created up front. Other sizes are added to the map when first
    // needed and reused by later batches.
    auto input = auralith::ANEMemoryUtils::createAlignedArray({32, 1, kChunk}, ml::DataType::float32, true).value();
    std::map<std::int64_t, ml::MultiArray> inputs{{32, input}};
    const auto total = static_cast<std::int64_t>(audio->size());
    for (std::int64_t start = 0; start < total; start += 32 * kStep) {
        // Counts the windows left from start, rounded up and capped at 32. The last batch starts
        // at 56 × 1,024,000 = 57,344,000 with 256,000 samples left, so n = 8, and 56 × 32 + 8 =
        // 1,800 windows.
        const std::int64_t n = std::min<std::int64_t>(32, (total - start + kStep - 1) / kStep);
        auto& array = inputs[n];
        if (!array) array = auralith::ANEMemoryUtils::createAlignedArray({n, 1, kChunk}, ml::DataType::float32, true).value();
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t at = start + i * kStep;
            // A window that runs past the end is cut short: the last one starts at 57,568,000 and
            // copies only 32,000 samples.
            const std::int64_t count = std::min(kChunk, total - at);
            float* row = array.dataAs<float>() + i * array.strides()[0];
            std::copy_n(audio->data() + at, count, row);
            // The tail is zeroed on every fill because arrays are reused; without this, a short
            // window would keep samples from an earlier batch.
            std::fill(row + count, row + kChunk, 0.0f);
        }
        ml::FeatureMap features;
        features.emplace("audio", array);
        auto output = co_await model->predictionAsync(auralith::ZeroCopyDiarizerFeatureProvider(std::move(features)));
        if (!output) co_return platform::fail(output.error());
        // Keeps the result observable so the prediction is not dropped as unused.
        benchmark::DoNotOptimize(output);
    }
    co_return platform::ok();
}

void BM_SegmentationPredictionsOfAnHour(benchmark::State& state) {
    auto& f = fixture();
    platform::ManualExecutor executor;
    for (auto _ : state) {
        if (!bench::run(executor, predictWindows(&f.segmentation, &bench::silenceInMemory(kHour)))) {
            state.SkipWithError("a prediction failed");
            return;
        }
    }
}
BENCHMARK(BM_SegmentationPredictionsOfAnHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

const std::vector<std::vector<float>>& embeddings() {
    static const std::vector<std::vector<float>> e = [] {
        // 10,000 rows of 256 cosines are built once behind a static, so both PLDA benchmarks
        // project the same input and neither one times building it.
        std::vector<std::vector<float>> out(10000, std::vector<float>(256));
        for (std::size_t i = 0; i < out.size(); ++i)
            for (std::size_t k = 0; k < 256; ++k) out[i][k] = static_cast<float>(std::cos(0.001 * (i * 256.0 + k)));
        return out;
    }();
    return e;
}

void BM_PldaTransformOf10000(benchmark::State& state) {
    auto& f = fixture();
    const auralith::PLDATransform transform(f.plda, {});
    platform::ManualExecutor executor;
    for (auto _ : state) {
        auto rows = bench::run(executor, transform.transform(embeddings()));
        // Only the row count is checked; the projected values are not compared.
        if (!rows || rows->size() != 10000) {
            state.SkipWithError("the projection failed");
            return;
        }
    }
}
BENCHMARK(BM_PldaTransformOf10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

platform::Task<platform::Status> predictPlda(const ml::Model* model) {
    const auto& all = embeddings();
    for (std::size_t first = 0; first < all.size(); first += 32) {
        // 10,000 embeddings in batches of 32 leave a final batch of 10,000 − 9,984 = 16, so there
        // are 313 predictions in all.
        const auto b = static_cast<std::int64_t>(std::min<std::size_t>(32, all.size() - first));
        // Unlike predictWindows, this makes a fresh aligned array for every batch and packs rows
        // 256 floats apart.
        auto input = auralith::ANEMemoryUtils::createAlignedArray({b, 256}, ml::DataType::float32, true).value();
        for (std::int64_t j = 0; j < b; ++j)
            std::copy_n(all[first + static_cast<std::size_t>(j)].data(), 256, input.dataAs<float>() + j * 256);
        ml::FeatureMap features;
        features.emplace("embeddings", input);
        auto output = co_await model->predictionAsync(auralith::ZeroCopyDiarizerFeatureProvider(std::move(features)));
        if (!output) co_return platform::fail(output.error());
        benchmark::DoNotOptimize(output);
    }
    co_return platform::ok();
}

void BM_PldaPredictionsOf10000(benchmark::State& state) {
    auto& f = fixture();
    platform::ManualExecutor executor;
    for (auto _ : state) {
        if (!bench::run(executor, predictPlda(&f.plda))) {
            state.SkipWithError("a prediction failed");
            return;
        }
    }
}
BENCHMARK(BM_PldaPredictionsOf10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The names must match Google Benchmark's generated names exactly, including the suffixes that
// Iterations and UseRealTime add. The ratio here is 1.3.
PARLOWEN_RATIO_TARGET("BM_SegmentationStageOfAnHour/iterations:3/real_time",
                      "BM_SegmentationPredictionsOfAnHour/iterations:3/real_time", 1.3);
// The ratio for PLDA is 1.2.
PARLOWEN_RATIO_TARGET("BM_PldaTransformOf10000/iterations:5/real_time", "BM_PldaPredictionsOf10000/iterations:5/real_time",
                      1.2);

}  // namespace

// The whole offline pipeline (both stages, clustering, reconstruction) over
// one hour of 16 kHz audio from a disk-backed source through zero-cost fake
// models, against the predictions of the segmentation and embedding stages
// made directly on the same inputs: segmentation windows in batches of 32,
// FBANK windows in batches of 32, one embedding per speaker mask and PLDA
// batches of 32, every input filled from the hour in memory. At most 1.5×,
// comparing the median rounds of seven in which the two sides take turns.
// Both sides run on the prediction executor, where the manager runs its stage
// tasks unless given others: there every prediction of either side runs in
// place, and neither pays for handing its predictions to another thread.
//
// The resident growth of a pipeline run over the hour against that of a
// five-minute recording (reported as the benchmarks' times, seconds per GB):
// at most 1.2×, comparing median rounds of five taken in turns. Free heap is
// handed back before each run, so that neither run reuses what the other left.
//
// The fakes answer without computing: every window holds two local speakers
// (frames 0–309 and 280–588, so 280–588 of the first and 310–588 of the
// second are theirs alone), the embedding is one of
// a fixed set of noisy unit vectors around the speaker's direction (the
// speaker told by the mask's first frame), and PLDA keeps the first 128
// values of each embedding. The audio files are sparse (silence takes no disk
// blocks), so the benchmark writes almost nothing.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Auralith/diarization/offline/OfflineDiarizerManager.h"
#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/ZeroCopyFeatureProvider.h"
#include "bench/AlternatingRounds.h"
#include "bench/BenchMain.h"
#include "bench/OfflineDiarizationBench.h"
#include "bench/ProcessMemory.h"
#include "bench/TempFolder.h"
#include "platform/ml/Model.h"

namespace {

namespace ml = platform::ml;
using auralith::OfflineDiarizerConfig;

// Brief runs (PARLOWEN_BENCH_BRIEF) only show that everything runs: two
// minutes stand for the hour and twenty seconds for the five minutes.
const bool kBrief = std::getenv("PARLOWEN_BENCH_BRIEF") != nullptr;
constexpr std::int64_t kRate = 16000;
const std::int64_t kHour = (kBrief ? 120 : 3600) * kRate;
const std::int64_t kFiveMinutes = (kBrief ? 20 : 300) * kRate;
constexpr std::int64_t kChunk = 160000;
constexpr std::int64_t kStep = 32000;
constexpr std::int64_t kFrames = 589;
constexpr std::int64_t kFbankFrames = 998;
constexpr std::int64_t kBatch = 32;
constexpr std::int64_t kPool = 61;  // noisy embeddings per speaker

// The first local speaker talks in [0, kFirstEnd), the second in
// [kSecondStart, kFrames); they overlap in between.
constexpr std::int64_t kFirstEnd = 310, kSecondStart = 280;

std::int64_t windowCount(std::int64_t samples) { return (samples + kStep - 1) / kStep; }

class BenchEngine final : public ml::ModelEngine {
public:
    enum class Kind { segmentation, fbank, embedding, plda };
    explicit BenchEngine(Kind kind) : kind_(kind) {
        if (kind == Kind::embedding) makeEmbeddings();
        if (kind == Kind::fbank) fbank_ = ml::MultiArray::make({1, kFbankFrames, 80}, ml::DataType::float32).value();
    }

    platform::Result<ml::FeatureMap> predict(const ml::PredictionRequest& request) override {
        ml::FeatureMap map;
        switch (kind_) {
            case Kind::segmentation:
                map.emplace("segments", segments(request.inputs.featureValue("audio")->multiArrayIf()->shape()[0]));
                break;
            case Kind::fbank:
                map.emplace("fbank_features", fbank_);
                break;
            case Kind::embedding: {
                const auto weights = *request.inputs.featureValue("weights")->multiArrayIf();
                const int speaker = weights.dataAs<float>()[0] > 0 ? 0 : 1;
                const auto call = static_cast<std::size_t>(calls_++ % kPool);
                map.emplace("embedding", embeddings_[static_cast<std::size_t>(speaker)][call]);
                break;
            }
            case Kind::plda: {
                const auto in = *request.inputs.featureValue("embeddings")->multiArrayIf();
                const auto batch = in.shape()[0];
                auto out = ml::MultiArray::make({batch, 128}, ml::DataType::float32).value();
                for (std::int64_t b = 0; b < batch; ++b)
                    std::copy_n(in.dataAs<float>() + b * in.strides()[0], 128, out.dataAs<float>() + b * 128);
                map.emplace("rho", out);
                break;
            }
        }
        return map;
    }

private:
    ml::MultiArray segments(std::int64_t batch) {
        std::lock_guard lock(mutex_);
        auto& array = segments_[batch];
        if (!array) {
            array = ml::MultiArray::make({batch, kFrames, 7}, ml::DataType::float32).value();
            float* scores = array.dataAs<float>();
            for (std::int64_t b = 0; b < batch; ++b)
                for (std::int64_t f = 0; f < kFrames; ++f) {
                    // {0}, then {0, 1}, then {1}.
                    const int c = f < kSecondStart ? 1 : f < kFirstEnd ? 4 : 2;
                    scores[(b * kFrames + f) * 7 + c] = 4.0f;
                }
        }
        return array;
    }

    void makeEmbeddings() {
        std::mt19937 random(11);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        for (int s = 0; s < 2; ++s)
            for (std::int64_t k = 0; k < kPool; ++k) {
                auto array = ml::MultiArray::make({1, 256}, ml::DataType::float32).value();
                float* v = array.dataAs<float>();
                double norm = 0;
                for (int i = 0; i < 256; ++i) {
                    v[i] = noise(random) + (i == 7 + 100 * s ? 1.0f : 0.0f);
                    norm += double(v[i]) * v[i];
                }
                for (int i = 0; i < 256; ++i) v[i] = static_cast<float>(v[i] / std::sqrt(norm));
                embeddings_[static_cast<std::size_t>(s)].push_back(array);
            }
    }

    Kind kind_;
    std::mutex mutex_;
    std::map<std::int64_t, ml::MultiArray> segments_;
    ml::MultiArray fbank_;
    std::array<std::vector<ml::MultiArray>, 2> embeddings_;
    std::atomic<std::int64_t> calls_{0};
};

class BenchRuntime final : public ml::ModelRuntime {
public:
    std::string name() const override { return "offline-pipeline-bench"; }
    platform::Result<std::unique_ptr<ml::ModelEngine>> load(const ml::ModelBundle& bundle,
                                                            const ml::ModelConfiguration&) override {
        const auto name = bundle.path.filename().string();
        using Kind = BenchEngine::Kind;
        const Kind kind = name == "Segmentation.mlmodelc" ? Kind::segmentation
                          : name == "FBank.mlmodelc"      ? Kind::fbank
                          : name == "Embedding.mlmodelc"  ? Kind::embedding
                                                          : Kind::plda;
        return std::make_unique<BenchEngine>(kind);
    }
};

struct Fixture {
    ml::ScopedRuntimeRegistration registration{std::make_shared<BenchRuntime>()};
    std::optional<auralith::OfflineDiarizerModels> models;
    auralith::DiskBackedAudioSampleSource hour;
    auralith::DiskBackedAudioSampleSource fiveMinutes;

    Fixture() {
        const auto folder = bench::tempFolder("offline-pipeline-bench");
        const auto kit = "offline-pipeline-bench";
        (void)ml::writeModelBundle(folder / "Segmentation.mlmodelc",
                                   {{bench::ranged("audio", {{1, kBatch}, {1, 1}, {kChunk, kChunk}})},
                                    {bench::ranged("segments", {{1, kBatch}, {kFrames, kFrames}, {7, 7}})}, {}, {}},
                                   kit);
        (void)ml::writeModelBundle(folder / "FBank.mlmodelc",
                                   {{ml::arrayFeature("audio", ml::DataType::float32, {1, 1, kChunk})},
                                    {ml::arrayFeature("fbank_features", ml::DataType::float32, {1, kFbankFrames, 80})},
                                    {},
                                    {}},
                                   kit);
        (void)ml::writeModelBundle(folder / "Embedding.mlmodelc",
                                   {{ml::arrayFeature("fbank_features", ml::DataType::float32, {1, kFbankFrames, 80}),
                                     ml::arrayFeature("weights", ml::DataType::float32, {1, kFrames})},
                                    {ml::arrayFeature("embedding", ml::DataType::float32, {1, 256})},
                                    {},
                                    {}},
                                   kit);
        (void)ml::writeModelBundle(folder / "PldaRho.mlmodelc",
                                   {{bench::ranged("embeddings", {{1, kBatch}, {256, 256}})},
                                    {bench::ranged("rho", {{1, kBatch}, {128, 128}})}, {}, {}},
                                   kit);
        models.emplace(ml::Model::load(folder / "Segmentation.mlmodelc").value(),
                       ml::Model::load(folder / "FBank.mlmodelc").value(),
                       ml::Model::load(folder / "Embedding.mlmodelc").value(),
                       ml::Model::load(folder / "PldaRho.mlmodelc").value(), std::vector<double>(128, 1.0), 0.0);
        hour = bench::silentSource(folder / "hour.raw", kHour);
        fiveMinutes = bench::silentSource(folder / "five-minutes.raw", kFiveMinutes);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

platform::Task<platform::Result<auralith::DiarizationResult>> diarize(const auralith::AudioSampleSource* source) {
    auto& f = fixture();
    // No executor given: the stage tasks run on the prediction executor.
    auralith::OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultValue(), {});
    manager.initialize(*f.models);
    co_return co_await manager.process(*source, 0.0);
}

// Two speakers, each covering every window's speech.
bool plausible(const platform::Result<auralith::DiarizationResult>& result) {
    return result && !result->segments.empty() && result->speakerDatabase && result->speakerDatabase->size() == 2;
}

// Windows of the hour into rows of `array`, zero-padded past its end.
void fillWindows(const std::vector<float>& audio, std::int64_t first, std::int64_t n, const ml::MultiArray& array) {
    const auto total = static_cast<std::int64_t>(audio.size());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t at = (first + i) * kStep;
        const std::int64_t count = std::max<std::int64_t>(0, std::min(kChunk, total - at));
        float* row = array.dataAs<float>() + i * array.strides()[0];
        std::copy_n(audio.data() + at, count, row);
        std::fill(row + count, row + kChunk, 0.0f);
    }
}

ml::MultiArray aligned(ml::Shape shape) {
    return auralith::ANEMemoryUtils::createAlignedArray(std::move(shape), ml::DataType::float32, true).value();
}

platform::Task<platform::Status> predictStages(const std::vector<float>* audio) {
    const auto& models = *fixture().models;
    const std::int64_t windows = windowCount(static_cast<std::int64_t>(audio->size()));

    // Segmentation: batches of windows.
    std::map<std::int64_t, ml::MultiArray> batches;
    for (std::int64_t first = 0; first < windows; first += kBatch) {
        const std::int64_t n = std::min(kBatch, windows - first);
        auto& array = batches[n];
        if (!array) array = aligned({n, 1, kChunk});
        fillWindows(*audio, first, n, array);
        ml::FeatureMap features;
        features.emplace("audio", array);
        auto output = co_await models.segmentationModel.predictionAsync(
            auralith::ZeroCopyDiarizerFeatureProvider(std::move(features)));
        if (!output) co_return platform::fail(output.error());
        benchmark::DoNotOptimize(output);
    }

    // The two speakers' masks, overlap excluded.
    std::array<ml::MultiArray, 2> masks{aligned({1, kFrames}), aligned({1, kFrames})};
    std::fill_n(masks[0].dataAs<float>(), kSecondStart, 1.0f);
    std::fill(masks[1].dataAs<float>() + kFirstEnd, masks[1].dataAs<float>() + kFrames, 1.0f);

    std::vector<ml::MultiArray> fbankInputs;
    for (std::int64_t i = 0; i < kBatch; ++i) fbankInputs.push_back(aligned({1, 1, kChunk}));
    std::vector<std::vector<float>> pending;
    auto projectPending = [&]() -> platform::Task<platform::Status> {
        auto input = aligned({static_cast<std::int64_t>(pending.size()), 256});
        for (std::size_t j = 0; j < pending.size(); ++j) std::copy_n(pending[j].data(), 256, input.dataAs<float>() + j * 256);
        pending.clear();
        ml::FeatureMap features;
        features.emplace("embeddings", input);
        auto output = co_await models.pldaRhoModel.predictionAsync(
            auralith::ZeroCopyDiarizerFeatureProvider(std::move(features)));
        if (!output) co_return platform::fail(output.error());
        benchmark::DoNotOptimize(output);
        co_return platform::ok();
    };

    for (std::int64_t first = 0; first < windows; first += kBatch) {
        const std::int64_t n = std::min(kBatch, windows - first);
        std::vector<std::shared_ptr<const ml::FeatureProvider>> providers;
        for (std::int64_t i = 0; i < n; ++i) {
            fillWindows(*audio, first + i, 1, fbankInputs[static_cast<std::size_t>(i)]);
            ml::FeatureMap map;
            map.emplace("audio", fbankInputs[static_cast<std::size_t>(i)]);
            providers.push_back(std::make_shared<auralith::ZeroCopyDiarizerFeatureProvider>(std::move(map)));
        }
        auto features = models.fbankModel.predictions(ml::ArrayBatchProvider(std::move(providers)), {});
        if (!features) co_return platform::fail(features.error());
        for (const auto& output : *features) {
            const auto fbank = *ml::multiArrayFeature(output, "fbank_features");
            for (const auto& mask : masks) {
                ml::FeatureMap map;
                map.emplace("fbank_features", fbank);
                map.emplace("weights", mask);
                auto embedding = models.embeddingModel.prediction(auralith::ZeroCopyDiarizerFeatureProvider(std::move(map)));
                if (!embedding) co_return platform::fail(embedding.error());
                const auto values = *ml::multiArrayFeature(*embedding, "embedding");
                pending.emplace_back(values.dataAs<float>(), values.dataAs<float>() + 256);
                if (static_cast<std::int64_t>(pending.size()) == kBatch)
                    if (auto projected = co_await projectPending(); !projected) co_return projected;
            }
        }
    }
    if (!pending.empty())
        if (auto projected = co_await projectPending(); !projected) co_return projected;
    co_return platform::ok();
}

// The pipeline and the stage predictions take turns (see AlternatingRounds.h),
// so that a busy spell of a shared machine does not fall on one side alone.
struct MeasuredRounds {
    bench::AlternatingRounds rounds;
    std::string error;
};

const MeasuredRounds& hourRounds() {
    static const MeasuredRounds measured = [] {
        MeasuredRounds r;
        auto& f = fixture();
        const auto pipeline = [&] {
            auto result = bench::run(ml::predictionExecutor(), diarize(&f.hour));
            if (plausible(result)) return true;
            r.error = result ? "the hour did not come out as two speakers" : result.error().description;
            return false;
        };
        const auto stages = [&] {
            auto done = bench::run(ml::predictionExecutor(), predictStages(&bench::silenceInMemory(kHour)));
            if (!done) r.error = done.error().description;
            return static_cast<bool>(done);
        };
        r.rounds = bench::alternate(kBrief ? 1 : 7, [&] { return bench::timed(pipeline); },
                                    [&] { return bench::timed(stages); });
        if (r.error.empty()) r.error = r.rounds.error;
        return r;
    }();
    return measured;
}

void reportHourSide(benchmark::State& state, bool pipelineSide) {
    const MeasuredRounds& r = hourRounds();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    bench::reportMedianRound(state, pipelineSide ? r.rounds.first : r.rounds.second);
}

void BM_PipelineOfAnHour(benchmark::State& state) { reportHourSide(state, true); }
BENCHMARK(BM_PipelineOfAnHour)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_StagePredictionsOfAnHour(benchmark::State& state) { reportHourSide(state, false); }
BENCHMARK(BM_StagePredictionsOfAnHour)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The bytes the resident set grows by while the pipeline runs over `source`,
// or nothing when the run fails.
std::optional<double> residentGrowth(const auralith::DiskBackedAudioSampleSource& source, std::string& error) {
    malloc_trim(0);
    // The peak is measured from here (writing 5 resets the high-water mark).
    bench::resetPeakResident();
    const std::int64_t before = bench::statusKilobytes("VmRSS:");
    auto result = bench::run(ml::predictionExecutor(), diarize(&source));
    const std::int64_t peak = bench::statusKilobytes("VmHWM:");
    if (!plausible(result)) {
        error = result ? "the recording did not come out as two speakers" : result.error().description;
        return std::nullopt;
    }
    return double(std::max<std::int64_t>(peak - before, 1)) * 1024;
}

// How much of a run's buffers a run finds already resident varies from run
// to run, so the two lengths take turns, five rounds each, and each reports
// its median growth.
const MeasuredRounds& residentRounds() {
    static const MeasuredRounds measured = [] {
        MeasuredRounds r;
        auto& f = fixture();
        r.rounds = bench::alternate(kBrief ? 1 : 5, [&] { return residentGrowth(f.hour, r.error); },
                                    [&] { return residentGrowth(f.fiveMinutes, r.error); });
        if (r.error.empty()) r.error = r.rounds.error;
        return r;
    }();
    return measured;
}

// Reported as the benchmarks' times, seconds per GB.
void reportResidentGrowth(benchmark::State& state, bool hour) {
    const MeasuredRounds& r = residentRounds();
    if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
    const auto& growths = hour ? r.rounds.first : r.rounds.second;
    const double growth = bench::median(growths);
    for (auto _ : state) state.SetIterationTime(growth / 1e9);
    state.counters["growth_MB"] = growth / 1e6;
    state.counters["least_MB"] = *std::min_element(growths.begin(), growths.end()) / 1e6;
    state.counters["most_MB"] = *std::max_element(growths.begin(), growths.end()) / 1e6;
}

void BM_PipelineResidentFiveMinutes(benchmark::State& s) { reportResidentGrowth(s, false); }
void BM_PipelineResidentOneHour(benchmark::State& s) { reportResidentGrowth(s, true); }
BENCHMARK(BM_PipelineResidentFiveMinutes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineResidentOneHour)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

PARLOWEN_RATIO_TARGET("BM_PipelineOfAnHour/iterations:1/manual_time",
                      "BM_StagePredictionsOfAnHour/iterations:1/manual_time", 1.5);
PARLOWEN_RATIO_TARGET("BM_PipelineResidentOneHour/iterations:1/manual_time",
                      "BM_PipelineResidentFiveMinutes/iterations:1/manual_time", 1.2);

}  // namespace

// The diarization error rate of a two-hour reference at a 10 ms step with 10
// reference and 10 hypothesis speakers, against one pass that only fills the
// two frame grids; the computation may grow resident memory by at most twice
// the grids' size (it is measured first, while the process's peak is still
// that of the inputs).
//
// An hour of audio through the segmentation-and-embedding diarizer with
// zero-cost models and 200 speakers in the database, against the same
// segmentation and embedding predictions made directly, each on inputs built
// as those models take them (fresh aligned, zero-filled arrays holding the
// chunk), so that what is compared is the pipeline around the predictions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "Auralith/diarization/DiarizationDER.h"
#include "Auralith/diarization/segmentation/DiarizerManager.h"
#include "Auralith/foundation/ANEMemory.h"
#include "Auralith/foundation/SystemInfo.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/ml/Model.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

namespace ml = platform::ml;
using auralith::DERSpeakerSegment;

constexpr double kStep = 0.01;
constexpr double kHours = 2 * 3600.0;

struct Annotations {
    std::vector<DERSpeakerSegment> reference;
    std::vector<DERSpeakerSegment> hypothesis;
    Annotations() {
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> length(1.0, 5.0), shift(-0.2, 0.2);
        std::uniform_int_distribution<int> speaker(0, 9);
        for (double t = 0; t < kHours;) {
            const double end = std::min(kHours, t + length(rng));
            const int s = speaker(rng);
            reference.push_back({"ref" + std::to_string(s), t, end});
            hypothesis.push_back({"hyp" + std::to_string((s * 7) % 10), std::max(0.0, t + shift(rng)), end + shift(rng)});
            t = end;
        }
    }
};

const Annotations& annotations() {
    static const Annotations a;
    return a;
}

// The grids alone: T x R and T x H flags, one pass over each annotation.
void fillGrids(const std::vector<DERSpeakerSegment>& segments, std::vector<std::uint8_t>& grid, std::size_t speakers,
               std::int64_t frames) {
    for (const auto& s : segments) {
        const auto index = static_cast<std::size_t>(s.speaker.back() - '0');
        const auto first = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(s.start / kStep - 0.5)));
        const auto last = std::min<std::int64_t>(frames, static_cast<std::int64_t>(std::ceil(s.end / kStep - 0.5)));
        for (std::int64_t t = first; t < last; ++t) grid[static_cast<std::size_t>(t) * speakers + index] = 1;
    }
}

std::int64_t frameCount() {
    double end = 0;
    for (const auto& s : annotations().reference) end = std::max(end, s.end);
    for (const auto& s : annotations().hypothesis) end = std::max(end, s.end);
    return static_cast<std::int64_t>(std::ceil(end / kStep)) + 1;
}

void BM_DER_TwoHours(benchmark::State& state) {
    const auto& a = annotations();
    const double gridBytes = static_cast<double>(frameCount()) * 20;
    static double growth = 0;  // over every run of the benchmark, the first included
    for (auto _ : state) {
        const auto before = auralith::SystemInfo::peakResidentMemory().value_or(0);
        auto result = auralith::DiarizationDER::compute(a.reference, a.hypothesis, kStep, 0);
        const auto after = auralith::SystemInfo::peakResidentMemory().value_or(0);
        growth = std::max(growth, static_cast<double>(after - before));
        if (!result || result->mapping.size() != 10) {
            state.SkipWithError("the hypothesis speakers were not all matched");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_growth_MB"] = growth / 1e6;
    if (growth > 2 * gridBytes)
        state.SkipWithError(("resident memory grew by " + std::to_string(growth / 1e6) + " MB").c_str());
}
BENCHMARK(BM_DER_TwoHours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DER_GridsOnly(benchmark::State& state) {
    const auto& a = annotations();
    const auto frames = frameCount();
    for (auto _ : state) {
        std::vector<std::uint8_t> ref(static_cast<std::size_t>(frames) * 10, 0), hyp(static_cast<std::size_t>(frames) * 10, 0);
        fillGrids(a.reference, ref, 10, frames);
        fillGrids(a.hypothesis, hyp, 10, frames);
        benchmark::DoNotOptimize(ref.data());
        benchmark::DoNotOptimize(hyp.data());
    }
}
BENCHMARK(BM_DER_GridsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Zero-cost models: fixed outputs, no work on the inputs.

constexpr std::int64_t kFrames = 589;

ml::MultiArray fixedSegments() {
    // Local speaker 0 for the first half of each chunk, speaker 1 for the second.
    auto a = ml::MultiArray::make({1, kFrames, 7}, ml::DataType::float32).value();
    a.zero();
    for (std::int64_t f = 0; f < kFrames; ++f) a.setAt({0, f, f < kFrames / 2 ? 1 : 2}, 1.0);
    return a;
}

std::vector<float> speakerEmbedding(int index) {
    std::vector<float> v(256, 0.0f);
    v[static_cast<std::size_t>(index)] = 1.0f;
    return v;
}

class ZeroCostEngine final : public ml::ModelEngine {
public:
    explicit ZeroCostEngine(bool segmentation) : segmentation_(segmentation) {
        auto e = ml::MultiArray::make({3, 256}, ml::DataType::float32).value();
        e.zero();
        e.setAt({0, 17}, 1.0);  // always close to one stored speaker
        embedding_ = e;
        segments_ = fixedSegments();
    }
    platform::Result<ml::FeatureMap> predict(const ml::PredictionRequest&) override {
        ml::FeatureMap map;
        if (segmentation_)
            map.emplace("segments", segments_);
        else
            map.emplace("embedding", embedding_);
        return map;
    }

private:
    bool segmentation_;
    ml::MultiArray segments_;
    ml::MultiArray embedding_;
};

class ZeroCostRuntime final : public ml::ModelRuntime {
public:
    std::string name() const override { return "zero-cost"; }
    platform::Result<std::unique_ptr<ml::ModelEngine>> load(const ml::ModelBundle& bundle,
                                                            const ml::ModelConfiguration&) override {
        return std::make_unique<ZeroCostEngine>(bundle.path.filename() == "segmentation.mlmodelc");
    }
};

struct ZeroCostModels {
    ml::ScopedRuntimeRegistration registration{std::make_shared<ZeroCostRuntime>()};
    auralith::DiarizerModels models;

    ZeroCostModels() : models(load()) {}
    auralith::DiarizerModels load() {
        using ml::arrayFeature;
        ml::ModelDescription seg{{arrayFeature("audio", ml::DataType::float32, {1, 1, 160000})},
                                 {arrayFeature("segments", ml::DataType::float32, {1, kFrames, 7})}, {}, {}};
        ml::ModelDescription emb{{arrayFeature("waveform", ml::DataType::float32, {3, 160000}),
                                  arrayFeature("mask", ml::DataType::float32, {3, kFrames})},
                                 {arrayFeature("embedding", ml::DataType::float32, {3, 256})}, {}, {}};
        (void)ml::writeModelBundle(bench::tempFolder("diarizer-bench") / "segmentation.mlmodelc", seg, "zero-cost");
        (void)ml::writeModelBundle(bench::tempFolder("diarizer-bench") / "embedding.mlmodelc", emb, "zero-cost");
        return auralith::DiarizerModels::load(bench::tempFolder("diarizer-bench") / "segmentation.mlmodelc",
                                              bench::tempFolder("diarizer-bench") / "embedding.mlmodelc", std::nullopt,
                                              platform::Environment())
            .value();
    }
};

ZeroCostModels& zeroCost() {
    static ZeroCostModels m;
    return m;
}

const std::vector<float>& hourOfAudio() {
    static const std::vector<float> audio = [] {
        std::vector<float> a(3600 * 16000);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.1f * static_cast<float>(std::sin(0.05 * i));
        return a;
    }();
    return audio;
}

// Timed until the result reaches the caller. The manager gives the handed-over
// recording back in a job of its own after that (as it does on a worker pool,
// beside the caller's next step), which runs here once the clock is stopped.
void BM_DiarizeHour(benchmark::State& state) {
    auto& m = zeroCost();
    const auto& audio = hourOfAudio();
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        platform::ManualExecutor executor;
        auralith::DiarizerManager manager(auralith::DiarizerConfig{}, executor);
        manager.initialize(m.models);
        std::vector<auralith::Speaker> speakers;
        for (int i = 0; i < 200; ++i)
            speakers.emplace_back(std::to_string(i + 1), std::nullopt, speakerEmbedding(i), 5.0f);
        platform::spawn(executor, manager.initializeKnownSpeakers(speakers));
        executor.runUntilIdle();
        std::vector<float> samples = audio;  // the caller hands its recording over
        const auto start = Clock::now();
        Clock::time_point delivered{};
        auto handle = platform::spawn(executor, manager.diarize(std::move(samples), 16000, 0));
        handle.onDone([&] { delivered = Clock::now(); });
        executor.runUntilIdle();
        if (!handle.done() || !handle.value() || handle.value()->segments.size() != 720) {
            state.SkipWithError("the hour was not diarized into two segments per chunk");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(delivered - start).count());
    }
}
BENCHMARK(BM_DiarizeHour)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_PredictionsOfAnHour(benchmark::State& state) {
    auto& m = zeroCost();
    const auto& audio = hourOfAudio();
    using auralith::ANEMemoryUtils;
    for (auto _ : state) {
        for (std::size_t start = 0; start < audio.size(); start += 160000) {
            auto input = ANEMemoryUtils::createAlignedArray({1, 1, 160000}, ml::DataType::float32, true).value();
            std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(start), 160000, input.dataAs<float>());
            auto seg = m.models.segmentationModel.prediction(ml::DictionaryFeatureProvider({{"audio", input}}));
            benchmark::DoNotOptimize(seg);
            auto waveform = ANEMemoryUtils::createAlignedArray({3, 160000}, ml::DataType::float32, true).value();
            auto mask = ANEMemoryUtils::createAlignedArray({3, kFrames}, ml::DataType::float32, true).value();
            std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(start), 160000, waveform.dataAs<float>());
            for (int speaker = 0; speaker < 2; ++speaker) {
                auto emb = m.models.embeddingModel.prediction(
                    ml::DictionaryFeatureProvider({{"waveform", waveform}, {"mask", mask}}));
                benchmark::DoNotOptimize(emb);
            }
        }
    }
}
BENCHMARK(BM_PredictionsOfAnHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

PARLOWEN_RATIO_TARGET("BM_DER_TwoHours/real_time", "BM_DER_GridsOnly/real_time", 3.0);
PARLOWEN_RATIO_TARGET("BM_DiarizeHour/iterations:3/manual_time", "BM_PredictionsOfAnHour/iterations:3/real_time", 1.3);

}  // namespace

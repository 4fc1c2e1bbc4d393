// The LS-EEND diarizer's host work around its model over one hour of 8 kHz
// audio through a model that costs nothing (it hands back the same prepared
// probabilities and state at every call): audio added in 1-sample pieces
// against 20 ms pieces, processed every 20 ms in both (the queues' compaction
// must be amortised, so the small pieces cost at most 3 times as much), and
// the 20 ms stream against the log-mel
// analysis of the same audio computed alone, in the same chunks (the rest of
// the front end, the queues and the timeline at most double it).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Auralith/diarization/lseend/LSEENDDiarizer.h"
#include "Auralith/diarization/lseend/testing/LSEENDModels.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"

namespace {

namespace ml = platform::ml;
using auralith::LSEENDMetadata;

// Sizes like those of a 100 ms export, as its "config" gives them.
const LSEENDMetadata& metadata() {
    static const LSEENDMetadata m =
        LSEENDMetadata::decode(R"({"chunk_size": 10, "frame_duration_seconds": 0.1, "max_speakers": 4,
            "sample_rate": 8000, "max_nspks": 6, "hop_length": 80, "win_length": 200, "n_mels": 23,
            "context_size": 7, "subsampling": 10, "conv_delay": 8, "n_units": 256, "n_heads": 4,
            "enc_n_layers": 4, "dec_n_layers": 2, "conv_kernel_size": 15})")
            .value();
    return m;
}

constexpr std::int64_t kHourSamples = 3600 * 8000;

// A minute of audio repeated: cheap to read, so the pieces' cost is the diarizer's.
float sampleAt(std::int64_t i) {
    static const std::vector<float> minute = [] {
        std::vector<float> a(60 * 8000);
        for (std::size_t k = 0; k < a.size(); ++k) {
            const auto t = static_cast<float>(k);
            a[k] = 0.2f * std::sin(t * 0.05f) * std::sin(t * 0.0003f);
        }
        return a;
    }();
    return minute[static_cast<std::size_t>(i % static_cast<std::int64_t>(minute.size()))];
}

class ZeroCostEngine final : public ml::ModelEngine {
public:
    ZeroCostEngine() {
        const auto& m = metadata();
        probs_ = ml::MultiArray::make({1, m.chunkSize, m.maxSpeakers}, ml::DataType::float32).value();
        for (std::int64_t t = 0; t < m.chunkSize; ++t)
            for (std::int64_t k = 0; k < m.maxSpeakers; ++k) probs_.setAt({0, t, k}, k == t % 3 ? 0.8 : 0.1);
        const auto shapes = auralith::testing::lseendStateShapes(m);
        for (std::size_t i = 0; i < shapes.size(); ++i)
            states_.push_back(ml::MultiArray::make(shapes[i], ml::DataType::float32).value());
    }
    platform::Result<ml::FeatureMap> predict(const ml::PredictionRequest&) override {
        ml::FeatureMap map;
        map.emplace("probs", probs_);
        for (std::size_t i = 0; i < states_.size(); ++i)
            map.emplace(std::string(auralith::LSEENDState::outputNames()[i]), states_[i]);
        return map;
    }

private:
    ml::MultiArray probs_;
    std::vector<ml::MultiArray> states_;
};

class ZeroCostRuntime final : public ml::ModelRuntime {
public:
    std::string name() const override { return "zero-cost"; }
    platform::Result<std::unique_ptr<ml::ModelEngine>> load(const ml::ModelBundle&, const ml::ModelConfiguration&) override {
        return std::make_unique<ZeroCostEngine>();
    }
};

struct ZeroCostModel {
    ml::ScopedRuntimeRegistration registration{std::make_shared<ZeroCostRuntime>()};
    std::filesystem::path bundle = bench::tempFolder("lseend-diarizer-bench") / "ls_eend.mlmodelc";
    ZeroCostModel() {
        (void)ml::writeModelBundle(bundle, auralith::testing::lseendDescription(metadata()), "zero-cost");
    }
    std::unique_ptr<auralith::LSEENDDiarizer> diarizer() const {
        auto model = auralith::LSEENDModel::make(bundle, ml::ComputeUnits::cpuOnly).value();
        return auralith::LSEENDDiarizer::make(std::move(model)).value();
    }
};

ZeroCostModel& zeroCost() {
    static ZeroCostModel m;
    return m;
}

// The audio is added in pieces of `piece` samples and processed every 20 ms
// in both runs, so they differ only in how finely it is fed.
void streamHour(benchmark::State& state, std::int64_t piece) {
    auto diarizer = zeroCost().diarizer();
    std::vector<float> buffer(static_cast<std::size_t>(piece));
    constexpr std::int64_t k20ms = 160;
    for (auto _ : state) {
        diarizer->reset();
        for (std::int64_t at = 0; at < kHourSamples; at += piece) {
            const auto n = std::min(piece, kHourSamples - at);
            for (std::int64_t i = 0; i < n; ++i) buffer[static_cast<std::size_t>(i)] = sampleAt(at + i);
            auto added = diarizer->addAudio(std::span(buffer).first(static_cast<std::size_t>(n)), std::nullopt);
            benchmark::DoNotOptimize(added);
            if ((at + n) % k20ms == 0 || at + n == kHourSamples) {
                auto update = diarizer->process();
                benchmark::DoNotOptimize(update);
            }
        }
        auto last = diarizer->finalizeSession();
        benchmark::DoNotOptimize(last);
    }
    state.counters["frames"] = static_cast<double>(diarizer->numFramesProcessed());
}

void BM_LSEENDDiarizer_HourIn1SamplePieces(benchmark::State& state) { streamHour(state, 1); }
BENCHMARK(BM_LSEENDDiarizer_HourIn1SamplePieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_LSEENDDiarizer_HourIn20msPieces(benchmark::State& state) { streamHour(state, 160); }
BENCHMARK(BM_LSEENDDiarizer_HourIn20msPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The front end's analysis alone: the same padded audio chunks (one model
// call's audio and the transform's context) through the same settings.
void BM_LogMelAlone_Hour(benchmark::State& state) {
    const auto& m = metadata();
    auralith::AudioMelSpectrogram mel(auralith::LSEENDFeatureProvider::melSettings(m));
    const std::int64_t chunk = m.hopLength * m.subsampling * m.chunkSize;
    const std::int64_t context = m.nFFT() - m.hopLength;
    std::vector<float> window(static_cast<std::size_t>(chunk + context));
    std::int64_t frames = 0;
    for (auto _ : state) {
        frames = 0;
        for (std::int64_t at = 0; at < kHourSamples; at += chunk) {
            for (std::int64_t i = 0; i < chunk + context; ++i)
                window[static_cast<std::size_t>(i)] = at + i - m.nFFT() / 2 < 0 ? 0.0f : sampleAt(at + i - m.nFFT() / 2);
            auto result = mel.computeFlat(window, auralith::AudioMelSpectrogram::PaddingMode::prePadded);
            frames += result.frameCount;
            benchmark::DoNotOptimize(result);
        }
    }
    state.counters["mel_frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_LogMelAlone_Hour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

PARLOWEN_RATIO_TARGET("BM_LSEENDDiarizer_HourIn1SamplePieces/iterations:1/real_time",
                      "BM_LSEENDDiarizer_HourIn20msPieces/iterations:1/real_time", 3);
PARLOWEN_RATIO_TARGET("BM_LSEENDDiarizer_HourIn20msPieces/iterations:1/real_time",
                      "BM_LogMelAlone_Hour/iterations:1/real_time", 2);

}  // namespace

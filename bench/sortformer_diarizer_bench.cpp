// The Sortformer diarizer's host work around its model over one hour of
// audio: `addAudio` plus `process` in 20 ms pieces (then `finalizeSession`)
// against the same model steps and state updates driven directly over
// feature chunks computed before the timing. The model costs nothing: it
// hands back the same prepared outputs at every step.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Auralith/diarization/sortformer/SortformerDiarizer.h"
#include "Auralith/diarization/sortformer/testing/SortformerModels.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"

namespace {

namespace ml = platform::ml;
using auralith::SortformerConfig;

// Built once on first call; the engine's output shapes, the written bundle description and both
// benchmarks all read this same fast preset, so the prepared outputs fit what the diarizer and
// updater expect.
const SortformerConfig& config() {
    static const SortformerConfig c = SortformerConfig::fastV2_1();
    return c;
}

// One or two talkers at a time, as a model gives them.
class ZeroCostEngine final : public ml::ModelEngine {
public:
    ZeroCostEngine() {
        const auto& c = config();
        const std::int64_t frames = auralith::testing::sortformerChunkFrames(c);
        const std::int64_t predFrames = auralith::testing::sortformerPredFrames(c);
        // Speaker k scores 0.8 when k == (t / 23) % 4, and on every ninth frame the next speaker
        // scores 0.8 as well; all others get 0.1. At t = 27, speaker 1 talks and, since 27 % 9 ==
        // 0, speaker 2 overlaps.
        preds_ = ml::MultiArray::make({1, predFrames, 4}, ml::DataType::float32).value();
        for (std::int64_t t = 0; t < predFrames; ++t)
            for (std::int64_t k = 0; k < 4; ++k)
                preds_.setAt({0, t, k}, k == (t / 23) % 4 || (t % 9 == 0 && k == (t / 23 + 1) % 4) ? 0.8 : 0.1);
        lengths_ = ml::MultiArray::make({1}, ml::DataType::int32).value();
        // The length equals the full chunk frame count, so every embedding row counts as valid.
        lengths_.set(0, frames);
        embs_ = ml::MultiArray::make({1, frames, c.preEncoderDims}, ml::DataType::float32).value();
        // Values cycle through i % 97 / 97, staying in [0, 1).
        for (std::int64_t i = 0; i < frames * c.preEncoderDims; ++i) embs_.dataAs<float>()[i] = static_cast<float>(i % 97) / 97.0f;
    }
    // Ignores the request and returns the same three arrays at every step, under the output names
    // of the outNames description the bundle is written with.
    platform::Result<ml::FeatureMap> predict(const ml::PredictionRequest&) override {
        ml::FeatureMap map;
        map.emplace("speaker_preds_out", preds_);
        map.emplace("chunk_pre_encoder_lengths_out", lengths_);
        map.emplace("chunk_pre_encoder_embs_out", embs_);
        return map;
    }

private:
    ml::MultiArray preds_, lengths_, embs_;
};

class ZeroCostRuntime final : public ml::ModelRuntime {
public:
    std::string name() const override { return "zero-cost"; }
    // Ignores the bundle and configuration and makes a fresh ZeroCostEngine on each load.
    platform::Result<std::unique_ptr<ml::ModelEngine>> load(const ml::ModelBundle&, const ml::ModelConfiguration&) override {
        return std::make_unique<ZeroCostEngine>();
    }
};

struct ZeroCostModel {
    // Declared before the bundle, so the runtime is registered before the constructor writes the
    // bundle and before any load.
    ml::ScopedRuntimeRegistration registration{std::make_shared<ZeroCostRuntime>()};
    std::filesystem::path bundle = bench::tempFolder("sortformer-diarizer-bench") / "Sortformer.mlmodelc";
    ZeroCostModel() {
        (void)ml::writeModelBundle(
            bundle, auralith::testing::sortformerDescription(config(), auralith::testing::SortformerOutputStyle::outNames),
            "zero-cost");
    }
    auralith::SortformerModels load() const {
        return auralith::testing::runTask(auralith::SortformerModels::load(config(), bundle)).value();
    }
};

ZeroCostModel& zeroCost() {
    // Static, so one registration and one bundle serve every benchmark in the run.
    static ZeroCostModel m;
    return m;
}

const std::vector<float>& hourOfAudio() {
    static const std::vector<float> audio = [] {
        // 3600 seconds at 16,000 samples a second, a fixed signal with no random noise.
        std::vector<float> a(3600 * 16000);
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f) * std::sin(static_cast<float>(i) * 0.0003f);
        return a;
    }();
    return audio;
}

void BM_SortformerDiarizer_HourIn20msPieces(benchmark::State& state) {
    const auto& audio = hourOfAudio();
    auralith::SortformerDiarizer diarizer(config());
    diarizer.initialize(zeroCost().load());
    for (auto _ : state) {
        diarizer.reset();
        // 320 samples is 20 ms at 16 kHz, so each iteration makes 180,000 process calls; the min
        // shortens a final partial piece so subspan stays in range.
        for (std::size_t at = 0; at < audio.size(); at += 320) {
            auto update = diarizer.process(std::span(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at)),
                                           std::nullopt);
            benchmark::DoNotOptimize(update);
        }
        auto last = diarizer.finalizeSession();
        benchmark::DoNotOptimize(last);
    }
    // Read after the loop, so it reflects the last iteration only.
    state.counters["frames"] = static_cast<double>(diarizer.numFramesProcessed());
}
BENCHMARK(BM_SortformerDiarizer_HourIn20msPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ModelStepsAndUpdates_HourOfChunks(benchmark::State& state) {
    const auto& audio = hourOfAudio();
    const auto& c = config();
    const auto models = zeroCost().load();
    const auralith::SortformerStateUpdater updater(c);
    std::vector<auralith::SortformerLoaderChunk> chunks;
    {
        auralith::SortformerFeatureLoader loader(c, audio);
        while (auto chunk = loader.nextThroughEnd()) chunks.push_back(std::move(*chunk));
    }
    std::int64_t frames = 0;
    for (auto _ : state) {
        // A fresh state each iteration, so every pass starts from an empty cache and FIFO.
        auralith::SortformerStreamingState streaming(c);
        frames = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const auto& chunk = chunks[i];
            auto output = models.runMainModel(chunk.features, chunk.frameCount, streaming.spkcache,
                                              streaming.spkcacheLength, streaming.fifo, streaming.fifoLength);
            // Takes at most preEncoderDims × chunkLength values, and never more than the
            // embeddings hold.
            const auto count = std::min<std::size_t>(output->chunkEmbeddings.size(),
                                                     static_cast<std::size_t>(c.preEncoderDims * output->chunkLength));
            auto result = updater.streamingUpdate(streaming, std::span<const float>(output->chunkEmbeddings).first(count),
                                                  output->predictions, i == 0 ? 0 : c.chunkLeftContext,
                                                  (chunk.rightContextFrames + 7) / 8);
            frames += result->confirmedFrameCount();
            benchmark::DoNotOptimize(result);
        }
    }
    // Holds the confirmed frames of the last iteration, reset at the start of each.
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_ModelStepsAndUpdates_HourOfChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Holds the streaming diarizer path within 1.5 times the direct loop over precomputed chunks.
PARLOWEN_RATIO_TARGET("BM_SortformerDiarizer_HourIn20msPieces/iterations:2/real_time",
                      "BM_ModelStepsAndUpdates_HourOfChunks/iterations:2/real_time", 1.5);

}  // namespace

// The per-frame building blocks of Magpie generation, each against a
// baseline of the same run:
//  - the local transformer plus sampler for one audio frame (eight
//    codebooks), with weights of the real shapes on one core, against one
//    pass streaming the same weights through matrix-vector products (the
//    weight-streaming floor): at most 3× without guidance, 6× with it;
//  - the KV cache's glue around one decoder step (inputs, output backings,
//    swap) on a zero-cost model, against the bare prediction with fixed
//    arrays: at most 1.2×, and no allocation per step.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "Auralith/tts/magpie/MagpieKvCache.h"
#include "Auralith/tts/magpie/MagpieSampler.h"
#include "bench/AllocationFree.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/accel/Blas.h"
#include "platform/ml/Model.h"

namespace {

namespace ml = platform::ml;
using namespace auralith;

// Sizes shared by the weights, the inputs and the floor pass. For example, the input projection
// holds kL*kD = 256*768 = 196,608 floats, and each output projection holds kCodes*kL = 2024*256 =
// 518,144 floats.
constexpr std::int64_t kD = 768, kL = 256, kF = 1024, kCodebooks = 8, kCodes = 2024;

// Draws n values uniformly from [-scale, scale) using the caller's generator. With a fixed seed
// and a fixed call order, every table comes out the same on every run.
std::vector<float> randomValues(std::size_t n, std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Built once and shared by the sampler benchmark and the floor, so both read the very same weight
// memory. That makes their ratio a comparison of work over identical bytes.
struct SamplerFixture {
    std::shared_ptr<const MagpieLocalTransformerWeights> weights;
    std::shared_ptr<const std::vector<std::vector<float>>> embeddings;
    std::vector<float> hidden, uncond;

    SamplerFixture() {
        // The seed fixes the content of every table, but only as long as the randomValues calls
        // below stay in this order.
        std::mt19937 rng(1);
        auto w = std::make_shared<MagpieLocalTransformerWeights>();
        w->inProjWeight = randomValues(kL * kD, rng, 0.05f);
        w->inProjBias = randomValues(kL, rng, 0.05f);
        w->posEmbedding = randomValues(10 * kL, rng, 0.1f);
        w->norm1Weight = randomValues(kL, rng, 1.0f);
        w->norm2Weight = randomValues(kL, rng, 1.0f);
        w->saQkvWeight = randomValues(3 * kL * kL, rng, 0.05f);
        w->saOWeight = randomValues(kL * kL, rng, 0.05f);
        w->ffnConv1Weight = randomValues(kF * kL, rng, 0.05f);
        w->ffnConv2Weight = randomValues(kL * kF, rng, 0.05f);
        // One output projection and bias per codebook. The eight projections together hold
        // 8*518,144 = 4,145,152 floats, against 983,040 for the five shared matrices, so they
        // dominate the streaming cost.
        for (int c = 0; c < kCodebooks; ++c) {
            w->outProjWeights.push_back(randomValues(kCodes * kL, rng, 0.05f));
            w->outProjBiases.push_back(randomValues(kCodes, rng, 0.05f));
        }
        weights = std::move(w);
        auto tables = std::make_shared<std::vector<std::vector<float>>>();
        for (int c = 0; c < kCodebooks; ++c) tables->push_back(randomValues(kCodes * kD, rng, 1.0f));
        embeddings = std::move(tables);
        // hidden is the input of every sample call. uncond is passed only when the benchmark
        // argument turns guidance on.
        hidden = randomValues(kD, rng, 1.0f);
        uncond = randomValues(kD, rng, 1.0f);
    }
};

// A function-local static, so the roughly 5 million weight floats and the 8*2024*768 embedding
// floats are generated once per process. This happens outside any timed loop.
SamplerFixture& sampler() {
    static SamplerFixture instance;
    return instance;
}

void BM_MagpieSamplerFrame(benchmark::State& state) {
    // One BLAS thread here and in the floor, so the 3× and 6× targets compare single-core work.
    platform::accel::setBlasThreadCount(1);
    auto& f = sampler();
    const MagpieLocalSampler s(MagpieLocalTransformer(f.weights), f.embeddings);
    MagpieSynthesisOptions options;
    // Argument 0 samples at scale 1.0 with no unconditional input. Argument 1 uses scale 2.5 and
    // passes uncond, and is allowed 6× the floor instead of 3×.
    options.cfgScale = state.range(0) ? 2.5f : 1.0f;
    MagpieSamplerRng rng(std::uint64_t{7});
    const std::optional<std::span<const float>> uncond =
        state.range(0) ? std::optional<std::span<const float>>(f.uncond) : std::nullopt;
    for (auto _ : state) benchmark::DoNotOptimize(s.sample(f.hidden, uncond, false, options, rng));
}
BENCHMARK(BM_MagpieSamplerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every weight matrix once through a matrix-vector product.
void BM_MagpieWeightStreamingFloor(benchmark::State& state) {
    platform::accel::setBlasThreadCount(1);
    using platform::accel::Transpose;
    const auto& w = *sampler().weights;
    // x has kF = 1024 entries, the widest column count of any pass. y has kCodes = 2024 entries,
    // the most rows of any pass. So every product below stays within both vectors.
    std::vector<float> x(kF, 0.5f), y(kCodes);
    const auto pass = [&](const std::vector<float>& m, std::int64_t rows, std::int64_t columns) {
        // Computes y = m*x with beta 0, row-major with leading dimension equal to the column
        // count. Each pass overwrites y, because only the reading of the weights is being timed.
        platform::accel::gemv(Transpose::no, rows, columns, 1.0f, m.data(), columns, x.data(), 1, 0.0f, y.data(), 1);
    };
    for (auto _ : state) {
        pass(w.inProjWeight, kL, kD);
        pass(w.saQkvWeight, 3 * kL, kL);
        pass(w.saOWeight, kL, kL);
        pass(w.ffnConv1Weight, kF, kL);
        pass(w.ffnConv2Weight, kL, kF);
        // Eight 2024×256 passes, one per codebook, matching the sampler's output projections.
        for (const auto& out : w.outProjWeights) pass(out, kCodes, kL);
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_MagpieWeightStreamingFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- decoder step glue ----

// Writes nothing but the position counters: backed outputs are the backings
// themselves, the rest persistent arrays.
class ZeroCostDecoderStep final : public ml::ModelEngine {
public:
    // One persistent array per declared output, with the shape and type the description gives it.
    // These are returned for any output the request brings no backing for.
    explicit ZeroCostDecoderStep(const ml::ModelDescription& description) {
        for (const auto& o : description.outputs)
            arrays_.emplace(o.name, *ml::MultiArray::make(o.multiArrayConstraint->shape, o.multiArrayConstraint->dataType));
    }
    platform::Result<ml::FeatureMap> predict(const ml::PredictionRequest& request) override {
        ml::FeatureMap out;
        if (auto s = predictInto(request, out); !s) return platform::fail(s.error());
        return out;
    }
    platform::Status predictInto(const ml::PredictionRequest& request, ml::FeatureMap& outputs) override {
        // Only position0 is read. Every one-element output then receives that value plus one, so
        // the cache sees its positions advance by one per step.
        const double position = request.inputs.featureValue("position0")->multiArrayIf()->get(0);
        features_.clear();  // keeps its capacity: no allocation after the first step
        for (const auto& [name, array] : arrays_) {
            const auto backing = request.options.outputBackings.find(name);
            // A backing supplied by the caller for this name is both written and returned.
            // Otherwise the engine's own array stands in for it.
            const ml::MultiArray& target = backing != request.options.outputBackings.end() ? backing->second : array;
            if (target.count() == 1) target.set(0, position + 1);
            features_.emplace_back(name, ml::FeatureValue(target));
        }
        ml::assignFeatures(outputs, features_);
        return platform::ok();
    }

private:
    // std::less<> allows lookups without building a std::string. features_ holds string_views of
    // this map's keys, which stay valid because map nodes never move while the map lives.
    std::map<std::string, ml::MultiArray, std::less<>> arrays_;
    std::vector<std::pair<std::string_view, ml::FeatureValue>> features_;
};

class ZeroCostRuntime final : public ml::ModelRuntime {
public:
    std::string name() const override { return "magpie-zero-cost"; }
    platform::Result<std::unique_ptr<ml::ModelEngine>> load(const ml::ModelBundle& bundle,
                                                            const ml::ModelConfiguration&) override {
        return std::unique_ptr<ml::ModelEngine>(new ZeroCostDecoderStep(bundle.description));
    }
};

// Describes a 12-layer step. Each layer has float16 key and value caches of {1,512,12,64} (393,216
// halves each) and a one-element position, in and out. The output names come from MagpieKvCache's
// key tables, so the cache's backings match them by name.
ml::ModelDescription decoderStepDescription() {
    const ml::Shape cache{1, 512, 12, 64};
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("audio_embed", ml::DataType::float32, {1, 1, kD}),
                ml::arrayFeature("encoder_output", ml::DataType::float32, {1, 256, kD}),
                ml::arrayFeature("encoder_mask", ml::DataType::float32, {1, 256})};
    d.outputs = {ml::arrayFeature("input", ml::DataType::float32, {1, 1, kD})};
    for (std::size_t i = 0; i < 12; ++i) {
        const auto n = std::to_string(i);
        d.inputs.push_back(ml::arrayFeature("cache_k" + n, ml::DataType::float16, cache));
        d.inputs.push_back(ml::arrayFeature("cache_v" + n, ml::DataType::float16, cache));
        d.inputs.push_back(ml::arrayFeature("position" + n, ml::DataType::float16, {1}));
        d.outputs.push_back(ml::arrayFeature(std::string(MagpieKvCache::kOutputKeys[i]), ml::DataType::float16, cache));
        d.outputs.push_back(ml::arrayFeature(std::string(MagpieKvCache::vOutputKeys[i]), ml::DataType::float16, cache));
        d.outputs.push_back(ml::arrayFeature(std::string(MagpieKvCache::positionOutputKeys[i]), ml::DataType::float16, {1}));
    }
    return d;
}

struct StepFixture {
    // Must be declared before model. The model's initializer calls load(), which adds to registry,
    // and members are constructed in declaration order.
    ml::RuntimeRegistry registry;
    ml::Model model = load();
    std::shared_ptr<MagpieKvCache> cache;
    ml::DictionaryFeatureProvider inputs;
    ml::PredictionOptions options;
    ml::DictionaryFeatureProvider outputs;

    ml::Model load() {
        registry.add(std::make_shared<ZeroCostRuntime>());
        const auto bundle = bench::tempFolder("magpie_step_bench") / "decoder_step.mlmodelc";
        // Aborts rather than timing a fixture that has no model.
        if (!ml::writeModelBundle(bundle, decoderStepDescription(), "magpie-zero-cost")) std::abort();
        auto loaded = ml::Model::load(bundle, {}, registry);
        if (!loaded) std::abort();
        return *loaded;
    }

    StepFixture() {
        // The arguments match the description's 12 layers and its {1,512,12,64} cache shape.
        cache = *MagpieKvCache::make(12, 512, 12, 64);
        auto& features = inputs.mutableFeatures();
        features.emplace("audio_embed", *ml::MultiArray::make({1, 1, kD}, ml::DataType::float32));
        features.emplace("encoder_output", *ml::MultiArray::make({1, 256, kD}, ml::DataType::float32));
        features.emplace("encoder_mask", *ml::MultiArray::make({1, 256}, ml::DataType::float32));
        // Inputs and backings are put in place once here. The bare benchmark therefore predicts
        // with the same arrays on every step.
        cache->addInputs(features);
        cache->addOutputBackings(options.outputBackings);
        options.outputBackings.emplace("input", *ml::MultiArray::make({1, 1, kD}, ml::DataType::float32));
    }
};

// The step redoes the cache's input and backing setup, predicts, then swaps, and this whole
// sequence is the glue being timed. The bare benchmark below times only the prediction.
void BM_MagpieDecoderStepGlue(benchmark::State& state) {
    StepFixture f;
    const auto step = [&] {
        f.cache->addInputs(f.inputs.mutableFeatures());
        f.cache->addOutputBackings(f.options.outputBackings);
        if (!f.model.prediction(f.inputs, f.options, f.outputs)) std::abort();
        f.cache->swapBackings();
    };
    // Returns before any timing if the allocation check reports false for the step.
    if (!bench::allocationFree(state, step, "decoder steps")) return;
    for (auto _ : state) step();
    benchmark::DoNotOptimize(f.cache->currentPosition());
}
BENCHMARK(BM_MagpieDecoderStepGlue)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MagpieDecoderStepBare(benchmark::State& state) {
    // Same fixture, but the cache is never touched after construction, so each prediction reuses
    // fixed inputs and backings.
    StepFixture f;
    for (auto _ : state)
        if (!f.model.prediction(f.inputs, f.options, f.outputs)) std::abort();
}
BENCHMARK(BM_MagpieDecoderStepBare)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// The /0 and /1 suffixes select the sampler run without and with guidance.
PARLOWEN_RATIO_TARGET("BM_MagpieSamplerFrame/0/real_time", "BM_MagpieWeightStreamingFloor/real_time", 3.0);
PARLOWEN_RATIO_TARGET("BM_MagpieSamplerFrame/1/real_time", "BM_MagpieWeightStreamingFloor/real_time", 6.0);
PARLOWEN_RATIO_TARGET("BM_MagpieDecoderStepGlue/real_time", "BM_MagpieDecoderStepBare/real_time", 1.2);

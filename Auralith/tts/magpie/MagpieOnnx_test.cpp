// Magpie's decoder step on ONNX Runtime: a tiny generated graph with the
// real Float16 cache shapes, checked against the test runtime's fake.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Auralith/tts/magpie/MagpieKvCache.h"
#include "Auralith/tts/magpie/MagpieSynthesisTestRepo.h"
#include "Auralith/tts/magpie/MagpieSynthesizer.h"
#include "Auralith/tts/magpie/testing/MagpieModels.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using magpietest::DecoderDims;

// Twelve heads of 64 make exactly dModel = 768, which lets the graph reshape one [1, 1, 768]
// embedding into one cache slot of [1, heads, headDim].
constexpr DecoderDims kDims{.layers = 12, .slots = 512, .heads = 12, .headDim = 64, .dModel = 768, .textLength = 4};

// Turns a concrete shape into ONNX value-info dimensions, all of them known.
std::vector<std::optional<std::int64_t>> fixed(const ml::Shape& shape) { return {shape.begin(), shape.end()}; }

// As the fake: slot `position` of every layer's keys takes audio_embed (as
// halves), of its values the negation; positions + 1; hidden = audio_embed
// + position0 (as halves when `halfHidden`). Graph outputs have their own
// names, mapped in the manifest.
ml::OnnxGraph decoderStepGraph(nlohmann::json& outputMap, const DecoderDims& dims = kDims,
                               bool halfHidden = false) {
    using ml::DataType;
    using ml::OnnxAttribute;
    // ONNX tensor element type codes, used as the "to" attribute of Cast nodes.
    constexpr std::int64_t kFloat = 1, kInt64 = 7, kHalf = 10;
    ml::OnnxGraph g;
    g.inputs = {{"audio_embed", DataType::float32, {1, 1, dims.dModel}},
                {"encoder_output", DataType::float32, {1, dims.textLength, dims.dModel}},
                {"encoder_mask", DataType::float32, {1, dims.textLength}}};
    // slot_shape reshapes an embedding into one slot. index_shape makes a single ScatterND index
    // row [batch, slot]. zero is that batch index, and one is the step added to each position.
    g.initializers = {ml::int64Initializer("slot_shape", {3}, {1, dims.heads, dims.headDim}),
                      ml::int64Initializer("index_shape", {2}, {1, 2}), ml::int64Initializer("zero", {1}, {0}),
                      ml::floatInitializer("one", {1}, {1.0f})};
    // The key and value updates are built once and shared by every layer: the embedding in halves
    // for keys, and its negation in halves for values.
    g.nodes = {{"Cast", {"audio_embed"}, {"embed_half"}, {OnnxAttribute{"to", kHalf, {}}}},
               {"Reshape", {"embed_half", "slot_shape"}, {"k_update"}},
               {"Neg", {"audio_embed"}, {"negated"}},
               {"Cast", {"negated"}, {"negated_half"}, {OnnxAttribute{"to", kHalf, {}}}},
               {"Reshape", {"negated_half", "slot_shape"}, {"v_update"}}};
    for (std::int64_t i = 0; i < dims.layers; ++i) {
        const auto n = std::to_string(i);
        const auto row = static_cast<std::size_t>(i);
        g.inputs.push_back({"cache_k" + n, DataType::float16, fixed(dims.cacheShape())});
        g.inputs.push_back({"cache_v" + n, DataType::float16, fixed(dims.cacheShape())});
        g.inputs.push_back({"position" + n, DataType::float16, {1}});
        g.outputs.push_back({"k_out" + n, DataType::float16, fixed(dims.cacheShape())});
        g.outputs.push_back({"v_out" + n, DataType::float16, fixed(dims.cacheShape())});
        g.outputs.push_back({"pos_out" + n, DataType::float16, {1}});
        // Maps the key names MagpieKvCache reads to this graph's own output names; the map goes
        // into the bundle manifest's "outputs".
        outputMap[std::string(MagpieKvCache::kOutputKeys[row])] = "k_out" + n;
        outputMap[std::string(MagpieKvCache::vOutputKeys[row])] = "v_out" + n;
        outputMap[std::string(MagpieKvCache::positionOutputKeys[row])] = "pos_out" + n;
        // The half-precision position is cast to float and then to int64. Concat with zero and the
        // reshape give a [1, 2] index, so ScatterND replaces cache[0, position] with the [1,
        // heads, headDim] update. This requires the cache's last two dimensions to be heads and
        // headDim. The next position is computed in float and cast back to half.
        const std::vector<ml::OnnxNode> nodes = {
            {"Cast", {"position" + n}, {"p_float" + n}, {OnnxAttribute{"to", kFloat, {}}}},
            {"Cast", {"p_float" + n}, {"p_int" + n}, {OnnxAttribute{"to", kInt64, {}}}},
            {"Concat", {"zero", "p_int" + n}, {"index_flat" + n}, {OnnxAttribute{"axis", 0, {}}}},
            {"Reshape", {"index_flat" + n, "index_shape"}, {"index" + n}},
            {"ScatterND", {"cache_k" + n, "index" + n, "k_update"}, {"k_out" + n}},
            {"ScatterND", {"cache_v" + n, "index" + n, "v_update"}, {"v_out" + n}},
            {"Add", {"p_float" + n, "one"}, {"p_next" + n}},
            {"Cast", {"p_next" + n}, {"pos_out" + n}, {OnnxAttribute{"to", kHalf, {}}}},
        };
        g.nodes.insert(g.nodes.end(), nodes.begin(), nodes.end());
    }
    // Hidden is audio_embed plus layer 0's position before the increment, broadcast over every
    // element; with halfHidden the sum is made in float and then rounded to half.
    g.outputs.push_back({"hidden", halfHidden ? DataType::float16 : DataType::float32, {1, 1, dims.dModel}});
    if (halfHidden) {
        g.nodes.push_back({"Add", {"audio_embed", "p_float0"}, {"hidden_float"}});
        g.nodes.push_back({"Cast", {"hidden_float"}, {"hidden"}, {OnnxAttribute{"to", kHalf, {}}}});
    } else {
        g.nodes.push_back({"Add", {"audio_embed", "p_float0"}, {"hidden"}});
    }
    outputMap[std::string(MagpieKvCache::hiddenOutputKey)] = "hidden";
    return g;
}

struct StepRun {
    // One entry per step, each of dModel floats.
    std::vector<std::vector<float>> hidden;  // per step
    std::shared_ptr<MagpieKvCache> cache;
    // True once any step ran with output backings accepted.
    bool backed = false;
    // Cleared if any final cache array is neither one of the initial inputs nor one of the initial
    // backings.
    bool sameArraysThroughout = true;
};

// The decoder step as generation drives it: backed while the model takes
// backings (then swap), otherwise without them (then update).
StepRun runSteps(const ml::Model& model, int steps) {
    StepRun run;
    // Every run starts from a new cache at position 0.
    run.cache = *MagpieKvCache::make(kDims.layers, kDims.slots, kDims.heads, kDims.headDim);
    auto& cache = *run.cache;
    // Snapshots of the cache's first input arrays and first output backings; the identity check at
    // the end compares against these.
    ml::FeatureMap everyArray;
    cache.addInputs(everyArray);
    MagpieKvCache::Backings initialBacks;
    cache.addOutputBackings(initialBacks);
    auto encoderOutput = *ml::MultiArray::make({1, kDims.textLength, kDims.dModel}, ml::DataType::float32);
    auto encoderMask = *ml::MultiArray::make({1, kDims.textLength}, ml::DataType::float32);
    // One hidden backing is reused on every backed step, so its contents are copied out right
    // after each prediction.
    auto hidden = *ml::MultiArray::make({1, 1, kDims.dModel}, ml::DataType::float32);
    ml::DictionaryFeatureProvider inputs{{"encoder_output", encoderOutput}, {"encoder_mask", encoderMask}};
    for (int s = 0; s < steps; ++s) {
        auto embed = *ml::MultiArray::make({1, 1, kDims.dModel}, ml::DataType::float32);
        // Each step and element gets a different value, sin(0.37·s + 0.011·e)·4; for example,
        // element 5 of step 19 is sin(0.37·19 + 0.055)·4, the value checked at the end of the
        // test.
        for (std::int64_t e = 0; e < kDims.dModel; ++e) embed.set(e, std::sin(0.37 * s + 0.011 * static_cast<double>(e)) * 4);
        // Replaces the previous step's embedding.
        inputs.mutableFeatures().insert_or_assign("audio_embed", ml::FeatureValue(embed));
        // Re-added on every step, because a swap or an update changes which arrays hold the
        // current cache.
        cache.addInputs(inputs.mutableFeatures());
        if (cache.useOutputBackings) {
            ml::PredictionOptions options;
            cache.addOutputBackings(options.outputBackings);
            options.outputBackings.emplace(std::string(MagpieKvCache::hiddenOutputKey), hidden);
            if (model.prediction(inputs, options)) {
                // After a successful backed prediction the backings hold the new cache; the swap
                // makes them the next step's inputs.
                cache.swapBackings();
                run.hidden.push_back(hidden.toFloats());
                run.backed = true;
                continue;
            }
            // After a refusal, the same step falls through to an unbacked prediction, so no step
            // is lost.
            cache.useOutputBackings = false;  // refused: never asked again
        }
        auto output = model.prediction(inputs);
        EXPECT_TRUE(output) << output.error().description;
        if (!output) return run;
        // Without backings, the new cache arrives in the output map and update takes it from
        // there.
        EXPECT_TRUE(cache.update(*output));
        run.hidden.push_back(ml::multiArrayFeature(*output, MagpieKvCache::hiddenOutputKey)->toFloats());
    }
    // Backed steps never allocate cache tensors: the arrays are the ones made at the start.
    for (const auto* list : {&cache.cachesK(), &cache.cachesV(), &cache.positions()})
        for (const auto& array : *list) {
            // Arrays are compared by identity with isSameArray, not by contents.
            bool known = false;
            for (const auto& [name, value] : everyArray) known |= value.multiArrayIf()->isSameArray(array);
            for (const auto& [name, back] : initialBacks) known |= back.isSameArray(array);
            run.sameArraysThroughout &= known;
        }
    return run;
}

std::vector<std::uint16_t> bits(const ml::MultiArray& a) {
    // Copies count × 2 bytes of raw 16-bit patterns, so half caches are compared bit for bit.
    std::vector<std::uint16_t> out(static_cast<std::size_t>(a.count()));
    std::memcpy(out.data(), a.data(), out.size() * 2);
    return out;
}

class MagpieOnnxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ml::RuntimeRegistry probe;
        // Registering into a throwaway registry tests whether ONNX Runtime is available; if it is
        // not, the test is skipped.
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
        // Beyond the probe, the shared registry must already hold the ONNX runtime that the
        // bundles name.
        ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));
        magpietest::registerSynthesisFakes(*runtime_);
    }
    ml::Model load(const fs::path& bundle) {
        auto model = ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        return *model;
    }

    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
};

TEST_F(MagpieOnnxTest, GeneratedDecoderStepMatchesItsFakeOverTwentySteps) {
    const auto description = magpietest::decoderStepDescription(kDims);
    const fs::path onnxBundle = dir_.path() / "decoder_step.mlmodelc";
    fs::create_directories(onnxBundle);
    nlohmann::json options;
    options["model"] = "model.onnx";
    options["intraOpThreads"] = 1;
    options["outputs"] = nlohmann::json::object();
    ASSERT_TRUE(ml::writeOnnxModel(onnxBundle / "model.onnx", decoderStepGraph(options["outputs"])));
    // The manifest names the model file, runs one intra-op thread and carries the output name map
    // filled by decoderStepGraph.
    ASSERT_TRUE(ml::writeModelBundle(onnxBundle, description, ml::kOnnxRuntimeName, options.dump()));
    const fs::path fakeBundle = dir_.path() / "decoder_step-fake.mlmodelc";
    // The same description is written as a second bundle that runs the fake decoder step, so both
    // runs see identical inputs and outputs.
    ASSERT_TRUE(ml::writeTestModelBundle(fakeBundle, description, magpietest::kDecoderStep));

    constexpr int kSteps = 20;
    const auto onnx = runSteps(load(onnxBundle), kSteps);
    const auto fakeBacked = runSteps(load(fakeBundle), kSteps);
    // Set only after the backed fake run, so only the third run meets refusal and takes the
    // unbacked path.
    runtime_->rejectOutputBackings(magpietest::kDecoderStep);
    const auto fakeRefused = runSteps(load(fakeBundle), kSteps);

    EXPECT_TRUE(onnx.backed);
    EXPECT_TRUE(onnx.sameArraysThroughout);
    EXPECT_TRUE(fakeBacked.backed);
    EXPECT_FALSE(fakeRefused.backed);
    EXPECT_FALSE(fakeRefused.cache->useOutputBackings);
    for (const StepRun* other : {&fakeBacked, &fakeRefused}) {
        ASSERT_EQ(onnx.hidden.size(), static_cast<std::size_t>(kSteps));
        EXPECT_EQ(onnx.hidden, other->hidden);
        // Twenty steps leave the cache at position 20.
        EXPECT_EQ(other->cache->currentPosition(), kSteps);
        for (std::size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(bits(onnx.cache->cachesK()[i]), bits(other->cache->cachesK()[i])) << i;
            EXPECT_EQ(bits(onnx.cache->cachesV()[i]), bits(other->cache->cachesV()[i])) << i;
            // Every one of the 12 layers advanced its own position to 20 as well.
            EXPECT_EQ(onnx.cache->positions()[i].getLogical(0), kSteps);
        }
    }
    // Slot 19 holds step 19's embedding; slot 20 is still empty.
    const auto keys = onnx.cache->cachesK()[11].toFloats();
    // Layer 11's keys with 768 floats per slot: element 5 of slot 19 is step 19's embedding, and
    // the tolerance allows for half-precision rounding.
    EXPECT_NEAR(keys[19 * 768 + 5], std::sin(0.37 * 19 + 0.055) * 4, 4e-3);
    // Only slots 0–19 were written in 20 steps.
    EXPECT_EQ(keys[20 * 768 + 5], 0.0f);
    // Step 7's hidden is its embedding plus position 7; this hidden is float, so the tolerance is
    // tight.
    EXPECT_NEAR(onnx.hidden[7][3], std::sin(0.37 * 7 + 0.033) * 4 + 7, 1e-5);
}

// Whole synthesis on ONNX Runtime: two chunks through the generated decoder
// step (its hidden state in halves, as the real model's) give the samples
// that its fake gives.
TEST_F(MagpieOnnxTest, TwoChunksSynthesiseAsWithTheFake) {
    const std::string text =
        "The first sentence of this test is long enough to stand on its own here. "
        "The second sentence follows it and is long enough for a chunk of its own.";
    // The text must split into exactly two chunks for the counts below to hold.
    ASSERT_EQ(MagpieChunker::chunk(text, MagpieLanguage::english).size(), 2u);
    const magpietest::RepoOptions options{.decoderStep = magpietest::kDecoderStep};
    ModelRegistry registry{platform::Environment({{"HOME", dir_.path().string()}, {"REGISTRY_URL", "http://127.0.0.1:9"}})};
    platform::CurlHttpClient http;
    platform::ManualExecutor ex;
    SystemInfoReporter reporter{ex};
    DownloadUtils downloads{http, registry, reporter};

    const auto synthesize = [&](bool onnx) -> std::vector<float> {
        // The repository is rewritten on each call, so the ONNX run starts from the same files as
        // the fake run.
        magpietest::writeSynthesisRepo(dir_.path(), options);
        if (onnx) {
            const fs::path bundle = dir_.path() / "magpie-tts" / "decoder_step.mlmodelc";
            fs::remove_all(bundle);
            fs::create_directories(bundle);
            nlohmann::json manifest;
            manifest["model"] = "model.onnx";
            manifest["intraOpThreads"] = 1;
            manifest["outputs"] = nlohmann::json::object();
            EXPECT_TRUE(ml::writeOnnxModel(bundle / "model.onnx",
                                           decoderStepGraph(manifest["outputs"], magpietest::repoDims(options), true)));
            EXPECT_TRUE(ml::writeModelBundle(bundle, magpietest::repoDecoderStepDescription(options),
                                             ml::kOnnxRuntimeName, manifest.dump()));
        }
        // A new store is made for each run, so the replaced decoder step bundle is the one that
        // gets loaded.
        auto store = std::make_shared<MagpieModelStore>(MagpieDownloadServices{downloads, registry, http}, ex, dir_.path());
        auto tokenizer = std::make_shared<magpietest::ByteMagpieTokenizer>(dir_.path(), 99);
        auto synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer, ex, ex);
        std::optional<platform::Result<MagpieSynthesisResult>> result;
        // The coroutine gets everything as parameters, not captures, so store, synthesizer and
        // text live in its frame; out refers to result in the enclosing lambda.
        auto job = [](std::shared_ptr<MagpieModelStore> store, std::shared_ptr<MagpieSynthesizer> synthesizer,
                      std::string text, std::optional<platform::Result<MagpieSynthesisResult>>& out) -> platform::Task<void> {
            if (auto loaded = co_await store->loadIfNeeded(); !loaded) {
                out.emplace(platform::fail(loaded.error()));
                co_return;
            }
            out.emplace(co_await synthesizer->synthesize(text, MagpieSpeaker::john, MagpieLanguage::english,
                                                         MagpieSynthesisOptions(1.0f, 1, 10, 3, 1.0f, 1, false, false)));
        };
        auto handle = platform::spawn(ex, job(store, synthesizer, text, result));
        // The manual executor runs nothing by itself; runUntil drives the job until it finishes or
        // 60 seconds pass.
        EXPECT_TRUE(ex.runUntil([&] { return handle.done(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(result && *result) << (result && !*result ? (*result).error().description : "");
        if (!result || !*result) return {};
        // Three frames per chunk over two chunks.
        EXPECT_EQ((*result)->codeCount, 6);
        EXPECT_TRUE((*result)->finishedOnEos);
        return (*result)->samples;
    };
    const auto fake = synthesize(false);
    // Each chunk takes three frame steps plus one end-of-speech step, giving eight decoder step
    // calls in all.
    EXPECT_EQ(runtime_->predictions(magpietest::kDecoderStep).size(), 8u);  // 3 frames + end-of-speech, twice
    runtime_->clearRecords();
    const auto onnx = synthesize(true);
    // No fake decoder step calls means the generated ONNX graph really did the work.
    EXPECT_TRUE(runtime_->predictions(magpietest::kDecoderStep).empty());
    ASSERT_EQ(fake.size(), 6 * 1024 + 5512u);
    // Samples must match exactly, not just within a tolerance.
    EXPECT_EQ(onnx, fake);
}

}  // namespace
}  // namespace auralith

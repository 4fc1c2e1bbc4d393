// The whole-model path on ONNX Runtime: tiny generated graphs with the
// models' interface (64-bit ids, a half-float noise input declared on one)
// that compute what the test runtime's fake computes.

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/tts/KokoroChunker.h"
#include "Auralith/tts/testing/KokoroSynthesisFixture.h"
#include "Auralith/tts/testing/KokoroWholeModelFixture.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testmodels::KokoroWholeModelShape;
using V = TtsVariant;

// Sample count of the graphs' audio output; the synthesis tests check their results against this
// length.
constexpr std::int64_t kAudioLength = 1000;

// audio = 0.01 · sum(mask) + 0.001 · ids[0] + ref_s[0] + 1e-6 · i, as the fake.
ml::OnnxGraph wholeModelGraph(const KokoroWholeModelShape& shape, bool withStyle) {
    using namespace platform::ml;
    // Target type given to every Cast below.
    constexpr std::int64_t kFloat = 1;
    const auto node = [](std::string op, std::vector<std::string> in, std::string out,
                         std::vector<OnnxAttribute> attrs = {}) {
        return OnnxNode{std::move(op), std::move(in), {std::move(out)}, std::move(attrs)};
    };
    // The casts are needed because the mask and ids are int64 while the constants they are
    // multiplied with are float.
    const auto cast = [&](std::string in, std::string out) {
        return node("Cast", {std::move(in)}, std::move(out), {OnnxAttribute{"to", kFloat, {}}});
    };
    OnnxGraph g;
    // ids and mask are padded to shape.tokens; the mask's sum, not that padded length, counts the
    // real tokens.
    g.inputs = {{"input_ids", DataType::int64, {1, shape.tokens}},
                {"attention_mask", DataType::int64, {1, shape.tokens}},
                {"random_phases", DataType::float32, {1, 9}}};
    // With withStyle false the graph has no ref_s at all, which lets a test see how such a bundle
    // is treated.
    if (withStyle) g.inputs.push_back({"ref_s", DataType::float32, {1, shape.width}});
    if (shape.sourceNoise) g.inputs.push_back({"source_noise", DataType::float16, {1, std::nullopt, 9}});
    g.outputs = {{"audio", DataType::float32, {1, kAudioLength}}};
    std::vector<float> ramp(kAudioLength);
    for (std::int64_t i = 0; i < kAudioLength; ++i) ramp[i] = static_cast<float>(1e-6 * i);
    // s, e and ax make Slice take indices 0..1 on axis 1, the first column, giving ids[0] and
    // ref_s[0] as {1,1} tensors.
    g.initializers = {floatInitializer("ramp", {1, kAudioLength}, ramp), floatInitializer("c1", {1}, {0.01f}),
                      floatInitializer("c2", {1}, {0.001f}), int64Initializer("s", {1}, {0}),
                      int64Initializer("e", {1}, {1}), int64Initializer("ax", {1}, {1})};
    // ReduceSum with no axes sums the whole mask to one value. The {1,1} terms then broadcast
    // against the {1,1000} ramp, so sample i differs from sample 0 only by 1e-6·i.
    g.nodes = {cast("attention_mask", "mf"), node("ReduceSum", {"mf"}, "count"), node("Mul", {"count", "c1"}, "a"),
               node("Slice", {"input_ids", "s", "e", "ax"}, "id0"), cast("id0", "id0f"),
               node("Mul", {"id0f", "c2"}, "b"), node("Add", {"a", "b"}, "ab")};
    if (withStyle) {
        g.nodes.push_back(node("Slice", {"ref_s", "s", "e", "ax"}, "r0"));
        g.nodes.push_back(node("Add", {"ab", "r0"}, "abr"));
        g.nodes.push_back(node("Add", {"abr", "ramp"}, "audio"));
    } else {
        g.nodes.push_back(node("Add", {"ab", "ramp"}, "audio"));
    }
    return g;
}

template <class Base>
class OnnxFixture : public Base {
protected:
    // The probe registry checks that ONNX Runtime can register at all, skipping the test
    // otherwise; the shared registry must then already list it.
    void SetUp() override {
        Base::SetUp();
        ml::RuntimeRegistry probe;
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
        ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));
        // The grapheme-to-phoneme entries the repository's required set also names.
        for (const auto& name : ModelNames::getRequiredModelNames(Repo::kokoro, std::nullopt)) {
            if (name.starts_with("kokoro_21")) continue;
            fs::create_directories((folder() / name).parent_path());
            // Entries ending in .mlmodelc are made as directories; any other name gets a file
            // holding "{}".
            if (name.ends_with(".mlmodelc")) fs::create_directories(folder() / name);
            else std::ofstream(folder() / name) << "{}";
        }
    }
    fs::path folder() const { return this->modelsFolder() / "kokoro"; }
    // Writes model.onnx plus a bundle manifest that names ONNX Runtime with one intra-op thread.
    void writeOnnxBundle(V variant, const KokoroWholeModelShape& shape, bool withStyle = true) {
        const fs::path bundle = folder() / std::string(ModelNames::TTS::bundle(variant));
        fs::create_directories(bundle);
        ASSERT_TRUE(ml::writeOnnxModel(bundle / "model.onnx", wholeModelGraph(shape, withStyle)));
        auto description = testmodels::kokoroWholeModelDescription(shape);
        description.outputs.resize(1);  // "audio" only
        ASSERT_TRUE(ml::writeModelBundle(bundle, description, ml::kOnnxRuntimeName,
                                         R"({"model": "model.onnx", "intraOpThreads": 1})"));
    }
    // The fixture's services with the loader reset to an empty value; tests use these when the
    // written ONNX bundles are to be loaded.
    TtsModels::Services realServices() {
        auto s = this->services();
        s.loader = {};
        return s;
    }
};

using KokoroWholeModelOnnxTest = OnnxFixture<testmodels::KokoroWholeModelFixture>;
using KokoroSynthesisOnnxTest = OnnxFixture<testmodels::KokoroSynthesisFixture>;

TEST_F(KokoroWholeModelOnnxTest, GeneratedModelsWarmUpAndGiveTheSamplesOfTheFake) {
    // Only the 15-second shape declares the half-float noise input.
    const KokoroWholeModelShape five{.tokens = 16, .width = 8, .idType = ml::DataType::int64};
    const KokoroWholeModelShape fifteen{.tokens = 48, .width = 8, .sourceNoise = true, .idType = ml::DataType::int64};
    writeOnnxBundle(V::fiveSecond, five);
    writeOnnxBundle(V::fifteenSecond, fifteen);
    auto models = run(TtsModels::download(realServices(), std::nullopt, std::nullopt, ml::ComputeUnits::cpuOnly));
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_FALSE(log_->contains("Warm-up prediction failed"));
    EXPECT_TRUE(log_->contains("Warm-up completed for 15s in "));
    // Zero hub requests: the models on disk satisfy the download without any listing or fetch.
    EXPECT_EQ(hub_.listingRequests() + hub_.fileRequests(), 0u);

    KokoroModelCache cache(ex_, services(), std::nullopt, ml::ComputeUnits::cpuOnly);
    run(cache.registerPreloaded(models->kokoroModels));
    MultiArrayPool pool(ex_);
    KokoroSynthesisContext context;
    context.modelCache = &cache;
    context.arrayPool = &pool;
    TextChunk chunk;
    chunk.words = {"a"};
    // The 5 and 30 real tokens sit inside padded lengths 16 and 48. With ids[0] = 7 and a style of
    // 0.125, sample 0 for five tokens is 0.01·5 + 0.001·7 + 0.125 = 0.182.
    for (const auto& [variant, tokens] : {std::pair{V::fiveSecond, 5}, std::pair{V::fifteenSecond, 30}}) {
        std::vector<std::int32_t> ids(tokens, 3);
        ids[0] = 7;
        auto result = run(KokoroSynthesizer::synthesizeChunk(context, chunk, ids, variant, variant == V::fiveSecond ? 16 : 48,
                                                            std::vector<float>(8, 0.125f)));
        ASSERT_TRUE(result) << result.error().description;
        ASSERT_EQ(result->samples.size(), static_cast<std::size_t>(kAudioLength));
        for (std::int64_t i : {0, 1, 500, 999})
            EXPECT_NEAR(result->samples[i], testmodels::kokoroFakeSample(tokens, 7, 0.125f, i), 1e-6) << i;
    }
}

// Both graphs lack ref_s. The download must fail with a message naming it, leave the file count in
// the folder unchanged, and make no network requests.
TEST_F(KokoroWholeModelOnnxTest, AHandPlacedBundleWhoseGraphLacksTheStyleInputIsReportedAndKept) {
    writeOnnxBundle(V::fiveSecond, {.tokens = 16, .width = 8, .idType = ml::DataType::int64}, false);
    writeOnnxBundle(V::fifteenSecond, {.tokens = 48, .width = 8, .idType = ml::DataType::int64}, false);
    std::size_t before = 0;
    // Counting regular files before and after shows that nothing was deleted or added.
    for (const auto& entry : fs::recursive_directory_iterator(folder())) before += entry.is_regular_file();
    auto models = run(TtsModels::download(realServices(), std::nullopt, std::nullopt, ml::ComputeUnits::cpuOnly));
    ASSERT_FALSE(models);
    EXPECT_NE(models.error().description.find("ref_s"), std::string::npos) << models.error().description;
    std::size_t after = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder())) after += entry.is_regular_file();
    EXPECT_EQ(after, before);
    EXPECT_EQ(hub_.listingRequests() + hub_.fileRequests(), 0u);
}

// Synthesizes the same text first through the fakes, then through ONNX bundles of matching shapes,
// and compares the encoded audio.
TEST_F(KokoroSynthesisOnnxTest, ATwoChunkTextGivesTheSamplesOfTheEqualFakes) {
    constexpr const char* text = "c c c c c c c c c c c c c c c c c c c c";
    LexiconAssetManager assets(ex_, registry_, http_);
    const auto synthesize = [&](KokoroModelCache& cache) {
        KokoroSynthesisContext context;
        context.lexiconAssets = &assets;
        context.modelCache = &cache;
        return run(KokoroSynthesizer::synthesizeDetailed(context, synthesisServices(),
                                                         {text, "af_heart", 1.0f, std::nullopt, {}, false}));
    };
    KokoroModelCache fakes(ex_, services(), std::nullopt, ml::ComputeUnits::cpuOnly);
    auto expected = synthesize(fakes);
    ASSERT_TRUE(expected) << expected.error().description;

    writeOnnxBundle(V::fiveSecond, {.tokens = kShort, .width = 8, .idType = ml::DataType::int64});
    writeOnnxBundle(V::fifteenSecond, {.tokens = kLong, .width = 8, .sourceNoise = true, .idType = ml::DataType::int64});
    KokoroModelCache onnx(ex_, realServices(), std::nullopt, ml::ComputeUnits::cpuOnly);
    auto actual = synthesize(onnx);
    ASSERT_TRUE(actual) << actual.error().description;
    EXPECT_TRUE(log_->contains("Warm-up completed for 15s in "));

    ASSERT_EQ(actual->chunks.size(), 2u);
    ASSERT_EQ(actual->audio.size(), expected->audio.size());
    // The first 44 bytes are header, followed by 1808 16-bit samples.
    ASSERT_EQ(actual->audio.size(), 44u + 2 * 1808u);
    // Each sample is rebuilt low byte first from its two bytes; a difference of one step is
    // allowed for float-to-int16 rounding between the runtimes.
    for (std::size_t i = 44; i < actual->audio.size(); i += 2) {
        const auto a = static_cast<std::int16_t>(actual->audio[i] | (actual->audio[i + 1] << 8));
        const auto e = static_cast<std::int16_t>(expected->audio[i] | (expected->audio[i + 1] << 8));
        ASSERT_LE(std::abs(a - e), 1) << (i - 44) / 2;
    }
}

}  // namespace
}  // namespace auralith

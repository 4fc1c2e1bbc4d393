// The decode stage as a tiny generated ONNX graph with the real cache shapes,
// inside the pipeline with the other three stages on the test runtime. The
// graph writes cur_len into both caches and takes its token from its cache
// input (first element + 1), so only a correct pair rotation reproduces the
// fake's tokens. Once with fixed output shapes (ONNX Runtime writes straight
// into the bound backings) and once with open ones (fresh outputs, copied).

#include <gtest/gtest.h>

#include "Auralith/tts/cosyvoice3/CosyVoice3Synthesizer.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TestFiles.h"
#include "Auralith/tts/cosyvoice3/testing/CosyVoice3Models.h"
#include "Auralith/tts/cosyvoice3/testing/CosyVoice3Fixture.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using testing::CosyVoice3Stage;

// Builds a node with exactly one output.
OnnxNode node(std::string op, std::vector<std::string> in, std::string out, std::vector<OnnxAttribute> attrs = {}) {
    return OnnxNode{std::move(op), std::move(in), {std::move(out)}, std::move(attrs)};
}
// An integer attribute; the other value slots stay empty.
OnnxAttribute attr(std::string name, std::int64_t v) { return OnnxAttribute{std::move(name), v, {}, nullptr}; }

// Inputs and cache shapes match the decode stage. fixedOutputs chooses between concrete output
// dimensions and fully open ones.
OnnxGraph decodeGraph(bool fixedOutputs) {
    using namespace CosyVoice3Constants;
    // An empty optional marks a dimension as dynamic.
    const std::optional<std::int64_t> any;
    const std::vector<std::optional<std::int64_t>> cache{numLayers, 1, numKvHeads, maxKvLength, headDim};
    const std::vector<std::optional<std::int64_t>> openCache{any, any, any, any, any};
    OnnxGraph g;
    g.inputs = {{"inputs_embeds", DataType::float32, {1, 1, hiddenSize}},
                {"cur_len", DataType::int32, {1}},
                {"kv_k", DataType::float32, cache},
                {"kv_v", DataType::float32, cache}};
    g.outputs = {{"speech_logits", DataType::float32,
                  fixedOutputs ? std::vector<std::optional<std::int64_t>>{1, 1, speechVocabSize}
                               : std::vector<std::optional<std::int64_t>>{any, any, any}},
                 {"kv_k_out", DataType::float32, fixedOutputs ? cache : openCache},
                 {"kv_v_out", DataType::float32, fixedOutputs ? cache : openCache}};
    // ids[i] = i, so comparing them with the token gives true only at index token.
    std::vector<float> ids(speechVocabSize);
    for (int i = 0; i < speechVocabSize; ++i) ids[static_cast<std::size_t>(i)] = static_cast<float>(i);
    g.initializers = {int64Initializer("one5", {5}, {1, 1, 1, 1, 1}),
                      int64Initializer("cacheShape", {5}, {numLayers, 1, numKvHeads, maxKvLength, headDim}),
                      int64Initializer("flat", {1}, {-1}),
                      int64Initializer("zero", {1}, {0}),
                      int64Initializer("one", {1}, {1}),
                      int64Initializer("logitsShape", {3}, {1, 1, speechVocabSize}),
                      floatInitializer("ids", {speechVocabSize}, ids),
                      floatInitializer("fOne", {1}, {1}),
                      floatInitializer("f37", {1}, {37}),
                      floatInitializer("f11", {1}, {11}),
                      floatInitializer("f6000", {1}, {6000}),
                      floatInitializer("peak", {1}, {100}),
                      floatInitializer("flatZero", {1}, {0})};
    // Trace: if the cache input holds 10, position is 11 and token is (11·37+11) mod 6000 = 418.
    // The logits are then 100 at id 418 and 0 elsewhere, and both cache outputs hold cur_len. Cast
    // to=1 means float in ONNX's type numbering, and ONNX requires fmod=1 for Mod on floats.
    g.nodes = {
        // Both caches := cur_len.
        node("Cast", {"cur_len"}, "len", {attr("to", 1)}),
        node("Reshape", {"len", "one5"}, "len5"),
        node("Expand", {"len5", "cacheShape"}, "kv_k_out"),
        node("Identity", {"kv_k_out"}, "kv_v_out"),
        // The position from the cache input: what the previous step wrote, plus one.
        node("Reshape", {"kv_k", "flat"}, "kflat"),
        node("Slice", {"kflat", "zero", "one"}, "previous"),
        node("Add", {"previous", "fOne"}, "position"),
        // Peak at (position · 37 + 11) mod 6000.
        node("Mul", {"position", "f37"}, "scaled"),
        node("Add", {"scaled", "f11"}, "shifted"),
        node("Mod", {"shifted", "f6000"}, "token", {attr("fmod", 1)}),
        node("Equal", {"ids", "token"}, "hit"),
        node("Where", {"hit", "peak", "flatZero"}, "row"),
        node("Reshape", {"row", "logitsShape"}, "speech_logits"),
    };
    return g;
}

class CosyVoice3OnnxTest : public testing::CosyVoice3Fixture {
protected:
    void SetUp() override {
        CosyVoice3Fixture::SetUp();
        RuntimeRegistry probe;
        // Skips when ONNX Runtime cannot be registered in a fresh registry; if it can, the shared
        // registry must already hold it.
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
        ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));
        // The fakes serve every stage that a run does not replace.
        fakes_.registerWith(*runtime_);
    }

    // The decoded tokens and samples of one run over the set in `folder`.
    std::pair<std::vector<std::int32_t>, std::vector<float>> speak(const fs::path& folder,
                                                                   std::optional<bool> onnxFixedOutputs) {
        EXPECT_TRUE(testing::writeCosyVoice3Stages(folder));
        // With no value, all four stages are fakes; with a value, the decode bundle is replaced by
        // the generated graph with fixed or open outputs.
        if (onnxFixedOutputs) {
            const fs::path bundle = folder / "LLM-Decode-M768-fp16.mlmodelc";
            fs::remove_all(bundle);
            fs::create_directories(bundle);
            EXPECT_TRUE(writeOnnxModel(bundle / "model.onnx", decodeGraph(*onnxFixedOutputs)));
            // The bundle reuses the fake decode stage's description and points the ONNX runtime at
            // model.onnx with one intra-op thread.
            EXPECT_TRUE(writeModelBundle(bundle, testing::cosyVoice3Description(CosyVoice3Stage::decode),
                                         kOnnxRuntimeName, R"({"model": "model.onnx", "intraOpThreads": 1})"));
        }
        const fs::path table = folder / "speech_embedding-fp16.safetensors";
        writeSpeechTable(table);
        const CosyVoice3Models models = loadStages(folder);
        CosyVoice3Synthesizer synthesizer(ex_, models, *CosyVoice3SpeechEmbeddings::load(table));
        CosyVoice3FrontendFixture fixture;
        // Ten prefill positions, each a row of 896 values (the hidden size); only the first value
        // of the last row is non-zero.
        fixture.tPre = 10;
        fixture.lmInputEmbeds.assign(10 * 896, 0.0f);
        fixture.lmInputEmbeds[9 * 896] = 6001.0f;
        fixture.promptSpeechIds = {4, 5};
        fixture.promptMelFrames = 4;
        // Four prompt mel frames of 80 bins, and a 192-value speaker embedding, matching melBins
        // and speakerEmbeddingDim.
        fixture.promptMel.assign(4 * 80, 0.5f);
        fixture.spkEmbedding.assign(192, 0.25f);
        auto result = run(synthesizer.synthesize(fixture, {31, 0, false}));
        EXPECT_TRUE(result) << result.error().description;
        // Returns empty vectors so the caller's comparisons fail instead of reading a missing
        // result.
        if (!result) return {};
        // Checked on every run, the all-fake baseline included.
        EXPECT_TRUE(synthesizer.usesOutputBackings());
        return {result->decodedTokens, result->samples};
    }

    testing::CosyVoice3Fakes fakes_;
};

TEST_F(CosyVoice3OnnxTest, AGeneratedDecodeGraphGivesTheFakesTokensOverThirtySteps) {
    runtime_->stopRecording(testing::cosyVoice3Behaviour(CosyVoice3Stage::decode));
    // The all-fake baseline run, in its own folder.
    const auto [fakeTokens, fakeSamples] = speak(home_.path() / "fake", std::nullopt);
    // 31 tokens decoded; the log check at the end expects 30 steps.
    ASSERT_EQ(fakeTokens.size(), 31u);
    EXPECT_EQ(fakes_.decodeMismatches, 0);
    // Each variant runs in a separate folder, so bundles from earlier runs cannot be picked up.
    for (const bool fixed : {true, false}) {
        const auto [tokens, samples] = speak(home_.path() / (fixed ? "bound" : "open"), fixed);
        EXPECT_EQ(tokens, fakeTokens) << (fixed ? "bound backings" : "open outputs");
        // Identical samples show that the later stages received exactly the same tokens.
        EXPECT_EQ(samples, fakeSamples);
    }
    EXPECT_TRUE(log_->contains("(30 steps, "));
}

}  // namespace
}  // namespace auralith

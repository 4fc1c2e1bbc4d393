// The duration predictor and decoder_pre as tiny generated ONNX graphs that
// compute what their test-runtime fakes compute (StyleTTS2TestModels.h),
// inside the pipeline with the other six stages on the test runtime: the
// durations, the expanded features and the samples must come out the same.
// The duration graph declares its outputs logits first, so only reading by
// sorted name gets them right.

#include <gtest/gtest.h>

#include <filesystem>

#include "Auralith/tts/styletts2/StyleTTS2Synthesizer.h"
#include "Auralith/tts/styletts2/testing/StyleTTS2Fixture.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using S = StyleTTS2Stage;

OnnxNode node(std::string op, std::vector<std::string> in, std::string out, std::vector<OnnxAttribute> attrs = {}) {
    return OnnxNode{std::move(op), std::move(in), {std::move(out)}, std::move(attrs)};
}
OnnxAttribute attr(std::string name, std::int64_t v) { return OnnxAttribute{std::move(name), v, {}, nullptr}; }

// "duration_logits" [1, T, 4]: ±20 so that token t lasts [2, 1, 3][t mod 3] frames;
// "duration_features" [1, T, 2]: d_en[0, 0, t] + c / 2.
OnnxGraph durationGraph() {
    const std::optional<std::int64_t> any;
    OnnxGraph g;
    g.inputs = {{"d_en", DataType::float32, {1, any, any}},
                {"s", DataType::float32, {1, any}},
                {"text_mask", DataType::float32, {1, any}}};
    g.outputs = {{"duration_logits", DataType::float32, {1, any, any}},
                 {"duration_features", DataType::float32, {1, any, any}}};
    g.initializers = {int64Initializer("zero", {1}, {0}),     int64Initializer("one", {1}, {1}),
                      int64Initializer("two", {1}, {2}),      int64Initializer("zero_s", {}, {0}),
                      int64Initializer("one_s", {}, {1}),     int64Initializer("three_s", {}, {3}),
                      int64Initializer("pattern", {3}, {2, 1, 3}),
                      floatInitializer("ks", {1, 4}, {0, 1, 2, 3}), floatInitializer("halves", {1, 1, 2}, {0, 0.5f}),
                      floatInitializer("high", {1}, {20}),    floatInitializer("low", {1}, {-20})};
    g.nodes = {
        // Features: channel 0 as [1, T, 1] plus [0, 0.5].
        node("Slice", {"d_en", "zero", "one", "one"}, "row0"),
        node("Transpose", {"row0"}, "column", {OnnxAttribute{"perm", std::nullopt, {0, 2, 1}, nullptr}}),
        node("Add", {"column", "halves"}, "duration_features"),
        // Logits: frames_t = pattern[t mod 3]; class k is on when k < frames_t.
        node("Shape", {"d_en"}, "shape"),
        node("Gather", {"shape", "two"}, "t1", {attr("axis", 0)}),
        node("Squeeze", {"t1", "zero"}, "t"),
        node("Range", {"zero_s", "t", "one_s"}, "tokens"),
        node("Mod", {"tokens", "three_s"}, "slot"),
        node("Gather", {"pattern", "slot"}, "frames", {attr("axis", 0)}),
        node("Cast", {"frames"}, "framesF", {attr("to", 1)}),
        node("Unsqueeze", {"framesF", "one"}, "framesCol"),
        node("Less", {"ks", "framesCol"}, "on"),
        node("Where", {"on", "high", "low"}, "grid"),
        node("Unsqueeze", {"grid", "zero"}, "duration_logits"),
    };
    return g;
}

// "x_pre" [1, 512, 2F]: channel c < H at 2f and 2f + 1 echoes asr[c, f], the other channels 0.
OnnxGraph decoderPreGraph() {
    const std::optional<std::int64_t> any;
    OnnxGraph g;
    g.inputs = {{"asr", DataType::float32, {1, any, any}},
                {"f0_pred", DataType::float32, {1, any}},
                {"n_pred", DataType::float32, {1, any}},
                {"ref", DataType::float32, {1, any}}};
    g.outputs = {{"x_pre", DataType::float32, {1, any, any}}};
    g.initializers = {int64Initializer("three", {1}, {3}), int64Initializer("one", {1}, {1}),
                      int64Initializer("flat", {3}, {1, 0, -1}), int64Initializer("channels", {1}, {512}),
                      int64Initializer("before", {4}, {0, 0, 0, 0}), int64Initializer("after0", {1}, {0}),
                      int64Initializer("after2", {1}, {0})};
    g.nodes = {
        node("Unsqueeze", {"asr", "three"}, "asr4"),
        node("Concat", {"asr4", "asr4"}, "pairs", {attr("axis", 3)}),
        node("Reshape", {"pairs", "flat"}, "doubled"),
        node("Shape", {"asr"}, "shape"),
        node("Gather", {"shape", "one"}, "h", {attr("axis", 0)}),
        node("Sub", {"channels", "h"}, "rest"),
        // Pads: begins [0, 0, 0], ends [0, 512 - H, 0].
        node("Slice", {"before", "after0", "three"}, "begins"),
        node("Concat", {"begins", "after0", "rest", "after2"}, "pads", {attr("axis", 0)}),
        node("Pad", {"doubled", "pads"}, "x_pre"),
    };
    return g;
}

platform::Status writeOnnxBundle(const fs::path& bundle, S stage, const OnnxGraph& graph) {
    fs::remove_all(bundle);
    fs::create_directories(bundle);
    if (auto written = writeOnnxModel(bundle / "model.onnx", graph); !written) return written;
    return writeModelBundle(bundle, testmodels::styleTTS2StageDescription(stage), kOnnxRuntimeName,
                            R"({"model": "model.onnx", "intraOpThreads": 1})");
}

class StyleTTS2OnnxTest : public testmodels::StyleTTS2Fixture {
protected:
    void SetUp() override {
        StyleTTS2Fixture::SetUp();
        RuntimeRegistry probe;
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
        ASSERT_TRUE(RuntimeRegistry::shared().find(kOnnxRuntimeName));
        hub_.publish();
        testmodels::writeStyleTTS2Folder(fakeRoot() / "styletts2");
        testmodels::writeStyleTTS2Folder(onnxRoot() / "styletts2");
        ASSERT_TRUE(writeOnnxBundle(onnxRoot() / "styletts2/duration_predictor_fp16.mlmodelc", S::durationPredictor,
                                    durationGraph()));
        ASSERT_TRUE(
            writeOnnxBundle(onnxRoot() / "styletts2/decoder_pre_fp16.mlmodelc", S::decoderPre, decoderPreGraph()));
    }
    fs::path onnxRoot() const { return home_ / "onnx"; }
    fs::path fakeRoot() const { return home_ / "fakes"; }

    // The samples and the F0 stage's "en" input (the expanded duration features).
    std::pair<std::vector<float>, std::vector<float>> speak(const fs::path& root, std::vector<std::int32_t> ids) {
        runtime_->clearRecords();
        auto store = makeStore(ComputeUnits::cpuOnly, root);
        auto loaded = run(store->loadModels());
        EXPECT_TRUE(loaded) << loaded.error().description;
        StyleTTS2Synthesizer synthesizer(store);
        auto audio = run(synthesizer.synthesize(std::move(ids), std::vector<float>(80 * 3, 0.25f), 3, 5, 0.4f, 0.6f));
        EXPECT_TRUE(audio) << audio.error().description;
        const auto f0 = calls(S::fusedF0nHarSource);
        EXPECT_EQ(f0.size(), 1u);
        if (!audio || f0.empty()) return {};
        return {*audio, f0[0].inputs.at("en").multiArrayValue()->toFloats()};
    }
};

TEST_F(StyleTTS2OnnxTest, GeneratedDurationAndDecoderGraphsMatchTheirFakes) {
    for (const auto& ids : {std::vector<std::int32_t>{5, 7, 9}, std::vector<std::int32_t>{0, 40, 41, 42, 43, 12, 3}}) {
        const auto [fakeAudio, fakeEn] = speak(fakeRoot(), ids);
        EXPECT_TRUE(calls(S::durationPredictor).size() == 1u);
        const auto [onnxAudio, onnxEn] = speak(onnxRoot(), ids);
        EXPECT_TRUE(calls(S::durationPredictor).empty());  // the ONNX graph ran instead
        ASSERT_FALSE(fakeAudio.empty());
        EXPECT_EQ(onnxEn, fakeEn);
        EXPECT_EQ(onnxAudio, fakeAudio);
    }
    // Durations [2, 1, 3]: 6 frames for the three tokens.
    EXPECT_TRUE(log_->contains("StyleTTS2 alignment: 3 tokens \u2192 6 frames"));
}

}  // namespace
}  // namespace auralith

// The spotter on ONNX Runtime with two generated graphs that compute what the
// test-runtime fakes compute: a mel graph with a float16 "audio" input that
// samples the audio once per frame, and an encoder taking the float16
// "input_1" that scores the id each frame holds, as a rank-4 raw CTC output.

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/asr/testing/TdtModels.h"
#include "Auralith/asr/vocabulary/CtcKeywordSpotter.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace {

using namespace auralith;
using namespace platform::ml;

// 188 frames per 240000 samples, the same rate as the spotter's full window.
constexpr int kOnnxFrames = 188;
constexpr int kOnnxClasses = 6;
// The blank is the last of the six classes, and audio made of blank samples scores it.
constexpr int kOnnxBlank = 5;
// The raw score of the held id; every other class gets 0.
constexpr float kScore = 20.0f;

// The Gather picks one sample at the centre of each frame's 240000 / 188 span, so the features are
// the audio values themselves. The graph has no mel_length output, so the spotter takes the last
// feature dimension, 188.
OnnxGraph melGraph() {
    OnnxGraph g;
    g.inputs = {{"audio", DataType::float16, {240000}}, {"audio_length", DataType::int32, {1}}};
    g.outputs = {{"melspectrogram_features", DataType::float32, {1, 1, kOnnxFrames}}};
    std::vector<std::int64_t> positions;
    // Frame 0 samples position 0.5 × 1276.6 = 638, and frame t samples (t + 0.5) × 1276.6.
    for (int t = 0; t < kOnnxFrames; ++t) positions.push_back(static_cast<std::int64_t>((t + 0.5) * 240000.0 / kOnnxFrames));
    g.initializers = {int64Initializer("positions", {kOnnxFrames}, positions),
                      int64Initializer("featureShape", {3}, {1, 1, kOnnxFrames})};
    g.nodes = {{"Cast", {"audio"}, {"audioFloat"}, {{"to", 1, {}, nullptr}}},
               {"Gather", {"audioFloat", "positions"}, {"sampled"}, {{"axis", 0, {}, nullptr}}},
               {"Reshape", {"sampled", "featureShape"}, {"melspectrogram_features"}, {}}};
    return g;
}

// Turns each feature value into a one-hot row: a class is hit when |value − class| < 0.5, the hit
// is scaled to kScore and then multiplied by input_1, which the spotter sets to 1. The output has
// the [1, V, 1, T] layout that the spotter reads through its rank-4 branch.
OnnxGraph encoderGraph() {
    OnnxGraph g;
    g.inputs = {{"melspectrogram_features", DataType::float32, {1, 1, kOnnxFrames}},
                {"mel_length", DataType::int32, {1}},
                {"input_1", DataType::float16, {1, 1, 1, 1}}};
    g.outputs = {{"ctc_head_raw_output", DataType::float32, {1, kOnnxClasses, 1, kOnnxFrames}}};
    std::vector<float> classes;
    for (int v = 0; v < kOnnxClasses; ++v) classes.push_back(static_cast<float>(v));
    // The [1, 6, 1, 1] classes broadcast against the [1, 1, 1, 188] features to give six rows of
    // 188 frames.
    g.initializers = {int64Initializer("rank4", {4}, {1, 1, 1, kOnnxFrames}),
                      floatInitializer("classes", {1, kOnnxClasses, 1, 1}, classes),
                      floatInitializer("half", {1}, {0.5f}), floatInitializer("scale", {1}, {kScore})};
    g.nodes = {{"Reshape", {"melspectrogram_features", "rank4"}, {"f4"}, {}},
               {"Sub", {"f4", "classes"}, {"diff"}, {}},
               {"Abs", {"diff"}, {"distance"}, {}},
               {"Less", {"distance", "half"}, {"hit"}, {}},
               {"Cast", {"hit"}, {"oneHot"}, {{"to", 1, {}, nullptr}}},
               {"Cast", {"input_1"}, {"one"}, {{"to", 1, {}, nullptr}}},
               {"Mul", {"oneHot", "scale"}, {"scaled"}, {}},
               {"Mul", {"scaled", "one"}, {"ctc_head_raw_output"}, {}}};
    return g;
}

class CtcKeywordSpotterOnnxTest : public ::testing::Test {
protected:
    // Registers the ONNX runtime in registry_ through the macro before any bundle is loaded.
    void SetUp() override { PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(registry_)); }

    // Writes the graph and a bundle descriptor naming the ONNX runtime, then loads the bundle; a
    // load failure is recorded as a test failure and an empty Model is returned.
    Model bundle(const std::string& name, const OnnxGraph& graph) {
        const auto dir = dir_.path() / (name + ".mlmodelc");
        std::filesystem::create_directories(dir);
        EXPECT_TRUE(writeOnnxModel(dir / "model.onnx", graph));
        EXPECT_TRUE(writeModelBundle(dir, auralith::testing::describeGraph(graph), kOnnxRuntimeName, R"({"model":"model.onnx"})"));
        auto m = Model::load(dir, {}, registry_);
        EXPECT_TRUE(m) << (m ? "" : m.error().description);
        return m ? *m : Model();
    }

    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(60)));
        return h.value();
    }

    RuntimeRegistry registry_;
    testsupport::TempDir dir_;
    platform::ManualExecutor ex_;
};

// Runs the real spotter over the generated graphs and expects the same frames and detection as the
// fake-model tests.
TEST_F(CtcKeywordSpotterOnnxTest, GeneratedGraphsGiveTheFakesLogProbabilities) {
    const CtcKeywordSpotter spotter(
        CtcModels{bundle("MelSpectrogram", melGraph()), bundle("AudioEncoder", encoderGraph()), {}, {},
                  CtcModelVariant::ctc110m},
        kOnnxBlank);
    // 10 s of blank with ids 1, 2, 3 from 5 s, each held for 4000 samples.
    std::vector<float> audio(160000, static_cast<float>(kOnnxBlank));
    // Ids 1, 2 and 3 fill samples 80000 to 92000, so id 3 begins at 88000.
    for (int i = 0; i < 3; ++i)
        for (int s = 0; s < 4000; ++s) audio[static_cast<std::size_t>(80000 + i * 4000 + s)] = static_cast<float>(i + 1);

    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("Acme", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{1, 2, 3})};
    auto result = run(spotter.spotKeywords(audio, vocabulary));
    ASSERT_TRUE(result) << result.error().description;
    // ⌈160000 / 1276.6⌉ = 126 frames survive the trimming.
    ASSERT_EQ(result->totalFrames, 126);

    // Each frame: the id it holds at -ln(1 + 5e^-20), every other class 20 lower.
    const float hit = -std::log1p(5.0f * std::exp(-kScore));
    for (int t = 0; t < result->totalFrames; ++t) {
        const auto sample = static_cast<std::size_t>((t + 0.5) * 240000.0 / kOnnxFrames);
        // The last frame samples past the audio, where the model sees its zero padding.
        const int id = sample < audio.size() ? static_cast<int>(audio[sample]) : 0;
        for (int v = 0; v < kOnnxClasses; ++v)
            ASSERT_NEAR(result->logProbs[t][v], v == id ? hit : hit - kScore, 1e-4) << t << " " << v;
    }
    // Only ids 1, 2, 3 appear in the audio, and their three matches merge into one detection.
    ASSERT_EQ(result->detections.size(), 1u);
    EXPECT_NEAR(result->detections[0].startTime, 88000 / 16000.0, 0.1);
}

}  // namespace

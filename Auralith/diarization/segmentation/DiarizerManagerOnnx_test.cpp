// Tiny generated ONNX graphs that compute the same functions as the tone
// fakes: the pipeline on ONNX Runtime must give the same segments and ids.
// Unlike the stride-reading fakes, the runtime gets padded arrays (a mask of
// 589 frames has a row stride of 592) as dense tensors.

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/diarization/segmentation/DiarizerManager.h"
#include "Auralith/diarization/segmentation/testing/ToneModels.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using ml::DataType;
using ml::OnnxGraph;

// Both graphs slice this many of the 160000 input samples and ignore the last 970.
constexpr std::int64_t kUsed = testing::kFrames * testing::kFrameSamples;  // 159030

// Frames of 270 samples times [cos, sin] of each tone (phase from the frame start).
std::vector<ml::OnnxInitializer> toneInitializers() {
    // The basis is [270, 6] in row-major order: row n is sample n of a frame, and columns 2t and
    // 2t+1 hold the cosine and sine of tone t.
    std::vector<float> basis(testing::kFrameSamples * 6);
    for (std::int64_t n = 0; n < testing::kFrameSamples; ++n)
        for (std::size_t t = 0; t < 3; ++t) {
            const double phase = 2 * M_PI * testing::kToneHz[t] * static_cast<double>(n) / testing::kSampleRate;
            basis[n * 6 + 2 * t] = static_cast<float>(std::cos(phase));
            basis[n * 6 + 2 * t + 1] = static_cast<float>(std::sin(phase));
        }
    std::vector<float> pairs(6 * 3, 0.0f);
    // Row r goes to column r/2, so the cosine² and sine² of tone t add up in column t; for
    // example, rows 2 and 3 set column 1.
    for (int t = 0; t < 3; ++t) pairs[(2 * t) * 3 + t] = pairs[(2 * t + 1) * 3 + t] = 1;
    return {ml::floatInitializer("basis", {testing::kFrameSamples, 6}, basis),
            ml::floatInitializer("pairs", {6, 3}, pairs),
            ml::int64Initializer("frames_shape", {2}, {testing::kFrames, testing::kFrameSamples})};
}

// x [1, 159030] -> power [589, 3] (re² + im² per tone and frame).
std::vector<ml::OnnxNode> toneNodes(const std::string& x) {
    // The first Reshape gives [589, 270]; MatMul with the basis gives [589, 6]; squaring and then
    // pairs gives [589, 3].
    return {{"Reshape", {x, "frames_shape"}, {"frames"}},
            {"MatMul", {"frames", "basis"}, {"projections"}},
            {"Mul", {"projections", "projections"}, {"squares"}},
            {"MatMul", {"squares", "pairs"}, {"power"}}};
}

OnnxGraph segmentationGraph() {
    OnnxGraph g;
    // The input [1, 1, 160000] is flattened to [1, 160000] and then sliced to kUsed samples.
    g.inputs = {{"audio", DataType::float32, {1, 1, 160000}}};
    g.outputs = {{"segments", DataType::float32, {1, testing::kFrames, 7}}};
    g.initializers = toneInitializers();
    // A tone sounds when its amplitude 2·sqrt(power)/270 exceeds 0.2, i.e. power > 27².
    g.initializers.push_back(ml::floatInitializer("threshold", {1}, {729.0f}));
    // Class c of set S scores 2·|S ∩ present| − |S|: the set of present tones wins.
    const int sets[7][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
    std::vector<float> weights(3 * 7), bias(7);
    for (int c = 0; c < 7; ++c) {
        // Weights are 2 per member and the bias is −|S|. With only tone 0 present, class {0}
        // scores 2 − 1 = 1, the empty class 0, {0,1} 2 − 2 = 0 and {1} −1. With tones 0 and 1
        // present, {0,1} scores 2 against 1 for {0}.
        for (int t = 0; t < 3; ++t) weights[t * 7 + c] = 2.0f * sets[c][t];
        bias[c] = -static_cast<float>(sets[c][0] + sets[c][1] + sets[c][2]);
    }
    g.initializers.push_back(ml::floatInitializer("class_weights", {3, 7}, weights));
    g.initializers.push_back(ml::floatInitializer("class_bias", {7}, bias));
    g.initializers.push_back(ml::int64Initializer("flat", {2}, {1, 160000}));
    g.initializers.push_back(ml::int64Initializer("starts", {1}, {0}));
    g.initializers.push_back(ml::int64Initializer("ends", {1}, {kUsed}));
    g.initializers.push_back(ml::int64Initializer("axis1", {1}, {1}));
    g.initializers.push_back(ml::int64Initializer("out_shape", {3}, {1, testing::kFrames, 7}));
    g.nodes = {{"Reshape", {"audio", "flat"}, {"audio_flat"}},
               {"Slice", {"audio_flat", "starts", "ends", "axis1"}, {"used"}}};
    for (auto& node : toneNodes("used")) g.nodes.push_back(node);
    g.nodes.push_back({"Greater", {"power", "threshold"}, {"present_bool"}});
    // In ONNX's data type numbering, 1 is float, so the Boolean mask becomes 0 or 1 before the
    // MatMul.
    g.nodes.push_back({"Cast", {"present_bool"}, {"present"}, {{"to", 1, {}, nullptr}}});
    g.nodes.push_back({"MatMul", {"present", "class_weights"}, {"weighted"}});
    g.nodes.push_back({"Add", {"weighted", "class_bias"}, {"scores"}});
    g.nodes.push_back({"Reshape", {"scores", "out_shape"}, {"segments"}});
    return g;
}

OnnxGraph embeddingGraph() {
    OnnxGraph g;
    // Only row 0 of the waveform and of the mask is used.
    g.inputs = {{"waveform", DataType::float32, {3, 160000}}, {"mask", DataType::float32, {3, testing::kFrames}}};
    g.outputs = {{"embedding", DataType::float32, {3, 256}}};
    g.initializers = toneInitializers();
    g.initializers.push_back(ml::int64Initializer("zero2", {2}, {0, 0}));
    g.initializers.push_back(ml::int64Initializer("wave_ends", {2}, {1, kUsed}));
    g.initializers.push_back(ml::int64Initializer("mask_ends", {2}, {1, testing::kFrames}));
    g.initializers.push_back(ml::int64Initializer("axes01", {2}, {0, 1}));
    g.initializers.push_back(ml::int64Initializer("depth", {}, {256}));
    g.initializers.push_back(ml::floatInitializer("on_off", {2}, {0.0f, 1.0f}));
    g.initializers.push_back(ml::int64Initializer("row_shape", {2}, {1, 256}));
    g.initializers.push_back(ml::floatInitializer("other_rows", {2, 256}, std::vector<float>(512, 0.0f)));
    g.nodes = {{"Slice", {"waveform", "zero2", "wave_ends", "axes01"}, {"row0"}}};
    for (auto& node : toneNodes("row0")) g.nodes.push_back(node);
    g.nodes.push_back({"Sqrt", {"power"}, {"amplitude"}});
    g.nodes.push_back({"Slice", {"mask", "zero2", "mask_ends", "axes01"}, {"mask_row"}});
    // A mask row [1, 589] times amplitude [589, 3] gives each tone's masked energy, [1, 3].
    g.nodes.push_back({"MatMul", {"mask_row", "amplitude"}, {"energy"}});
    g.nodes.push_back({"ArgMax", {"energy"}, {"dominant"}, {{"axis", 1, {}, nullptr}, {"keepdims", 1, {}, nullptr}}});
    // With off 0, on 1 and depth 256, tone 1 dominating gives a vector that is 1 at index 1 and 0
    // elsewhere, so its norm is 1.
    g.nodes.push_back({"OneHot", {"dominant", "depth", "on_off"}, {"one_hot"}});
    g.nodes.push_back({"Reshape", {"one_hot", "row_shape"}, {"unit"}});
    // The first output row is the one-hot vector; the other two rows are all zero.
    g.nodes.push_back({"Concat", {"unit", "other_rows"}, {"embedding"}, {{"axis", 0, {}, nullptr}}});
    return g;
}

struct Found {
    std::string speaker;
    float start;
    float end;
    friend bool operator==(const Found&, const Found&) = default;
};

// Each model set gets a fresh executor and manager, and both calls use the same manager, so the
// second call also checks that ids are reused. Segments from the two calls are concatenated in
// order.
std::vector<Found> diarizeTwice(const DiarizerModels& models, const std::vector<float>& audio) {
    platform::ManualExecutor ex;
    DiarizerManager manager(DiarizerConfig{}, ex);
    manager.initialize(models);
    std::vector<Found> found;
    for (int call = 0; call < 2; ++call) {
        auto handle = platform::spawn(ex, manager.diarize(audio, 16000, 0));
        ex.runUntilIdle();
        EXPECT_TRUE(handle.done());
        auto result = handle.value();
        EXPECT_TRUE(result.has_value()) << result.error().description;
        // On a failure, the segments found so far are returned, and the size check in the test
        // then fails.
        if (!result) return found;
        for (const auto& s : result->segments) found.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
    }
    return found;
}

TEST(DiarizerManagerOnnxTest, GeneratedGraphsGiveTheSameSegmentsAndIdsAsTheFakes) {
    ml::RuntimeRegistry probe;
    // ONNX Runtime is probed on a local registry, and the test is skipped if it is missing.
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
    ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));

    testsupport::TempDir dir;
    const fs::path folder = dir / "speaker-diarization";
    ASSERT_TRUE(ml::writeOnnxBundle(folder / "pyannote_segmentation.mlmodelc", segmentationGraph(),
                                    testing::segmentationDescription()));
    ASSERT_TRUE(
        ml::writeOnnxBundle(folder / "wespeaker_v2.mlmodelc", embeddingGraph(), testing::embeddingDescription()));
    auto onnx = DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc",
                                     std::nullopt, platform::Environment());
    ASSERT_TRUE(onnx.has_value()) << onnx.error().description;

    testing::ToneModelFixture fakes(dir / "fakes");
    const auto audio = testing::toneAudio(
        {{0, 0.5, 6.0}, {1, 6.0, 12.5}, {0, 12.5, 16.0}, {1, 15.5, 19.0}, {2, 20.0, 24.5}}, 25.0);
    const auto expected = diarizeTwice(fakes.models(), audio);
    const auto actual = diarizeTwice(*onnx, audio);
    // Requiring at least 10 segments keeps two empty lists from passing as equal.
    ASSERT_GE(expected.size(), 10u);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].speaker, expected[i].speaker) << i;
        // Floats are compared to within 4 ULPs rather than exactly.
        EXPECT_FLOAT_EQ(actual[i].start, expected[i].start) << i;
        EXPECT_FLOAT_EQ(actual[i].end, expected[i].end) << i;
    }
}

}  // namespace
}  // namespace auralith

// Tiny generated ONNX graphs that compute the same functions as the
// segmentation and PLDA fakes: the segmentation stage and the PLDA
// projection on ONNX Runtime must give the same chunks and projections. The
// graphs have an open batch axis and see batches of 1, 32 and 8; the
// windows' rows are padded in the pool (16007 samples in rows of 16016) and
// must reach the runtime as dense [B, 1, 16007] tensors.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "Auralith/diarization/offline/OfflineModels_testing.h"
#include "Auralith/diarization/offline/OfflineSegmentationProcessor.h"
#include "Auralith/diarization/offline/PLDATransform.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/OnnxTestSupport.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using ml::DataType;
using ml::OnnxGraph;
using namespace offlinetest;

constexpr double kWindowSeconds = 1.00048828125;
constexpr std::int64_t kChunk = 16007;
constexpr std::int64_t kStep = 3201;
const std::int64_t kFrames = framesFor(kChunk);  // 59

// audio [?, 1, 16007] → segments [?, 59, 7]: per frame the power of each
// tone, whether it passes the fake's threshold, and the class scores.
OnnxGraph segmentationGraph() {
    std::vector<float> basis(kFrameSamples * 6);
    for (std::int64_t n = 0; n < kFrameSamples; ++n)
        for (std::size_t t = 0; t < 3; ++t) {
            const double phase = 2 * M_PI * kToneHz[t] * static_cast<double>(n) / kSampleRate;
            basis[n * 6 + 2 * t] = static_cast<float>(std::cos(phase));
            basis[n * 6 + 2 * t + 1] = static_cast<float>(std::sin(phase));
        }
    std::vector<float> pairs(6 * 3, 0.0f);
    for (int t = 0; t < 3; ++t) pairs[(2 * t) * 3 + t] = pairs[(2 * t + 1) * 3 + t] = 1;
    std::vector<float> weights(3 * kClasses), bias(kClasses);
    for (int c = 0; c < kClasses; ++c)
        for (int t = 0; t < 3; ++t) {
            weights[t * kClasses + c] = 2.0f * static_cast<float>(kClassSets[c][t]);
            bias[c] -= static_cast<float>(kClassSets[c][t]);
        }
    // Amplitude 2·sqrt(power)/270 above the threshold: power above (135·threshold)².
    const auto minimumPower = static_cast<float>(std::pow(kFrameSamples / 2.0 * kToneThreshold, 2));

    OnnxGraph g;
    g.inputs = {{"audio", DataType::float32, {std::nullopt, 1, kChunk}}};
    g.outputs = {{"segments", DataType::float32, {std::nullopt, kFrames, kClasses}}};
    g.initializers = {ml::floatInitializer("basis", {kFrameSamples, 6}, basis),
                      ml::floatInitializer("pairs", {6, 3}, pairs),
                      ml::floatInitializer("threshold", {1}, {minimumPower}),
                      ml::floatInitializer("class_weights", {3, kClasses}, weights),
                      ml::floatInitializer("class_bias", {kClasses}, bias),
                      ml::int64Initializer("flat", {2}, {-1, kChunk}),
                      ml::int64Initializer("starts", {1}, {0}),
                      ml::int64Initializer("ends", {1}, {kFrames * kFrameSamples}),
                      ml::int64Initializer("axis1", {1}, {1}),
                      ml::int64Initializer("frames_shape", {3}, {-1, kFrames, kFrameSamples})};
    g.nodes = {{"Reshape", {"audio", "flat"}, {"audio_flat"}},
               {"Slice", {"audio_flat", "starts", "ends", "axis1"}, {"used"}},
               {"Reshape", {"used", "frames_shape"}, {"frames"}},
               {"MatMul", {"frames", "basis"}, {"projections"}},
               {"Mul", {"projections", "projections"}, {"squares"}},
               {"MatMul", {"squares", "pairs"}, {"power"}},
               {"Greater", {"power", "threshold"}, {"present_bool"}},
               {"Cast", {"present_bool"}, {"present"}, {{"to", 1, {}, nullptr}}},
               {"MatMul", {"present", "class_weights"}, {"weighted"}},
               {"Add", {"weighted", "class_bias"}, {"segments"}}};
    return g;
}

// embeddings [?, 256] → rho [?, 128] through the fake's fixed map.
OnnxGraph pldaGraph() {
    OnnxGraph g;
    g.inputs = {{"embeddings", DataType::float32, {std::nullopt, 256}}};
    g.outputs = {{"rho", DataType::float32, {std::nullopt, 128}}};
    g.initializers = {ml::floatInitializer("weights", {256, 128}, pldaWeights())};
    g.nodes = {{"MatMul", {"embeddings", "weights"}, {"rho"}}};
    return g;
}

template <class T>
T run(platform::ManualExecutor& ex, platform::Task<T> task) {
    auto h = platform::spawn(ex, std::move(task));
    EXPECT_TRUE(ex.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
    return h.value();
}

TEST(OfflineStagesOnnxTest, GeneratedGraphsGiveTheSameChunksAndProjectionsAsTheFakes) {
    ml::RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
    ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));

    testsupport::TempDir dir;
    OfflineFakes fakes;
    ASSERT_TRUE(ml::writeOnnxBundle(dir / "onnx" / "Segmentation.mlmodelc", segmentationGraph(),
                                    segmentationDescription(kChunk)));
    ASSERT_TRUE(ml::writeOnnxBundle(dir / "onnx" / "PldaRho.mlmodelc", pldaGraph(), pldaDescription()));
    fakes.writeRepository(dir / "fakes", kChunk);
    const auto onnxSegmentation = ml::Model::load(dir / "onnx" / "Segmentation.mlmodelc");
    ASSERT_TRUE(onnxSegmentation.has_value()) << onnxSegmentation.error().description;
    const auto onnxPlda = ml::Model::load(dir / "onnx" / "PldaRho.mlmodelc");
    ASSERT_TRUE(onnxPlda.has_value()) << onnxPlda.error().description;
    const auto fakeSegmentation = ml::Model::load(dir / "fakes" / "Segmentation.mlmodelc").value();
    const auto fakePlda = ml::Model::load(dir / "fakes" / "PldaRho.mlmodelc").value();

    // 40 windows: batches of 32 and 8 after the warm-up's 1.
    auto audio = toneAudio({{0, 0.2, 2.6}, {1, 2.0, 5.1}, {2, 4.4, 6.3}, {0, 6.9, 8.0}}, 8.0);
    audio.resize(39 * kStep + 1);
    ArrayAudioSampleSource source(audio);
    auto config = OfflineDiarizerConfig::defaultValue();
    config.windowDuration() = kWindowSeconds;
    platform::ManualExecutor ex;
    OfflineSegmentationProcessor processor;
    const auto expected = run(ex, processor.process(source, fakeSegmentation, config));
    const auto actual = run(ex, processor.process(source, *onnxSegmentation, config));
    ASSERT_TRUE(expected.has_value()) << expected.error().description;
    ASSERT_TRUE(actual.has_value()) << actual.error().description;
    ASSERT_EQ(expected->numChunks(), 40);
    ASSERT_EQ(actual->numChunks(), 40);
    EXPECT_EQ(actual->numFrames(), kFrames);
    EXPECT_EQ(actual->chunkOffsets(), expected->chunkOffsets());
    std::set<std::vector<float>> rowsSeen;
    for (std::size_t c = 0; c < 40; ++c) {
        ASSERT_EQ(actual->speakerWeights()[c], expected->speakerWeights()[c]) << "chunk " << c;
        ASSERT_EQ(actual->logProbs()[c], expected->logProbs()[c]) << "chunk " << c;
        for (const auto& row : actual->speakerWeights()[c]) rowsSeen.insert(row);
    }
    // Silence, each speaker and overlaps all occur.
    EXPECT_GE(rowsSeen.size(), 6u);

    // The same 40 embeddings through both projections.
    std::vector<std::vector<float>> embeddings(40, std::vector<float>(256));
    for (std::size_t i = 0; i < 40; ++i)
        for (std::size_t k = 0; k < 256; ++k) embeddings[i][k] = static_cast<float>(std::sin(0.013 * (i * 256.0 + k)));
    const PLDATransform fakeTransform(fakePlda, {});
    const PLDATransform onnxTransform(*onnxPlda, {});
    const auto fakeRows = run(ex, fakeTransform.transform(embeddings));
    const auto onnxRows = run(ex, onnxTransform.transform(embeddings));
    ASSERT_TRUE(fakeRows.has_value()) << fakeRows.error().description;
    ASSERT_TRUE(onnxRows.has_value()) << onnxRows.error().description;
    ASSERT_EQ(onnxRows->size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
        ASSERT_EQ((*onnxRows)[i].size(), 128u);
        for (std::size_t j = 0; j < 128; ++j) ASSERT_NEAR((*onnxRows)[i][j], (*fakeRows)[i][j], 1e-4) << i << "," << j;
    }
}

}  // namespace
}  // namespace auralith

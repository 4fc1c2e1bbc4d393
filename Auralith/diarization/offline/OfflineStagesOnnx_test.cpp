// Tiny generated ONNX graphs that compute the same functions as the
// segmentation and PLDA fakes: the segmentation stage and the PLDA
// projection on ONNX Runtime must give the same chunks and projections. The
// graphs have an open batch axis and see batches of 1, 32 and 8; the
// windows' rows are padded in the pool (16007 samples in rows of 16016) and
// must reach the runtime as dense [B, 1, 16007] tensors.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "Auralith/diarization/offline/testing/OfflineModels.h"
#include "Auralith/diarization/offline/testing/OfflineOnnxGraphs.h"
#include "Auralith/diarization/offline/testing/OfflinePipelineFixture.h"
#include "Auralith/diarization/offline/OfflineDiarizerManager.h"
#include "Auralith/diarization/offline/OfflineProfiling.h"
#include "Auralith/diarization/offline/OfflineSegmentationProcessor.h"
#include "Auralith/diarization/offline/PLDATransform.h"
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
using namespace offlinetest;

// The same short window as the processor tests: 16007 samples a window and a step of 3201 under
// the default ratio.
constexpr double kWindowSeconds = 1.00048828125;
constexpr std::int64_t kChunk = 16007;
constexpr std::int64_t kStep = 3201;
const std::int64_t kFrames = framesFor(kChunk);  // 59

// Spawns the task, runs the manual executor until it is done or 30 seconds pass, and returns the
// task's value.
template <class T>
T run(platform::ManualExecutor& ex, platform::Task<T> task) {
    auto h = platform::spawn(ex, std::move(task));
    EXPECT_TRUE(ex.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
    return h.value();
}

TEST(OfflineStagesOnnxTest, GeneratedGraphsGiveTheSameChunksAndProjectionsAsTheFakes) {
    ml::RuntimeRegistry probe;
    // Skips the test when ONNX Runtime cannot be registered, probing a local registry; the next
    // line requires the shared registry to have it already.
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
    ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));

    testsupport::TempDir dir;
    OfflineFakes fakes;
    ASSERT_TRUE(ml::writeOnnxBundle(dir / "onnx" / "Segmentation.mlmodelc", segmentationGraph(kChunk),
                                    segmentationDescription(kChunk)));
    ASSERT_TRUE(ml::writeOnnxBundle(dir / "onnx" / "PldaRho.mlmodelc", pldaGraph(), pldaDescription()));
    // The fakes' bundles use the same chunk length as the generated segmentation graph.
    fakes.writeRepository(dir / "fakes", kChunk);
    const auto onnxSegmentation = ml::Model::load(dir / "onnx" / "Segmentation.mlmodelc");
    ASSERT_TRUE(onnxSegmentation.has_value()) << onnxSegmentation.error().description;
    const auto onnxPlda = ml::Model::load(dir / "onnx" / "PldaRho.mlmodelc");
    ASSERT_TRUE(onnxPlda.has_value()) << onnxPlda.error().description;
    const auto fakeSegmentation = ml::Model::load(dir / "fakes" / "Segmentation.mlmodelc").value();
    const auto fakePlda = ml::Model::load(dir / "fakes" / "PldaRho.mlmodelc").value();

    // 40 windows: batches of 32 and 8 after the warm-up's 1.
    auto audio = toneAudio({{0, 0.2, 2.6}, {1, 2.0, 5.1}, {2, 4.4, 6.3}, {0, 6.9, 8.0}}, 8.0);
    // 39 * 3201 + 1 samples leave exactly 40 window starts.
    audio.resize(39 * kStep + 1);
    ArrayAudioSampleSource source(audio);
    auto config = OfflineDiarizerConfig::defaultValue();
    config.windowDuration() = kWindowSeconds;
    platform::ManualExecutor ex;
    OfflineSegmentationProcessor processor;
    // One processor serves both calls; each call runs to completion before the next starts, since
    // its pool of input arrays allows one call at a time.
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
        // Weights and log-probabilities must match exactly, with no tolerance.
        ASSERT_EQ(actual->speakerWeights()[c], expected->speakerWeights()[c]) << "chunk " << c;
        ASSERT_EQ(actual->logProbs()[c], expected->logProbs()[c]) << "chunk " << c;
        for (const auto& row : actual->speakerWeights()[c]) rowsSeen.insert(row);
    }
    // Silence, each speaker and overlaps all occur.
    EXPECT_GE(rowsSeen.size(), 6u);

    // The same 40 embeddings through both projections.
    std::vector<std::vector<float>> embeddings(40, std::vector<float>(256));
    // Deterministic inputs, the sine of each element's flat index, so both projections receive
    // identical values.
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
        // Projections are compared within 1e-4 rather than exactly.
        for (std::size_t j = 0; j < 128; ++j) ASSERT_NEAR((*onnxRows)[i][j], (*fakeRows)[i][j], 1e-4) << i << "," << j;
    }
}

// The whole pipeline on generated graphs of the four models gives the same
// two-speaker segments as on the fakes.
TEST(OfflineStagesOnnxTest, TwoSpeakersGiveTheSameSegmentsAsOnTheFakes) {
    ml::RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
    // A two-second window at 16 kHz.
    constexpr std::int64_t window = 32000;
    const std::int64_t frames = framesFor(window);
    testsupport::TempDir dir;
    PipelineFakes fakes;
    ScopedProfilingCapture profiling;
    ASSERT_TRUE(ml::writeOnnxBundle(dir / "onnx" / "Segmentation.mlmodelc", segmentationGraph(window),
                                    segmentationDescription(window)));
    ASSERT_TRUE(ml::writeOnnxBundle(dir / "onnx" / "PldaRho.mlmodelc", pldaGraph(20), pldaDescription()));
    ASSERT_TRUE(
        ml::writeOnnxBundle(dir / "onnx" / "FBank.mlmodelc", toneFbankGraph(window), toneFbankDescription(window)));
    ASSERT_TRUE(ml::writeOnnxBundle(dir / "onnx" / "Embedding.mlmodelc", toneEmbeddingGraph(frames),
                                    toneEmbeddingDescription(frames)));

    auto config = OfflineDiarizerConfig::defaultValue();
    // Matches the 32000-sample window of the generated graphs.
    config.windowDuration() = 2.0;
    // Speaker 0 for the first four seconds, speaker 1 for the last four.
    const auto audio = toneAudio({{0, 0.0, 4.0}, {1, 4.0, 8.0}}, 8.0);
    platform::ManualExecutor ex;
    OfflineDiarizerManager::Dependencies deps;
    deps.workers = &ex;
    std::vector<DiarizationResult> results;
    // The fakes run first, so results[0] is the reference and results[1] is the ONNX run.
    for (auto models : {fakes.load(dir / "fakes", window), loadModels(dir / "onnx", 1.5)}) {
        // A fresh manager for each model set, initialized with that set's models.
        OfflineDiarizerManager manager(config, deps);
        manager.initialize(std::move(models));
        auto result = run(ex, manager.process(audio));
        ASSERT_TRUE(result.has_value()) << result.error().description;
        results.push_back(std::move(*result));
    }
    const auto& expected = results[0].segments;
    const auto& actual = results[1].segments;
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(actual.size(), expected.size());
    // The two segments must go to different speakers.
    EXPECT_NE(actual[0].speakerId(), actual[1].speakerId());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(actual[i].startTimeSeconds(), expected[i].startTimeSeconds()) << i;
        EXPECT_FLOAT_EQ(actual[i].endTimeSeconds(), expected[i].endTimeSeconds()) << i;
        EXPECT_EQ(actual[i].speakerId(), expected[i].speakerId()) << i;
    }
}

}  // namespace
}  // namespace auralith

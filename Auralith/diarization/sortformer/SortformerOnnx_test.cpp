// A tiny generated ONNX graph that computes what the test-runtime fake
// computes, shaped like common streaming exports of the model: other names
// for the six inputs and three outputs, int64 lengths, float16 embeddings.
// The manifest's name and type mapping makes it a Sortformer model; five
// chunks through it and the state update must give what the fake gives,
// speaker-cache compression included, and a diarizer on it the fake's
// timeline.

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "Auralith/diarization/sortformer/SortformerModels.h"
#include "Auralith/diarization/sortformer/SortformerStreamingState.h"
#include "Auralith/diarization/sortformer/SortformerDiarizer.h"
#include "Auralith/diarization/sortformer/testing/SortformerOnnxGraph.h"
#include "Auralith/diarization/sortformer/testing/SortformerModels.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using ml::DataType;
using ml::OnnxGraph;

SortformerModels load(const SortformerConfig& config, const fs::path& bundle) {
    auto models = testing::runTask(SortformerModels::load(config, bundle));
    EXPECT_TRUE(models.has_value()) << models.error().description;
    return *models;
}

struct Run {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    SortformerStreamingState state;
};

// Five chunks as the diarizer runs them: features of mel frames on the test
// pattern, the model step, the embeddings cut to its chunk length, the update.
Run fiveChunks(const SortformerConfig& config, const SortformerModels& models) {
    SortformerStateUpdater updater(config);
    Run run{{}, {}, SortformerStreamingState(config)};
    const int core = config.coreChunkMelFrames(), lc = config.chunkLeftContext * 8, rc = config.chunkRightContext * 8;
    for (int i = 0; i < 5; ++i) {
        const int first = i == 0 ? 0 : core * i - lc;
        const int frames = (i == 0 ? 0 : lc) + core + rc;
        auto out = models.runMainModel(testing::sortformerTestChunk(first, frames), frames, run.state.spkcache,
                                       run.state.spkcacheLength, run.state.fifo, run.state.fifoLength);
        EXPECT_TRUE(out.has_value()) << out.error().description;
        if (!out) return run;
        out->chunkEmbeddings.resize(std::min(out->chunkEmbeddings.size(),
                                             static_cast<std::size_t>(out->chunkLength) * config.preEncoderDims));
        auto r = updater.streamingUpdate(run.state, out->chunkEmbeddings, out->predictions,
                                         i == 0 ? 0 : config.chunkLeftContext, config.chunkRightContext);
        EXPECT_TRUE(r.has_value()) << r.error().description;
        if (!r) return run;
        run.confirmed.insert(run.confirmed.end(), r->confirmed.begin(), r->confirmed.end());
        run.tentative = r->tentative;
    }
    return run;
}

TEST(SortformerOnnxTest, GeneratedGraphGivesTheFakesPredictionsAndCompressedCache) {
    ml::RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
    ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));

    // A FIFO of 4 and a cache of 16: frames reach the cache from the first
    // chunk on and the cache is compressed from the third.
    const auto config = SortformerConfig::make(std::nullopt, 6, 1, 7, 4, 16, 6, 3);
    testsupport::TempDir dir;
    const fs::path bundle = dir / "sortformer" / "Sortformer_tiny.mlmodelc";
    const auto description = testing::sortformerDescription(config, testing::SortformerOutputStyle::float16Embs);
    ASSERT_TRUE(ml::writeModelBundle(bundle, description, ml::kOnnxRuntimeName, testing::kSortformerOnnxMapping));
    ASSERT_TRUE(ml::writeOnnxModel(bundle / "model.onnx", testing::sortformerOnnxGraph(config)));
    const auto onnx = load(config, bundle);

    testing::SortformerFakeRuntime fake;
    ASSERT_TRUE(fake.writeBundle(dir / "fake.mlmodelc", config, testing::SortformerOutputStyle::float16Embs));
    const auto expected = fiveChunks(config, load(config, dir / "fake.mlmodelc"));
    const auto actual = fiveChunks(config, onnx);

    ASSERT_EQ(expected.confirmed.size(), 5u * 6 * 4);
    EXPECT_EQ(actual.confirmed, expected.confirmed);
    EXPECT_EQ(actual.tentative, expected.tentative);
    ASSERT_TRUE(expected.state.spkcachePreds);
    EXPECT_EQ(expected.state.spkcacheLength, 16);
    ASSERT_TRUE(actual.state.spkcachePreds);
    EXPECT_EQ(*actual.state.spkcachePreds, *expected.state.spkcachePreds);
    EXPECT_EQ(actual.state.spkcache, expected.state.spkcache);
    EXPECT_EQ(actual.state.fifo, expected.state.fifo);
    EXPECT_EQ(actual.state.meanSilenceEmbedding, expected.state.meanSilenceEmbedding);
    EXPECT_EQ(actual.state.silenceFrameCount, expected.state.silenceFrameCount);

    // The cache keeps frames of the stream in which their speaker talks:
    // band 4 of a frame's embedding is the centre of its 8 mel frames.
    int real = 0;
    for (std::size_t slot = 0; slot < 16; ++slot) {
        const auto* preds = actual.state.spkcachePreds->data() + slot * 4;
        if (std::all_of(preds, preds + 4, [](float p) { return p == 0.0f; })) continue;  // a silence slot
        ++real;
        const float centre = actual.state.spkcache[slot * 512 + 4];
        EXPECT_EQ(std::fmod(centre - 3.5f, 8.0f), 0.0f) << slot;
        const auto frame = static_cast<std::int64_t>(centre) / 8;
        const auto talker = (frame / 3) % 5;
        ASSERT_LT(talker, 4) << slot;
        EXPECT_GT(preds[talker], 0.5f) << slot;
    }
    EXPECT_GE(real, 3);
}

TEST(SortformerOnnxTest, DiarizerOnTheGeneratedGraphGivesTheFakesTimeline) {
    ml::RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));

    const auto config = SortformerConfig::fastV2_1();
    testsupport::TempDir dir;
    const fs::path bundle = dir / "sortformer" / "Sortformer_tiny.mlmodelc";
    ASSERT_TRUE(ml::writeModelBundle(bundle, testing::sortformerDescription(config, testing::SortformerOutputStyle::float16Embs),
                                     ml::kOnnxRuntimeName, testing::kSortformerOnnxMapping));
    ASSERT_TRUE(ml::writeOnnxModel(bundle / "model.onnx", testing::sortformerOnnxGraph(config)));
    testing::SortformerFakeRuntime fake;
    ASSERT_TRUE(fake.writeBundle(dir / "fake.mlmodelc", config, testing::SortformerOutputStyle::float16Embs));

    // Ten seconds: a hum whose lowest bands the fake's "speakers" read, a
    // pause, and a higher hum.
    std::vector<float> audio(160000, 0.0f);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double hz = t < 4 ? 60 : t < 7 ? 0 : 90;
        audio[i] = static_cast<float>(0.5 * std::sin(2 * 3.141592653589793 * hz * t));
    }
    // The fake's "probabilities" are log-mel means: about -2.3 to -3 for the
    // hums and -16.6 for the pause.
    DiarizerTimelineConfig timelineConfig;
    timelineConfig.onsetThreshold = timelineConfig.offsetThreshold = -2.7f;
    const auto diarize = [&](const fs::path& path) {
        SortformerDiarizer diarizer(config, timelineConfig);
        diarizer.initialize(load(config, path));
        auto timeline = diarizer.processComplete(audio, std::nullopt, false, true, {});
        EXPECT_TRUE(timeline.has_value()) << timeline.error().description;
        EXPECT_EQ(diarizer.numFramesProcessed(), 126);
        return *timeline;
    };
    const auto expected = diarize(dir / "fake.mlmodelc");
    const auto actual = diarize(bundle);

    const auto want = expected->finalizedPredictions(), got = actual->finalizedPredictions();
    ASSERT_EQ(want.size(), 126u * 4);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-3f * (1 + std::fabs(want[i]))) << i;
    ASSERT_GE(expected->speakers().size(), 2u);
    const auto segmentsOf = [](const DiarizerTimeline& timeline) {
        std::vector<std::array<std::int64_t, 3>> out;
        for (const auto& [slot, speaker] : timeline.speakers())
            for (const auto& s : speaker->finalizedSegments()) out.push_back({slot, s.startFrame, s.endFrame});
        return out;
    };
    EXPECT_EQ(segmentsOf(*actual), segmentsOf(*expected));
}

}  // namespace
}  // namespace auralith

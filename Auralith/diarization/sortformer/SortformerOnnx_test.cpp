// A tiny generated ONNX graph that computes what the test-runtime fake
// computes, shaped like common streaming exports of the model: other names
// for the six inputs and three outputs, int64 lengths, float16 embeddings.
// The manifest's name and type mapping makes it a Sortformer model; five
// chunks through it and the state update must give what the fake gives,
// speaker-cache compression included.

#include <gtest/gtest.h>

#include <cmath>

#include "Auralith/diarization/sortformer/SortformerModels.h"
#include "Auralith/diarization/sortformer/SortformerStreamingState.h"
#include "Auralith/diarization/sortformer/SortformerTestModel_testing.h"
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

ml::OnnxGraph sortformerGraph(const SortformerConfig& c) {
    const std::int64_t m = c.chunkMelFrames(), bands = c.melFeatures, d = c.preEncoderDims;
    const std::int64_t frames = testing::sortformerChunkFrames(c), predFrames = testing::sortformerPredFrames(c);
    const std::int64_t n = c.numSpeakers;
    OnnxGraph g;
    g.inputs = {{"processed_signal", DataType::float32, {1, m, bands}},
                {"processed_signal_length", DataType::int64, {1}},
                {"fifo_embs", DataType::float32, {1, c.fifoLen, d}},
                {"fifo_length", DataType::int64, {1}},
                {"spkcache_embs", DataType::float32, {1, c.spkcacheLen, d}},
                {"spkcache_length", DataType::int64, {1}}};
    g.outputs = {{"spkcache_fifo_chunk_preds", DataType::float32, {1, predFrames, n}},
                 {"chunk_pre_encode_lengths", DataType::int64, {1}},
                 {"chunk_pre_encode_embs", DataType::float16, {1, frames, d}}};
    g.initializers = {ml::int64Initializer("groups", {4}, {1, frames, 8, bands}),
                      ml::int64Initializer("repeats", {3}, {1, 1, d / bands}),
                      ml::int64Initializer("zero", {1}, {0}),
                      ml::int64Initializer("speakers", {1}, {n}),
                      ml::int64Initializer("axis1", {1}, {1}),
                      ml::int64Initializer("axis2", {1}, {2}),
                      ml::int64Initializer("all_frames", {1}, {predFrames}),
                      ml::int64Initializer("seven", {1}, {7}),
                      ml::int64Initializer("eight", {1}, {8}),
                      ml::floatInitializer("padding", {1, predFrames, n},
                                           std::vector<float>(static_cast<std::size_t>(predFrames * n), 0.0f))};
    g.nodes = {
        // Means over 8 mel frames, repeated to the embedding width.
        {"Reshape", {"processed_signal", "groups"}, {"grouped"}},
        {"ReduceMean", {"grouped"}, {"means"}, {{"axes", std::nullopt, {2}, nullptr}, {"keepdims", 0, {}, nullptr}}},
        {"Tile", {"means", "repeats"}, {"embs"}},
        {"Cast", {"embs"}, {"chunk_pre_encode_embs"}, {{"to", 10, {}, nullptr}}},
        // The first four values of the used cache, FIFO and chunk frames, packed and padded.
        {"Slice", {"embs", "zero", "speakers", "axis2"}, {"chunk_probs"}},
        {"Slice", {"spkcache_embs", "zero", "spkcache_length", "axis1"}, {"cache_used"}},
        {"Slice", {"cache_used", "zero", "speakers", "axis2"}, {"cache_probs"}},
        {"Slice", {"fifo_embs", "zero", "fifo_length", "axis1"}, {"fifo_used"}},
        {"Slice", {"fifo_used", "zero", "speakers", "axis2"}, {"fifo_probs"}},
        {"Concat", {"cache_probs", "fifo_probs", "chunk_probs", "padding"}, {"packed"}, {{"axis", 1, {}, nullptr}}},
        {"Slice", {"packed", "zero", "all_frames", "axis1"}, {"spkcache_fifo_chunk_preds"}},
        // ceil(length / 8)
        {"Add", {"processed_signal_length", "seven"}, {"rounded_up"}},
        {"Div", {"rounded_up", "eight"}, {"chunk_pre_encode_lengths"}},
    };
    return g;
}

constexpr const char* kMapping = R"({
  "model": "model.onnx",
  "inputs": {"chunk": "processed_signal", "chunk_lengths": "processed_signal_length", "fifo": "fifo_embs",
             "fifo_lengths": "fifo_length", "spkcache": "spkcache_embs", "spkcache_lengths": "spkcache_length"},
  "outputs": {"speaker_preds": "spkcache_fifo_chunk_preds", "chunk_pre_encoder_lengths": "chunk_pre_encode_lengths",
              "chunk_pre_encoder_embs_out": "chunk_pre_encode_embs"},
  "types": {"chunk_lengths": "int64", "fifo_lengths": "int64", "spkcache_lengths": "int64",
            "chunk_pre_encoder_lengths": "int64"}
})";

SortformerModels load(const SortformerConfig& config, const fs::path& bundle) {
    platform::ManualExecutor ex;
    auto handle = platform::spawn(ex, SortformerModels::load(config, bundle));
    ex.runUntilIdle();
    auto models = handle.value();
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
    ASSERT_TRUE(ml::writeModelBundle(bundle, description, ml::kOnnxRuntimeName, kMapping));
    ASSERT_TRUE(ml::writeOnnxModel(bundle / "model.onnx", sortformerGraph(config)));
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

}  // namespace
}  // namespace auralith

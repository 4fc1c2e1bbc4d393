/*
 * Builds an ONNX graph description from one SortformerConfig. Its inputs and outputs carry the
 * shapes that sortformerDescription gives the fake. Constant initializers and a chain of nodes
 * then reproduce runSortformerFake's arithmetic: mel frames grouped and averaged into embeddings,
 * the speaker columns of the cache, FIFO and chunk packed into predictions, and a rounded-up
 * length. kSortformerOnnxMapping pairs each runtime feature name with one of these graph names.
 */
#pragma once

// A tiny generated ONNX graph that computes what the test-runtime fake of
// SortformerTestModel_testing.h computes, shaped like common streaming
// exports of the model: other names for the six inputs and three outputs,
// int64 lengths, float16 embeddings. kSortformerOnnxMapping is the
// manifest's name and type mapping that makes it a Sortformer model.

#include <optional>
#include <vector>

#include "Auralith/diarization/sortformer/testing/SortformerModels.h"
#include "platform/ml/OnnxModelWriter.h"

namespace auralith::testing {

// The shapes hold only for some configs. The Reshape below needs chunkMelFrames() to equal 8 ×
// sortformerChunkFrames(c), so subsamplingFactor must be 8. Tile needs preEncoderDims to be a
// whole multiple of melFeatures, and the speaker slices need numSpeakers no larger than
// preEncoderDims.
inline platform::ml::OnnxGraph sortformerOnnxGraph(const SortformerConfig& c) {
    const std::int64_t m = c.chunkMelFrames(), bands = c.melFeatures, d = c.preEncoderDims;
    const std::int64_t frames = sortformerChunkFrames(c), predFrames = sortformerPredFrames(c);
    const std::int64_t n = c.numSpeakers;
    namespace ml = platform::ml;
    using ml::DataType;
    platform::ml::OnnxGraph g;
    // Shapes match sortformerDescription, but the three length inputs are int64 where the fake
    // reads int32.
    g.inputs = {{"processed_signal", DataType::float32, {1, m, bands}},
                {"processed_signal_length", DataType::int64, {1}},
                {"fifo_embs", DataType::float32, {1, c.fifoLen, d}},
                {"fifo_length", DataType::int64, {1}},
                {"spkcache_embs", DataType::float32, {1, c.spkcacheLen, d}},
                {"spkcache_length", DataType::int64, {1}}};
    // Through the mapping these outputs take the float16Embs style's names, with an int64 lengths
    // output.
    g.outputs = {{"spkcache_fifo_chunk_preds", DataType::float32, {1, predFrames, n}},
                 {"chunk_pre_encode_lengths", DataType::int64, {1}},
                 {"chunk_pre_encode_embs", DataType::float16, {1, frames, d}}};
    // groups is the Reshape target. repeats tiles whole band blocks, so with 128 bands and 512
    // dims each band repeats 4 times and value r holds band r mod 128, as in the fake. padding
    // adds predFrames zero rows: with 2 cache, 3 FIFO and 6 chunk frames and predFrames 20, Concat
    // gives 31 rows and the last Slice keeps 11 real rows, then 9 zeros.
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
    // ReduceMean over axis 2 without keepdims turns [1, frames, 8, bands] into [1, frames, bands].
    // Cast's to value 10 is float16 in ONNX's element types. Slice clamps an end past the axis, so
    // an oversized length takes the whole buffer. Int64 Div truncates, so adding 7 first gives
    // ceil for non-negative lengths: 13 becomes 20 / 8 = 2.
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

// Keys are the runtime's feature names and values the graph's names. The types entry lists the
// four length features that are int64 in this graph.
inline constexpr const char* kSortformerOnnxMapping = R"({
  "model": "model.onnx",
  "inputs": {"chunk": "processed_signal", "chunk_lengths": "processed_signal_length", "fifo": "fifo_embs",
             "fifo_lengths": "fifo_length", "spkcache": "spkcache_embs", "spkcache_lengths": "spkcache_length"},
  "outputs": {"speaker_preds": "spkcache_fifo_chunk_preds", "chunk_pre_encoder_lengths": "chunk_pre_encode_lengths",
              "chunk_pre_encoder_embs_out": "chunk_pre_encode_embs"},
  "types": {"chunk_lengths": "int64", "fifo_lengths": "int64", "spkcache_lengths": "int64",
            "chunk_pre_encoder_lengths": "int64"}
})";

}  // namespace auralith::testing

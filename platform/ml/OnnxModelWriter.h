#pragma once

// Writes small ONNX models for tests and benchmarks: a graph of standard
// operators with typed, shaped inputs, outputs and constant initializers,
// serialised straight to the ONNX protobuf format (no protobuf library).
//
//   OnnxGraph g;
//   g.inputs = {{"x", DataType::float32, {std::nullopt, 3}}};   // [?, 3]
//   g.outputs = {{"y", DataType::float32, {std::nullopt, 3}}};
//   g.nodes = {{"Add", {"x", "x"}, {"y"}}};
//   writeOnnxModel(dir / "double.onnx", g);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/ModelDescription.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace platform::ml {

struct OnnxTensorInfo {
    std::string name;
    DataType type = DataType::float32;
    std::vector<std::optional<std::int64_t>> dims;  // none: an open dimension
};

struct OnnxGraph;

struct OnnxAttribute {
    std::string name;
    std::optional<std::int64_t> integer;
    std::vector<std::int64_t> integers;  // used when `integer` and `graph` are empty
    std::shared_ptr<const OnnxGraph> graph;  // a subgraph (a Loop's body, an If's branch)
};

struct OnnxNode {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<OnnxAttribute> attributes;
};

struct OnnxInitializer {
    std::string name;
    DataType type = DataType::float32;
    std::vector<std::int64_t> dims;
    std::vector<std::uint8_t> bytes;  // little-endian elements, row-major
};

// A float32 initializer.
OnnxInitializer floatInitializer(std::string name, std::vector<std::int64_t> dims, const std::vector<float>& values);
// An int64 initializer (shapes for Reshape and the like).
OnnxInitializer int64Initializer(std::string name, std::vector<std::int64_t> dims, const std::vector<std::int64_t>& values);

struct OnnxGraph {
    std::vector<OnnxTensorInfo> inputs;
    std::vector<OnnxTensorInfo> outputs;
    std::vector<OnnxNode> nodes;
    std::vector<OnnxInitializer> initializers;
    // Nodes already serialised as ONNX NodeProto messages (taken over from
    // another model), placed before nodes[rawNodesAt] (after all of them
    // when rawNodesAt is at least nodes.size()).
    std::vector<std::string> rawNodes;
    std::size_t rawNodesAt = static_cast<std::size_t>(-1);
    int opsetVersion = 17;
};

// y = tanh(x · W) on [1, width] with a fixed pseudo-random W: a model whose
// run time grows with width², for concurrency tests and benchmarks.
OnnxGraph denseTanhGraph(std::int64_t width);

// The Silero voice-activity model v5 (the file scripts/setup installs under
// the ONNX Runtime prefix) as a bundle at `bundle`: input "audio" [1, 576]
// (64 samples of the previous chunk, then a 512-sample chunk of 16 kHz
// audio), "sampleRate" (an int64 number), output "probability" [1, 1], and
// the state "state" [2, 1, 128] fed back from the graph's "stateN".
inline constexpr std::int64_t kSileroChunk = 512;
inline constexpr std::int64_t kSileroContext = 64;
Status writeSileroVadBundle(const std::filesystem::path& bundle, const std::filesystem::path& modelFile);

// The voice-activity bundle of the speech package, "model.onnx" wrapping the
// Silero model v6 (`modelFile`, from the ONNX Runtime prefix) so that one
// prediction takes a 256 ms chunk: inputs "audio_input" [1, 4160] (64
// samples of context, then 4096 new ones), "hidden_state" and "cell_state"
// [1, 128]; outputs "vad_output" [1, 1], "new_hidden_state" and
// "new_cell_state" [1, 128]. A Loop runs the model's 16 kHz branch (inlined:
// its sample-rate conditional inside a Loop crashes ONNX Runtime 1.29 while
// the session is made) over the eight 512-sample windows, each after the 64
// samples before it, carrying the stacked state; the output is the last
// window's probability. The manifest maps the names one to one, declares its
// files and uses one thread.
Status writeSileroVadUnifiedBundle(const std::filesystem::path& bundle, const std::filesystem::path& modelFile);

// The serialised model.
std::string onnxModelBytes(const OnnxGraph& graph);
Status writeOnnxModel(const std::filesystem::path& file, const OnnxGraph& graph);

// A compiled bundle for ONNX Runtime at `bundle`: the graph as "model.onnx",
// `description` in its manifest, feature names the graph's own.
Status writeOnnxBundle(const std::filesystem::path& bundle, const OnnxGraph& graph,
                       const ModelDescription& description);

}  // namespace platform::ml

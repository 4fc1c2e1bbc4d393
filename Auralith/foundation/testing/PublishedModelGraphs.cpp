/*
 * Builds small ONNX graphs and text files with the input and output names, element types and ranks
 * of the published models' files, and serializes the graphs through the platform writer. `files`
 * walks a catalogue model's file list. It picks a builder from each file's role and the model's
 * loader, and returns the contents keyed by path. `withFiles` then rewrites the model's sizes and
 * SHA-256 digests from those same contents, so the recorded values describe them. The Parakeet
 * graphs and vocabulary are sized by a blank id read off the model id.
 */
#include "Auralith/foundation/testing/PublishedModelGraphs.h"

#include <limits>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/values/Bytes.h"

namespace auralith::standin {

namespace {

using platform::ml::DataType;
using platform::ml::OnnxAttribute;
using platform::ml::OnnxGraph;
using platform::ml::OnnxNode;
using platform::ml::int64Initializer;
using platform::ml::floatInitializer;

// An absent dimension in a shape list leaves that axis open, as the batch, length and sample axes
// are here.
constexpr auto kOpen = std::nullopt;

OnnxAttribute castTo(DataType type) {
    // Cast's "to" attribute carries an integer element-type code: 1 for float32, 7 for int64, and
    // 6 for any other type.
    return OnnxAttribute{"to", type == DataType::float32 ? 1 : type == DataType::int64 ? 7 : 6, {}, nullptr};
}
// keepdims = 1 makes the reductions keep each reduced axis with size 1, so their results broadcast
// against tensors of the input's rank.
OnnxAttribute keepDims() { return OnnxAttribute{"keepdims", 1, {}, nullptr}; }

// The blank id of each Parakeet generation the catalogue offers (the
// vocabulary's size: "<blk>" comes last).
std::int64_t parakeetBlankId(const PublishedModel& model) {
    if (model.id.find("-v2-") != std::string::npos) return 1024;
    if (model.id.find("-v3-") != std::string::npos) return 8192;
    // A model id with neither marker throws std::invalid_argument, which leaves `files` for the
    // decoder-joint and Parakeet vocabulary roles.
    throw std::invalid_argument("no stand-in vocabulary for " + model.id);
}

std::string onnxBytes(const OnnxGraph& graph) { return platform::ml::onnxModelBytes(graph); }

}  // namespace

OnnxGraph kokoroSingleGraph(DataType speedType) {
    OnnxGraph g;
    g.inputs = {{"input_ids", DataType::int64, {1, kOpen}},
                {"style", DataType::float32, {1, 256}},
                {"speed", speedType, {1}}};
    g.outputs = {{"waveform", DataType::float32, {kOpen}}};
    g.initializers = {int64Initializer("flat", {1}, {-1})};
    std::string speed = "speed";
    // A non-float speed is cast first, so the Div below divides two float32 tensors.
    if (speedType != DataType::float32) {
        g.nodes.push_back({"Cast", {"speed"}, {"speed_f"}, {castTo(DataType::float32)}});
        speed = "speed_f";
    }
    g.nodes.push_back({"Cast", {"input_ids"}, {"ids_f"}, {castTo(DataType::float32)}});
    // The mean over axis 1 turns [1, 256] into [1, 1], which Mul then broadcasts over every id of
    // [1, T].
    g.nodes.push_back({"ReduceMean", {"style"}, {"style_mean"}, {OnnxAttribute{"axes", std::nullopt, {1}, nullptr},
                                                                  keepDims()}});
    g.nodes.push_back({"Mul", {"ids_f", "style_mean"}, {"scaled"}, {}});
    g.nodes.push_back({"Div", {"scaled", speed}, {"wave"}, {}});
    // The "flat" shape [-1] collapses [1, T] to [T]. For example, ids [1, 2, 3] with a style mean
    // of 0.5 and speed 1 give the waveform [0.5, 1, 1.5].
    g.nodes.push_back({"Reshape", {"wave", "flat"}, {"waveform"}, {}});
    // The int32-speed export also gives each id's duration.
    if (speedType == DataType::int32) {
        g.outputs.push_back({"duration", DataType::int64, {kOpen}});
        // duration is input_ids reshaped to [T], still int64.
        g.nodes.push_back({"Reshape", {"input_ids", "flat"}, {"duration"}, {}});
    }
    return g;
}

OnnxGraph parakeetEncoder() {
    OnnxGraph g;
    g.inputs = {{"audio_signal", DataType::float32, {kOpen, 128, kOpen}}, {"length", DataType::int64, {kOpen}}};
    g.outputs = {{"outputs", DataType::float32, {kOpen, 1024, kOpen}}, {"encoded_lengths", DataType::int64, {kOpen}}};
    // An end at the largest int64 reads to the end of the time axis, whatever T is.
    g.initializers = {int64Initializer("starts", {1}, {0}),
                      int64Initializer("ends", {1}, {std::numeric_limits<std::int64_t>::max()}),
                      int64Initializer("time_axis", {1}, {2}),
                      int64Initializer("subsampling", {1}, {8}),
                      int64Initializer("repeats", {3}, {1, 8, 1}),
                      int64Initializer("seven", {}, {7}),
                      int64Initializer("eight", {}, {8})};
    // Slice keeps frames 0, 8, 16, … on axis 2, so T = 17 gives 3 frames. Tile then copies the 128
    // features eight times along axis 1 to reach 1024.
    g.nodes = {{"Slice", {"audio_signal", "starts", "ends", "time_axis", "subsampling"}, {"frames"}, {}},
               {"Tile", {"frames", "repeats"}, {"outputs"}, {}},
               {"Add", {"length", "seven"}, {"rounded_up"}, {}},
               {"Div", {"rounded_up", "eight"}, {"encoded_lengths"}, {}}};
    return g;
}

OnnxGraph parakeetDecoderJoint(std::int64_t blankId) {
    OnnxGraph g;
    g.inputs = {{"encoder_outputs", DataType::float32, {kOpen, 1024, 1}},
                {"targets", DataType::int32, {kOpen, 1}},
                {"target_length", DataType::int32, {kOpen}},
                {"input_states_1", DataType::float32, {2, kOpen, 640}},
                {"input_states_2", DataType::float32, {2, kOpen, 640}}};
    // The last axis holds blankId + 1 token scores plus 5 durations, for example 1030 for blankId
    // 1024. "classes" repeats that count so that Tile produces it.
    g.outputs = {{"outputs", DataType::float32, {kOpen, kOpen, kOpen, blankId + 1 + 5}},
                 {"prednet_lengths", DataType::int32, {kOpen}},
                 {"output_states_1", DataType::float32, {2, kOpen, 640}},
                 {"output_states_2", DataType::float32, {2, kOpen, 640}}};
    g.initializers = {int64Initializer("sum_axes", {2}, {1, 2}), int64Initializer("axis_2", {1}, {2}),
                      int64Initializer("axis_3", {1}, {3}),
                      int64Initializer("classes", {4}, {1, 1, 1, blankId + 1 + 5}), floatInitializer("one", {}, {1.0f})};
    // Summing axes 1 and 2 with keepdims turns [B, 1024, 1] into [B, 1, 1]. The targets [B, 1] are
    // cast and unsqueezed to the same shape before Add, then a fourth axis is added and tiled out
    // to the class count.
    g.nodes = {{"ReduceSum", {"encoder_outputs", "sum_axes"}, {"frame_sum"}, {keepDims()}},
               {"Cast", {"targets"}, {"targets_f"}, {castTo(DataType::float32)}},
               {"Unsqueeze", {"targets_f", "axis_2"}, {"targets_3"}, {}},
               {"Add", {"frame_sum", "targets_3"}, {"score"}, {}},
               {"Unsqueeze", {"score", "axis_3"}, {"score_4"}, {}},
               {"Tile", {"score_4", "classes"}, {"outputs"}, {}},
               {"Identity", {"target_length"}, {"prednet_lengths"}, {}},
               {"Add", {"input_states_1", "one"}, {"output_states_1"}, {}},
               {"Add", {"input_states_2", "one"}, {"output_states_2"}, {}}};
    return g;
}

OnnxGraph sileroVadGraph() {
    OnnxGraph g;
    g.inputs = {{"input", DataType::float32, {kOpen, kOpen}},
                {"state", DataType::float32, {2, kOpen, 128}},
                {"sr", DataType::int64, {}}};
    g.outputs = {{"output", DataType::float32, {kOpen, 1}}, {"stateN", DataType::float32, {2, kOpen, 128}}};
    g.initializers = {floatInitializer("rate", {}, {16000.0f})};
    // mean is [B, 1] and ratio is a scalar that equals 1 when sr is 16000, so output is then
    // sigmoid(mean).
    g.nodes = {{"ReduceMean", {"input"}, {"mean"}, {OnnxAttribute{"axes", std::nullopt, {1}, nullptr}, keepDims()}},
               {"Cast", {"sr"}, {"sr_f"}, {castTo(DataType::float32)}},
               {"Div", {"sr_f", "rate"}, {"ratio"}, {}},
               {"Mul", {"mean", "ratio"}, {"logit"}, {}},
               {"Sigmoid", {"logit"}, {"output"}, {}},
               {"Add", {"state", "mean"}, {"stateN"}, {}}};
    return g;
}

std::string parakeetVocabulary(std::int64_t blankId) {
    std::string text;
    // Ids 0 to blankId − 1 get the pieces "▁t<id>". For example, blankId 2 yields "▁t0 0", "▁t1 1"
    // and "<blk> 2", while blankId 0 yields only the blank line.
    for (std::int64_t id = 0; id < blankId; ++id) text += fmt::format("\u2581t{} {}\n", id, id);
    text += fmt::format("<blk> {}\n", blankId);
    return text;
}

std::map<std::string, std::string> files(const PublishedModel& model) {
    std::map<std::string, std::string> out;
    for (const auto& file : model.files) {
        std::string content;
        switch (file.role) {
            case PublishedFileRole::model:
                // Any loader other than Silero VAD gets the Kokoro graph with the default float32
                // speed.
                content = onnxBytes(model.loader == PublishedModelLoader::sileroVad ? sileroVadGraph()
                                                                                    : kokoroSingleGraph());
                break;
            case PublishedFileRole::encoder: content = onnxBytes(parakeetEncoder()); break;
            case PublishedFileRole::decoderJoint: content = onnxBytes(parakeetDecoderJoint(parakeetBlankId(model))); break;
            case PublishedFileRole::vocabulary:
                // The Kokoro vocabulary is a fixed small JSON map. Every other loader gets the
                // Parakeet vocabulary, which throws for a model id with no known generation.
                content = model.loader == PublishedModelLoader::kokoroSingleGraph
                              ? R"({"model":{"vocab":{"$":0,";":1,":":2,",":3,".":4,"!":5,"?":6," ":16,"a":43,"b":44}}})"
                              : parakeetVocabulary(parakeetBlankId(model));
                break;
            case PublishedFileRole::configuration:
                content = R"({"model_type": "nemo-conformer-tdt", "features_size": 128, "subsampling_factor": 8})";
                break;
        }
        // emplace keeps the first content when two files share a path.
        out.emplace(file.path, std::move(content));
    }
    return out;
}

// The model is taken by value, so the caller's copy stays unchanged. contents.at throws
// std::out_of_range when a file path has no content.
PublishedModel withFiles(PublishedModel model, const std::map<std::string, std::string>& contents) {
    for (auto& file : model.files) {
        const auto& content = contents.at(file.path);
        file.size = static_cast<std::int64_t>(content.size());
        // Size and digest are computed from the same string, so they agree with each other.
        file.sha256 = platform::sha256Hex(std::string_view(content));
    }
    return model;
}

}  // namespace auralith::standin

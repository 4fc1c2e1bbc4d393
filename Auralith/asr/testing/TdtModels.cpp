/*
 * Builds the toy prediction and joint networks that the decoder tests use, in two forms that
 * compute the same values: behaviours for the test runtime, which bundles name, and small ONNX
 * graphs with one LSTM layer. The toy LSTM writes into element 0 of h how many times it ran and
 * into element 1 the last token it consumed. The joint reads that token back through decoder_step,
 * so it can refuse to repeat it. encoderOutput lays out the frames the joint reads, and
 * describeGraph with writeUserBundle package a graph the way a user would.
 */
#include "Auralith/asr/testing/TdtModels.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/ml/OnnxModelRuntime.h"

namespace auralith::testing {

using namespace platform::ml;

// Batch is fixed to 1 and width to 640; only the first axis of the state tensors follows `layers`,
// which toyLstm reads back from h_in's shape.
ModelDescription predictionDescription(int layers) {
    ModelDescription d;
    d.inputs = {arrayFeature("targets", DataType::int32, {1, 1}), arrayFeature("target_length", DataType::int32, {1}),
                arrayFeature("h_in", DataType::float32, {layers, 1, 640}),
                arrayFeature("c_in", DataType::float32, {layers, 1, 640})};
    d.outputs = {arrayFeature("decoder", DataType::float32, {1, 640, 1}),
                 arrayFeature("h_out", DataType::float32, {layers, 1, 640}),
                 arrayFeature("c_out", DataType::float32, {layers, 1, 640})};
    return d;
}

// The joint returns a decided token, not scores: token_id, its probability and the duration class,
// each [1, 1, 1]; top-K adds two ids and two logits.
ModelDescription jointDescription(int hidden, bool withTopK) {
    ModelDescription d;
    d.inputs = {arrayFeature("encoder_step", DataType::float32, {1, hidden, 1}),
                arrayFeature("decoder_step", DataType::float32, {1, 640, 1})};
    d.outputs = {arrayFeature("token_id", DataType::int32, {1, 1, 1}),
                 arrayFeature("token_prob", DataType::float32, {1, 1, 1}),
                 arrayFeature("duration", DataType::int32, {1, 1, 1})};
    if (withTopK) {
        d.outputs.push_back(arrayFeature("top_k_ids", DataType::int32, {2}));
        d.outputs.push_back(arrayFeature("top_k_logits", DataType::float32, {2}));
    }
    return d;
}

platform::Result<FeatureMap> toyLstm(const TestPrediction& call) {
    const auto h = call.input("h_in");
    const auto c = call.input("c_in");
    const double token = call.input("targets").getAt({0, 0});
    const auto layers = h.shape()[0];
    auto hOut = MultiArray::make(h.shape(), DataType::float32);
    auto cOut = MultiArray::make(c.shape(), DataType::float32);
    auto decoder = MultiArray::make({1, 640, 1}, DataType::float32);
    if (!hOut || !cOut || !decoder) return platform::fail(mlError(MLErrorCode::generic, "allocation"));
    // Example with zero states and token 5: h_out[l,0,0] = 1, h_out[l,0,1] = 5, c_out[l,0,0] = 5;
    // feeding token 7 next gives 2, 7 and 12. All other elements pass through unchanged.
    for (std::int64_t l = 0; l < layers; ++l)
        for (std::int64_t i = 0; i < 640; ++i) {
            double hv = h.getAt({l, 0, i});
            double cv = c.getAt({l, 0, i});
            if (i == 0) {
                hv += 1;
                cv += token;
            }
            if (i == 1) hv = token;
            hOut->setAt({l, 0, i}, hv);
            cOut->setAt({l, 0, i}, cv);
            // Layer 0 of h_out becomes decoder, so the joint finds the last consumed token at
            // decoder_step[0, 1, 0].
            if (l == 0) decoder->setAt({0, i, 0}, hv);
        }
    return FeatureMap{{"decoder", *decoder}, {"h_out", *hOut}, {"c_out", *cOut}};
}

TestBehaviour toyJoint(int blankId, bool withTopK) {
    return [blankId, withTopK](const TestPrediction& call) -> platform::Result<FeatureMap> {
        const auto e = call.input("encoder_step");
        const double last = call.input("decoder_step").getAt({0, 1, 0});
        // Indices past the encoder's width read as 0, so a narrow encoder_step yields duration 0,
        // probability 0 and zero top-K values.
        auto at = [&](std::int64_t i) { return i < e.shape()[1] ? e.getAt({0, i, 0}) : 0.0; };
        double token = at(0);
        // Example with e = [5, 9, 2, 0.8]: last 3 gives 5; last 5 gives 9; last 5 with e[1] = 0 or
        // e[1] = 5 gives the blank.
        if (token == last) token = (at(1) != 0 && at(1) != last) ? at(1) : blankId;
        auto one = [](DataType type, double v) {
            auto a = MultiArray::make({1, 1, 1}, type);
            a->set(0, v);
            return *a;
        };
        FeatureMap out{{"token_id", one(DataType::int32, token)},
                       {"token_prob", one(DataType::float32, at(3))},
                       {"duration", one(DataType::int32, at(2))}};
        if (withTopK) {
            auto ids = MultiArray::make({2}, DataType::int32);
            auto logits = MultiArray::make({2}, DataType::float32);
            ids->set(0, at(4));
            ids->set(1, at(5));
            logits->set(0, at(6));
            logits->set(1, at(7));
            out.emplace("top_k_ids", *ids);
            out.emplace("top_k_logits", *logits);
        }
        return out;
    };
}

// Both joint behaviours capture `blankId` at registration; these names must match the ones
// writeToyBundles puts in the bundles.
void registerToyModels(TestModelRuntime& runtime, int blankId) {
    runtime.registerBehaviour("toy_lstm", toyLstm);
    runtime.registerBehaviour("toy_joint", toyJoint(blankId, false));
    runtime.registerBehaviour("toy_joint_topk", toyJoint(blankId, true));
}

// Each bundle only names its behaviour, so registerToyModels must run on the runtime before these
// bundles can predict.
void writeToyBundles(const std::filesystem::path& dir, int layers, int hidden) {
    (void)writeTestModelBundle(dir / "Decoder.mlmodelc", predictionDescription(layers), "toy_lstm");
    (void)writeTestModelBundle(dir / "JointDecision.mlmodelc", jointDescription(hidden, false), "toy_joint");
    (void)writeTestModelBundle(dir / "JointDecisionTopK.mlmodelc", jointDescription(hidden, true), "toy_joint_topk");
}

namespace {
// A 640-wide basis vector; `index` must lie in 0..639.
std::vector<float> unit(std::int64_t index) {
    std::vector<float> v(640, 0.0f);
    v[static_cast<std::size_t>(index)] = 1;
    return v;
}
}  // namespace

OnnxGraph toyLstmGraph() {
    OnnxGraph g;
    g.inputs = {{"targets", DataType::int32, {1, 1}},
                {"target_length", DataType::int32, {1}},
                {"h_in", DataType::float32, {1, 1, 640}},
                {"c_in", DataType::float32, {1, 1, 640}}};
    g.outputs = {{"decoder", DataType::float32, {1, 640, 1}},
                 {"h_out", DataType::float32, {1, 1, 640}},
                 {"c_out", DataType::float32, {1, 1, 640}}};
    // keep zeroes element 1, so adding token * e1 replaces it rather than adding to it. Meanwhile
    // e0 adds 1 to element 0, which mirrors toyLstm for a single layer.
    std::vector<float> keep(640, 1.0f);
    keep[1] = 0;
    g.initializers = {floatInitializer("keep", {1, 1, 640}, keep), floatInitializer("e0", {1, 1, 640}, unit(0)),
                      floatInitializer("e1", {1, 1, 640}, unit(1)),
                      int64Initializer("decoder_shape", {3}, {1, 640, 1})};
    g.nodes = {{"Cast", {"targets"}, {"token"}, {{"to", 1, {}}}},  // to float
               {"Mul", {"h_in", "keep"}, {"h_kept"}},
               {"Add", {"h_kept", "e0"}, {"h_counted"}},
               {"Mul", {"token", "e1"}, {"token_at_1"}},
               {"Add", {"h_counted", "token_at_1"}, {"h_out"}},
               {"Mul", {"token", "e0"}, {"token_at_0"}},
               {"Add", {"c_in", "token_at_0"}, {"c_out"}},
               {"Reshape", {"h_out", "decoder_shape"}, {"decoder"}}};
    return g;
}

OnnxGraph toyJointGraph(int hidden, int blankId) {
    OnnxGraph g;
    g.inputs = {{"encoder_step", DataType::float32, {1, hidden, 1}}, {"decoder_step", DataType::float32, {1, 640, 1}}};
    g.outputs = {{"token_id", DataType::int32, {1, 1, 1}},
                 {"token_prob", DataType::float32, {1, 1, 1}},
                 {"duration", DataType::int32, {1, 1, 1}}};
    g.initializers = {int64Initializer("axis1", {1}, {1}), floatInitializer("blank", {1, 1, 1}, {float(blankId)}),
                      floatInitializer("zero", {1, 1, 1}, {0.0f})};
    // Slice [i, i+1) on axis 1 gives e0..e3, each [1, 1, 1]; s1 and t1 are reused below to take
    // element 1 of decoder_step.
    for (int i = 0; i < 4; ++i) {
        g.initializers.push_back(int64Initializer("s" + std::to_string(i), {1}, {i}));
        g.initializers.push_back(int64Initializer("t" + std::to_string(i), {1}, {i + 1}));
        g.nodes.push_back({"Slice",
                           {"encoder_step", "s" + std::to_string(i), "t" + std::to_string(i), "axis1"},
                           {"e" + std::to_string(i)}});
    }
    g.nodes.push_back({"Slice", {"decoder_step", "s1", "t1", "axis1"}, {"last"}});
    // Equal compares floats exactly; this works because token ids are whole numbers held as
    // floats.
    g.nodes.push_back({"Equal", {"e0", "last"}, {"first_repeats"}});
    g.nodes.push_back({"Equal", {"e1", "zero"}, {"second_empty"}});
    g.nodes.push_back({"Equal", {"e1", "last"}, {"second_repeats"}});
    g.nodes.push_back({"Or", {"second_empty", "second_repeats"}, {"second_unusable"}});
    g.nodes.push_back({"Where", {"second_unusable", "blank", "e1"}, {"fallback"}});
    // The two Where nodes give toyJoint's choice: fallback is used only when e0 repeats the last
    // token. This graph has no top-K outputs.
    g.nodes.push_back({"Where", {"first_repeats", "fallback", "e0"}, {"token_f"}});
    g.nodes.push_back({"Cast", {"token_f"}, {"token_id"}, {{"to", 6, {}}}});  // to int32
    g.nodes.push_back({"Identity", {"e3"}, {"token_prob"}});
    g.nodes.push_back({"Cast", {"e2"}, {"duration"}, {{"to", 6, {}}}});
    return g;
}

MultiArray encoderOutput(const std::vector<std::vector<float>>& frames, int hidden, bool timeMajor) {
    const auto count = static_cast<std::int64_t>(frames.size());
    auto a = timeMajor ? MultiArray::make({1, count, hidden}, DataType::float32)
                       : MultiArray::make({1, hidden, count}, DataType::float32);
    // Values past a frame's length keep what MultiArray::make gave them. Example, frames {{5, 9}}
    // channel-major: a[0, 0, 0] = 5 and a[0, 1, 0] = 9.
    for (std::int64_t t = 0; t < count; ++t)
        for (std::size_t i = 0; i < frames[static_cast<std::size_t>(t)].size(); ++i) {
            const auto h = static_cast<std::int64_t>(i);
            if (timeMajor)
                a->setAt({0, t, h}, frames[static_cast<std::size_t>(t)][i]);
            else
                a->setAt({0, h, t}, frames[static_cast<std::size_t>(t)][i]);
        }
    return *a;
}

ModelDescription describeGraph(const OnnxGraph& graph) {
    ModelDescription d;
    const auto shapeOf = [](const OnnxTensorInfo& t) {
        Shape shape;
        // Each dimension is dereferenced, so every axis of the graph must carry a fixed size.
        for (const auto& dim : t.dims) shape.push_back(*dim);
        return shape;
    };
    for (const auto& t : graph.inputs) d.inputs.push_back(arrayFeature(t.name, t.type, shapeOf(t)));
    for (const auto& t : graph.outputs) d.outputs.push_back(arrayFeature(t.name, t.type, shapeOf(t)));
    return d;
}

platform::Status writeUserBundle(const std::filesystem::path& bundle, const OnnxGraph& graph,
                                 const ModelDescription& description, const std::string& runtimeOptions) {
    std::filesystem::create_directories(bundle);
    if (auto written = writeOnnxModel(bundle / "model.onnx", graph); !written) return written;
    // writeModelBundle writes the manifest, which is only then read back and edited, so these
    // steps must stay in this order.
    if (auto written = writeModelBundle(bundle, description, kOnnxRuntimeName, runtimeOptions); !written)
        return written;
    std::stringstream text;
    text << std::ifstream(bundle / kManifestFileName).rdbuf();
    // Ordered JSON keeps the manifest's keys in their written order when it is dumped again;
    // `files` is replaced by the single graph file.
    auto manifest = nlohmann::ordered_json::parse(text.str());
    manifest["files"] = {"model.onnx"};
    std::ofstream(bundle / kManifestFileName, std::ios::trunc) << manifest.dump(2);
    return platform::ok();
}

}  // namespace auralith::testing

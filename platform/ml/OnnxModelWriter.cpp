/*
 * Builds ONNX model files by hand-encoding the protobuf wire format, and reads just enough of an
 * existing model to lift out one subgraph. An OnnxGraph goes through graphMessage, which nests
 * node, initializer and valueInfo messages, into onnxModelBytes, which wraps it with an opset
 * entry into a ModelProto. The writers put those bytes on disk next to a manifest from
 * writeModelBundle. On the reading side, readFields and bytesOf split a buffer into fields without
 * a schema. The unified-bundle writer uses them to pull the 16 kHz branch out of a voice-activity
 * model and splice its nodes into a Loop that runs over several windows.
 */
#include "platform/ml/OnnxModelWriter.h"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/Model.h"
#include "platform/ml/OnnxModelRuntime.h"

#include "platform/values/Files.h"

namespace platform::ml {

namespace {

// Protobuf wire format: varints (type 0) and length-delimited fields (type 2)
// are all an ONNX model needs.
class Message {
public:
    Message& varint(int field, std::uint64_t value) {
        key(field, 0);
        raw(value);
        return *this;
    }
    Message& bytes(int field, std::string_view value) {
        key(field, 2);
        raw(value.size());
        out_.append(value);
        return *this;
    }
    // A nested message is embedded as the bytes it holds at this moment, so it must be complete
    // before it is added.
    Message& message(int field, const Message& m) { return bytes(field, m.out_); }
    const std::string& data() const { return out_; }

private:
    // The key packs the field number above three wire-type bits. For example, field 20 with type 0
    // gives 160, which raw emits as 0xA0 0x01.
    void key(int field, int wireType) { raw((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wireType)); }
    // Emits base-128 little-endian groups, with the high bit marking that more bytes follow. For
    // example, 300 becomes 0xAC 0x02.
    void raw(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    std::string out_;
};

// TensorProto.DataType numbers.
int onnxElementType(DataType type) {
    switch (type) {
        case DataType::float32: return 1;
        case DataType::uint8: return 2;
        case DataType::int8: return 3;
        case DataType::int32: return 6;
        case DataType::int64: return 7;
        case DataType::boolean: return 9;
        case DataType::float16: return 10;
        case DataType::float64: return 11;
    }
    // Reached only for an enum value missing from the switch; 0 is ONNX's UNDEFINED element type.
    return 0;
}

Message valueInfo(const OnnxTensorInfo& t) {
    Message shape;
    // Fixed dims become dim_value (field 1). Each unknown dim becomes a dim_param (field 2) named
    // from the tensor and a running count, e.g. "x_d0", "x_d1". Empty dims give an empty shape,
    // i.e. a scalar.
    int open = 0;
    for (const auto& d : t.dims) {
        Message dim;
        if (d) dim.varint(1, static_cast<std::uint64_t>(*d));
        else dim.bytes(2, fmt::format("{}_d{}", t.name, open++));
        shape.message(1, dim);
    }
    Message tensor;
    tensor.varint(1, static_cast<std::uint64_t>(onnxElementType(t.type))).message(2, shape);
    Message type;
    type.message(1, tensor);
    Message info;
    info.bytes(1, t.name).message(2, type);
    return info;
}

// Declared ahead because node() encodes GRAPH attributes through it, and graphMessage calls
// node(), so the two recurse.
Message graphMessage(const OnnxGraph& g);

// Writes NodeProto fields: input 1, output 2, name 3, op_type 4, attribute 5. The name joins the
// op and index, e.g. "MatMul_0". For each attribute, a graph wins over an integer, and otherwise
// the attribute becomes an INTS list, even an empty one.
Message node(const OnnxNode& n, std::size_t index) {
    Message m;
    for (const auto& i : n.inputs) m.bytes(1, i);
    for (const auto& o : n.outputs) m.bytes(2, o);
    m.bytes(3, fmt::format("{}_{}", n.op, index)).bytes(4, n.op);
    for (const auto& a : n.attributes) {
        Message attr;
        attr.bytes(1, a.name);
        if (a.graph) {
            attr.message(6, graphMessage(*a.graph)).varint(20, 5);  // GRAPH
        } else if (a.integer) {
            attr.varint(3, static_cast<std::uint64_t>(*a.integer)).varint(20, 2);  // INT
        } else {
            for (auto v : a.integers) attr.varint(8, static_cast<std::uint64_t>(v));
            attr.varint(20, 7);  // INTS
        }
        m.message(5, attr);
    }
    return m;
}

// Writes TensorProto fields: dims 1, data_type 2, name 8, raw_data 9. The bytes go in unchanged,
// and dims are not checked against their length.
Message initializer(const OnnxInitializer& t) {
    Message m;
    for (auto d : t.dims) m.varint(1, static_cast<std::uint64_t>(d));
    m.varint(2, static_cast<std::uint64_t>(onnxElementType(t.type)));
    m.bytes(8, t.name);
    m.bytes(9, std::string_view(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size()));
    return m;
}

// Copies the values' in-memory bytes. The memcpy is skipped when the vector is empty, since data()
// may then be null.
template <class T>
std::vector<std::uint8_t> rawBytes(const std::vector<T>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

}  // namespace

OnnxInitializer floatInitializer(std::string name, std::vector<std::int64_t> dims, const std::vector<float>& values) {
    return {std::move(name), DataType::float32, std::move(dims), rawBytes(values)};
}

OnnxInitializer int64Initializer(std::string name, std::vector<std::int64_t> dims,
                                 const std::vector<std::int64_t>& values) {
    return {std::move(name), DataType::int64, std::move(dims), rawBytes(values)};
}

namespace {

// Writes GraphProto fields: node 1, name 2, initializer 5, input 11, output 12. Pre-encoded
// rawNodes are spliced in before the node at index rawNodesAt. For example, rawNodesAt 4 with 7
// nodes gives nodes 0-3, then the raw nodes, then 4-6. Node order must stay topological.
Message graphMessage(const OnnxGraph& g) {
    Message graph;
    auto raw = [&] {
        for (const auto& n : g.rawNodes) graph.bytes(1, n);
    };
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        if (i == g.rawNodesAt) raw();
        graph.message(1, node(g.nodes[i], i));
    }
    // When rawNodesAt is past the last node, the loop never reached it, so the raw nodes go after
    // all nodes. Either way they are written exactly once.
    if (g.rawNodesAt >= g.nodes.size()) raw();
    graph.bytes(2, "generated");
    for (const auto& t : g.initializers) graph.message(5, initializer(t));
    for (const auto& t : g.inputs) graph.message(11, valueInfo(t));
    for (const auto& t : g.outputs) graph.message(12, valueInfo(t));
    return graph;
}

// Reading: just enough of the wire format to walk a model's graph.
struct WireField {
    int number = 0;
    int wireType = 0;
    std::uint64_t value = 0;    // varints
    std::string_view bytes;     // length-delimited fields
};

// Reads at most ten bytes (shifts 0 to 63). Returns false on truncated input or on too many
// continuation bytes. at still moves past the bytes consumed.
bool readVarint(std::string_view data, std::size_t& at, std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && at < data.size(); shift += 7) {
        const auto c = static_cast<unsigned char>(data[at++]);
        out |= static_cast<std::uint64_t>(c & 0x7f) << shift;
        if (c < 0x80) return true;
    }
    return false;
}

// Splits a buffer into its top-level fields without a schema. Fixed64 and fixed32 fields are
// skipped with value 0, and any other wire type fails the whole parse. The byte views point into
// data, which must outlive the result.
std::optional<std::vector<WireField>> readFields(std::string_view data) {
    std::vector<WireField> fields;
    std::size_t at = 0;
    while (at < data.size()) {
        std::uint64_t key = 0;
        if (!readVarint(data, at, key)) return std::nullopt;
        WireField f{static_cast<int>(key >> 3), static_cast<int>(key & 7), 0, {}};
        switch (f.wireType) {
            case 0:
                if (!readVarint(data, at, f.value)) return std::nullopt;
                break;
            case 1:
                if (data.size() - at < 8) return std::nullopt;
                at += 8;
                break;
            case 5:
                if (data.size() - at < 4) return std::nullopt;
                at += 4;
                break;
            case 2: {
                std::uint64_t length = 0;
                // The check is written as length > size - at so that a huge length cannot overflow
                // at.
                if (!readVarint(data, at, length) || length > data.size() - at) return std::nullopt;
                f.bytes = data.substr(at, length);
                at += length;
                break;
            }
            default: return std::nullopt;
        }
        fields.push_back(f);
    }
    return fields;
}

// The fields of one number, in order.
std::vector<std::string_view> bytesOf(const std::vector<WireField>& fields, int number) {
    std::vector<std::string_view> out;
    // Only length-delimited fields count, so a varint with the same number is ignored.
    for (const auto& f : fields)
        if (f.number == number && f.wireType == 2) out.push_back(f.bytes);
    return out;
}

// The nodes and output names of the branch that the Silero model v6 takes
// when "sr" is 16000 (the then-branch of its If on Equal(sr, 16000)).
struct SileroBranch {
    std::vector<std::string> nodes;
    std::vector<std::string> outputs;  // probability, next state
};

// Follows ModelProto field 7 (graph), then node field 1 and op_type field 4. For an If node it
// reads attribute field 5, the attribute name in field 1 and its graph in field 6. Returns the
// then_branch of the first If node that has one, keeping that branch's nodes as raw encoded bytes.
// Output names come from its ValueInfo field 12.
Result<SileroBranch> sileroSixteenKilohertzBranch(std::string_view model) {
    auto bad = [](std::string what) {
        return fail(mlError(MLErrorCode::io, "Not the Silero voice-activity model v6: " + what));
    };
    auto top = readFields(model);
    if (!top) return bad("unreadable model");
    const auto graphs = bytesOf(*top, 7);
    if (graphs.size() != 1) return bad("no graph");
    auto graph = readFields(graphs[0]);
    if (!graph) return bad("unreadable graph");
    for (auto nodeBytes : bytesOf(*graph, 1)) {
        auto nodeFields = readFields(nodeBytes);
        if (!nodeFields) return bad("unreadable node");
        const auto op = bytesOf(*nodeFields, 4);
        // Non-If nodes are skipped, but any node that cannot be parsed fails the whole search.
        if (op.size() != 1 || op[0] != "If") continue;
        for (auto attribute : bytesOf(*nodeFields, 5)) {
            auto attr = readFields(attribute);
            if (!attr) return bad("unreadable attribute");
            const auto name = bytesOf(*attr, 1);
            const auto sub = bytesOf(*attr, 6);
            if (name.size() != 1 || name[0] != "then_branch" || sub.size() != 1) continue;
            auto branch = readFields(sub[0]);
            if (!branch) return bad("unreadable branch");
            SileroBranch out;
            for (auto n : bytesOf(*branch, 1)) out.nodes.emplace_back(n);
            for (auto info : bytesOf(*branch, 12)) {
                auto infoFields = readFields(info);
                const auto infoName = infoFields ? bytesOf(*infoFields, 1) : std::vector<std::string_view>{};
                if (infoName.size() != 1) return bad("unnamed branch output");
                out.outputs.emplace_back(infoName[0]);
            }
            // Two outputs are required because the unified writer reads outputs[0] as probability
            // and outputs[1] as the next state.
            if (out.outputs.size() != 2 || out.nodes.empty()) return bad("unexpected branch outputs");
            return out;
        }
    }
    return bad("no sample-rate branch");
}

}  // namespace

std::string onnxModelBytes(const OnnxGraph& g) {
    const Message graph = graphMessage(g);
    Message opset;
    // An empty domain names the default ONNX operator set.
    opset.bytes(1, "").varint(2, static_cast<std::uint64_t>(g.opsetVersion));
    Message model;
    // Writes ModelProto fields: ir_version 1, producer_name 2, graph 7, opset_import 8.
    model.varint(1, 8);  // IR version 8 (ONNX 1.10+)
    model.bytes(2, "parlowen-tests");
    model.message(7, graph);
    model.message(8, opset);
    return model.data();
}

// Computes y = tanh(x·w) with a fixed width-by-width weight pattern. For example, i = 1 gives (37
// % 17) / 17 − 0.5 = 3/17 − 0.5 ≈ −0.324, and every weight lies in [−0.5, 16/17 − 0.5].
OnnxGraph denseTanhGraph(std::int64_t width) {
    std::vector<float> w(static_cast<std::size_t>(width * width));
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>((i * 37) % 17) / 17.0f - 0.5f;
    OnnxGraph g;
    g.inputs = {{"x", DataType::float32, {1, width}}};
    g.outputs = {{"y", DataType::float32, {1, width}}};
    g.initializers = {floatInitializer("w", {width, width}, w)};
    g.nodes = {{"MatMul", {"x", "w"}, {"h"}}, {"Tanh", {"h"}, {"y"}}};
    return g;
}

// Copies the model file into the bundle unchanged. The options map feature names to the model's
// own tensor names: audio to input, sampleRate to sr, probability to output, and state to input
// "state" and output "stateN".
Status writeSileroVadBundle(const std::filesystem::path& bundle, const std::filesystem::path& modelFile) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(bundle, ec);
    fs::copy_file(modelFile, bundle / modelFile.filename(), fs::copy_options::overwrite_existing, ec);
    if (ec)
        return fail(mlError(MLErrorCode::io, fmt::format("Cannot copy {}: {}", modelFile.string(), ec.message())));
    ModelDescription d;
    d.inputs = {arrayFeature("audio", DataType::float32, {1, kSileroContext + kSileroChunk}),
                FeatureDescription{"sampleRate", FeatureType::int64}};
    d.outputs = {arrayFeature("probability", DataType::float32, {1, 1})};
    d.states = {arrayFeature("state", DataType::float32, {2, 1, 128})};
    // Set after arrayFeature so the feature is marked as carried state rather than a plain array.
    d.states[0].type = FeatureType::state;
    const nlohmann::ordered_json options{{"model", modelFile.filename().string()},
                                         {"inputs", {{"audio", "input"}, {"sampleRate", "sr"}}},
                                         {"outputs", {{"probability", "output"}}},
                                         {"states", {{"state", {{"input", "state"}, {"output", "stateN"}}}}},
                                         {"intraOpThreads", 1}};
    return writeModelBundle(bundle, d, "onnxruntime", options.dump());
}

// Wraps the extracted branch in a Loop that covers kWindows overlapping windows of a 4160-sample
// input. Each window starts at iteration × kSileroChunk and is kSileroContext + kSileroChunk
// samples long. The hidden and cell states are stacked into the [2,1,128] state the branch expects
// and carried between iterations. Only the last window's probability survives, since each pass
// overwrites the carried value.
Status writeSileroVadUnifiedBundle(const std::filesystem::path& bundle, const std::filesystem::path& modelFile) {
    auto bytes = readFile(modelFile);
    if (!bytes)
        return fail(mlError(MLErrorCode::io, fmt::format("Cannot read {}", modelFile.string())).withUnderlying(bytes.error()));
    auto branch = sileroSixteenKilohertzBranch(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!branch) return fail(branch.error());

    constexpr std::int64_t kWindows = 8;
    // The body sees the outer "audio_input"; its own names "input" and
    // "state" are the ones the branch reads.
    auto body = std::make_shared<OnnxGraph>();
    // Loop bodies take the iteration number and condition first, then the carried values in the
    // same order as the Loop node's extra inputs. Outputs follow the same order, starting with the
    // condition.
    body->inputs = {{"iteration", DataType::int64, {}},
                    {"condition", DataType::boolean, {}},
                    {"state", DataType::float32, {2, 1, 128}},
                    {"probability_in", DataType::float32, {1, 1}}};
    body->outputs = {{"condition_out", DataType::boolean, {}},
                     {"state_out", DataType::float32, {2, 1, 128}},
                     {"probability_out", DataType::float32, {1, 1}}};
    body->nodes = {
        {"Mul", {"iteration", "window_stride"}, {"window_start_scalar"}},
        {"Unsqueeze", {"window_start_scalar", "axis_zero"}, {"window_start"}},
        {"Add", {"window_start", "window_length"}, {"window_end"}},
        {"Slice", {"audio_input", "window_start", "window_end", "axis_one"}, {"input"}},
        {"Identity", {"condition"}, {"condition_out"}},
        {"Identity", {branch->outputs[1]}, {"state_out"}},
        {"Identity", {branch->outputs[0]}, {"probability_out"}},
    };
    body->rawNodes = std::move(branch->nodes);
    // The branch reads "input", which Slice produces, and the Identity nodes read the branch
    // outputs, so the raw nodes must sit between them.
    body->rawNodesAt = 4;  // after the window is cut, before the outputs are taken

    OnnxGraph g;
    g.opsetVersion = 16;
    g.inputs = {{"audio_input", DataType::float32, {1, 4160}},
                {"hidden_state", DataType::float32, {1, 128}},
                {"cell_state", DataType::float32, {1, 128}}};
    g.outputs = {{"vad_output", DataType::float32, {1, 1}},
                 {"new_hidden_state", DataType::float32, {1, 128}},
                 {"new_cell_state", DataType::float32, {1, 128}}};
    // window_stride is a scalar so that Mul with the scalar iteration stays scalar, and Unsqueeze
    // then makes the one-element tensor Slice needs. "always" is a one-byte boolean true, so the
    // loop stops only after window_count passes.
    g.initializers = {int64Initializer("window_stride", {}, {kSileroChunk}),
                      int64Initializer("window_length", {1}, {kSileroContext + kSileroChunk}),
                      int64Initializer("axis_zero", {1}, {0}),
                      int64Initializer("axis_one", {1}, {1}),
                      int64Initializer("window_count", {}, {kWindows}),
                      int64Initializer("state_shape", {2}, {1, 128}),
                      int64Initializer("index_zero", {}, {0}),
                      int64Initializer("index_one", {}, {1}),
                      floatInitializer("probability_zero", {1, 1}, {0.0f}),
                      {"always", DataType::boolean, {}, {1}}};
    // Takes the trip count, the start condition, then the carried state and probability. The loop
    // has no scan outputs, so its outputs are the final carried values.
    OnnxNode loop{"Loop", {"window_count", "always", "stacked_state", "probability_zero"},
                  {"final_state", "final_probability"}};
    loop.attributes.push_back(OnnxAttribute{"body", std::nullopt, {}, body});
    // Each [1,128] state becomes [1,1,128], and Concat on axis 0 stacks them into [2,1,128].
    // Gather and Reshape below undo this after the loop.
    g.nodes = {
        {"Unsqueeze", {"hidden_state", "axis_zero"}, {"hidden_row"}},
        {"Unsqueeze", {"cell_state", "axis_zero"}, {"cell_row"}},
        {"Concat", {"hidden_row", "cell_row"}, {"stacked_state"}, {{"axis", 0, {}, nullptr}}},
        loop,
        {"Identity", {"final_probability"}, {"vad_output"}},
        {"Gather", {"final_state", "index_zero"}, {"final_hidden"}, {{"axis", 0, {}, nullptr}}},
        {"Gather", {"final_state", "index_one"}, {"final_cell"}, {{"axis", 0, {}, nullptr}}},
        {"Reshape", {"final_hidden", "state_shape"}, {"new_hidden_state"}},
        {"Reshape", {"final_cell", "state_shape"}, {"new_cell_state"}},
    };
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(bundle, ec);
    // The model file is written before the manifest, and the first failure is returned.
    if (auto written = writeOnnxModel(bundle / "model.onnx", g); !written) return written;

    ModelDescription d;
    d.inputs = {arrayFeature("audio_input", DataType::float32, {1, 4160}),
                arrayFeature("hidden_state", DataType::float32, {1, 128}),
                arrayFeature("cell_state", DataType::float32, {1, 128})};
    d.outputs = {arrayFeature("vad_output", DataType::float32, {1, 1}),
                 arrayFeature("new_hidden_state", DataType::float32, {1, 128}),
                 arrayFeature("new_cell_state", DataType::float32, {1, 128})};
    const nlohmann::ordered_json options{
        {"model", "model.onnx"},
        {"inputs", {{"audio_input", "audio_input"}, {"hidden_state", "hidden_state"}, {"cell_state", "cell_state"}}},
        {"outputs",
         {{"vad_output", "vad_output"}, {"new_hidden_state", "new_hidden_state"}, {"new_cell_state", "new_cell_state"}}},
        {"intraOpThreads", 1}};
    if (auto written = writeModelBundle(bundle, d, "onnxruntime", options.dump()); !written) return written;
    // The files the model cache checks before it counts the bundle complete.
    auto manifest = readFile(bundle / "manifest.json");
    if (!manifest) return fail(manifest.error());
    auto json = nlohmann::ordered_json::parse(std::string(manifest->begin(), manifest->end()));
    json["files"] = {"manifest.json", "model.onnx"};
    return writeFileAtomically(bundle / "manifest.json", json.dump(2) + "\n");
}

Status writeOnnxModel(const std::filesystem::path& file, const OnnxGraph& graph) {
    return writeFileAtomically(file, onnxModelBytes(graph));
}

// Writes the manifest first and the model second, returning the first failure.
Status writeOnnxBundle(const std::filesystem::path& bundle, const OnnxGraph& graph,
                       const ModelDescription& description) {
    if (auto written = writeModelBundle(bundle, description, kOnnxRuntimeName, R"({"model":"model.onnx"})"); !written)
        return written;
    return writeOnnxModel(bundle / "model.onnx", graph);
}

}  // namespace platform::ml

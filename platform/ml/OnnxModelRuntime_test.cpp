/*
 * Tests the ONNX Runtime backend end to end. Most tests build a small graph in code, write it with
 * a manifest into a bundle folder under a temporary directory, and load it through a private
 * RuntimeRegistry that SetUp fills, skipping the test when the library does not open. Each test
 * then checks either the prediction's values, types and shapes, or the error code and text of a
 * refused load or prediction. Three plain tests need no fixture: one for a machine without the
 * library, one that loads a model in a child process and inspects its home folder, and one for the
 * order of library candidates.
 */
#include "platform/ml/OnnxModelRuntime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/Process.h"
#include "platform/testsupport/TempHome.h"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Dims = std::vector<std::optional<std::int64_t>>;
// Marks a graph dimension that has no fixed size inside a Dims list.
constexpr auto open_ = std::nullopt;

// Sets only the first values.size() logical elements, in logical order, so index r * cols + c is
// element (r, c); the rest stay as make left them. It dereferences make's result unchecked, so
// `shape` and `type` must be ones make accepts.
MultiArray arrayOf(DataType type, const Shape& shape, const std::vector<double>& values) {
    auto a = MultiArray::make(shape, type);
    for (std::size_t i = 0; i < values.size(); ++i) a->setLogical(static_cast<std::int64_t>(i), values[i]);
    return *a;
}

// Reads every element in logical order as doubles, so comparisons ignore element type and strides.
std::vector<double> valuesOf(const MultiArray& a) {
    std::vector<double> out;
    for (std::int64_t i = 0; i < a.count(); ++i) out.push_back(a.getLogical(i));
    return out;
}

// Replaces the feature's shape constraint with one range per dimension; `shape` stays as the
// feature's shape. For example, ranges {{1, none}, {3, 3}} with shape {1, 3} accept any row count
// of one or more and exactly 3 columns.
FeatureDescription openFeature(std::string name, DataType type, std::vector<SizeRange> ranges, Shape shape) {
    auto f = arrayFeature(std::move(name), type, std::move(shape));
    f.multiArrayConstraint->shapeConstraint = {ShapeConstraint::Kind::range, {}, std::move(ranges)};
    return f;
}

// Every test here loads bundles through registry_, never the process's shared registry.
class OnnxModelRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips the test when the library does not open, so a machine without ONNX Runtime still
        // passes; otherwise registry_ now holds the runtime.
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(registry_));
    }

    // A bundle folder holding the graph as "model.onnx" and a manifest with
    // `description` (empty: none) and `options`.
    fs::path bundle(const std::string& name, const OnnxGraph& graph, const ModelDescription& description,
                    Json options = Json::object()) {
        // Loops below call this repeatedly with one name, so the folder may already exist;
        // create_directories leaves an existing one as it is.
        const fs::path dir = dir_ / (name + ".mlmodelc");
        fs::create_directories(dir);
        EXPECT_TRUE(writeOnnxModel(dir / "model.onnx", graph));
        // Always naming the file keeps loading from having to pick the folder's only .onnx file.
        options["model"] = "model.onnx";
        EXPECT_TRUE(writeModelBundle(dir, description, kOnnxRuntimeName, options.dump()));
        return dir;
    }

    // Uses registry_, so only what SetUp registered can serve the bundle.
    Result<Model> load(const fs::path& dir, ModelConfiguration configuration = {}) {
        return Model::load(dir, configuration, registry_);
    }

    // On a failed load it records a test failure with the error's text and returns a default Model
    // rather than stopping the test.
    Model mustLoad(const fs::path& dir) {
        auto m = load(dir);
        EXPECT_TRUE(m) << (m ? "" : m.error().description);
        return m ? *m : Model();
    }

    // Holds only the ONNX runtime, registered in SetUp.
    RuntimeRegistry registry_;
    // One temporary folder holds every bundle one test writes.
    testsupport::TempDir dir_;
};

// y = transpose(x): every element type the layer has, fixed and open shapes.
// A transpose catches any mix-up of element size, order or shape.
TEST_F(OnnxModelRuntimeTest, EveryElementTypeRunsWithFixedAndOpenShapes) {
    // Each element type is run twice, once with fixed and once with open shapes.
    for (DataType type : kAllDataTypes) {
        for (bool openShape : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", dataTypeName(type), openShape ? "open" : "fixed"));
            OnnxGraph g;
            // In the open case the graph leaves the row count unsized and fixes 3 columns; the
            // output is the transposed shape.
            g.inputs = {{"x", type, openShape ? Dims{open_, 3} : Dims{2, 3}}};
            g.outputs = {{"y", type, openShape ? Dims{3, open_} : Dims{3, 2}}};
            g.nodes = {{"Transpose", {"x"}, {"y"}, {{"perm", std::nullopt, {1, 0}}}}};
            ModelDescription d;
            if (openShape) {
                // The ranges mirror the graph: one or more rows, exactly 3 columns in, and the
                // reverse out.
                d.inputs = {openFeature("x", type, {{1, std::nullopt}, {3, 3}}, {1, 3})};
                d.outputs = {openFeature("y", type, {{3, 3}, {1, std::nullopt}}, {3, 1})};
            } else {
                d.inputs = {arrayFeature("x", type, {2, 3})};
                d.outputs = {arrayFeature("y", type, {3, 2})};
            }
            // The folder name joins the type's raw value and the flag, so every type and shape
            // gets its own bundle.
            auto model = mustLoad(bundle(fmt::format("t{}{}", rawValue(type), openShape), g, d));
            // 4 rows in the open case differ from both the feature's shape {1, 3} and the fixed 2,
            // so the open dimension must really take its size from the input.
            const std::int64_t rows = openShape ? 4 : 2;
            std::vector<double> x;
            for (std::int64_t i = 0; i < rows * 3; ++i)
                x.push_back(type == DataType::boolean ? double(i % 3 == 1) : double((i * 7) % 11) - (type == DataType::uint8 ? 0 : 3));
            auto out = model.prediction(DictionaryFeatureProvider{{"x", arrayOf(type, {rows, 3}, x)}});
            ASSERT_TRUE(out) << out.error().description;
            auto y = multiArrayFeature(*out, "y");
            ASSERT_TRUE(y);
            EXPECT_EQ(y->dataType(), type);
            EXPECT_EQ(y->shape(), (Shape{3, rows}));
            // Element (r, c) of x must come out at (c, r) of y.
            for (std::int64_t r = 0; r < rows; ++r)
                for (std::int64_t c = 0; c < 3; ++c) EXPECT_EQ(y->getAt({c, r}), x[static_cast<std::size_t>(r * 3 + c)]);
        }
    }
}

// difference = minuend − subtrahend on a graph with other names: a mapping
// that swapped the two would give the negated answer.
OnnxGraph subtraction() {
    // Graph names differ from the description's, so only the mapping can connect them.
    OnnxGraph g;
    g.inputs = {{"graph_a", DataType::float32, {1, 3}}, {"graph_b", DataType::float32, {1, 3}}};
    g.outputs = {{"graph_diff", DataType::float32, {1, 3}}};
    g.nodes = {{"Sub", {"graph_a", "graph_b"}, {"graph_diff"}}};
    return g;
}

// Maps description feature names to the graph's input and output names.
Json subtractionMapping() {
    return Json{{"inputs", {{"minuend", "graph_a"}, {"subtrahend", "graph_b"}}},
                {"outputs", {{"difference", "graph_diff"}}}};
}

ModelDescription subtractionDescription() {
    ModelDescription d;
    // The description lists subtrahend before minuend, the reverse of the graph's order, so
    // matching by position instead of by name would also give the negated answer.
    d.inputs = {arrayFeature("subtrahend", DataType::float32, {1, 3}), arrayFeature("minuend", DataType::float32, {1, 3})};
    d.outputs = {arrayFeature("difference", DataType::float32, {1, 3})};
    return d;
}

TEST_F(OnnxModelRuntimeTest, FeatureNamesMapToTheGraphsNames) {
    auto model = mustLoad(bundle("sub", subtraction(), subtractionDescription(), subtractionMapping()));
    auto out = model.prediction(DictionaryFeatureProvider{
        {"minuend", arrayOf(DataType::float32, {1, 3}, {10, 20, 30})},
        {"subtrahend", arrayOf(DataType::float32, {1, 3}, {1, 2, 3})}});
    ASSERT_TRUE(out) << out.error().description;
    // 10 − 1, 20 − 2 and 30 − 3.
    EXPECT_EQ(valuesOf(*multiArrayFeature(*out, "difference")), (std::vector<double>{9, 18, 27}));
}

// int64 lengths doubled and float32 values narrowed to float16 by the graph,
// described as int32 and float32: the "types" option converts both ways.
OnnxGraph lengthsAndHalves() {
    // Two independent paths: len is added to itself in int64, and x is cast into the graph's
    // float16 output.
    OnnxGraph g;
    g.inputs = {{"len", DataType::int64, {1}}, {"x", DataType::float32, {1, 3}}};
    g.outputs = {{"len2", DataType::int64, {1}}, {"xh", DataType::float16, {1, 3}}};
    g.nodes = {{"Add", {"len", "len"}, {"len2"}}, {"Cast", {"x"}, {"xh"}, {{"to", 10, {}, nullptr}}}};
    return g;
}

// The description uses int32 and float32 where the graph has int64 and float16; "x" agrees with
// the graph and needs no entry.
ModelDescription lengthsAndHalvesDescription() {
    return {{arrayFeature("length", DataType::int32, {1}), arrayFeature("x", DataType::float32, {1, 3})},
            {arrayFeature("doubled", DataType::int32, {1}), arrayFeature("halves", DataType::float32, {1, 3})},
            {},
            {}};
}

Json lengthsAndHalvesOptions() {
    // "x" appears in no mapping and no "types" entry, so it keeps its own name and float32.
    return Json{{"inputs", {{"length", "len"}}},
                {"outputs", {{"doubled", "len2"}, {"halves", "xh"}}},
                {"types", {{"length", "int64"}, {"doubled", "int64"}, {"halves", "float16"}}}};
}

TEST_F(OnnxModelRuntimeTest, TypesOptionConvertsBetweenTheDescriptionsAndTheGraphsElementTypes) {
    auto model = mustLoad(bundle("types", lengthsAndHalves(), lengthsAndHalvesDescription(), lengthsAndHalvesOptions()));
    // A second run with 22 checks that the conversions also hold on a later prediction of the same
    // model: 22 doubles to 44.
    for (int run = 0; run < 2; ++run) {
        auto out = model.prediction(DictionaryFeatureProvider{{"length", arrayOf(DataType::int32, {1}, {21.0 + run})},
                                                              {"x", arrayOf(DataType::float32, {1, 3}, {0.5, -1.25, 3})}});
        ASSERT_TRUE(out) << out.error().description;
        const auto doubled = *multiArrayFeature(*out, "doubled");
        EXPECT_EQ(doubled.dataType(), DataType::int32);
        EXPECT_EQ(valuesOf(doubled), (std::vector<double>{42.0 + 2 * run}));
        const auto halves = *multiArrayFeature(*out, "halves");
        EXPECT_EQ(halves.dataType(), DataType::float32);
        // 0.5, -1.25 and 3 are exact in float16, so the round trip through the graph's float16
        // returns them unchanged.
        EXPECT_EQ(valuesOf(halves), (std::vector<double>{0.5, -1.25, 3}));
    }

    // Each change replaces the whole "types" object: an empty one leaves the description
    // disagreeing with the graph, float64 is not the graph's int64, and "width" names no feature;
    // all three are featureType errors.
    const std::pair<const char*, Json> wrong[] = {
        {"no conversion named", Json{{"types", Json::object()}}},
        {"the wrong graph type", Json{{"types", {{"length", "int64"}, {"doubled", "float64"}, {"halves", "float16"}}}}},
        {"no such feature", Json{{"types", {{"length", "int64"}, {"doubled", "int64"}, {"halves", "float16"},
                                            {"width", "int64"}}}}},
    };
    for (const auto& [what, change] : wrong) {
        SCOPED_TRACE(what);
        auto options = lengthsAndHalvesOptions();
        options["types"] = change["types"];
        auto m = load(bundle("types-wrong", lengthsAndHalves(), lengthsAndHalvesDescription(), options));
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().code, static_cast<int>(MLErrorCode::featureType)) << m.error().description;
    }
    auto options = lengthsAndHalvesOptions();
    // A type name the option parser does not know is an io error, unlike the mismatches above,
    // which are featureType.
    options["types"]["length"] = "int63";
    auto m = load(bundle("types-unknown", lengthsAndHalves(), lengthsAndHalvesDescription(), options));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, static_cast<int>(MLErrorCode::io)) << m.error().description;
}

// The second graph input gets an open row count, so the derived description must show a range
// feature for it.
TEST_F(OnnxModelRuntimeTest, AManifestWithoutDescriptionGetsOneFromTheGraph) {
    OnnxGraph g = subtraction();
    g.inputs[1].dims = {open_, 3};
    auto model = mustLoad(bundle("described", g, ModelDescription{}, subtractionMapping()));
    const auto& d = model.modelDescription();
    ASSERT_EQ(d.inputs.size(), 2u);
    // The derived features carry the mapped description names and come in the graph's input order:
    // graph_a, mapped from minuend, comes first.
    EXPECT_EQ(d.inputs[0], arrayFeature("minuend", DataType::float32, {1, 3}));
    EXPECT_EQ(d.inputs[1], openFeature("subtrahend", DataType::float32, {{1, std::nullopt}, {3, 3}}, {1, 3}));
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.outputs[0].name, "difference");
    auto out = model.prediction(DictionaryFeatureProvider{
        {"minuend", arrayOf(DataType::float32, {1, 3}, {1, 1, 1})},
        {"subtrahend", arrayOf(DataType::float32, {1, 3}, {1, 2, 3})}});
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(valuesOf(*multiArrayFeature(*out, "difference")), (std::vector<double>{0, -1, -2}));
}

// A graph file as its maker published it, among other files, with no bundle
// folder or manifest: its description is its own, nothing is written beside it.
TEST_F(OnnxModelRuntimeTest, AGraphFileLoadsAsPublishedWithTheGraphsOwnDescription) {
    // Unlike the bundles above, this graph has no manifest and no mapping.
    OnnxGraph g = subtraction();
    g.inputs[1].dims = {open_, 3};
    const fs::path folder = dir_ / "published" / "onnx";
    fs::create_directories(folder);
    // A second .onnx file in the same folder means the load must use the named file rather than
    // the folder's only one.
    ASSERT_TRUE(writeOnnxModel(folder / "model_fp16.onnx", denseTanhGraph(4)));
    ASSERT_TRUE(writeOnnxModel(folder / "model.onnx", g));
    // loadGraph takes the file itself; the features keep the graph's own names.
    auto model = Model::loadGraph(folder / "model.onnx", {}, registry_);
    ASSERT_TRUE(model) << model.error().description;
    const auto& d = model->modelDescription();
    ASSERT_EQ(d.inputs.size(), 2u);
    EXPECT_EQ(d.inputs[0], arrayFeature("graph_a", DataType::float32, {1, 3}));
    EXPECT_EQ(d.inputs[1], openFeature("graph_b", DataType::float32, {{1, std::nullopt}, {3, 3}}, {1, 3}));
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.outputs[0], arrayFeature("graph_diff", DataType::float32, {1, 3}));
    auto out = model->prediction(DictionaryFeatureProvider{{"graph_a", arrayOf(DataType::float32, {1, 3}, {1, 1, 1})},
                                                           {"graph_b", arrayOf(DataType::float32, {1, 3}, {1, 2, 3})}});
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(valuesOf(*multiArrayFeature(*out, "graph_diff")), (std::vector<double>{0, -1, -2}));
    EXPECT_FALSE(fs::exists(folder / kManifestFileName));

    // A missing file, the folder instead of a file, and a file that is not a graph must all fail
    // with io.
    std::ofstream(folder / "noise.onnx", std::ios::binary) << "not a graph";
    for (const fs::path& bad : {folder / "missing.onnx", folder, folder / "noise.onnx"}) {
        SCOPED_TRACE(bad.string());
        auto refused = Model::loadGraph(bad, {}, registry_);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, static_cast<int>(MLErrorCode::io)) << refused.error().description;
    }
}

// Each case breaks the description or the mapping in one way; the error must be featureType and
// its text must name the offending item.
TEST_F(OnnxModelRuntimeTest, ADescriptionThatDisagreesWithTheGraphFailsToLoad) {
    struct Case {
        const char* what;
        std::function<void(ModelDescription&, Json&)> change;
        const char* message;
    };
    // "fixed size" changes minuend to {1, 4} against the graph's {1, 3}; "graph input fed by
    // nothing" drops minuend, which was the only feature mapped to graph_a.
    const Case cases[] = {
        {"unknown input name", [](ModelDescription&, Json& o) { o["inputs"]["minuend"] = "graph_x"; }, "graph_x"},
        {"unknown output name", [](ModelDescription&, Json& o) { o["outputs"]["difference"] = "nope"; }, "nope"},
        {"element type",
         [](ModelDescription& d, Json&) { d.inputs[0] = arrayFeature("subtrahend", DataType::float64, {1, 3}); },
         "float64"},
        {"rank", [](ModelDescription& d, Json&) { d.outputs[0] = arrayFeature("difference", DataType::float32, {3}); },
         "rank"},
        {"fixed size", [](ModelDescription& d, Json&) { d.inputs[1] = arrayFeature("minuend", DataType::float32, {1, 4}); },
         "[1, 4]"},
        {"mapping of no feature", [](ModelDescription&, Json& o) { o["outputs"]["sum"] = "graph_diff"; }, "\"sum\""},
        {"graph input fed by nothing",
         [](ModelDescription& d, Json&) { d.inputs.pop_back(); }, "graph_a"},
        {"state not in the graph",
         [](ModelDescription& d, Json& o) {
             // The state's array is fine, but its mapped input "s_in" is no input of the graph.
             d.states = {arrayFeature("s", DataType::float32, {1, 3})};
             o["states"]["s"] = {{"input", "s_in"}, {"output", "s_out"}};
         },
         "s_in"},
    };
    // Every case starts from a fresh description and mapping and rewrites the same "mismatch"
    // folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = subtractionDescription();
        auto options = subtractionMapping();
        c.change(d, options);
        auto m = load(bundle("mismatch", subtraction(), d, options));
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().domain, kMLErrorDomain);
        EXPECT_EQ(m.error().code, static_cast<int>(MLErrorCode::featureType));
        EXPECT_NE(m.error().description.find(c.message), std::string::npos) << m.error().description;
    }
}

TEST_F(OnnxModelRuntimeTest, DamagedOrUnrunnableModelFilesFailToLoadWithOrtsMessage) {
    // The noise has the same length as a valid graph, and the generator is seeded so every run
    // sees the same bytes.
    const auto good = onnxModelBytes(subtraction());
    std::mt19937 random(7);
    std::string noise(good.size(), '\0');
    for (auto& ch : noise) ch = static_cast<char>(random());
    OnnxGraph unknownOp = subtraction();
    unknownOp.nodes[0].op = "NoSuchOperator";
    struct Case {
        const char* what;
        std::optional<std::string> bytes;  // none: no file
        MLErrorCode code;
    };
    // Unreadable or missing files are io errors; a well-formed graph with an unknown operator
    // parses but cannot be run, which is generic.
    const Case cases[] = {
        {"random bytes", noise, MLErrorCode::io},
        {"truncated", good.substr(0, good.size() / 2), MLErrorCode::io},
        {"empty", std::string(), MLErrorCode::io},
        {"missing", std::nullopt, MLErrorCode::io},
        {"unknown operator", onnxModelBytes(unknownOp), MLErrorCode::generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A valid bundle is written first, then its model file is replaced by the case's bytes or
        // left removed.
        const auto dir = bundle("damaged", subtraction(), subtractionDescription(), subtractionMapping());
        fs::remove(dir / "model.onnx");
        if (c.bytes) std::ofstream(dir / "model.onnx", std::ios::binary) << *c.bytes;
        auto m = load(dir);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().code, static_cast<int>(c.code)) << m.error().description;
        EXPECT_NE(m.error().description.find("model.onnx"), std::string::npos) << m.error().description;
        // ORT's own error is required only when a non-empty file was present for the library to
        // read.
        if (c.bytes && !c.bytes->empty()) {
            ASSERT_TRUE(m.error().underlying);
            EXPECT_EQ(m.error().underlying->domain, kOnnxRuntimeErrorDomain);
        }
    }
}

// A graph that counts in int64 ("n" + 1) behind a description in int32:
// the runtime options' "types" converts on the way in and out; a type the
// graph does not have, or a type for no feature, fails to load.
TEST_F(OnnxModelRuntimeTest, MappedElementTypesAreConvertedBothWays) {
    // The graph computes n + 1 entirely in int64, with the 1 stored as an initializer.
    OnnxGraph g;
    g.inputs = {{"n", DataType::int64, {1}}};
    g.outputs = {{"next", DataType::int64, {1}}};
    g.initializers = {int64Initializer("one", {1}, {1})};
    g.nodes = {{"Add", {"n", "one"}, {"next"}}};
    ModelDescription d;
    d.inputs = {arrayFeature("count", DataType::int32, {1})};
    d.outputs = {arrayFeature("count_next", DataType::int32, {1})};
    const Json mapping{{"inputs", {{"count", "n"}}}, {"outputs", {{"count_next", "next"}}}};

    auto options = mapping;
    options["types"] = {{"count", "int64"}, {"count_next", "int64"}};
    auto model = mustLoad(bundle("typed", g, d, options));
    // The caller's int32 array for the output; the graph produces int64, so the converted value
    // has to be written into this array.
    auto backing = arrayOf(DataType::int32, {1}, {0});
    PredictionOptions withBacking;
    withBacking.outputBackings.emplace("count_next", backing);
    // The first run lets the model allocate the output, and the second writes into the backing;
    // both must return int32 42.
    for (const PredictionOptions& predictionOptions : {PredictionOptions{}, withBacking}) {
        auto out = model.prediction(DictionaryFeatureProvider{{"count", arrayOf(DataType::int32, {1}, {41})}},
                                    predictionOptions);
        ASSERT_TRUE(out) << out.error().description;
        const auto next = *multiArrayFeature(*out, "count_next");
        EXPECT_EQ(next.dataType(), DataType::int32);
        EXPECT_EQ(next.getLogical(0), 42);
    }
    // After the second run the backing itself holds 42.
    EXPECT_EQ(backing.getLogical(0), 42);

    // Without "types" the int32 description disagrees with the graph's int64, so the load fails.
    EXPECT_FALSE(load(bundle("untyped", g, d, mapping)));
    auto wrong = mapping;
    wrong["types"] = {{"count", "float32"}, {"count_next", "int64"}};
    EXPECT_FALSE(load(bundle("wrong", g, d, wrong)));
    auto stray = options;
    stray["types"]["nothing"] = "int64";
    EXPECT_FALSE(load(bundle("stray", g, d, stray)));
}

TEST_F(OnnxModelRuntimeTest, BadRuntimeOptionsFailToLoad) {
    const std::pair<const char*, Json> cases[] = {
        {"escaping model path", Json{{"model", "../model.onnx"}}},
        {"unknown optimisation level", Json{{"optimizationLevel", "turbo"}}},
        {"no threads", Json{{"intraOpThreads", 0}}},
        {"unknown element type", Json{{"types", {{"minuend", "complex128"}}}}},
        {"state without output", Json{{"states", {{"s", {{"input", "graph_a"}}}}}}},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        auto options = subtractionMapping();
        // update replaces whole top-level keys, so the "types" case replaces any type entries
        // rather than merging into them.
        options.update(change);
        // The manifest is rewritten by hand because bundle always sets "model" to "model.onnx",
        // which would overwrite the escaping path this case needs.
        const auto dir = bundle("options", subtraction(), subtractionDescription(), subtractionMapping());
        Json manifest;
        std::ifstream(dir / kManifestFileName) >> manifest;
        manifest["runtimeOptions"] = options;
        std::ofstream(dir / kManifestFileName) << manifest.dump();
        auto m = load(dir);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().code, static_cast<int>(MLErrorCode::io)) << m.error().description;
    }
}

// y = x · W with W of 3 rows: an input of 4 columns passes the description
// (open) but not the graph, at run time.
TEST_F(OnnxModelRuntimeTest, AShapeTheGraphRefusesAtRunTimeIsAPredictionError) {
    OnnxGraph g;
    g.inputs = {{"x", DataType::float32, {1, open_}}};
    g.outputs = {{"y", DataType::float32, {1, 2}}};
    // W's rows are {1, 0}, {0, 1} and {1, 1}, so x = [1, 2, 3] gives y = [1 + 3, 2 + 3] = [4, 5].
    g.initializers = {floatInitializer("w", {3, 2}, {1, 0, 0, 1, 1, 1})};
    g.nodes = {{"MatMul", {"x", "w"}, {"y"}}};
    // With no description, the one read from the graph leaves the column count open, so {1, 4}
    // passes the description check and only the graph refuses it.
    auto model = mustLoad(bundle("matmul", g, ModelDescription{}));
    auto bad = model.prediction(DictionaryFeatureProvider{{"x", arrayOf(DataType::float32, {1, 4}, {1, 2, 3, 4})}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, static_cast<int>(MLErrorCode::generic));
    ASSERT_TRUE(bad.error().underlying);
    EXPECT_EQ(bad.error().underlying->domain, kOnnxRuntimeErrorDomain);
    // A refused prediction leaves the model usable for the next one.
    auto good = model.prediction(DictionaryFeatureProvider{{"x", arrayOf(DataType::float32, {1, 3}, {1, 2, 3})}});
    ASSERT_TRUE(good) << good.error().description;
    EXPECT_EQ(valuesOf(*multiArrayFeature(*good, "y")), (std::vector<double>{4, 5}));
}

// total = state + x, with total also carried into the state.
OnnxGraph accumulator() {
    // Add writes total and Identity copies it to stateOut, which feeds the state.
    OnnxGraph g;
    g.inputs = {{"x", DataType::float32, {1, 4}}, {"state", DataType::float32, {1, 4}}};
    g.outputs = {{"total", DataType::float32, {1, 4}}, {"stateOut", DataType::float32, {1, 4}}};
    g.nodes = {{"Add", {"state", "x"}, {"total"}}, {"Identity", {"total"}, {"stateOut"}}};
    return g;
}

// State "sum" is fed to graph input "state" and refreshed from graph output "stateOut" after each
// prediction.
Json accumulatorOptions() { return Json{{"states", {{"sum", {{"input", "state"}, {"output", "stateOut"}}}}}}; }

TEST_F(OnnxModelRuntimeTest, TheProcesssRegistryHasTheRuntimeWithoutAnyoneRegisteringIt) {
    // Asks the process's shared registry, not registry_; SetUp has already skipped the test if the
    // library does not open.
    const auto names = RuntimeRegistry::shared().names();
    EXPECT_NE(std::find(names.begin(), names.end(), kOnnxRuntimeName), names.end());
}

TEST_F(OnnxModelRuntimeTest, StateOutputsAccumulateAcrossPredictionsAndAFreshStateRestarts) {
    auto model = mustLoad(bundle("acc", accumulator(), ModelDescription{}, accumulatorOptions()));
    // The state's graph input and output become the state, so they do not appear among the model's
    // inputs and outputs.
    ASSERT_EQ(model.modelDescription().states.size(), 1u);
    EXPECT_EQ(model.modelDescription().states[0].name, "sum");
    EXPECT_EQ(model.modelDescription().inputs.size(), 1u);
    EXPECT_EQ(model.modelDescription().outputs.size(), 1u);  // the state output is the model's business
    // The first result equals x, so a new state starts at zero; after step k the total is k times
    // x.
    auto state = model.makeState();
    ASSERT_TRUE(state);
    const DictionaryFeatureProvider in{{"x", arrayOf(DataType::float32, {1, 4}, {1, 2, 3, 4})}};
    for (double step = 1; step <= 3; ++step) {
        auto out = model.prediction(in, *state);
        ASSERT_TRUE(out) << out.error().description;
        EXPECT_EQ(valuesOf(*multiArrayFeature(*out, "total")), (std::vector<double>{step, 2 * step, 3 * step, 4 * step}));
    }
    // After three steps the state holds 3 × [1, 2, 3, 4].
    EXPECT_EQ(valuesOf(*state->array("sum")), (std::vector<double>{3, 6, 9, 12}));
    auto fresh = model.makeState();
    auto out = model.prediction(in, *fresh);
    ASSERT_TRUE(out);
    EXPECT_EQ(valuesOf(*multiArrayFeature(*out, "total")), (std::vector<double>{1, 2, 3, 4}));
    EXPECT_FALSE(model.prediction(in)) << "a stateful model needs its state";
}

// y = transpose(x) on 3 × 3: writing y while x is still being read would
// scramble it, so an input that is its own backing shows the order.
TEST_F(OnnxModelRuntimeTest, OutputBackingsAreFilledInPlaceEvenWhenTheyAreInputs) {
    OnnxGraph g;
    g.inputs = {{"x", DataType::float32, {3, 3}}};
    g.outputs = {{"y", DataType::float32, {3, 3}}};
    g.nodes = {{"Transpose", {"x"}, {"y"}, {{"perm", std::nullopt, {1, 0}}}}};
    auto model = mustLoad(bundle("transpose", g, ModelDescription{}));
    const std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<double> xt{1, 4, 7, 2, 5, 8, 3, 6, 9};

    // The address is kept to prove the output is written into this memory, not into a replacement
    // array.
    auto backing = *MultiArray::make({3, 3}, DataType::float32);
    void* memory = backing.data();
    PredictionOptions options;
    options.outputBackings.emplace("y", backing);
    auto out = model.prediction(DictionaryFeatureProvider{{"x", arrayOf(DataType::float32, {3, 3}, x)}}, options);
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_TRUE(multiArrayFeature(*out, "y")->isSameArray(backing));
    EXPECT_EQ(backing.data(), memory);
    EXPECT_EQ(valuesOf(backing), xt);

    // The same array is passed as input x and as the backing of output y.
    auto self = arrayOf(DataType::float32, {3, 3}, x);
    PredictionOptions inPlace;
    inPlace.outputBackings.emplace("y", self);
    out = model.prediction(DictionaryFeatureProvider{{"x", self}}, inPlace);
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(valuesOf(self), xt);

    // A padded (strided) input is read through its strides.
    auto padded = *MultiArray::make({3, 3}, DataType::float32, {8, 1});
    // With strides {8, 1}, logical element i sits at offset (i / 3) * 8 + i % 3, so i = 4 is at
    // offset 9, and offsets 3 to 7 of each row are padding that must be skipped.
    for (std::int64_t i = 0; i < 9; ++i) padded.setLogical(i, x[static_cast<std::size_t>(i)]);
    out = model.prediction(DictionaryFeatureProvider{{"x", padded}});
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(valuesOf(*multiArrayFeature(*out, "y")), xt);
}

TEST_F(OnnxModelRuntimeTest, ConcurrentPredictionsOnOneModelEqualSequentialOnes) {
    auto model = mustLoad(bundle("dense", denseTanhGraph(64), ModelDescription{}));
    constexpr int kThreads = 4, kEach = 25;
    // Each input depends only on k, so the threads rebuild exactly the inputs the expected results
    // were made from.
    auto input = [](int k) {
        std::vector<double> x(64);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(double(k) + double(i) * 0.1);
        return arrayOf(DataType::float32, {1, 64}, x);
    };
    std::vector<std::vector<float>> expected(kThreads * kEach), got(kThreads * kEach);
    // The expected outputs are computed one at a time on this thread before any worker starts.
    for (int k = 0; k < kThreads * kEach; ++k)
        expected[k] = multiArrayFeature(*model.prediction(DictionaryFeatureProvider{{"x", input(k)}}), "y")->toFloats();
    std::vector<std::thread> threads;
    // Each thread handles its own 25 values of k and writes only its own slots of got, so no lock
    // is needed.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int j = 0; j < kEach; ++j) {
                const int k = t * kEach + j;
                auto out = model.prediction(DictionaryFeatureProvider{{"x", input(k)}});
                // A failed prediction leaves its slot empty, which makes the final comparison
                // fail.
                if (out) got[k] = multiArrayFeature(*out, "y")->toFloats();
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(got, expected);
}

// model and state are the coroutine's own parameters, so the lambda's references to them stay
// valid until the task completes.
Task<Result<DictionaryFeatureProvider>> predictTemporary(Model model, State state) {
    // The task must keep what it needs of the provider, which is gone before it runs.
    auto task = [&] {
        FeatureMap features;
        features.emplace("x", arrayOf(DataType::float32, {1, 4}, std::vector<double>(4, 1.0)));
        auto provider = std::make_unique<DictionaryFeatureProvider>(std::move(features));
        // The provider is freed when this lambda returns, before the returned task is awaited.
        return model.predictionAsync(*provider, state);
    }();
    co_return co_await std::move(task);
}

TEST_F(OnnxModelRuntimeTest, AsynchronousPredictionsRunOffTheCallersExecutorAndOwnTheirInputs) {
    // A description of the state alone: inputs and outputs come from the graph.
    ModelDescription onlyTheState;
    // Only the state is described: inputs and outputs come from the graph.
    onlyTheState.states = {arrayFeature("sum", DataType::float32, {1, 4})};
    onlyTheState.states[0].type = FeatureType::state;
    auto model = mustLoad(bundle("acc", accumulator(), onlyTheState, accumulatorOptions()));
    auto state = *model.makeState();
    ManualExecutor ex;
    // The task runs on the manual executor, and runUntil drives it until it is done.
    auto h = spawn(ex, predictTemporary(model, state));
    ASSERT_TRUE(ex.runUntil([&] { return h.done(); }));
    auto out = h.value();
    ASSERT_TRUE(out) << out.error().description;
    // A fresh state is zero, so total is 1s, and the state array itself is updated to the same
    // values.
    EXPECT_EQ(valuesOf(*multiArrayFeature(*out, "total")), (std::vector<double>{1, 1, 1, 1}));
    EXPECT_EQ(valuesOf(*state.array("sum")), (std::vector<double>{1, 1, 1, 1}));
}

TEST_F(OnnxModelRuntimeTest, SingleNumbersFeedScalarGraphInputs) {
    OnnxGraph g;
    // k is a rank-0 graph input: no dimensions at all.
    g.inputs = {{"x", DataType::float32, {2}}, {"k", DataType::int64, {}}};
    g.outputs = {{"y", DataType::float32, {2}}};
    // k is cast to float and multiplied into each element: 1.5 × 4 = 6 and -2 × 4 = -8.
    g.nodes = {{"Cast", {"k"}, {"kf"}, {{"to", 1, {}}}}, {"Mul", {"x", "kf"}, {"y"}}};
    ModelDescription d;
    // k is described as a plain int64 number, not as an array.
    d.inputs = {arrayFeature("x", DataType::float32, {2}), FeatureDescription{"k", FeatureType::int64}};
    d.outputs = {arrayFeature("y", DataType::float32, {2})};
    auto model = mustLoad(bundle("scale", g, d));
    auto out = model.prediction(DictionaryFeatureProvider{{"x", arrayOf(DataType::float32, {2}, {1.5, -2})},
                                                          {"k", FeatureValue::fromInt64(4)}});
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(valuesOf(*multiArrayFeature(*out, "y")), (std::vector<double>{6, -8}));
}

// Needs no library: it is the case of a machine without one.
TEST(OnnxRuntimeAvailabilityTest, AMissingLibraryLeavesTheRuntimeOutAndBundlesFailWithNoRuntime) {
    const auto env = Environment::fromProcess();
    // One path does not exist; the other is a real library that is not ONNX Runtime; both must be
    // refused.
    for (const char* library : {"/nonexistent/libonnxruntime.so.1", "libm.so.6"}) {
        SCOPED_TRACE(library);
        RuntimeRegistry registry;
        // Naming the library in the variable makes it the only candidate tried.
        auto registered = registerOnnxRuntime(registry, env.with(kOnnxRuntimeLibraryVariable, library));
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().code, static_cast<int>(MLErrorCode::runtimeUnavailable));
        EXPECT_NE(registered.error().description.find(library), std::string::npos) << registered.error().description;
        // A failed registration leaves the registry empty.
        EXPECT_TRUE(registry.names().empty());

        testsupport::TempDir dir;
        ASSERT_TRUE(writeOnnxModel(dir / "model.onnx", subtraction()));
        ASSERT_TRUE(writeModelBundle(dir.path(), subtractionDescription(), kOnnxRuntimeName, "{}"));
        // The bundle names "onnxruntime" in its manifest, which this empty registry cannot serve.
        auto m = Model::load(dir.path(), {}, registry);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().code, static_cast<int>(MLErrorCode::runtimeUnavailable));
        EXPECT_NE(m.error().description.find("\"onnxruntime\", which is not available"), std::string::npos)
            << m.error().description;
    }
}

// The runtime's telemetry would write a device id and a database into the
// user's home at the first model load. The load runs in a process of its own
// started without the variables that silence the runtime (a CI machine sets
// CI), which checks its own home afterwards.
constexpr const char* kHomeChildVariable = "PARLOWEN_ORT_HOME_CHILD";

TEST(OnnxRuntimeHomeTest, LoadingAModelWritesNothingIntoTheUsersHome) {
    // The variable marks the child process started below; only the child loads a model and checks
    // its home.
    if (std::getenv(kHomeChildVariable)) {
        RuntimeRegistry registry;
        ASSERT_TRUE(registerOnnxRuntime(registry));
        testsupport::TempDir dir;
        ASSERT_TRUE(writeOnnxModel(dir / "model.onnx", subtraction()));
        auto model = Model::loadGraph(dir / "model.onnx", {}, registry);
        ASSERT_TRUE(model) << model.error().description;
        auto out = model->prediction(DictionaryFeatureProvider{
            {"graph_a", arrayOf(DataType::float32, {1, 3}, {1, 1, 1})},
            {"graph_b", arrayOf(DataType::float32, {1, 3}, {1, 2, 3})}});
        ASSERT_TRUE(out) << out.error().description;
        for (const char* variable : {"HOME", "XDG_CACHE_HOME"}) {
            const fs::path root = std::getenv(variable);
            // Checks the folder the test looks for under HOME's cache and under XDG_CACHE_HOME.
            const fs::path left = root / (variable == std::string_view("HOME") ? ".cache/Microsoft" : "Microsoft");
            EXPECT_FALSE(fs::exists(left)) << left << " was written";
        }
        // The child's branch ends here, so it never starts a child of its own.
        return;
    }
    // The parent skips when the library does not open, since the child could not load anything.
    RuntimeRegistry probe;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(probe));
    // Removes the variables that would silence the runtime, and GTEST_OUTPUT so the child writes
    // no report of its own; then marks the process as the child.
    const auto env = Environment::fromProcess()
                         .without("CI")
                         .without("ORT_DISABLE_TELEMETRY")
                         .without("ORT_RUNNING_UNIT_TESTS")
                         .without("GTEST_OUTPUT")
                         .with(kHomeChildVariable, "1");
    // Reruns this same test binary, filtered to this one test, under the prepared environment.
    const auto ran = testsupport::runProcess(
        {"/proc/self/exe", "--gtest_filter=OnnxRuntimeHomeTest.LoadingAModelWritesNothingIntoTheUsersHome"}, env,
        {.timeout = std::chrono::seconds(50)});
    EXPECT_TRUE(ran.ok()) << ran.describe();
    // The passed line is checked as well as the result, since a skipped child prints no passed
    // test.
    EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.describe();
}

// Where a package puts its own copy (usr/lib/parlowen/onnxruntime beside
// usr/bin), tried before the setup prefix, which the machine a package is
// installed on need not have; a variable that names a library still wins alone.
TEST(OnnxRuntimeLibraryCandidatesTest, APackagedCopyBesideTheProgramComesFirstWhenItIsThere) {
    testsupport::TempDir root;
    const fs::path program = root / "usr/bin/Parlowen";
    const fs::path packaged = root / "usr/lib/parlowen/onnxruntime/libonnxruntime.so.1";
    // The packaged path is ../lib/parlowen/onnxruntime/ relative to the program's folder.
    EXPECT_EQ(packagedOnnxRuntimeLibrary(program), packaged);
    const Environment none;
    // With an empty environment and no packaged copy, the candidates are the setup prefix's
    // library and then the loader's name.
    const std::vector<std::string> withoutCopy{defaultOnnxRuntimeLibrary().string(), "libonnxruntime.so.1"};
    EXPECT_EQ(onnxRuntimeLibraryCandidates(none, program), withoutCopy);

    fs::create_directories(packaged.parent_path());
    // An empty file is enough: the candidate list only checks that the file exists.
    std::ofstream(packaged) << "";
    EXPECT_EQ(onnxRuntimeLibraryCandidates(none, program),
              (std::vector<std::string>{packaged.string(), defaultOnnxRuntimeLibrary().string(), "libonnxruntime.so.1"}));
    // Another program's copy is not this one's.
    EXPECT_EQ(onnxRuntimeLibraryCandidates(none, root / "opt/bin/Parlowen"), withoutCopy);
    // An empty program path adds no packaged candidate.
    EXPECT_EQ(onnxRuntimeLibraryCandidates(none, fs::path()), withoutCopy);

    const Environment named = Environment().with(kOnnxRuntimeLibraryVariable, "/elsewhere/libonnxruntime.so.1");
    // A library named in the variable is the only candidate, ahead of a packaged copy that exists.
    EXPECT_EQ(onnxRuntimeLibraryCandidates(named, program), (std::vector<std::string>{"/elsewhere/libonnxruntime.so.1"}));
}

}  // namespace
}  // namespace platform::ml

/*
 * Tests that models load from bundle directories through a registered runtime and that predictions
 * are checked against the description. Each ModelTest gets a fresh TestModelRuntime, registered in
 * the shared registry for the test's lifetime, and a temporary directory holding an "affine"
 * bundle whose offset is read from a file inside it. The tests cover input and output validation,
 * output backings written in place, outputs replaced inside one provider, load errors,
 * concurrency, stateful sessions, asynchronous predictions timed by a ManualExecutor's virtual
 * clock, injected failures, batches, and the default worker pool. A few tests build their own
 * registry or runtime to show that nothing depends on the shared one.
 */
#include "platform/ml/Model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;

// Sets only the first values.size() elements by flat index. Several tests pass no values at all,
// because only the array's shape and type matter to them.
MultiArray floats(const Shape& shape, std::vector<float> values, DataType type = DataType::float32) {
    auto a = MultiArray::make(shape, type);
    for (std::size_t i = 0; i < values.size(); ++i) a->set(static_cast<std::int64_t>(i), values[i]);
    return *a;
}

// y = scale · x + offset, with the offset read from a file inside the bundle,
// so a model loaded from the wrong bundle gives a wrong answer.
Result<FeatureMap> affine(const TestPrediction& call) {
    // If the file is missing or unreadable, extraction fails and offset stays 0.
    std::ifstream in(call.bundle.path / "offset.txt");
    float offset = 0;
    in >> offset;
    const auto x = call.input("x");
    // The scale is element 0 of the one-element "scale" input.
    const float scale = static_cast<float>(call.input("scale").get(0));
    auto y = MultiArray::make(x.shape(), DataType::float32);
    if (!y) return fail(y.error());
    // Worked example: x {1,2,3,4}, scale 2, offset 1 gives {3,5,7,9}. The output takes x's shape,
    // so a {1,8} input yields a {1,8} output.
    for (std::int64_t i = 0; i < x.count(); ++i) y->setLogical(i, scale * x.getLogical(i) + offset);
    return FeatureMap{{"y", *y}};
}

ModelDescription affineDescription() {
    ModelDescription d;
    auto x = arrayFeature("x", DataType::float32, {1, 4});
    // x accepts exactly {1,4} or {1,8}; y shares the constraint, so both output shapes pass the
    // output check.
    x.multiArrayConstraint->shapeConstraint = {ShapeConstraint::Kind::enumerated, {{1, 4}, {1, 8}}, {}};
    d.inputs = {x, arrayFeature("scale", DataType::float32, {1})};
    auto y = arrayFeature("y", DataType::float32, {1, 4});
    y.multiArrayConstraint->shapeConstraint = x.multiArrayConstraint->shapeConstraint;
    d.outputs = {y};
    d.metadata.author = "tests";
    // The value is JSON text stored as a plain string; the first test expects it back unchanged.
    d.metadata.creatorDefined = {{"config", R"({"chunkSize":8})"}};
    return d;
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The behaviour is registered before any bundle naming it is written or loaded.
        runtime_->registerBehaviour("affine", affine);
        writeAffine(dir_ / "Affine.mlmodelc", 1.0f);
    }
    void writeAffine(const fs::path& bundle, float offset, bool package = false) {
        // The manifest names the "affine" behaviour; offset.txt is an extra file the runtime reads
        // from the bundle path.
        ASSERT_TRUE(writeTestModelBundle(bundle, affineDescription(), "affine", package));
        std::ofstream(bundle / "offset.txt") << offset;
    }
    // A failed load is reported with its error description, through EXPECT because the helper
    // returns a value.
    Model load(const fs::path& path, ModelConfiguration config = {}) {
        auto m = Model::load(path, config);
        EXPECT_TRUE(m) << (m ? "" : m.error().description);
        return *m;
    }

    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    // Declared after runtime_, so the runtime already exists when this member registers it.
    ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
};

TEST_F(ModelTest, LoadsFromItsBundleAndComputesFromTheInputs) {
    writeAffine(dir_ / "Other.mlmodelc", 100.0f);
    // Both configuration fields are non-default, so the checks below can see them reach the
    // runtime's load and prediction records.
    auto model = load(dir_ / "Affine.mlmodelc", {ComputeUnits::cpuAndNeuralEngine, true});
    auto other = load(dir_ / "Other.mlmodelc");
    DictionaryFeatureProvider in{{"x", floats({1, 4}, {1, 2, 3, 4})}, {"scale", floats({1}, {2})}};

    auto out = model.prediction(in);
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(multiArrayFeature(*out, "y")->toFloats(), (std::vector<float>{3, 5, 7, 9}));
    // The other bundle's offset is 100: 2·{1,2,3,4}+100. The result shows each model reads its own
    // bundle.
    EXPECT_EQ(multiArrayFeature(*other.prediction(in), "y")->toFloats(), (std::vector<float>{102, 104, 106, 108}));

    // The description read from the manifest equals the one written, metadata included.
    EXPECT_EQ(model.modelDescription(), affineDescription());
    EXPECT_EQ(model.modelDescription().metadata.creatorDefined.at("config"), R"({"chunkSize":8})");
    ASSERT_EQ(runtime_->loads().size(), 2u);
    EXPECT_EQ(runtime_->loads()[0].configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(runtime_->predictions()[0].configuration.allowLowPrecisionAccumulationOnGPU);
}

TEST_F(ModelTest, RejectsWronglyNamedTypedOrShapedInputsBeforeRunning) {
    auto model = load(dir_ / "Affine.mlmodelc");
    const auto x = floats({1, 4}, {1, 2, 3, 4});
    const auto scale = floats({1}, {2});
    struct Case {
        const char* what;
        DictionaryFeatureProvider input;
        const char* message;
    };
    // Each case breaks one rule. Each must fail with a featureType error whose text contains the
    // fragment.
    const Case cases[] = {
        {"missing", {{"x", x}}, "Required input \"scale\" is missing"},
        {"misnamed", {{"x", x}, {"scale", scale}, {"bias", scale}}, "Feature \"bias\" is not an input"},
        {"wrong type", {{"x", x}, {"scale", FeatureValue::fromDouble(2)}}, "is a double"},
        {"wrong data type", {{"x", floats({1, 4}, {1, 2, 3, 4}, DataType::float16)}, {"scale", scale}},
         "has data type float16 (65552), but the model expects float32 (65568)"},
        {"wrong shape", {{"x", floats({1, 5}, {})}, {"scale", scale}}, "has shape [1, 5]"},
        {"other rank", {{"x", floats({4}, {})}, {"scale", scale}}, "has shape [4]"},
    };
    for (const auto& c : cases) {
        auto out = model.prediction(c.input);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().domain, kMLErrorDomain);
        EXPECT_EQ(out.error().code, static_cast<int>(MLErrorCode::featureType)) << c.what;
        EXPECT_NE(out.error().description.find(c.message), std::string::npos)
            << c.what << ": " << out.error().description;
    }
    // Every case failed before reaching the runtime, so it recorded no prediction.
    EXPECT_TRUE(runtime_->predictions().empty());  // nothing reached the runtime

    // An enumerated alternative shape is accepted.
    auto wide = model.prediction(DictionaryFeatureProvider{{"x", floats({1, 8}, {})}, {"scale", scale}});
    ASSERT_TRUE(wide) << wide.error().description;
    EXPECT_EQ(multiArrayFeature(*wide, "y")->shape(), (Shape{1, 8}));
}

TEST_F(ModelTest, OutputBackingsAreWrittenInPlaceEvenWhenTheyAreInputs) {
    auto model = load(dir_ / "Affine.mlmodelc");
    auto x = floats({1, 4}, {1, 2, 3, 4});
    auto backing = floats({1, 4}, {});
    PredictionOptions options;
    options.outputBackings = {{"y", backing}};
    auto out = model.prediction(DictionaryFeatureProvider{{"x", x}, {"scale", floats({1}, {2})}}, options);
    ASSERT_TRUE(out) << out.error().description;
    // The returned output is the backing array itself, not a copy.
    EXPECT_TRUE(multiArrayFeature(*out, "y")->isSameArray(backing));
    EXPECT_EQ(backing.toFloats(), (std::vector<float>{3, 5, 7, 9}));

    // The input itself as the backing: every input is read before the output is written.
    options.outputBackings = {{"y", x}};
    ASSERT_TRUE(model.prediction(DictionaryFeatureProvider{{"x", x}, {"scale", floats({1}, {10})}}, options));
    EXPECT_EQ(x.toFloats(), (std::vector<float>{11, 21, 31, 41}));
    // The runtime is told which outputs have backings.
    EXPECT_EQ(runtime_->predictions().back().outputBackings, (std::vector<std::string>{"y"}));
}

TEST_F(ModelTest, PredictionsIntoOneProviderReplaceItsOutputsAndKeepBackingsInPlace) {
    auto model = load(dir_ / "Affine.mlmodelc");
    auto backing = floats({1, 4}, {});
    PredictionOptions options;
    options.outputBackings = {{"y", backing}};
    // Left over from another model: replaced, not mixed in.
    DictionaryFeatureProvider out{{"stale", floats({1}, {7})}};
    for (float scale : {2.0f, 3.0f}) {
        ASSERT_TRUE(model.prediction(DictionaryFeatureProvider{{"x", floats({1, 4}, {1, 2, 3, 4})},
                                                               {"scale", floats({1}, {scale})}},
                                     options, out));
        EXPECT_EQ(out.featureNames(), (std::vector<std::string>{"y"}));
        EXPECT_TRUE(multiArrayFeature(out, "y")->isSameArray(backing));
        // Scale 2 gives {3,5,7,9}; scale 3 gives {4,7,10,13}; both are written into the same
        // backing.
        EXPECT_EQ(backing.toFloats(), (std::vector<float>{scale + 1, 2 * scale + 1, 3 * scale + 1, 4 * scale + 1}));
    }
    // Without backings the runtime's own arrays come back; a failure is an error.
    ASSERT_TRUE(model.prediction(DictionaryFeatureProvider{{"x", floats({1, 4}, {1, 1, 1, 1})},
                                                           {"scale", floats({1}, {1})}},
                                 {}, out));
    // Without backings, y is the runtime's own array: {1,1,1,1}·1+1 = {2,2,2,2}.
    EXPECT_FALSE(multiArrayFeature(out, "y")->isSameArray(backing));
    EXPECT_EQ(multiArrayFeature(out, "y")->toFloats(), (std::vector<float>{2, 2, 2, 2}));
    // Missing "scale" fails validation; out is not inspected after a failure.
    auto failed = model.prediction(DictionaryFeatureProvider{{"x", floats({1, 4}, {})}}, {}, out);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().description.find("Required input \"scale\" is missing"), std::string::npos);
}

// assignFeatures keeps the map node of each name it is given again and drops names it is not
// given.
TEST(AssignFeaturesTest, ReusesTheNodesOfTheSameNamesAndRebuildsOtherwise) {
    const auto a = floats({1}, {1}), b = floats({1}, {2});
    FeatureMap map{{"p", a}, {"q", a}};
    const auto* node = &*map.find("p");
    assignFeatures(map, {{"q", b}, {"p", b}});
    // Same key, same node address: the value was replaced in place.
    EXPECT_EQ(&*map.find("p"), node);
    EXPECT_TRUE(map.at("p").multiArrayIf()->isSameArray(b));
    EXPECT_TRUE(map.at("q").multiArrayIf()->isSameArray(b));
    // "r" is new and "p" and "q" are absent, so the map ends with "r" alone.
    assignFeatures(map, {{"r", a}});
    ASSERT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.at("r").multiArrayIf()->isSameArray(a));
}

// Each bad backing must make the prediction fail and stay unwritten, so backings are checked
// before anything is written.
TEST_F(ModelTest, UnusableOrRefusedBackingsFailWithoutTouchingThem) {
    auto model = load(dir_ / "Affine.mlmodelc");
    DictionaryFeatureProvider in{{"x", floats({1, 4}, {1, 2, 3, 4})}, {"scale", floats({1}, {2})}};
    struct Case {
        const char* what;
        std::string name;
        MultiArray backing;
    };
    const Case cases[] = {
        {"not an output", "z", floats({1, 4}, {})},
        {"wrong type", "y", floats({1, 4}, {}, DataType::float16)},
        {"wrong shape", "y", floats({1, 3}, {})},
        {"shape allowed but not the produced one", "y", floats({1, 8}, {})},
    };
    for (const auto& c : cases) {
        // Marks element 0, so any write would show in the check below.
        c.backing.set(0, -1);
        PredictionOptions options;
        options.outputBackings = {{c.name, c.backing}};
        EXPECT_FALSE(model.prediction(in, options)) << c.what;
        EXPECT_EQ(c.backing.get(0), -1) << c.what;
    }

    // From here the runtime refuses backings through its acceptOutputBackings hook. The error
    // names the refusal and the backing stays -1.
    runtime_->rejectOutputBackings("affine");
    auto backing = floats({1, 4}, {-1, -1, -1, -1});
    PredictionOptions options;
    options.outputBackings = {{"y", backing}};
    auto refused = model.prediction(in, options);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description.find("does not accept output backings"), std::string::npos);
    EXPECT_EQ(backing.get(0), -1);
    EXPECT_TRUE(model.prediction(in));  // without backings the same call works
}

// Each behaviour returns outputs that break the description: "y" missing, an extra "debug", or "y"
// as float16 where float32 is declared. extraOutput's y equals x, so only the extra output is at
// fault.
TEST_F(ModelTest, OutputsThatBreakTheDescriptionAreErrors) {
    runtime_->registerBehaviour("noOutput", [](const TestPrediction&) -> Result<FeatureMap> { return FeatureMap{}; });
    runtime_->registerBehaviour("extraOutput", [](const TestPrediction& call) -> Result<FeatureMap> {
        return FeatureMap{{"y", call.input("x")}, {"debug", FeatureValue::fromInt64(1)}};
    });
    runtime_->registerBehaviour("halfOutput", [](const TestPrediction&) -> Result<FeatureMap> {
        return FeatureMap{{"y", *MultiArray::make({1, 4}, DataType::float16)}};
    });
    DictionaryFeatureProvider in{{"x", floats({1, 4}, {1, 2, 3, 4})}, {"scale", floats({1}, {2})}};
    for (const char* behaviour : {"noOutput", "extraOutput", "halfOutput"}) {
        // These bundle directories have no .mlmodelc suffix and still load.
        ASSERT_TRUE(writeTestModelBundle(dir_ / behaviour, affineDescription(), behaviour));
        auto model = load(dir_ / behaviour);
        EXPECT_FALSE(model.prediction(in)) << behaviour;
    }
}

// 8 threads × 50 predictions = 400 runtime calls. Each thread uses its own values t·100+i, so a
// result crossed between threads would show as wrong.
TEST_F(ModelTest, ConcurrentPredictionsOnOneModel) {
    auto model = load(dir_ / "Affine.mlmodelc");
    std::vector<std::thread> threads;
    // One counter per thread, so the threads never write the same element.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const float v = static_cast<float>(t * 100 + i);
                DictionaryFeatureProvider in{{"x", floats({1, 4}, {v, v, v, v})}, {"scale", floats({1}, {1})}};
                auto out = model.prediction(in);
                // Scale 1 and offset 1 make every element v+1.
                if (!out || multiArrayFeature(*out, "y")->toFloats() != std::vector<float>(4, v + 1)) ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
    EXPECT_EQ(runtime_->predictions("affine").size(), 400u);
}

// Each case builds its bundle lazily in make, just before it is loaded.
TEST_F(ModelTest, BundlesThatCannotBeLoadedSayWhy) {
    struct Case {
        const char* what;
        std::function<fs::path()> make;
        const char* message;
    };
    const Case cases[] = {
        {"missing folder", [&] { return dir_ / "Missing.mlmodelc"; }, "No model bundle at"},
        {"no manifest",
         [&] {
             fs::create_directories(dir_ / "Empty.mlmodelc");
             return dir_ / "Empty.mlmodelc";
         },
         "has no manifest.json"},
        {"broken manifest",
         [&] {
             fs::create_directories(dir_ / "Broken.mlmodelc");
             std::ofstream(dir_ / "Broken.mlmodelc" / "manifest.json") << "{ not json";
             return dir_ / "Broken.mlmodelc";
         },
         "is not valid JSON"},
        {"unknown runtime",
         [&] {
             // writeModelBundle names the "onnx" runtime, which is not in the shared registry
             // here.
             EXPECT_TRUE(writeModelBundle(dir_ / "Onnx.mlmodelc", affineDescription(), "onnx"));
             return dir_ / "Onnx.mlmodelc";
         },
         "needs the runtime \"onnx\", which is not available in this build"},
        {"package",
         [&] {
             // Model::load refuses packages; they must be compiled first.
             writeAffine(dir_ / "Affine.mlpackage", 1.0f, true);
             return dir_ / "Affine.mlpackage";
         },
         "is a model package"},
        {"unregistered behaviour",
         [&] {
             // This bundle reaches the test runtime, which fails the load because no behaviour
             // "nobody" is registered.
             EXPECT_TRUE(writeTestModelBundle(dir_ / "Nobody.mlmodelc", affineDescription(), "nobody"));
             return dir_ / "Nobody.mlmodelc";
         },
         "No test behaviour \"nobody\""},
    };
    for (const auto& c : cases) {
        auto m = Model::load(c.make());
        ASSERT_FALSE(m) << c.what;
        EXPECT_NE(m.error().description.find(c.message), std::string::npos) << c.what << ": " << m.error().description;
    }
}

// A manifest's options and description are written out again once read: a
// deep one ran that out of stack, and a huge one filled the error text.
TEST_F(ModelTest, DeepOrHugeManifestValuesFailWithABoundedError) {
    // 100000 nested brackets, far deeper than the reader's nesting limit.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Manifest prefix naming the test runtime; each case appends the part under test.
    const std::string head = std::string(R"({"runtime":")") + TestModelRuntime::kName + "\"";
    struct Case {
        const char* what;
        std::string manifest;
        const char* message;
    };
    const Case cases[] = {
        {"deep runtime options", head + R"(,"runtimeOptions":)" + deep + "}", "nested deeper than"},
        {"deep description", head + R"(,"description":)" + deep + "}", "nested deeper than"},
        {"deep feature", head + R"(,"description":{"inputs":[{"name":"x","shape":)" + deep + "}]}}",
         "nested deeper than"},
        {"huge feature",
         head + R"(,"description":{"inputs":[{"name":"x","note":")" + std::string(1 << 20, 'a') + "\"}]}}",
         "Invalid feature description"},
        {"huge runtime name", R"({"runtime":")" + std::string(1 << 20, 'r') + "\"}", "needs the runtime \"rrr"},
    };
    for (const auto& c : cases) {
        const fs::path bundle = dir_ / "Manifest.mlmodelc";
        // The directory is rebuilt for each case, so it only ever holds one manifest.
        fs::remove_all(bundle);
        fs::create_directories(bundle);
        std::ofstream(bundle / kManifestFileName) << c.manifest;
        auto m = Model::load(bundle);
        ASSERT_FALSE(m) << c.what;
        const auto& text = m.error().description;
        // The dump is cut to 300 characters, so a failing case does not flood the test output.
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text.substr(0, 300);
        EXPECT_LT(text.size(), 1000u) << c.what;
    }
}

TEST_F(ModelTest, WithoutTheTestRuntimeRegisteredTheSameBundleDoesNotLoad) {
    // A registry with no runtimes: the same bundle fails with runtimeUnavailable, and the message
    // lists none as available.
    RuntimeRegistry empty;
    auto m = Model::load(dir_ / "Affine.mlmodelc", {}, empty);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().code, static_cast<int>(MLErrorCode::runtimeUnavailable));
    EXPECT_NE(m.error().description.find("available: none"), std::string::npos);
}

TEST_F(ModelTest, CompilingAPackageGivesALoadableBundle) {
    writeAffine(dir_ / "Pkg.mlpackage", 5.0f, true);
    // dir_ is the temporary root, so the compiled bundle ends up inside the test's directory.
    auto compiled = compileModel(dir_ / "Pkg.mlpackage", dir_.path());
    ASSERT_TRUE(compiled) << compiled.error().description;
    EXPECT_EQ(compiled->filename(), "Pkg.mlmodelc");
    EXPECT_TRUE(fs::exists(*compiled / "offset.txt"));  // the package's files come along
    auto model = load(*compiled);
    auto out = model.prediction(DictionaryFeatureProvider{{"x", floats({1, 4}, {0, 0, 0, 0})}, {"scale", floats({1}, {1})}});
    // Offset 5, x zeros and scale 1 give 5 everywhere, so offset.txt was copied into the compiled
    // bundle.
    EXPECT_EQ(multiArrayFeature(*out, "y")->toFloats(), std::vector<float>(4, 5));

    // Compiling a bundle that is already compiled fails.
    EXPECT_FALSE(compileModel(dir_ / "Affine.mlmodelc", dir_.path()));  // already compiled
    EXPECT_TRUE(isModelPackage(dir_ / "Pkg.mlpackage"));
    EXPECT_FALSE(isModelPackage(dir_ / "Affine.mlmodelc"));
    // A path that does not exist is not a package, even with the package suffix.
    EXPECT_FALSE(isModelPackage(dir_ / "Missing.mlpackage"));
}

// The flag is process-wide, so the test puts it back to true for the tests after it.
TEST(Float16OutputsTest, ReadableHereUntilSwitchedOff) {
    EXPECT_TRUE(readsFloat16Outputs());
    setReadsFloat16Outputs(false);
    EXPECT_FALSE(readsFloat16Outputs());
    setReadsFloat16Outputs(true);
    EXPECT_TRUE(readsFloat16Outputs());
}

// A recurrent cell: state h ← h + x, output y = h.
Result<FeatureMap> accumulate(const TestPrediction& call) {
    // The state array is a handle sharing its data, so writing h updates the session's state in
    // place. y is a clone, so later steps do not change an output already returned.
    auto h = *call.stateArray("h");
    const auto x = call.input("x");
    // makeState fills h with zeros. Two steps with x {1,2} give h {1,2}, then {2,4}.
    for (std::int64_t i = 0; i < h.count(); ++i) h.set(i, h.get(i) + x.get(i));
    return FeatureMap{{"y", *h.clone()}};
}

TEST_F(ModelTest, StatefulPredictionsUpdateTheirState) {
    runtime_->registerBehaviour("accumulate", accumulate);
    ModelDescription d;
    d.inputs = {arrayFeature("x", DataType::float32, {2})};
    d.outputs = {arrayFeature("y", DataType::float32, {2})};
    d.states = {arrayFeature("h", DataType::float32, {2})};
    ASSERT_TRUE(writeTestModelBundle(dir_ / "Cell.mlmodelc", d, "accumulate"));
    auto model = load(dir_ / "Cell.mlmodelc");
    auto first = model.makeState(), second = model.makeState();
    ASSERT_TRUE(first && second);
    DictionaryFeatureProvider in{{"x", floats({2}, {1, 2})}};
    ASSERT_TRUE(model.prediction(in, *first));
    auto out = model.prediction(in, *first);
    EXPECT_EQ(multiArrayFeature(*out, "y")->toFloats(), (std::vector<float>{2, 4}));
    // The second session's array is untouched by the first.
    EXPECT_EQ(second->array("h")->toFloats(), (std::vector<float>{0, 0}));  // sessions are apart
    // A stateful model fails when called without a state, and a model with no states cannot make
    // one.
    EXPECT_FALSE(model.prediction(in));  // a stateful model needs its state
    EXPECT_FALSE(load(dir_ / "Affine.mlmodelc").makeState());
}

// The model and input are taken by value, so the coroutine frame owns them while it waits.
Task<Result<DictionaryFeatureProvider>> predictOnce(Model model, DictionaryFeatureProvider in) {
    co_return co_await model.predictionAsync(in);
}

TEST_F(ModelTest, AsynchronousPredictionsWaitTheInjectedLatencyInVirtualTime) {
    auto model = load(dir_ / "Affine.mlmodelc");
    // Each affine prediction now waits 250 ms of the executor's virtual time.
    runtime_->setLatency("affine", milliseconds(250));
    ManualExecutor ex;
    DictionaryFeatureProvider in{{"x", floats({1, 4}, {1, 1, 1, 1})}, {"scale", floats({1}, {1})}};
    auto h = spawn(ex, predictOnce(model, in));
    // Starts the task so that it is waiting on the latency timer.
    ex.runUntilIdle();
    ex.advance(milliseconds(249));
    EXPECT_FALSE(h.done());
    // The last millisecond completes the wait: {1,1,1,1}·1+1 = 2.
    ex.advance(milliseconds(1));
    ASSERT_TRUE(h.done());
    EXPECT_EQ(multiArrayFeature(*h.value(), "y")->toFloats(), std::vector<float>(4, 2));
    EXPECT_TRUE(runtime_->predictions().back().asynchronous);

    // Cancelled while waiting: the cancellation error, no result.
    auto cancelled = spawn(ex, predictOnce(model, in));
    ex.runUntilIdle();
    // Cancelled while the latency timer is pending; the task ends with the cancellation error.
    cancelled.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(cancelled.done());
    EXPECT_TRUE(cancelled.value().error().isCancellation());
}

TEST_F(ModelTest, InjectedFailuresAndRecordedInputs) {
    auto model = load(dir_ / "Affine.mlmodelc");
    // Only the next affine prediction fails, and the runtime's error comes back unchanged.
    runtime_->failPredictions("affine", Error::make("test", 7, "boom", "Model exploded"), 1);
    auto x = floats({1, 4}, {1, 2, 3, 4});
    DictionaryFeatureProvider in{{"x", x}, {"scale", floats({1}, {2})}};
    auto failed = model.prediction(in);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "Model exploded");
    EXPECT_TRUE(model.prediction(in));  // only once

    // Changing x after the call does not change the record, which still holds 1.
    x.set(0, 100);  // the record keeps what the model saw
    auto calls = runtime_->predictions("affine");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].inputs.at("x").multiArrayValue()->get(0), 1);

    // A load failure injected in the runtime comes back unchanged from Model::load.
    runtime_->failLoads("affine", Error::make("test", 8, "corrupt", "Corrupt weights"));
    auto m = Model::load(dir_ / "Affine.mlmodelc");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().description, "Corrupt weights");
}

TEST_F(ModelTest, BatchPredictionsRunInOrder) {
    auto model = load(dir_ / "Affine.mlmodelc");
    std::vector<std::shared_ptr<const FeatureProvider>> items;
    for (float v : {1.0f, 2.0f, 3.0f})
        items.push_back(std::make_shared<DictionaryFeatureProvider>(
            DictionaryFeatureProvider{{"x", floats({1, 4}, {v, v, v, v})}, {"scale", floats({1}, {1})}}));
    // Three providers with v = 1, 2, 3. Results come back in order, so the third is 3·1+1 = 4.
    auto out = model.predictions(ArrayBatchProvider(items));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 3u);
    EXPECT_EQ(multiArrayFeature((*out)[2], "y")->get(0), 4.0);
}

// A runtime whose engine keeps the default asynchronous form: y = x, and the
// thread each prediction ran on.
class ThreadRecordingRuntime : public ModelRuntime {
public:
    // Overrides only predict, so predictAsync keeps its default of running on predictionExecutor.
    std::string name() const override { return "thread-recording"; }
    Result<std::unique_ptr<ModelEngine>> load(const ModelBundle&, const ModelConfiguration&) override {
        struct Engine : ModelEngine {
            // Points at the runtime's predictedOn, so the runtime must outlive the engine.
            std::thread::id* thread;
            explicit Engine(std::thread::id* t) : thread(t) {}
            Result<FeatureMap> predict(const PredictionRequest& request) override {
                *thread = std::this_thread::get_id();
                // y is x itself; both are declared float32 {1}, so the output check passes.
                return FeatureMap{{"y", *multiArrayFeature(request.inputs, "x")}};
            }
        };
        return std::unique_ptr<ModelEngine>(std::make_unique<Engine>(&predictedOn));
    }
    std::thread::id predictedOn;
};

Task<std::thread::id> predictAndReport(Model model, Result<DictionaryFeatureProvider>* out) {
    FeatureMap features;  // no braced lists in a coroutine body: g++ 12 miscompiles them
    features.emplace("x", floats({1}, std::vector<float>(1, 5.0f)));
    *out = co_await model.predictionAsync(DictionaryFeatureProvider(std::move(features)));
    co_return std::this_thread::get_id();
}

TEST(ModelAsyncTest, AsynchronousPredictionsRunOnTheWorkerPoolAndResumeOnTheCaller) {
    testsupport::TempDir dir;
    auto runtime = std::make_shared<ThreadRecordingRuntime>();
    // A local registry holding only this runtime; the shared registry is not involved.
    RuntimeRegistry registry;
    registry.add(runtime);
    ModelDescription d;
    d.inputs = {arrayFeature("x", DataType::float32, {1})};
    d.outputs = {arrayFeature("y", DataType::float32, {1})};
    // The bundle is written straight into the temporary directory's own path.
    ASSERT_TRUE(writeModelBundle(dir.path(), d, runtime->name()));
    auto model = Model::load(dir.path(), {}, registry);
    ASSERT_TRUE(model);
    ManualExecutor ex;
    Result<DictionaryFeatureProvider> out = fail(Error::cancelled());
    auto h = spawn(ex, predictAndReport(*model, &out));
    // Drives the manual executor on this thread until the task finishes.
    ASSERT_TRUE(ex.runUntil([&] { return h.done(); }));
    ASSERT_TRUE(out) << out.error().description;
    EXPECT_EQ(multiArrayFeature(*out, "y")->get(0), 5.0);
    // The prediction ran on a worker thread, and the task resumed on the test thread, which runs
    // the ManualExecutor.
    EXPECT_NE(runtime->predictedOn, std::this_thread::get_id());
    EXPECT_EQ(h.value(), std::this_thread::get_id());
}

}  // namespace
}  // namespace platform::ml

// PocketTTS models on ONNX Runtime: tiny generated graphs with the models'
// interfaces, checked against the test runtime's fakes.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/pockettts/PocketTtsModelKeys.h"
#include "Auralith/tts/pockettts/PocketTtsTestModels.h"
#include "Auralith/tts/pockettts/PocketTtsVoiceCloner.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/OnnxTestSupport.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testmodels::NamedShape;

std::vector<std::optional<std::int64_t>> fixedDims(const ml::Shape& shape) { return {shape.begin(), shape.end()}; }

// conditioning = float16(2 · audio reshaped to [1, frames, 1920], first 1024 of each frame), as the fake.
ml::OnnxGraph mimiEncoderGraph() {
    using namespace platform::ml;
    constexpr std::int64_t kFloat16 = 10;
    OnnxGraph g;
    g.inputs = {{"audio", DataType::float32, {1, 1, std::nullopt}}};
    g.outputs = {{"conditioning", DataType::float16, {1, std::nullopt, 1024}}};
    g.initializers = {int64Initializer("frames", {3}, {1, -1, 1920}), int64Initializer("start", {1}, {0}),
                      int64Initializer("end", {1}, {1024}),           int64Initializer("axis", {1}, {2}),
                      floatInitializer("two", {1}, {2.0f})};
    g.nodes = {{"Reshape", {"audio", "frames"}, {"framed"}},
               {"Slice", {"framed", "start", "end", "axis"}, {"sliced"}},
               {"Mul", {"sliced", "two"}, {"scaled"}},
               {"Cast", {"scaled"}, {"conditioning"}, {OnnxAttribute{"to", kFloat16, {}}}}};
    return g;
}

// Every output copied from an input of its shape: enough for a description.
ml::OnnxGraph passThroughGraph(const std::vector<NamedShape>& outputs) {
    ml::OnnxGraph g;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string input = "in_" + std::to_string(i);
        g.inputs.push_back({input, ml::DataType::float32, fixedDims(outputs[i].shape)});
        g.outputs.push_back({outputs[i].name, ml::DataType::float32, fixedDims(outputs[i].shape)});
        g.nodes.push_back({"Identity", {input}, {outputs[i].name}});
    }
    return g;
}

class PocketTtsOnnxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ml::RuntimeRegistry probe;
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
        ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));
        testmodels::registerMimiEncoderFakes(*runtime_);
        runtime_->registerBehaviour("none", [](const ml::TestPrediction&) { return ml::FeatureMap{}; });
    }
    ml::Model loadOnnx(const std::string& name, const ml::OnnxGraph& graph, const ml::ModelDescription& description,
                       const nlohmann::json& options = nlohmann::json::object()) {
        const fs::path bundle = dir_.path() / (name + ".mlmodelc");
        fs::create_directories(bundle);
        EXPECT_TRUE(ml::writeOnnxModel(bundle / "model.onnx", graph));
        nlohmann::json all = options;
        all["model"] = "model.onnx";
        all["intraOpThreads"] = 1;
        EXPECT_TRUE(ml::writeModelBundle(bundle, description, ml::kOnnxRuntimeName, all.dump()));
        auto model = ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        return *model;
    }
    ml::Model loadFake(const std::string& name, const ml::ModelDescription& description, const std::string& behaviour) {
        const fs::path bundle = dir_.path() / (name + "-fake.mlmodelc");
        EXPECT_TRUE(ml::writeTestModelBundle(bundle, description, behaviour));
        auto model = ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        return *model;
    }

    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
};

TEST_F(PocketTtsOnnxTest, AHalfFloatEncoderClonesAWavFileAsTheFakeDoes) {
    std::vector<float> samples(2 * 24000 + 700);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.6 * std::sin(0.013 * static_cast<double>(i)) * std::cos(0.0007 * i));
    auto wav = AudioWAV::data(samples, 24000);
    ASSERT_TRUE(wav);
    const fs::path file = dir_.path() / "reference.wav";
    ASSERT_TRUE(platform::writeFileAtomically(file, *wav));

    const auto onnx = loadOnnx("mimi_encoder", mimiEncoderGraph(),
                               testmodels::mimiEncoderDescription(testmodels::kMimiEncoderF16));
    auto real = PocketTtsVoiceCloner::cloneVoice(file, onnx);
    ASSERT_TRUE(real) << real.error().description;
    const auto fake = loadFake("mimi_encoder", testmodels::mimiEncoderDescription(testmodels::kMimiEncoderF16),
                               testmodels::kMimiEncoderF16);
    auto expected = PocketTtsVoiceCloner::cloneVoice(file, fake);
    ASSERT_TRUE(expected) << expected.error().description;
    EXPECT_EQ(real->frames, 26);  // 48,700 samples padded to 26 frames
    EXPECT_EQ(*real, *expected);
}

TEST_F(PocketTtsOnnxTest, DiscoveryOnGeneratedGraphsFindsTheKeysOfTheFakes) {
    for (const bool flowLM : {false, true}) {
        const auto outputs = testmodels::stepModelOutputs(6, flowLM);
        const std::string name = flowLM ? "flowlm_step" : "cond_step";
        // No description in the manifest: the graph's own names and shapes.
        const auto onnx = loadOnnx(name, passThroughGraph(outputs), {});
        const auto fake = loadFake(name, testmodels::describeOutputs(testmodels::shuffled(outputs)), "none");
        auto fromGraph = PocketTtsLayerKeys::discover(onnx, flowLM, 6, name);
        auto fromFake = PocketTtsLayerKeys::discover(fake, flowLM, 6, name);
        ASSERT_TRUE(fromGraph) << fromGraph.error().description();
        ASSERT_TRUE(fromFake) << fromFake.error().description();
        EXPECT_EQ(*fromGraph, *fromFake) << name;
    }

    // The decoder's description maps its same-name state outputs to graph outputs of their own.
    const auto description = testmodels::mimiDecoderDescription();
    ml::OnnxGraph graph;
    nlohmann::json outputMap = nlohmann::json::object();
    for (const auto& input : description.inputs)
        graph.inputs.push_back({input.name, ml::DataType::float32, fixedDims(input.multiArrayConstraint->shape)});
    const auto states = testmodels::mimiStates();
    for (const auto& output : description.outputs) {
        std::string source = "latent";
        for (std::size_t i = 0; i < states.size(); ++i)
            if (testmodels::mimiStateOutput(states[i], i) == output.name) source = states[i].name;
        const std::string graphName = output.name == source ? output.name + "_next" : output.name;
        if (graphName != output.name) outputMap[output.name] = graphName;
        graph.outputs.push_back({graphName, ml::DataType::float32, fixedDims(output.multiArrayConstraint->shape)});
        graph.nodes.push_back({"Identity", {source}, {graphName}});
    }
    const auto onnx = loadOnnx("mimi_decoder", graph, description, {{"outputs", outputMap}});
    auto fromGraph = PocketTtsMimiKeys::discover(onnx);
    auto fromFake = PocketTtsMimiKeys::discover(loadFake("mimi_decoder", description, "none"));
    ASSERT_TRUE(fromGraph) << fromGraph.error().description();
    ASSERT_TRUE(fromFake) << fromFake.error().description();
    EXPECT_EQ(*fromGraph, *fromFake);
    EXPECT_EQ(fromGraph->stateMapping.size(), 24u);
}

}  // namespace
}  // namespace auralith

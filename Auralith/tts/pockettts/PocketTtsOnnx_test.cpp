// PocketTTS models on ONNX Runtime: tiny generated graphs with the models'
// interfaces, checked against the test runtime's fakes.

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/AudioConverter.h"
#include "Auralith/tts/pockettts/PocketTtsManager.h"
#include "Auralith/tts/pockettts/PocketTtsModelKeys.h"
#include "Auralith/tts/pockettts/testing/FakePocketTtsPacks.h"
#include "Auralith/tts/pockettts/PocketTtsSynthesizer.h"
#include "Auralith/tts/pockettts/testing/PocketTtsModels.h"
#include "Auralith/tts/pockettts/PocketTtsVoiceCloner.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testmodels::NamedShape;

// Every axis of a fixed shape becomes a present dimension, so generated graphs declare exact sizes
// wherever the description has them.
std::vector<std::optional<std::int64_t>> fixedDims(const ml::Shape& shape) { return {shape.begin(), shape.end()}; }

// conditioning = float16(2 · audio reshaped to [1, frames, 1920], first 1024 of each frame), as the fake.
ml::OnnxGraph mimiEncoderGraph() {
    using namespace platform::ml;
    // 10 is the ONNX tensor element type for float16, the value the Cast node's "to" attribute
    // expects.
    constexpr std::int64_t kFloat16 = 10;
    OnnxGraph g;
    // The length axis is left open so one graph takes any clip; the reshape's -1 then infers the
    // frame count, which needs the sample count to be a multiple of 1920.
    g.inputs = {{"audio", DataType::float32, {1, 1, std::nullopt}}};
    g.outputs = {{"conditioning", DataType::float16, {1, std::nullopt, 1024}}};
    g.initializers = {int64Initializer("frames", {3}, {1, -1, 1920}), int64Initializer("start", {1}, {0}),
                      int64Initializer("end", {1}, {1024}),           int64Initializer("axis", {1}, {2}),
                      floatInitializer("two", {1}, {2.0f})};
    // Reshape into frames, keep elements 0 to 1023 along axis 2, double them, then cast; the
    // result is 1 × frames × 1024.
    g.nodes = {{"Reshape", {"audio", "frames"}, {"framed"}},
               {"Slice", {"framed", "start", "end", "axis"}, {"sliced"}},
               {"Mul", {"sliced", "two"}, {"scaled"}},
               {"Cast", {"scaled"}, {"conditioning"}, {OnnxAttribute{"to", kFloat16, {}}}}};
    return g;
}

// Every output copied from an input of its shape: enough for a description.
ml::OnnxGraph passThroughGraph(const std::vector<NamedShape>& outputs) {
    // Output i gets its own float32 input "in_i" of the same shape, linked by an Identity node, so
    // the graph's signature alone carries the names and shapes discovery reads.
    ml::OnnxGraph g;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::string input = "in_" + std::to_string(i);
        g.inputs.push_back({input, ml::DataType::float32, fixedDims(outputs[i].shape)});
        g.outputs.push_back({outputs[i].name, ml::DataType::float32, fixedDims(outputs[i].shape)});
        g.nodes.push_back({"Identity", {input}, {outputs[i].name}});
    }
    return g;
}

// Each test writes real ONNX bundles into a temporary folder and compares their behaviour with
// test-runtime fakes that share the same description.
class PocketTtsOnnxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A throwaway registry probes whether ONNX Runtime can register at all; without it the
        // test is skipped rather than failed, and the shared registry must then hold it.
        ml::RuntimeRegistry probe;
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(ml::registerOnnxRuntime(probe));
        ASSERT_TRUE(ml::RuntimeRegistry::shared().find(ml::kOnnxRuntimeName));
        testmodels::registerMimiEncoderFakes(*runtime_);
        // The "none" behaviour returns no features; it backs fakes loaded only for their
        // description, as in key discovery.
        runtime_->registerBehaviour("none", [](const ml::TestPrediction&) { return ml::FeatureMap{}; });
    }
    // Builds name.mlmodelc holding model.onnx and a manifest naming the ONNX runtime; caller
    // options come first, so "model" and "intraOpThreads" overwrite any same-named keys.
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
    // Fakes get a "-fake" bundle folder, so they can share a name with an ONNX bundle in the same
    // temp folder.
    ml::Model loadFake(const std::string& name, const ml::ModelDescription& description, const std::string& behaviour) {
        const fs::path bundle = dir_.path() / (name + "-fake.mlmodelc");
        EXPECT_TRUE(ml::writeTestModelBundle(bundle, description, behaviour));
        auto model = ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        return *model;
    }

    // runtime_ is declared before registration_, so it already exists when the registration is
    // built from it; the fakes registered in SetUp are looked up through it.
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
};

TEST_F(PocketTtsOnnxTest, AHalfFloatEncoderClonesAWavFileAsTheFakeDoes) {
    // Two seconds at 24 kHz plus 700 samples is 48,700 samples, not a multiple of 1920: 48,700 /
    // 1920 ≈ 25.4, which the cloner must round up.
    std::vector<float> samples(2 * 24000 + 700);
    // A smooth signal bounded by ±0.6 gives conditioning values that are not trivially zero or
    // constant.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.6 * std::sin(0.013 * static_cast<double>(i)) * std::cos(0.0007 * i));
    auto wav = AudioWAV::data(samples, 24000);
    ASSERT_TRUE(wav);
    const fs::path file = dir_.path() / "reference.wav";
    ASSERT_TRUE(platform::writeFileAtomically(file, *wav));

    const auto onnx = loadOnnx("mimi_encoder", mimiEncoderGraph(),
                               testmodels::mimiEncoderDescription(testmodels::kMimiEncoderF16));
    // The same WAV goes through the half-float graph and through the kMimiEncoderF16 fake;
    // equality means the voice data, frame count included, match exactly.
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
    // Discovery runs once for the conditioning step and once for the LM step, each with six
    // layers.
    for (const bool flowLM : {false, true}) {
        const auto outputs = testmodels::stepModelOutputs(6, flowLM);
        const std::string name = flowLM ? "flowlm_step" : "cond_step";
        // No description in the manifest: the graph's own names and shapes.
        const auto onnx = loadOnnx(name, passThroughGraph(outputs), {});
        // The fake's description lists the outputs shuffled, so a match also shows discovery does
        // not depend on output order.
        const auto fake = loadFake(name, testmodels::describeOutputs(testmodels::shuffled(outputs)), "none");
        auto fromGraph = PocketTtsLayerKeys::discover(onnx, flowLM, 6, name);
        auto fromFake = PocketTtsLayerKeys::discover(fake, flowLM, 6, name);
        ASSERT_TRUE(fromGraph) << fromGraph.error().description();
        ASSERT_TRUE(fromFake) << fromFake.error().description();
        EXPECT_EQ(*fromGraph, *fromFake) << name;
    }

    // The decoder's description maps its same-name state outputs to graph outputs of their own.
    const auto description = testmodels::mimiDecoderDescription();
    // A decoder graph built by hand from the description: every declared input becomes a graph
    // input of its shape.
    ml::OnnxGraph graph;
    nlohmann::json outputMap = nlohmann::json::object();
    for (const auto& input : description.inputs)
        graph.inputs.push_back({input.name, ml::DataType::float32, fixedDims(input.multiArrayConstraint->shape)});
    const auto states = testmodels::mimiStates();
    for (const auto& output : description.outputs) {
        // Outputs that belong to no Mimi state copy "latent"; a state's output copies that state's
        // input.
        std::string source = "latent";
        for (std::size_t i = 0; i < states.size(); ++i)
            if (testmodels::mimiStateOutput(states[i], i) == output.name) source = states[i].name;
        // ONNX forbids a graph output sharing an input's name, so an output named like its source
        // is renamed: output "x" fed by input "x" becomes graph output "x_next", with
        // outputMap["x"] = "x_next" telling the manifest.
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
    // Beyond agreeing, the graph side must pair 24 states, so two equally empty mappings cannot
    // pass.
    EXPECT_EQ(fromGraph->stateMapping.size(), 24u);
}

// ---- The generation path on generated graphs ----

// The description's inputs as graph inputs of the same names and shapes.
void addInputs(ml::OnnxGraph& g, const ml::ModelDescription& d) {
    // Every input is declared float32, whatever the description's own type.
    for (const auto& input : d.inputs)
        g.inputs.push_back({input.name, ml::DataType::float32, fixedDims(input.multiArrayConstraint->shape)});
}
// The description's outputs in its (shuffled) order, under their graph names.
void addOutputs(ml::OnnxGraph& g, const ml::ModelDescription& d, const std::map<std::string, std::string>& renamed = {}) {
    // Output types come from the description; renamed maps a description name to the graph name
    // used where the two must differ.
    for (const auto& output : d.outputs) {
        const auto r = renamed.find(output.name);
        g.outputs.push_back({r == renamed.end() ? output.name : r->second, output.multiArrayConstraint->dataType,
                             fixedDims(output.multiArrayConstraint->shape)});
    }
}

// As the step fakes of one layer: caches pass through, positions + 1; the LM
// step's transformer output is position 0 everywhere and its logit is
// position 0 + `eosOffset`.
ml::OnnxGraph stepGraph(bool flowLM, float eosOffset, int layers = 1) {
    using namespace platform::ml;
    // Names and shapes come straight from the step description for the layer count, so this graph
    // and the fake share one interface.
    const auto description = testmodels::stepModelDescription(layers, flowLM);
    OnnxGraph g;
    addInputs(g, description);
    addOutputs(g, description);
    g.initializers = {floatInitializer("one", {1}, {1.0f}), floatInitializer("eosOffset", {1}, {eosOffset}),
                      floatInitializer("hiddenZeros", {1, 1, 32}, std::vector<float>(32, 0.0f)),
                      floatInitializer("transformerZeros", {1, 1, 1024}, std::vector<float>(1024, 0.0f)),
                      int64Initializer("eosShape", {3}, {1, 1, 1})};
    for (int i = 0; i < layers; ++i) {
        const auto n = std::to_string(i);
        // Each cache passes unchanged to an output numbered 2i+1: layer 0 writes
        // new_cache_1_internal_tensor_assign_2, layer 1 new_cache_3_internal_tensor_assign_2.
        g.nodes.push_back({"Identity", {"cache" + n}, {"new_cache_" + std::to_string(2 * i + 1) + "_internal_tensor_assign_2"}});
        g.nodes.push_back({"Add", {"position" + n, "one"}, {"new_position_" + n}});
    }
    g.nodes.push_back({"Identity", {"hiddenZeros"}, {"hidden"}});
    // Adding position0 to a 1 × 1 × 1024 zero tensor broadcasts it, so every transformer output
    // element equals the first layer's position.
    g.nodes.push_back({"Add", {"transformerZeros", "position0"}, {"transformer_out"}});
    if (flowLM) {
        // The logit is position0 + eosOffset reshaped to 1 × 1 × 1; as positions are fed back one
        // higher each step, the logit rises by 1 per step.
        g.nodes.push_back({"Add", {"position0", "eosOffset"}, {"eos_flat"}});
        g.nodes.push_back({"Reshape", {"eos_flat", "eosShape"}, {"eos_logit"}});
    }
    return g;
}

// Velocity `factor` x latent: 0 keeps the noise; -8 takes an 8-step integration to 0 at its first step.
ml::OnnxGraph flowDecoderGraph(float factor = 0.0f) {
    using namespace platform::ml;
    const auto description = testmodels::flowDecoderDescription();
    OnnxGraph g;
    addInputs(g, description);
    addOutputs(g, description);
    g.initializers = {floatInitializer("zero", {1}, {factor})};
    g.nodes = {{"Mul", {"latent", "zero"}, {"velocity"}}};
    return g;
}

// As the Mimi fake: audio = latent[0] everywhere but samples 1 and 2 (the
// states' first elements); states + 1, the decoy − 100.
ml::OnnxGraph mimiGraph() {
    using namespace platform::ml;
    const auto description = testmodels::mimiFakeDescription(false);
    OnnxGraph g;
    addInputs(g, description);
    // attn0_cache is both an input and an output name in the description, so its graph output
    // becomes attn0_cache_next and the manifest maps it back.
    addOutputs(g, description, {{"attn0_cache", "attn0_cache_next"}});
    g.initializers = {floatInitializer("one", {1}, {1.0f}),          floatInitializer("hundred", {1}, {100.0f}),
                      int64Initializer("start", {1}, {0}),           int64Initializer("end", {1}, {1}),
                      int64Initializer("axis", {1}, {1}),            int64Initializer("single", {3}, {1, 1, 1}),
                      int64Initializer("rest", {3}, {1, 1, 1917})};
    const OnnxAttribute axis2{"axis", 2, {}};
    // latent[0], attn0_cache[0] and conv0_prev[0] are each cut out along axis 1 and reshaped to 1
    // × 1 × 1, then latent[0] is repeated 1917 times; concatenated on axis 2 they make 1 + 1 + 1 +
    // 1917 = 1920 samples.
    g.nodes = {{"Slice", {"latent", "start", "end", "axis"}, {"l0"}},
               {"Reshape", {"l0", "single"}, {"l0r"}},
               {"Slice", {"attn0_cache", "start", "end", "axis"}, {"a0"}},
               {"Reshape", {"a0", "single"}, {"a0r"}},
               {"Slice", {"conv0_prev", "start", "end", "axis"}, {"c0"}},
               {"Reshape", {"c0", "single"}, {"c0r"}},
               {"Expand", {"l0r", "rest"}, {"tail"}},
               {"Concat", {"l0r", "a0r", "c0r", "tail"}, {"audio"}, {axis2}},
               {"Add", {"attn0_cache", "one"}, {"attn0_cache_next"}},
               {"Add", {"conv0_prev", "one"}, {"var_9"}},
               {"Sub", {"conv0_prev", "hundred"}, {"var_12"}}};
    return g;
}

TEST_F(PocketTtsOnnxTest, GeneratedStepGraphsSpeakTheSameFramesAsTheFakes) {
    namespace S = PocketTtsSynthesizer;
    const fs::path pack = dir_.path() / "pack";
    // A one-layer fake pack supplies both the fake models and the constants and tokenizer that
    // both runs share.
    ASSERT_TRUE(testmodels::writeFakePack(pack, 1));
    auto controls = std::make_shared<testmodels::PackControls>();
    testmodels::registerPackFakes(*runtime_, 1, controls);
    auto constants = PocketTtsConstantsLoader::load(pack);
    ASSERT_TRUE(constants);

    // The voice's two frames and the text's tokens fill the cache up to P; the
    // logit passes -4.0 at the third step in both.
    const std::string text = "hello";
    const auto prompt = S::prepareTextPrompt(text).first;
    // Two voice frames plus the prompt's token count give the cache position P; for example 5
    // tokens give P = 7.
    const auto position = static_cast<float>(2 + constants->tokenizer.encode(prompt).size());
    // The offset cancels P: P + c + (−4.5 − (P + 2) + 1) = c − 5.5, so LM calls 0, 1, 2 give −5.5,
    // −4.5, −3.5, and the third is the first above −4.0.
    const float eosOffset = -4.5f - (position + 2.0f) + 1.0f;
    controls->eosLogit = [=](int call) { return position + static_cast<float>(call) + eosOffset; };

    // Keys are discovered per model set, so each run uses keys read from its own graphs or fakes.
    auto withKeys = [](S::Models m) {
        m.condLayerKeys = *PocketTtsLayerKeys::discover(m.condStep, false, 1, "cond_step");
        m.flowlmLayerKeys = *PocketTtsLayerKeys::discover(m.flowlmStep, true, 1, "flowlm_step");
        m.mimiKeys = *PocketTtsMimiKeys::discover(m.mimiDecoder);
        return m;
    };
    const S::Models onnx = withKeys(
        {loadOnnx("cond_step", stepGraph(false, 0), testmodels::stepModelDescription(1, false)),
         loadOnnx("flowlm_step", stepGraph(true, eosOffset), testmodels::stepModelDescription(1, true)),
         loadOnnx("flow_decoder", flowDecoderGraph(), testmodels::flowDecoderDescription()),
         loadOnnx("mimi_decoder", mimiGraph(), testmodels::mimiFakeDescription(false),
                  {{"outputs", {{"attn0_cache", "attn0_cache_next"}}}}),
         {}, {}, {}});
    const S::Models fake = withKeys({*ml::Model::load(pack / "cond_step.mlmodelc"),
                                     *ml::Model::load(pack / "flowlm_step.mlmodelc"),
                                     *ml::Model::load(pack / "flow_decoder.mlmodelc"),
                                     *ml::Model::load(pack / "mimi_decoder.mlmodelc"), {}, {}, {}});
    // Checked before speaking, so a state-pairing mismatch fails here rather than showing up as a
    // frame difference.
    EXPECT_EQ(onnx.mimiKeys, fake.mimiKeys);

    // Two voice frames of 1024 values each, matching the 2 in the position count.
    PocketTtsVoiceData voice{std::vector<float>(2 * 1024, 0.5f), 2, std::nullopt};
    platform::ManualExecutor ex;
    auto speak = [&](const S::Models& models) {
        // lmCalls is reset so the fake's eosLogit counts calls from 0 in each run.
        controls->lmCalls = 0;
        // The same seed in both runs gives the same noise; with the flow decoder's velocity at 0
        // the latents are that noise, so they can be compared exactly.
        SeededRNG rng(2024);
        auto mimi = *S::loadMimiInitialState(dir_.path() / "none", models.mimiKeys.stateShapes);
        std::vector<S::Frame> frames;
        S::PromptContext context{models, *constants, *S::bosEmbeddingArray(*constants), rng, 0.7f, mimi, {},
                                 [&](S::Frame f) { frames.push_back(std::move(f)); }};
        auto h = platform::spawn(ex, S::generatePrompt(text, voice, context));
        // The executor is driven by hand until the task finishes, with 30 seconds as the limit.
        EXPECT_TRUE(ex.runUntil([&] { return h.done(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(h.value()) << h.value().error().description;
        return frames;
    };
    const auto real = speak(onnx);
    const auto expected = speak(fake);
    ASSERT_EQ(real.size(), 7u);  // end of speech at step 2, then a guess of 3 + 2
    ASSERT_EQ(expected.size(), real.size());
    for (std::size_t i = 0; i < real.size(); ++i) {
        EXPECT_EQ(real[i].latent, expected[i].latent) << i;
        EXPECT_EQ(real[i].audio, expected[i].audio) << i;
    }
    // Sample 2 is conv0_prev[0] read before its +1; 6.0 at the seventh frame means var_9, never
    // the decoy, was fed back as conv0_prev at every step, starting from 0.
    EXPECT_EQ(real[6].audio[2], 6.0f);  // the paired state carried through every frame
}

TEST_F(PocketTtsOnnxTest, TheManagerWritesTheSameWavOnGeneratedGraphsAsOnTheFakes) {
    // Both packs of six layers, in their own cache roots. The flow decoder
    // takes every latent to 0, so the audio follows from the Mimi states
    // alone, whatever seed the manager draws.
    constexpr int layers = 6;
    // Separate roots, so each manager finds only its own pack.
    const fs::path onnxRoot = dir_.path() / "onnx", fakeRoot = dir_.path() / "fake";
    const auto packOf = [](const fs::path& root) { return root / "Models" / "pocket-tts" / "v2" / "english"; };
    auto controls = std::make_shared<testmodels::PackControls>();
    testmodels::registerPackFakes(*runtime_, layers, controls);
    runtime_->stopRecording(testmodels::kCondStepFake);
    runtime_->stopRecording(testmodels::kFlowLMFake);
    constexpr const char* collapse = "pockettts-flow-decoder-collapse";
    // The fake flow decoder is replaced by one returning velocity −8 · latent on all 32 elements,
    // the same collapse the ONNX side gets from flowDecoderGraph(−8.0f).
    runtime_->registerBehaviour(collapse, [](const ml::TestPrediction& p) -> platform::Result<ml::FeatureMap> {
        auto v = ml::MultiArray::make({1, 32}, ml::DataType::float32);
        if (!v) return platform::fail(v.error());
        for (std::int64_t k = 0; k < 32; ++k) v->set(k, -8.0 * p.input("latent").get(k));
        return ml::FeatureMap{{"velocity", *v}};
    });
    ASSERT_TRUE(testmodels::writeFakePack(packOf(fakeRoot), layers));
    // The pack's own flow decoder bundle is removed first, so the collapse bundle takes its place.
    fs::remove_all(packOf(fakeRoot) / "flow_decoder.mlmodelc");
    ASSERT_TRUE(ml::writeTestModelBundle(packOf(fakeRoot) / "flow_decoder.mlmodelc",
                                         testmodels::flowDecoderDescription(), collapse));

    // The voice's one position and the text's tokens fill the cache up to P;
    // the logit passes -4.0 at the third step in both.
    const std::string text = "hello world";
    const fs::path onnxPack = packOf(onnxRoot);
    testmodels::writeFakeConstants(onnxPack);
    auto constants = PocketTtsConstantsLoader::load(onnxPack);
    ASSERT_TRUE(constants);
    const auto prompt = PocketTtsSynthesizer::prepareTextPrompt(text).first;
    // Here the voice contributes one position, so P = 1 + token count; the offset still gives
    // −5.5, −4.5, −3.5 at calls 0, 1, 2.
    const auto position = static_cast<float>(1 + constants->tokenizer.encode(prompt).size());
    const float eosOffset = -4.5f - (position + 2.0f) + 1.0f;
    controls->eosLogit = [=](int call) { return position + static_cast<float>(call) + eosOffset; };
    const std::pair<std::string, ml::OnnxGraph> graphs[] = {
        {"cond_step", stepGraph(false, 0, layers)},
        {"flowlm_step", stepGraph(true, eosOffset, layers)},
        {"flow_decoder", flowDecoderGraph(-8.0f)},
        {"mimi_decoder", mimiGraph()},
    };
    const ml::ModelDescription descriptions[] = {
        testmodels::stepModelDescription(layers, false), testmodels::stepModelDescription(layers, true),
        testmodels::flowDecoderDescription(), testmodels::mimiFakeDescription(false)};
    // The four ONNX bundles go where the fake pack keeps its models, with the same descriptions;
    // only the Mimi decoder needs the output map.
    for (std::size_t i = 0; i < 4; ++i) {
        const fs::path bundle = onnxPack / (graphs[i].first + ".mlmodelc");
        fs::create_directories(bundle);
        ASSERT_TRUE(ml::writeOnnxModel(bundle / "model.onnx", graphs[i].second));
        nlohmann::json options = {{"model", "model.onnx"}, {"intraOpThreads", 1}};
        if (graphs[i].first == "mimi_decoder") options["outputs"] = {{"attn0_cache", "attn0_cache_next"}};
        ASSERT_TRUE(ml::writeModelBundle(bundle, descriptions[i], ml::kOnnxRuntimeName, options.dump()));
    }
    // Both packs get the same six-layer "alba" voice, so only the models differ between runs.
    testmodels::writeFakeVoice(onnxPack, "alba", layers);
    testmodels::writeFakeVoice(packOf(fakeRoot), "alba", layers);

    platform::ManualExecutor ex;
    ModelRegistry registry{platform::Environment({{"HOME", dir_.path().string()}, {"REGISTRY_URL", "http://127.0.0.1:9"}})};
    platform::CurlHttpClient http;
    SystemInfoReporter reporter{ex};
    DownloadUtils downloads{http, registry, reporter};
    auto speak = [&](const fs::path& root) {
        controls->lmCalls = 0;
        // Each manager gets its root as directory, so models and voice come from that pack alone.
        PocketTtsManager manager({downloads, registry, http}, ex, "alba", PocketTtsLanguage::english, root);
        auto init = platform::spawn(ex, manager.initialize());
        EXPECT_TRUE(ex.runUntil([&] { return init.done(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(init.value()) << init.value().error().description;
        const fs::path file = root / "speech.wav";
        auto h = platform::spawn(ex, manager.synthesizeToFile(text, file));
        EXPECT_TRUE(ex.runUntil([&] { return h.done(); }, std::chrono::seconds(60)));
        EXPECT_TRUE(h.value()) << h.value().error().description;
        auto bytes = platform::readFile(file);
        EXPECT_TRUE(bytes);
        return bytes ? *bytes : platform::Bytes{};
    };
    const auto real = speak(onnxRoot);
    const auto expected = speak(fakeRoot);
    // A 44-byte WAV header plus 7 frames × 1920 samples × 2 bytes: 44 + 26,880 = 26,924 bytes.
    ASSERT_EQ(real.size(), 44u + 7 * 1920 * 2);  // end of speech at step 2, then a guess of 3 + 2
    EXPECT_EQ(real, expected);
    // With every latent at 0 the audio still carries the Mimi state samples, so the file must hold
    // bytes other than zero.
    EXPECT_NE(real, platform::Bytes(real.size(), 0));
}

}  // namespace
}  // namespace auralith

/*
 * Tests how PocketTtsLayerKeys and PocketTtsMimiKeys find state names in model descriptions.
 * PocketTtsLayerKeys picks the cache, position and flow-LM outputs of a step model and orders them
 * by layer. PocketTtsMimiKeys pairs each Mimi decoder state input with an output and picks the
 * audio output. Most tests write a description to a test-runtime bundle through the fixture's load
 * and run discover on the loaded model; others pass the description itself. The name parsers
 * cacheIndex and trailingNumber are checked alone with tables, and the error tests compare the
 * typed error, its description and its toError text.
 */
#include "Auralith/tts/pockettts/PocketTtsModelKeys.h"

#include <gtest/gtest.h>

#include "Auralith/tts/pockettts/testing/PocketTtsModels.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace ml = platform::ml;
using testmodels::NamedShape;

// The one shape given to every hand-built cache output, so only the names decide how they are
// ordered.
const ml::Shape kCache{2, 1, 512, 16, 64};

// Discovery on a bundle of the test runtime, as the model store runs it.
class PocketTtsModelKeysTest : public ::testing::Test {
protected:
    // Every bundle written by load names this behaviour, which answers any prediction with an
    // empty feature map; these tests only read descriptions, never predict.
    void SetUp() override { runtime_->registerBehaviour("none", [](const ml::TestPrediction&) { return ml::FeatureMap{}; }); }

    // Writes the description as a bundle and loads it back, failing the test if either step fails;
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros need a function returning
    // void.
    ml::Model load(const ml::ModelDescription& description) {
        // The pre-increment names the bundles m1, m2, ..., so several models in one test never
        // overwrite each other.
        const auto bundle = dir_.path() / ("m" + std::to_string(++count_) + ".mlmodelc");
        EXPECT_TRUE(ml::writeTestModelBundle(bundle, description, "none"));
        auto model = ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        return *model;
    }
    // A model whose description has only the given outputs.
    ml::Model loadOutputs(const std::vector<NamedShape>& outputs) { return load(testmodels::describeOutputs(outputs)); }

    // Declared before registration_, which is initialised from it and keeps it registered for the
    // fixture's lifetime; member order is construction order.
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
    int count_ = 0;
};

// cacheIndex reads the signed number between "new_cache_" and the next underscore and maps it to a
// layer: 1, 3, 5 and 11 give 0, 1, 2 and 5. It gives none when no underscore follows the number,
// when the number is empty, has letters or overflows, or when the prefix differs.
TEST(PocketTtsLayerKeysOrdering, CacheIndexAndTrailingNumber) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> caches{
        {"new_cache_1_internal", 0}, {"new_cache_3_x", 1},  {"new_cache_5_", 2},     {"new_cache_11_a_b", 5},
        {"new_cache_0_x", 0},        {"new_cache_-1_x", -1}, {"new_cache_+3_x", 1},  {"new_cache_7", std::nullopt},
        {"new_cache__x", std::nullopt}, {"new_cache_3a_x", std::nullopt}, {"new_cache_-_x", std::nullopt},
        {"cache_1_x", std::nullopt}, {"new_cache_99999999999999999999_x", std::nullopt}};
    // Streaming the name makes a failure report which entry broke.
    for (const auto& [name, index] : caches) EXPECT_EQ(PocketTtsLayerKeys::cacheIndex(name), index) << name;

    // trailingNumber reads the run of decimal digits at the end of a name. Leading zeros are
    // allowed ("var007" gives 7), a minus before the run is not part of it ("x-5" gives 5), and an
    // empty name, a name ending in a non-digit, or a run that overflows gives none.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> trailing{
        {"new_position_9", 9}, {"new_position_10", 10}, {"var007", 7},  {"x-5", 5},
        {"position", std::nullopt}, {"a1b", std::nullopt}, {"", std::nullopt},
        {"x\u00BD", std::nullopt},   // a number character, but not a decimal one
        {"x5\u00BD", std::nullopt},  // the whole run must read as a number
        {"x99999999999999999999", std::nullopt}};
    for (const auto& [name, number] : trailing) EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(name), number) << name;
}

// One six-layer step model with flow-LM outputs, its outputs shuffled. Discovered as cond_step
// (second argument false), cache and position keys come back in layer order and the two flow-LM
// keys stay empty. Discovered as flowlm_step, the same cache keys are found plus transformer_out
// and eos_logit.
TEST_F(PocketTtsModelKeysTest, CondStepOrdersShuffledLayersAndIgnoresLmOutputs) {
    const auto model = loadOutputs(testmodels::shuffled(testmodels::stepModelOutputs(6, true)));
    auto keys = PocketTtsLayerKeys::discover(model, false, 6, "cond_step");
    ASSERT_TRUE(keys) << keys.error().description();
    EXPECT_EQ(keys->cacheKeys, (std::vector<std::string>{
                                   "new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                                   "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                                   "new_cache_9_internal_tensor_assign_2", "new_cache_11_internal_tensor_assign_2"}));
    EXPECT_EQ(keys->positionKeys, (std::vector<std::string>{"new_position_0", "new_position_1", "new_position_2",
                                                            "new_position_3", "new_position_4", "new_position_5"}));
    EXPECT_FALSE(keys->transformerOut);
    EXPECT_FALSE(keys->eosLogit);

    auto lm = PocketTtsLayerKeys::discover(model, true, 6, "flowlm_step");
    ASSERT_TRUE(lm) << lm.error().description();
    EXPECT_EQ(lm->cacheKeys, keys->cacheKeys);
    EXPECT_EQ(lm->transformerOut, "transformer_out");
    EXPECT_EQ(lm->eosLogit, "eos_logit");
}

// Caches: equal indices sort by name (3_a before 3_b), and names without an index come last.
// Positions sort by trailing number (9 before 10), with the unnumbered "position" last. The
// transformer and end-of-speech outputs are told apart only by their shapes, [1, 1, 1024] and [1,
// 1, 1].
TEST_F(PocketTtsModelKeysTest, NamesWithoutIndexLastEqualIndexByNameAndNumbersNumerically) {
    const auto model = loadOutputs({{"new_cache_last", kCache},   {"new_cache_3_b", kCache},  {"new_cache_9_x", kCache},
                                    {"new_cache_3_a", kCache},    {"new_cache_1_x", kCache},  {"new_cache_5_x", kCache},
                                    {"position_10", {1}},         {"position_9", {1}},        {"position_1", {1}},
                                    {"position_0", {1}},          {"position", {1}},          {"position_2", {1}},
                                    {"first_eos", {1, 1, 1}},     {"first_tr", {1, 1, 1024}}, {"second_tr", {1, 1, 1024}},
                                    {"second_eos", {1, 1, 1}}});
    auto keys = PocketTtsLayerKeys::discover(model, true, 6, "flowlm_step");
    ASSERT_TRUE(keys) << keys.error().description();
    EXPECT_EQ(keys->cacheKeys, (std::vector<std::string>{"new_cache_1_x", "new_cache_3_a", "new_cache_3_b",
                                                         "new_cache_5_x", "new_cache_9_x", "new_cache_last"}));
    EXPECT_EQ(keys->positionKeys, (std::vector<std::string>{"position_0", "position_1", "position_2", "position_9",
                                                            "position_10", "position"}));
    // Several of one shape: the first in description order.
    EXPECT_EQ(keys->transformerOut, "first_tr");
    EXPECT_EQ(keys->eosLogit, "first_eos");
}

TEST_F(PocketTtsModelKeysTest, StepDiscoveryErrors) {
    // Takes the outputs by value, so every case removes from its own copy and `full` stays whole.
    const auto outputsWithout = [](std::vector<NamedShape> outputs, const std::string& name) {
        std::erase_if(outputs, [&](const NamedShape& o) { return o.name == name; });
        return outputs;
    };
    const auto full = testmodels::stepModelOutputs(6, true);
    struct Case {
        std::vector<NamedShape> outputs;
        bool isFlowLM;
        int layers;
        PocketTtsLayerKeysDiscoveryError error;
        std::string text;
    };
    // Asking for 24 layers of a six-layer model fails on the cache count. Dropping one position
    // output gives 6 caches against 5 positions. Dropping a flow-LM output fails with flags
    // telling which of the two was found.
    const std::vector<Case> cases{
        {full, false, 24, PocketTtsLayerKeysDiscoveryError::shapeMismatch("cond_step", 24, 6),
         "PocketTTS layer-key discovery on cond_step: expected 24 cache outputs, found 6"},
        {outputsWithout(full, "new_position_3"), false, 6,
         PocketTtsLayerKeysDiscoveryError::positionMismatch("cond_step", 6, 5),
         "PocketTTS layer-key discovery on cond_step: 6 cache outputs but 5 position outputs"},
        {outputsWithout(full, "eos_logit"), true, 6,
         PocketTtsLayerKeysDiscoveryError::missingFlowLMOutputs("flowlm_step", true, false),
         "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)"},
        {outputsWithout(full, "transformer_out"), true, 6,
         PocketTtsLayerKeysDiscoveryError::missingFlowLMOutputs("flowlm_step", false, true),
         "PocketTTS flowlm_step missing flowlm outputs (transformer=false, eos=true)"},
    };
    for (const auto& c : cases) {
        const auto model = loadOutputs(c.outputs);
        // The model name passed here is the one that appears in the error text.
        auto keys = PocketTtsLayerKeys::discover(model, c.isFlowLM, c.layers, c.isFlowLM ? "flowlm_step" : "cond_step");
        ASSERT_FALSE(keys) << c.text;
        EXPECT_EQ(keys.error(), c.error) << c.text;
        EXPECT_EQ(keys.error().description(), c.text);
        EXPECT_EQ(toError(keys.error()).description, c.text);
    }
}

// The description is passed straight to discover, with no bundle.
TEST_F(PocketTtsModelKeysTest, OutputsWithoutArrayConstraintAreIgnored) {
    auto description = testmodels::describeOutputs(testmodels::stepModelOutputs(6, false));
    ml::FeatureDescription plain;
    plain.name = "new_cache_13_x";
    plain.type = ml::FeatureType::multiArray;
    // Typed multiArray but without a shape constraint, so discover skips it. If it were counted,
    // it would sort last (13 is above 11) and there would be seven caches for six layers.
    description.outputs.insert(description.outputs.begin(), plain);
    auto keys = PocketTtsLayerKeys::discover(description, false, 6, "cond_step");
    ASSERT_TRUE(keys) << keys.error().description();
    EXPECT_EQ(keys->cacheKeys.back(), "new_cache_11_internal_tensor_assign_2");
}

// Expected pairs come from the test helpers in the order of mimiStates. stateShapes is keyed by
// input name and holds all 24 states but not the latent input.
TEST_F(PocketTtsModelKeysTest, MimiPairsByNameFirstThenByShapeInNumberOrder) {
    const auto model = load(testmodels::mimiDecoderDescription());
    auto keys = PocketTtsMimiKeys::discover(model);
    ASSERT_TRUE(keys) << keys.error().description();
    EXPECT_EQ(keys->audioOutput, "audio");
    const auto states = testmodels::mimiStates();
    std::vector<PocketTtsMimiKeys::StatePair> expected;
    for (std::size_t i = 0; i < states.size(); ++i)
        expected.push_back({states[i].name, testmodels::mimiStateOutput(states[i], i)});
    // attn0_cache keeps its own output although var_26 has its shape too, so
    // attn1_cache gets var_26; the [1] states take var_33, var_47, ... var_103
    // in number order, not text order.
    EXPECT_EQ(keys->stateMapping, expected);
    EXPECT_EQ(keys->stateShapes.size(), 24u);
    EXPECT_FALSE(keys->stateShapes.contains("latent"));
    EXPECT_EQ(keys->stateShapes.at("attn1_cache"), (std::vector<std::int64_t>{2, 1, 4, 8, 4}));
    EXPECT_EQ(PocketTtsMimiKeys::stateInputNames().size(), 24u);
}

// An extra input that is not in the state list is still given a shape but is not paired. The int64
// flag and latent get no shape. upsample_partial pairs with the output of the same name, and
// conv0_prev pairs by shape with var_2. second_audio_candidate shares that shape but is left
// unused.
TEST_F(PocketTtsModelKeysTest, MimiInputsOutsideTheListAndExtraOutputsAreLeftAlone) {
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("latent", ml::DataType::float32, {1, 1, 1920}),
                ml::arrayFeature("conv0_prev", ml::DataType::float32, {1, 8, 2}),
                ml::arrayFeature("extra_state", ml::DataType::float32, {1, 8, 2}),
                ml::arrayFeature("upsample_partial", ml::DataType::float32, {1, 4, 3})};
    // A scalar int64 feature with no array constraint.
    d.inputs.push_back(ml::FeatureDescription{"flag", ml::FeatureType::int64, false, std::nullopt});
    d.outputs = {ml::arrayFeature("second_audio_candidate", ml::DataType::float32, {1, 8, 2}),
                 ml::arrayFeature("audio_a", ml::DataType::float32, {1, 1, 1920}),
                 ml::arrayFeature("audio_b", ml::DataType::float32, {1, 1, 1920}),
                 ml::arrayFeature("upsample_partial", ml::DataType::float32, {1, 4, 3}),
                 ml::arrayFeature("var_2", ml::DataType::float32, {1, 8, 2})};
    auto keys = PocketTtsMimiKeys::discover(d);
    ASSERT_TRUE(keys) << keys.error().description();
    // Two outputs have the audio shape; the first in description order is taken.
    EXPECT_EQ(keys->audioOutput, "audio_a");
    // "second_audio_candidate" has no trailing number and sorts after var_2.
    EXPECT_EQ(keys->stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"upsample_partial", "upsample_partial"},
                                                                               {"conv0_prev", "var_2"}}));
    EXPECT_EQ(keys->stateShapes.size(), 3u);  // extra_state kept, the int64 flag and latent not
}

// Three state inputs of shape [1, 512, 6] but only two outputs of that shape, because pcm has the
// audio shape. In number order conv0_prev takes var_3 and res0_conv0_prev takes var_20, which
// leaves res0_conv1_prev with no output.
TEST_F(PocketTtsModelKeysTest, MimiDiscoveryErrors) {
    ml::ModelDescription twoForThree;
    twoForThree.inputs = {ml::arrayFeature("latent", ml::DataType::float32, {1, 1, 1920})};
    for (const auto& name : {"conv0_prev", "res0_conv0_prev", "res0_conv1_prev"})
        twoForThree.inputs.push_back(ml::arrayFeature(name, ml::DataType::float32, {1, 512, 6}));
    twoForThree.outputs = {ml::arrayFeature("var_20", ml::DataType::float32, {1, 512, 6}),
                           ml::arrayFeature("pcm", ml::DataType::float32, {1, 1, 1920}),
                           ml::arrayFeature("var_3", ml::DataType::float32, {1, 512, 6})};
    auto unmatched = PocketTtsMimiKeys::discover(load(twoForThree));
    ASSERT_FALSE(unmatched);
    EXPECT_EQ(unmatched.error(),
              PocketTtsMimiKeysDiscoveryError::unmatchedStateInput("res0_conv1_prev", {1, 512, 6}));
    EXPECT_EQ(unmatched.error().description(),
              "PocketTTS Mimi decoder: no output of shape [1, 512, 6] for state input 'res0_conv1_prev'");

    // Dropping res0_conv1_prev leaves two inputs for two outputs. var_3 goes first although var_20
    // is listed first and sorts first as text.
    twoForThree.inputs.pop_back();
    auto paired = PocketTtsMimiKeys::discover(twoForThree);
    ASSERT_TRUE(paired) << paired.error().description();
    EXPECT_EQ(paired->stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"conv0_prev", "var_3"},
                                                                                {"res0_conv0_prev", "var_20"}}));

    // Index 1 is the [1, 1, 1920] pcm output. Its replacement has the two-dimension shape [1,
    // 1920], so no audio output is found.
    ml::ModelDescription silent = twoForThree;
    silent.outputs.erase(silent.outputs.begin() + 1);
    silent.outputs.push_back(ml::arrayFeature("pcm", ml::DataType::float32, {1, 1920}));
    auto missing = PocketTtsMimiKeys::discover(silent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PocketTtsMimiKeysDiscoveryError::Case::missingAudioOutput);
    EXPECT_EQ(toError(missing.error()).description, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

}  // namespace
}  // namespace auralith

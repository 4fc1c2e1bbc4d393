// The published exports' vocabulary files, the checks of their graphs'
// interfaces, and the decision read from their raw scores.

#include <gtest/gtest.h>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/AsrModels.h"
#include "Auralith/asr/TdtModelInference.h"
#include "Auralith/asr/testing/PublishedTdtModels.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using namespace platform::ml;

// Exercises the published-export loader: vocabulary parsing and its refusals, the interface checks
// that AsrModels::fromPublished runs over graphs described on the test runtime, and
// TdtModelInference::decideFromScores over raw joint scores. PublishedInterfaceTest writes each
// described graph as a test bundle and loads it back, so the checks read descriptions the way a
// real load produces them. Each refusal case asserts failure and looks for a fragment of the error
// description, which ties these tests to the wording of the messages.
TEST(PublishedVocabulary, ReadsPiecesAndTheBlank) {
    // Covers a CRLF line and an empty line: the '\r' is dropped and the blank line skipped,
    // leaving four pieces with the blank at id 3.
    auto v = AsrModels::parsePublishedVocabulary("<unk> 0\n\u2581the 1\r\ns 2\n\n<blk> 3\n");
    ASSERT_TRUE(v) << v.error().description;
    EXPECT_EQ(v->blankId, 3);
    EXPECT_EQ(v->pieces.at(1), "\u2581the");
    EXPECT_EQ(v->pieces.at(2), "s");
    EXPECT_EQ(v->pieces.size(), 4u);
    // The size of a real export.
    auto v2 = AsrModels::parsePublishedVocabulary(testing::publishedVocabulary(testing::kV2Tokens));
    ASSERT_TRUE(v2);
    // A v2-sized vocabulary puts the blank at 1024.
    EXPECT_EQ(v2->blankId, 1024);
}

TEST(PublishedVocabulary, RefusesWhatTheDecoderWouldMisread) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // Each text must fail with loadingFailed and a description containing its reason. "-0" is
    // refused even though it equals zero. 2147483647 parses as an int but then fails the density
    // check, because only two pieces are given.
    for (const Case& c : {
             Case{"", "is empty"},
             Case{"a 0\nb 2\n<blk> 3\n", "ids run to 3 but it has 3 pieces"},
             Case{"a 0\nb 1\n", "last piece is not the blank"},
             Case{"<blk> 0\na 1\n", "last piece is not the blank"},
             Case{"a 0\na 0\n<blk> 1\n", "gives id 0 twice"},
             Case{"a0\n<blk> 1\n", "line 1 of the vocabulary is not"},
             Case{"a x\n<blk> 1\n", "line 1 of the vocabulary is not"},
             // Ids: negative, signed, beyond an int, or beyond the pieces there are.
             Case{"a -1\n<blk> 1\n", "line 1 of the vocabulary is not"},
             Case{"a 0\n<blk> -1\n", "line 2 of the vocabulary is not"},
             Case{"<blk> -0\n", "line 1 of the vocabulary is not"},
             Case{"a 0\n<blk> -2147483648\n", "line 2 of the vocabulary is not"},
             Case{"a 0\nb +1\n<blk> 2\n", "line 2 of the vocabulary is not"},
             Case{"a 0\n<blk> 2147483648\n", "line 2 of the vocabulary is not"},
             Case{"a 0\n<blk> 99999999999999999999\n", "line 2 of the vocabulary is not"},
             Case{"a 0\n<blk> 2147483647\n", "ids run to 2147483647 but it has 2 pieces"},
         }) {
        auto v = AsrModels::parsePublishedVocabulary(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_TRUE(isAsrModelsError(v.error(), AsrModelsError::Case::loadingFailed));
        EXPECT_NE(v.error().description.find(c.reason), std::string::npos) << v.error().description;
    }
}

// The interfaces are checked from the graphs' descriptions; these bundles
// describe the published graphs (or a mistaken variant) on the test runtime.
class PublishedInterfaceTest : public ::testing::Test {
protected:
    // Every bundle names the behaviour "unused", so it is registered before any bundle is loaded;
    // it returns an empty map.
    void SetUp() override {
        runtime_->registerBehaviour("unused", [](const TestPrediction&) -> platform::Result<FeatureMap> {
            return FeatureMap{};
        });
    }
    // Every axis goes in as a range: a fixed dimension d becomes {d, d}, and an open one becomes
    // {1, open} with 1 in the enumerated shape. fixedDimension therefore sees fixed sizes only
    // where the graph has them.
    Model described(const std::string& name, const OnnxGraph& graph) {
        ModelDescription d;
        auto feature = [](const OnnxTensorInfo& t) {
            FeatureDescription f = arrayFeature(t.name, t.type, {});
            auto& c = *f.multiArrayConstraint;
            c.shapeConstraint.kind = ShapeConstraint::Kind::range;
            for (const auto& dim : t.dims) {
                c.shape.push_back(dim.value_or(1));
                c.shapeConstraint.sizeRangeForDimension.push_back(
                    dim ? SizeRange{*dim, *dim} : SizeRange{1, std::nullopt});
            }
            return f;
        };
        for (const auto& t : graph.inputs) d.inputs.push_back(feature(t));
        for (const auto& t : graph.outputs) d.outputs.push_back(feature(t));
        EXPECT_TRUE(writeTestModelBundle(dir_ / (name + ".mlmodelc"), d, "unused"));
        auto loaded = Model::load(dir_ / (name + ".mlmodelc"));
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().description);
        // A failed load is recorded by the EXPECT_TRUE above and returns an empty Model, so the
        // case fails later instead of aborting here.
        return loaded ? *loaded : Model();
    }
    // Builds a separate-layout set for the given token count, whose vocabulary agrees with the
    // joiner's scores; each case changes one part of it.
    PublishedParakeetGraphs separate(int tokenCount) {
        PublishedParakeetGraphs g;
        g.encoder = described("encoder", testing::publishedEncoderGraph(tokenCount, 5));
        g.decoder = described("decoder", testing::sherpaDecoderGraph());
        g.joiner = described("joiner", testing::sherpaJoinerGraph(tokenCount));
        g.vocabulary = testing::publishedVocabulary(tokenCount);
        return g;
    }

    // The registration below installs runtime_ for the test's lifetime; it is declared after
    // runtime_, so it is built from an initialized pointer.
    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
};

// Names must come out as the test graphs list them at each position, including the exporter's odd
// state names. A v3 vocabulary gives blank 8192 and version v3, and no preprocessor is set.
TEST_F(PublishedInterfaceTest, TakesTheNamesFromTheGraphsByPosition) {
    auto m = AsrModels::fromPublished(separate(testing::kV3Tokens));
    ASSERT_TRUE(m) << m.error().description;
    const auto& p = *m->published;
    EXPECT_EQ(m->layout, AsrModelLayout::publishedSeparate);
    EXPECT_EQ(m->version, AsrModelVersion::v3);
    EXPECT_FALSE(m->preprocessor);
    EXPECT_EQ(p.blankId(), 8192);
    EXPECT_EQ(p.features, "audio_signal");
    EXPECT_EQ(p.featuresLength, "length");
    EXPECT_EQ(p.encoded, "outputs");
    EXPECT_EQ(p.encodedLength, "encoded_lengths");
    EXPECT_EQ(p.stateIn1, "states.1");
    EXPECT_EQ(p.stateIn2, "onnx::Slice_3");
    EXPECT_EQ(p.stateOut2, "162");
    EXPECT_EQ(p.predictionOutput, "outputs");
    EXPECT_EQ(p.jointDecoder, "decoder_outputs");
}

TEST_F(PublishedInterfaceTest, RefusesGraphsThatAreNotTheExports) {
    struct Case {
        const char* name;
        std::function<void(PublishedParakeetGraphs&)> change;
        const char* reason;
    };
    // Each case starts from a valid v3 set and breaks one thing. 513 tokens match neither version;
    // a v2 joiner gives 1025 + 5 = 1030 scores against 8193 tokens; int64 targets break the
    // int32-only rule; 80 features break axis 1 of the encoder input.
    const std::vector<Case> cases = {
        {"a vocabulary of neither generation",
         [](auto& g) { g.vocabulary = testing::publishedVocabulary(513); }, "neither Parakeet TDT 0.6B"},
        {"scores for another vocabulary",
         [&](auto& g) { g.joiner = described("j2", testing::sherpaJoinerGraph(testing::kV2Tokens)); },
         "gives 1030 scores, but the vocabulary has 8193 tokens"},
        {"int64 targets",
         [&](auto& g) {
             auto graph = testing::sherpaDecoderGraph();
             graph.inputs[0].type = DataType::int64;
             g.decoder = described("d2", graph);
         },
         "targets input \"targets\" holds int64"},
        {"80 features",
         [&](auto& g) {
             auto graph = testing::publishedEncoderGraph(testing::kV3Tokens, 5);
             graph.inputs[0].dims[1] = 80;
             g.encoder = described("e2", graph);
         },
         "has 80 on axis 1, not 128"},
        {"no joiner", [](auto& g) { g.joiner.reset(); }, "needs a decoder and a joiner"},
        {"both layouts",
         [&](auto& g) { g.decoderJoint = described("f", testing::fusedDecoderJointGraph(testing::kV3Tokens)); },
         "not both"},
    };
    for (const auto& c : cases) {
        auto g = separate(testing::kV3Tokens);
        c.change(g);
        auto m = AsrModels::fromPublished(std::move(g));
        ASSERT_FALSE(m) << c.name;
        EXPECT_NE(m.error().description.find(c.reason), std::string::npos) << c.name << ": " << m.error().description;
    }
}

TEST_F(PublishedInterfaceTest, FindsTheFusedGraphByName) {
    // The fused set has no decoder or joiner, as fromPublished requires for that layout.
    PublishedParakeetGraphs g;
    g.encoder = described("encoder", testing::publishedEncoderGraph(testing::kV2Tokens, 5));
    g.decoderJoint = described("fused", testing::fusedDecoderJointGraph(testing::kV2Tokens));
    g.vocabulary = testing::publishedVocabulary(testing::kV2Tokens);
    auto m = AsrModels::fromPublished(g);
    ASSERT_TRUE(m) << m.error().description;
    EXPECT_EQ(m->layout, AsrModelLayout::publishedFused);
    EXPECT_EQ(m->version, AsrModelVersion::v2);
    EXPECT_EQ(m->published->stateOut1, "output_states_1");

    auto graph = testing::fusedDecoderJointGraph(testing::kV2Tokens);
    // Renaming one state input makes its lookup by name return null, which check reports as the
    // state missing.
    graph.inputs[3].name = "h";
    g.decoderJoint = described("renamed", graph);
    auto renamed = AsrModels::fromPublished(g);
    ASSERT_FALSE(renamed);
    EXPECT_NE(renamed.error().description.find("has no state"), std::string::npos) << renamed.error().description;
}

// Builds a [1, 1, 1, n] array, the [N, T, U, scores] shape the exports give, holding the values in
// order.
MultiArray scores(std::vector<float> values) {
    auto a = *MultiArray::make({1, 1, 1, static_cast<std::int64_t>(values.size())}, DataType::float32);
    for (std::size_t i = 0; i < values.size(); ++i) a.set(static_cast<std::int64_t>(i), values[i]);
    return a;
}

TEST(PublishedScores, DecideTokenDurationAndShare) {
    JointDecision d;
    // Four tokens (the blank last), three durations; equal best tokens: the lower id.
    ASSERT_TRUE(TdtModelInference::decideFromScores(scores({1, 3, 3, 0, 0.5f, 2, -1}), 4, 3, false, d));
    EXPECT_EQ(d.token, 1);
    EXPECT_EQ(d.durationBin, 1);
    const double share = std::exp(3.0) / (std::exp(1.0) + 2 * std::exp(3.0) + std::exp(0.0));
    EXPECT_NEAR(d.probability, share, 1e-6);
    EXPECT_FALSE(d.topKIds);

    // With top-k requested, all four tokens come back in descending score order, with the tie at 3
    // ordered lower id first.
    ASSERT_TRUE(TdtModelInference::decideFromScores(scores({1, 3, 3, 0, 0.5f, 2, -1}), 4, 3, true, d));
    EXPECT_EQ(*d.topKIds, (std::vector<int>{1, 2, 0, 3}));
    EXPECT_EQ(*d.topKLogits, (std::vector<float>{3, 3, 1, 0}));

    // Four tokens and three durations need seven values, so three values are refused as
    // processingFailed.
    auto wrong = TdtModelInference::decideFromScores(scores({1, 2, 3}), 4, 3, false, d);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(isASRError(wrong.error(), ASRError::Case::processingFailed));
    EXPECT_NE(wrong.error().description.find("Joint scores have 3 values"), std::string::npos);
}

}  // namespace
}  // namespace auralith

// The published Parakeet TDT exports on ONNX Runtime, as generated graphs
// with their interfaces: the decoder reproduces a scripted token sequence in
// both layouts and both vocabulary sizes, and a wrong reading of the graphs
// (blank, score split, state) decodes a wrong one.

#include <gtest/gtest.h>

#include <fstream>

#include "Auralith/asr/AsrManager.h"
#include "Auralith/asr/TdtDecoderV3.h"
#include "Auralith/asr/testing/PublishedTdtModels.h"
#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using namespace platform::ml;
using testing::ScriptedFrame;

struct Layout {
    const char* name;
    bool fused;
    int tokenCount;
};
// By its name: CTest's list of tests must not carry the bytes of a pointer.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class PublishedTdtOnnxTest : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override { PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(registry_)); }

    Model bundle(const std::string& name, const OnnxGraph& graph) {
        const auto dir = dir_.path() / (name + ".mlmodelc");
        EXPECT_TRUE(testing::writePublishedBundle(dir, graph, name + ".onnx"));
        auto m = Model::load(dir, {}, registry_);
        EXPECT_TRUE(m) << (m ? "" : m.error().description);
        return m ? *m : Model();
    }

    AsrModels models(const Layout& layout, bool checkCount = true) {
        PublishedParakeetGraphs g;
        g.encoder = bundle("encoder", testing::publishedEncoderGraph(layout.tokenCount, 5));
        if (layout.fused) {
            g.decoderJoint = bundle("decoder_joint", testing::fusedDecoderJointGraph(layout.tokenCount, checkCount));
        } else {
            g.decoder = bundle("decoder", testing::sherpaDecoderGraph());
            g.joiner = bundle("joiner", testing::sherpaJoinerGraph(layout.tokenCount, checkCount));
        }
        g.vocabulary = testing::publishedVocabulary(layout.tokenCount);
        auto made = AsrModels::fromPublished(std::move(g));
        EXPECT_TRUE(made) << (made ? "" : made.error().description);
        return *made;
    }

    static ASRConfig configFor(const PublishedTdtInterface& p, std::optional<int> blank = std::nullopt) {
        TdtConfig tdt = TdtConfig::defaultValue();
        tdt.blankId = blank.value_or(p.blankId());
        return ASRConfig(16000, tdt, p.hiddenSize);
    }

    // One decode call as the recogniser makes it for a published set.
    static platform::Result<TdtHypothesis> decode(const AsrModels& m, TdtDecoderState& state,
                                                  const MultiArray& frames, int adjustment, int offset, bool last,
                                                  const PublishedTdtInterface* interface = nullptr,
                                                  std::optional<int> blank = std::nullopt) {
        const PublishedTdtInterface& p = interface ? *interface : *m.published;
        TdtDecoderV3 decoder(configFor(p, blank));
        TdtDecodeArguments a;
        a.encoderOutput = frames;
        a.encoderSequenceLength = a.actualAudioFrames = static_cast<int>(frames.shape()[2]);
        a.decoderModel = m.decoder;
        a.jointModel = m.joint;
        a.decoderState = &state;
        a.contextFrameAdjustment = adjustment;
        a.globalFrameOffset = offset;
        a.isLastChunk = last;
        a.published = &p;
        return decoder.decode(a);
    }

    RuntimeRegistry registry_;
    testsupport::TempDir dir_;
};

// Blank jumps, three tokens on one frame, the largest token, the other
// generation's blank id, ten tokens on one frame, and a last token whose
// duration reaches past the end.
std::vector<ScriptedFrame> mixedScript(int tokenCount) {
    std::vector<ScriptedFrame> s(18);
    s[1].blankDuration = 3;
    s[4].tokens = {{11, 0}, {12, 0}, {13, 2}};
    s[6].tokens = {{tokenCount - 2, 1}};
    s[7].tokens = {{tokenCount == testing::kV3Tokens ? 1024 : 1023, 1}};
    s[8].blankDuration = 4;
    for (int i = 0; i < 10; ++i) s[14].tokens.push_back({20 + i, 0});
    s[15].tokens = {{40, 4}};
    return s;
}

TEST_P(PublishedTdtOnnxTest, DecodesTheScriptedSequence) {
    const auto m = models(GetParam());
    ASSERT_TRUE(m.published);
    EXPECT_EQ(m.published->layout, GetParam().fused ? AsrModelLayout::publishedFused : AsrModelLayout::publishedSeparate);
    EXPECT_EQ(m.version, GetParam().tokenCount == testing::kV3Tokens ? AsrModelVersion::v3 : AsrModelVersion::v2);
    const auto script = mixedScript(GetParam().tokenCount);
    const auto expected = testing::expectedDecode(script);
    auto state = *TdtDecoderState::init(2);
    auto h = decode(m, state, testing::scriptedEncoderOutput(script, GetParam().tokenCount), 0, 0, true);
    ASSERT_TRUE(h) << h.error().description;
    EXPECT_EQ(h->ySequence, expected.tokens);
    EXPECT_EQ(h->timestamps, expected.frames);
    EXPECT_EQ(h->tokenDurations, expected.durations);
    for (float c : h->tokenConfidences) EXPECT_GT(c, 0.99f);
    EXPECT_EQ(state.lastToken, 40);
    EXPECT_FALSE(state.timeJump);
}

TEST_P(PublishedTdtOnnxTest, CarriesTheDecoderAcrossCalls) {
    const auto m = models(GetParam());
    std::vector<ScriptedFrame> script(40);
    for (int t = 1; t < 40; t += 3) script[static_cast<std::size_t>(t)].tokens = {{100 + t, 1}};
    script[17].tokens = {{300, 0}, {301, 0}};
    script[18].tokens = {{302, 4}};  // runs two frames into the second call
    const auto expected = testing::expectedDecode(script);
    const std::vector<ScriptedFrame> first(script.begin(), script.begin() + 20), second(script.begin() + 20, script.end());
    int before = 0;
    for (int f : expected.frames)
        if (f < 20) ++before;

    auto state = *TdtDecoderState::init(2);
    auto a = decode(m, state, testing::scriptedEncoderOutput(first, GetParam().tokenCount), 0, 0, false);
    ASSERT_TRUE(a) << a.error().description;
    EXPECT_EQ(state.timeJump, 2);
    auto b = decode(m, state, testing::scriptedEncoderOutput(second, GetParam().tokenCount, before), 0, 20, true);
    ASSERT_TRUE(b) << b.error().description;
    std::vector<int> tokens = a->ySequence, frames = a->timestamps;
    tokens.insert(tokens.end(), b->ySequence.begin(), b->ySequence.end());
    frames.insert(frames.end(), b->timestamps.begin(), b->timestamps.end());
    EXPECT_EQ(tokens, expected.tokens);
    EXPECT_EQ(frames, expected.frames);
}

// The fixture's own sensitivity: reading the scores or the blank wrongly
// gives another text, so a decoder that did would fail the tests above.
TEST_P(PublishedTdtOnnxTest, AWrongReadingDecodesAWrongText) {
    const auto m = models(GetParam());
    const auto script = mixedScript(GetParam().tokenCount);
    const auto expected = testing::expectedDecode(script);
    const auto frames = testing::scriptedEncoderOutput(script, GetParam().tokenCount);

    PublishedTdtInterface shifted = *m.published;  // the blank's score taken for a duration
    shifted.tokenCount -= 1;
    shifted.durationCount += 1;
    auto state = *TdtDecoderState::init(2);
    auto h = decode(m, state, frames, 0, 0, true, &shifted);
    EXPECT_TRUE(!h || h->ySequence != expected.tokens);

    const int otherBlank = GetParam().tokenCount == testing::kV3Tokens ? 1024 : 8192;
    state = *TdtDecoderState::init(2);
    h = decode(m, state, frames, 0, 0, true, nullptr, otherBlank);
    EXPECT_TRUE(!h || h->ySequence != expected.tokens);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PublishedTdtOnnxTest,
                         ::testing::Values(Layout{"ThreeGraphsV2", false, testing::kV2Tokens},
                                           Layout{"ThreeGraphsV3", false, testing::kV3Tokens},
                                           Layout{"FusedV2", true, testing::kV2Tokens},
                                           Layout{"FusedV3", true, testing::kV3Tokens}),
                         [](const auto& info) { return std::string(info.param.name); });

// A decoder that kept the fused graph's state after a blank would feed the
// next run a state that consumed the label twice: the graph no longer gives
// the frame's token, so the text loses it.
TEST(PublishedFusedGraph, AStateKeptAfterABlankAnswersWrongly) {
    RuntimeRegistry registry;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(registry));
    testsupport::TempDir dir;
    ASSERT_TRUE(testing::writePublishedBundle(dir / "f.mlmodelc", testing::fusedDecoderJointGraph(testing::kV2Tokens),
                                              "f.onnx"));
    auto fused = Model::load(dir / "f.mlmodelc", {}, registry);
    ASSERT_TRUE(fused) << fused.error().description;
    std::vector<ScriptedFrame> script(2);
    script[1].tokens = {{7, 1}};
    const auto frames = testing::scriptedEncoderOutput(script, testing::kV2Tokens);
    auto frame = [&](std::int64_t t) {
        auto f = *MultiArray::make({1, 1024, 1}, DataType::float32);
        for (std::int64_t i = 0; i < 1024; ++i) f.setAt({0, i, 0}, frames.getAt({0, i, t}));
        return f;
    };
    auto run = [&](const MultiArray& h, const MultiArray& c, std::int64_t t) {
        auto target = *MultiArray::make({1, 1}, DataType::int32);
        target.set(0, 1024);  // the label: nothing emitted yet
        auto length = *MultiArray::make({1}, DataType::int32);
        length.set(0, 1);
        FeatureMap in{{"encoder_outputs", frame(t)}, {"targets", target}, {"target_length", length},
                      {"input_states_1", h}, {"input_states_2", c}};
        auto out = fused->prediction(DictionaryFeatureProvider(std::move(in)));
        EXPECT_TRUE(out) << out.error().description;
        const auto scores = multiArrayFeature(*out, "outputs")->toFloats();
        const int token = static_cast<int>(std::max_element(scores.begin(), scores.begin() + testing::kV2Tokens) -
                                           scores.begin());
        return std::tuple{token, *multiArrayFeature(*out, "output_states_1"), *multiArrayFeature(*out, "output_states_2")};
    };
    const auto zeros = *MultiArray::make({2, 1, 640}, DataType::float32);
    auto [blank, h1, c1] = run(zeros, zeros, 0);
    EXPECT_EQ(blank, 1024);
    EXPECT_EQ(std::get<0>(run(zeros, zeros, 1)), 7);  // the state left as it was
    EXPECT_NE(std::get<0>(run(h1, c1, 1)), 7);  // the state kept after the blank
}

// The whole recogniser on a published export: host features, the encoder,
// the decoder; a window is not padded to 15 s.
class PublishedAsrManagerOnnxTest : public ::testing::TestWithParam<bool> {};

TEST_P(PublishedAsrManagerOnnxTest, TranscribesThroughTheEncoder) {
    RuntimeRegistry registry;
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(registry));
    testsupport::TempDir dir;
    auto load = [&](const std::string& name, const OnnxGraph& graph) {
        EXPECT_TRUE(testing::writePublishedBundle(dir / (name + ".mlmodelc"), graph, name + ".onnx"));
        return *Model::load(dir / (name + ".mlmodelc"), {}, registry);
    };
    PublishedParakeetGraphs g;
    g.encoder = load("encoder", testing::publishedEncoderGraph(testing::kV2Tokens, 500, 4));
    if (GetParam()) {
        g.decoderJoint = load("decoder_joint", testing::fusedDecoderJointGraph(testing::kV2Tokens, false));
    } else {
        g.decoder = load("decoder", testing::sherpaDecoderGraph());
        g.joiner = load("joiner", testing::sherpaJoinerGraph(testing::kV2Tokens, false));
    }
    g.vocabulary = testing::publishedVocabulary(testing::kV2Tokens);
    auto models = AsrModels::fromPublished(std::move(g));
    ASSERT_TRUE(models) << models.error().description;

    platform::ManualExecutor ex;
    // A cache of its own on this executor: the shared one's prewarm would
    // come back to this executor after the test has ended.
    auto manager = AsrManager::create(ASRConfig::defaultValue(), *models,
                                      {&ex, &ex, std::make_shared<MLArrayCache>(ex), dir.path()});
    // 2.56 s: 256 feature frames, 32 encoder frames, a token on frames 2, 6, ..., 30.
    const std::vector<float> audio(40960, 0.01f);
    auto state = *TdtDecoderState::init(2);
    auto handle = platform::spawn(ex, manager->transcribe(audio, &state));
    ASSERT_TRUE(ex.runUntil([&] { return handle.done(); }, std::chrono::seconds(60)));
    auto result = handle.value();
    ASSERT_TRUE(result) << result.error().description;
    std::string expected;
    for (int frame = 2; frame < 32; frame += 4) expected += (expected.empty() ? "w" : " w") + std::to_string(500 + frame / 4);
    EXPECT_EQ(result->text, expected);
    ASSERT_EQ(result->tokenTimings->size(), 8u);
    EXPECT_DOUBLE_EQ((*result->tokenTimings)[0].startTime, 0.16);
}

// The catalogue's stand-ins copy the onnx-asr files' interfaces; loaded as
// the catalogue loads a downloaded model, they make a fused set of either generation.
TEST(PublishedCatalogueStandIns, MakeAFusedSetOfEitherGeneration) {
    PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(OnnxModelRuntime::open());
    testsupport::TempDir dir;
    for (std::int64_t blank : {1024, 8192}) {
        ASSERT_TRUE(writeOnnxModel(dir / "encoder.onnx", standin::parakeetEncoder()));
        ASSERT_TRUE(writeOnnxModel(dir / "decoder_joint.onnx", standin::parakeetDecoderJoint(blank)));
        PublishedParakeetGraphs g;
        auto encoder = Model::loadGraph(dir / "encoder.onnx");
        auto fused = Model::loadGraph(dir / "decoder_joint.onnx");
        ASSERT_TRUE(encoder && fused);
        g.encoder = *encoder;
        g.decoderJoint = *fused;
        g.vocabulary = standin::parakeetVocabulary(blank);
        auto m = AsrModels::fromPublished(std::move(g));
        ASSERT_TRUE(m) << m.error().description;
        EXPECT_EQ(m->layout, AsrModelLayout::publishedFused);
        EXPECT_EQ(m->published->blankId(), blank);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PublishedAsrManagerOnnxTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Fused" : "ThreeGraphs"); });

}  // namespace
}  // namespace auralith

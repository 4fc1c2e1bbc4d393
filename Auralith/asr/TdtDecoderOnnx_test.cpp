// The decoder on ONNX Runtime with generated graphs that compute what the
// test runtime's toy networks compute: the padded step buffers, the in-place
// LSTM state and the int32 outputs must make the same decode on both.

#include <gtest/gtest.h>

#include "Auralith/asr/TdtDecoderV3.h"
#include "Auralith/asr/testing/TdtModels.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/ml/testing/OnnxFixture.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using namespace platform::ml;
using testing::kTestHidden;

// Builds the same decoder and joint twice, as bundles for the test runtime and as ONNX graphs,
// both sized with 8192, so one decode can run on either pair.
class TdtDecoderOnnxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without ONNX Runtime the fixture skips rather than fails.
        PARLOWEN_REQUIRE_ONNXRUNTIME_OR_SKIP(registerOnnxRuntime(registry_));
        // Both runtimes sit in one registry; each bundle names the runtime that loads it.
        registry_.add(runtime_);
        testing::registerToyModels(*runtime_, 8192);
        testing::writeToyBundles(dir_.path(), 1, kTestHidden);
        onnxBundle("OnnxDecoder", testing::toyLstmGraph(), testing::predictionDescription(1));
        onnxBundle("OnnxJoint", testing::toyJointGraph(kTestHidden, 8192), testing::jointDescription(kTestHidden, false));
    }
    // Writes model.onnx and a bundle description naming the ONNX runtime and that file, in
    // name.mlmodelc under the temp dir.
    void onnxBundle(const std::string& name, const OnnxGraph& graph, const ModelDescription& description) {
        const auto dir = dir_.path() / (name + ".mlmodelc");
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(writeOnnxModel(dir / "model.onnx", graph));
        ASSERT_TRUE(writeModelBundle(dir, description, kOnnxRuntimeName, R"({"model":"model.onnx"})"));
    }
    // On failure it records a non-fatal failure and returns a default Model, so the test still
    // reaches its own checks.
    Model load(const std::string& name) {
        auto m = Model::load(dir_.path() / (name + ".mlmodelc"), {}, registry_);
        EXPECT_TRUE(m) << (m ? "" : m.error().description);
        return m ? *m : Model();
    }

    RuntimeRegistry registry_;
    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    testsupport::TempDir dir_;
};

TEST_F(TdtDecoderOnnxTest, BothRuntimesDecodeTheSameTokens) {
    std::vector<std::vector<float>> frames(40, std::vector<float>{8192, 0, 1, 0.5f});
    frames[2] = {5, 0, 1, 0.9f};
    frames[6] = {7, 8, 0, 0.8f};  // two tokens at one frame
    frames[11] = {9, 0, 3, 0.7f};
    frames[20] = {5, 0, 2, 0.6f};
    frames[37] = {6, 0, 0, 0.4f};
    struct Run {
        TdtHypothesis hypothesis;
        std::vector<float> hidden, cell;
    };
    auto run = [&](const std::string& decoder, const std::string& joint) {
        // One state runs through both chunks: the LSTM arrays and last token must carry across
        // calls.
        auto state = *TdtDecoderState::init(1);
        TdtDecoderV3 v3(ASRConfig(16000, TdtConfig::defaultValue(), kTestHidden));
        std::optional<Run> out;
        // Two calls over the same 40 frames. The second gets context adjustment -20 and global
        // offset 20, and only it is marked last.
        for (int chunk = 0; chunk < 2; ++chunk) {
            TdtDecodeArguments a;
            a.encoderOutput = testing::encoderOutput(frames, kTestHidden);
            a.encoderSequenceLength = 40;
            a.actualAudioFrames = 40;
            // Models are loaded anew for each chunk; only the state carries between calls.
            a.decoderModel = load(decoder);
            a.jointModel = load(joint);
            a.decoderState = &state;
            a.contextFrameAdjustment = chunk == 0 ? 0 : -20;
            a.isLastChunk = chunk == 1;
            a.globalFrameOffset = chunk * 20;
            auto h = v3.decode(a);
            EXPECT_TRUE(h) << (h ? "" : h.error().description);
            // The EXPECT above has already recorded the failure; a failed first chunk leaves out
            // empty and trips the ASSERT below.
            if (!h) return out;
            // Tokens from the second chunk are appended field by field to the first chunk's
            // hypothesis.
            if (out) {
                for (std::size_t i = 0; i < h->ySequence.size(); ++i) {
                    out->hypothesis.ySequence.push_back(h->ySequence[i]);
                    out->hypothesis.timestamps.push_back(h->timestamps[i]);
                    out->hypothesis.tokenDurations.push_back(h->tokenDurations[i]);
                    out->hypothesis.tokenConfidences.push_back(h->tokenConfidences[i]);
                }
            } else {
                out = Run{std::move(*h), {}, {}};
            }
        }
        // The final LSTM arrays are compared too, so the in-place state updates must agree and not
        // just the tokens.
        out->hidden = state.hiddenState.toFloats();
        out->cell = state.cellState.toFloats();
        return out;
    };
    auto onTest = run("Decoder", "JointDecision");
    auto onOnnx = run("OnnxDecoder", "OnnxJoint");
    ASSERT_TRUE(onTest && onOnnx);
    EXPECT_FALSE(onTest->hypothesis.ySequence.empty());
    EXPECT_EQ(onOnnx->hypothesis.ySequence, onTest->hypothesis.ySequence);
    EXPECT_EQ(onOnnx->hypothesis.timestamps, onTest->hypothesis.timestamps);
    EXPECT_EQ(onOnnx->hypothesis.tokenDurations, onTest->hypothesis.tokenDurations);
    // Exact equality, floats included: both runtimes must produce identical confidences.
    EXPECT_EQ(onOnnx->hypothesis.tokenConfidences, onTest->hypothesis.tokenConfidences);
    EXPECT_EQ(onOnnx->hidden, onTest->hidden);
    EXPECT_EQ(onOnnx->cell, onTest->cell);
}

TEST_F(TdtDecoderOnnxTest, ARuntimeFailureIsAnError) {
    // A joint graph whose duration output has two elements: the runtime's
    // result cannot land in the one-element backing.
    auto graph = testing::toyJointGraph(kTestHidden, 8192);
    // The duration output is widened to {1, 1, 2}.
    graph.outputs[2].dims = {1, 1, 2};
    // The last node is replaced by e2 concatenated with itself on axis 2, and a Cast to ONNX int32
    // (6) then yields the two-element duration.
    graph.nodes.back() = {"Concat", {"e2", "e2"}, {"e2x2"}, {{"axis", 2, {}}}};
    graph.nodes.push_back({"Cast", {"e2x2"}, {"duration"}, {{"to", 6, {}}}});
    auto d = testing::jointDescription(kTestHidden, false);
    // The description declares the same two-element shape as the graph.
    d.outputs[2] = arrayFeature("duration", DataType::int32, {1, 1, 2});
    onnxBundle("BadJoint", graph, d);
    auto state = *TdtDecoderState::init(1);
    TdtDecoderV3 v3(ASRConfig(16000, TdtConfig::defaultValue(), kTestHidden));
    TdtDecodeArguments a;
    a.encoderOutput = testing::encoderOutput(std::vector<std::vector<float>>(4, {5, 0, 1, 0.5f}), kTestHidden);
    a.encoderSequenceLength = a.actualAudioFrames = 4;
    a.decoderModel = load("OnnxDecoder");
    a.jointModel = load("BadJoint");
    a.decoderState = &state;
    auto h = v3.decode(a);
    // The decode must fail with an error in the ML domain.
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().domain, kMLErrorDomain);
    // A failed decode leaves no last token in the state.
    EXPECT_FALSE(state.lastToken);
}

}  // namespace
}  // namespace auralith

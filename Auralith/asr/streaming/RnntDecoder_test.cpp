/*
 * Tests the decoder with toy prediction and joint networks registered on a test model runtime that
 * records each prediction call. Each test writes model bundles into a temporary directory, loads
 * them and decodes small encoder outputs built from per-frame value lists. The recorded calls show
 * which tokens reached the prediction network. The cases cover the frame range, the
 * end-of-utterance stop, the two-token cap, carry-over and reset of state, missing outputs, and
 * arrays read through strides.
 */
#include "Auralith/asr/streaming/RnntDecoder.h"

#include <gtest/gtest.h>

#include "Auralith/asr/testing/TdtModels.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

using namespace platform::ml;
using platform::Result;
using testing::kTestHidden;

// The decoder tests' toy networks (see TdtTestModels.h): the joint emits a
// frame's first value, then its second (0: none), then the blank.
class RnntDecoderTest : public ::testing::Test {
protected:
    // Behaviours are keyed by the name passed to writeTestModelBundle, so make's default names
    // select the toy LSTM and the toy joint.
    void SetUp() override {
        runtime_->registerBehaviour("lstm", testing::toyLstm);
        runtime_->registerBehaviour("joint", testing::toyJoint(RnntDecoder::blankId, false));
    }

    // Writes both bundles, loads them and builds a decoder; another behaviour name or description
    // swaps out one network.
    RnntDecoder make(const std::string& prediction = "lstm", const std::string& joint = "joint",
                     ModelDescription predictionDescription = testing::predictionDescription(1)) {
        const auto p = dir_ / (prediction + ".mlmodelc");
        const auto j = dir_ / (joint + ".mlmodelc");
        EXPECT_TRUE(writeTestModelBundle(p, predictionDescription, prediction));
        EXPECT_TRUE(writeTestModelBundle(j, testing::jointDescription(kTestHidden, false), joint));
        auto decoder = RnntDecoder::make(*Model::load(p), *Model::load(j));
        EXPECT_TRUE(decoder);
        return std::move(*decoder);
    }

    // Collects the first value of the targets input of every recorded lstm call, in call order.
    std::vector<double> targetsFed() const {
        std::vector<double> targets;
        for (const auto& call : runtime_->predictions("lstm")) {
            const auto& value = call.inputs.at("targets");
            targets.push_back(value.multiArrayValue()->getLogical(0));
        }
        return targets;
    }

    std::shared_ptr<TestModelRuntime> runtime_ = std::make_shared<TestModelRuntime>();
    ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
};

// Builds the encoder output with one frame per inner list, for the toy joint to read.
MultiArray frames(const std::vector<std::vector<float>>& values) { return testing::encoderOutput(values, kTestHidden); }

TEST_F(RnntDecoderTest, NothingToDecodeRunsNoModel) {
    auto decoder = make();
    // A frameLimit of 0 leaves an empty range. A zero-length time axis with the limit lifted, and
    // a first frame past the only frame, are empty too, and none of these calls reaches a model.
    auto empty = decoder.decode(frames({{5}, {6}}), 0, 0, false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tokenIds.empty());
    EXPECT_FALSE(empty->eouDetected);
    auto none = MultiArray::make({1, kTestHidden, 0}, DataType::float32);
    auto noFrames = decoder.decode(*none, 0, 4, true);
    ASSERT_TRUE(noFrames);
    EXPECT_TRUE(noFrames->tokenIds.empty());
    EXPECT_TRUE(decoder.decode(frames({{5}}), 1, 4, false)->tokenIds.empty());
    EXPECT_TRUE(runtime_->predictions().empty());
}

TEST_F(RnntDecoderTest, TheFrameLimitBoundsTheDecodeUnlessLifted) {
    auto decoder = make();
    // Limit 2 stops before frame 2, lifting it decodes all three, and starting at 1 with limit 9
    // clamps to T = 3. resetState keeps each call independent of the previous last token.
    EXPECT_EQ(decoder.decode(frames({{5}, {6}, {7}}), 0, 2, false)->tokenIds, (std::vector<std::int64_t>{5, 6}));
    decoder.resetState();
    EXPECT_EQ(decoder.decode(frames({{5}, {6}, {7}}), 0, 2, true)->tokenIds, (std::vector<std::int64_t>{5, 6, 7}));
    decoder.resetState();
    EXPECT_EQ(decoder.decode(frames({{5}, {6}, {7}}), 1, 9, false)->tokenIds, (std::vector<std::int64_t>{6, 7}));
}

TEST_F(RnntDecoderTest, TheEndOfUtteranceTokenStopsTheCallAndLeavesTheState) {
    auto decoder = make();
    const auto h = decoder.hState();
    const auto c = decoder.cState();
    // 1024 is eouId, and the joint answers it on the first step, so nothing is emitted and the
    // state arrays stay the very same objects.
    auto first = decoder.decode(frames({{1024}, {5}}), 0, 2, false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->tokenIds.empty());
    EXPECT_TRUE(first->eouDetected);
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
    EXPECT_TRUE(decoder.hState().isSameArray(h));
    EXPECT_TRUE(decoder.cState().isSameArray(c));

    // Tokens before it are kept; frames after it are not decoded.
    auto later = decoder.decode(frames({{5}, {1024}, {7}}), 0, 3, false);
    EXPECT_EQ(later->tokenIds, (std::vector<std::int64_t>{5}));
    EXPECT_TRUE(later->eouDetected);
    EXPECT_EQ(decoder.lastToken(), 5);
}

TEST_F(RnntDecoderTest, AtMostTwoTokensPerFrameAndTheBlankStepRunsOnTheSecond) {
    auto decoder = make();
    // Frame 0 has two tokens, frame 1 is blank: the blank step feeds the second token.
    auto result = decoder.decode(frames({{5, 6}, {RnntDecoder::blankId}}), 0, 2, false);
    EXPECT_EQ(result->tokenIds, (std::vector<std::int64_t>{5, 6}));
    // The trace is: the blank for the first step, 5 for the second step on frame 0, then 6 for
    // frame 1's only step, which the joint answers with the blank.
    EXPECT_EQ(targetsFed(), (std::vector<double>{1026, 5, 6}));
    // The state carries over to the next call: the first step feeds 6 again.
    runtime_->clearRecords();
    EXPECT_EQ(decoder.decode(frames({{7}}), 0, 1, false)->tokenIds, (std::vector<std::int64_t>{7}));
    EXPECT_EQ(targetsFed().front(), 6);
}

TEST_F(RnntDecoderTest, AJointThatNeverAnswersBlankEmitsTwoTokensPerFrame) {
    auto counter = std::make_shared<int>(0);
    // The counter makes the joint answer 1, 2, 3 and so on, never the blank. Each of the three
    // frames therefore hits the two-emission cap, giving six tokens and six prediction calls.
    runtime_->registerBehaviour("eager", [counter](const TestPrediction&) -> Result<FeatureMap> {
        auto token = MultiArray::make({1, 1, 1}, DataType::int32);
        token->set(0, ++*counter);
        auto zero = MultiArray::make({1, 1, 1}, DataType::float32);
        auto duration = MultiArray::make({1, 1, 1}, DataType::int32);
        return FeatureMap{{"token_id", *token}, {"token_prob", *zero}, {"duration", *duration}};
    });
    auto decoder = make("lstm", "eager");
    auto result = decoder.decode(frames({{0}, {0}, {0}}), 0, 3, false);
    EXPECT_EQ(result->tokenIds, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(runtime_->predictions("lstm").size(), 6u);
}

TEST_F(RnntDecoderTest, AfterResetTheFirstStepFeedsTheBlankWithZeroStates) {
    auto decoder = make();
    ASSERT_TRUE(decoder.decode(frames({{5, 6}}), 0, 1, false));
    // This check confirms that the state moved away from zero before the reset.
    EXPECT_NE(decoder.hState().toFloats()[0], 0.0f);
    decoder.resetState();
    runtime_->clearRecords();
    ASSERT_TRUE(decoder.decode(frames({{7}}), 0, 1, false));
    // After resetState, the first recorded call feeds 1026 with all-zero h_in and c_in.
    const auto first = runtime_->predictions("lstm").front();
    EXPECT_EQ(first.inputs.at("targets").multiArrayValue()->getLogical(0), 1026);
    for (const char* state : {"h_in", "c_in"}) {
        const auto values = first.inputs.at(state).multiArrayValue()->toFloats();
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0; })) << state;
    }
}

// A prediction network that leaves one output out; the description marks it optional.
TEST_F(RnntDecoderTest, AMissingOutputFailsWithItsNameAndKeepsWhatChangedBefore) {
    // For each output, a behaviour returns the toy network's result without it. With decoder or
    // token_id missing, no token is recorded. With h_out or c_out missing, token 5 was already set
    // as the last token. In every case hState stays the same array.
    for (std::string missing : {"decoder", "h_out", "c_out", "token_id"}) {
        SCOPED_TRACE(missing);
        const bool inJoint = missing == "token_id";
        const std::string name = "drop_" + missing;
        runtime_->registerBehaviour(name, [missing, inJoint](const TestPrediction& call) -> Result<FeatureMap> {
            auto out = inJoint ? testing::toyJoint(RnntDecoder::blankId, false)(call) : testing::toyLstm(call);
            out->erase(missing);
            return out;
        });
        auto prediction = testing::predictionDescription(1);
        auto joint = testing::jointDescription(kTestHidden, false);
        for (auto* list : {&prediction.outputs, &joint.outputs})
            for (auto& f : *list)
                if (f.name == missing) f.isOptional = true;
        const auto p = dir_ / (name + "_p.mlmodelc");
        const auto j = dir_ / (name + "_j.mlmodelc");
        // Only the network that drops the output gets the new behaviour; the other keeps its toy
        // behaviour.
        ASSERT_TRUE(writeTestModelBundle(p, prediction, inJoint ? "lstm" : name));
        ASSERT_TRUE(writeTestModelBundle(j, joint, inJoint ? name : "joint"));
        auto decoder = *RnntDecoder::make(*Model::load(p), *Model::load(j));
        const auto h = decoder.hState();
        auto result = decoder.decode(frames({{5}}), 0, 1, false);
        ASSERT_FALSE(result);
        EXPECT_TRUE(isRnntDecoderError(result.error(), RnntDecoderError::Case::missingOutput));
        EXPECT_EQ(result.error().description, "RNNT decoder missing expected output: " + missing);
        const bool emitted = missing == "h_out" || missing == "c_out";
        EXPECT_EQ(decoder.lastToken(), emitted ? 5 : RnntDecoder::blankId);
        EXPECT_TRUE(decoder.hState().isSameArray(h));
    }
}

// The last step of a longer prediction output, and an encoder output whose
// memory is time-major (strides [F·D, 1, D]), are read through their strides.
TEST_F(RnntDecoderTest, LongerPredictionOutputsAndStridedEncoderOutputsAreReadThroughStrides) {
    // Wraps the toy output in a two-step array whose step 0 is -1 everywhere, so reading any step
    // but the last would change the joint's input.
    runtime_->registerBehaviour("lstm2", [](const TestPrediction& call) -> Result<FeatureMap> {
        auto out = testing::toyLstm(call);
        const auto step = *out->at("decoder").multiArrayValue();
        auto two = MultiArray::make({1, 640, 2}, DataType::float32);
        for (std::int64_t i = 0; i < 640; ++i) {
            two->setAt({0, i, 0}, -1);  // an older step that must not be read
            two->setAt({0, i, 1}, step.getAt({0, i, 0}));
        }
        out->insert_or_assign("decoder", *two);
        return out;
    });
    auto description = testing::predictionDescription(1);
    // The first description output is the decoder output, widened to two steps to match the
    // two-step array.
    description.outputs[0] = arrayFeature("decoder", DataType::float32, {1, 640, 2});
    auto decoder = make("lstm2", "joint", description);

    auto timeMajor = testing::encoderOutput({{5, 6}, {7}, {8}}, kTestHidden, true);
    // With strides [3·D, 1, D], element (0, i, t) sits at offset t·D + i. Frame 0 yields 5 and 6,
    // and frames 1 and 2 yield 7 and 8.
    auto view = MultiArray::view(timeMajor, {1, kTestHidden, 3}, {3 * kTestHidden, 1, kTestHidden}, 0);
    ASSERT_TRUE(view);
    auto result = decoder.decode(*view, 0, 3, false);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->tokenIds, (std::vector<std::int64_t>{5, 6, 7, 8}));
}

}  // namespace
}  // namespace auralith

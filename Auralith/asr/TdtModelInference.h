#pragma once

// The layer between the greedy TDT decode loop and the models: a
// stride-aware view of the encoder output, the joint network's reusable
// input provider, the buffers one decode reuses for every step, the joint
// step with its output checks, and the decoder-projection copy.
//
// Model contract (shapes outermost first; hidden = ASRConfig.encoderHiddenSize):
//   prediction network  in  "targets" int32 [1, 1], "target_length" int32 [1],
//                            "h_in"/"c_in" float32 [layers, 1, 640]
//                       out "decoder" float32 [1, 640, 1] or [1, 1, 640],
//                            "h_out"/"c_out" float32 [layers, 1, 640]
//   joint network       in  "encoder_step" float32 [1, hidden, 1], "decoder_step" float32 [1, 640, 1]
//                       out "token_id" int32, "token_prob" float32, "duration" int32 (one element each),
//                            optionally "top_k_ids" int32 [k] and "top_k_logits" float32 [k]
// Every check fails with ASRError.processingFailed; the models' own errors
// and allocation errors pass through unchanged.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/Feature.h"
#include "platform/ml/Model.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

// A validated view of an encoder output [1, hidden, T] or [1, T, hidden]
// (float32), read in place through its strides. Valid while the array's
// contents stay as they are.
struct EncoderFrameView {
    int hiddenSize = 0;
    int count = 0;  // usable frames: min(time axis size, valid length)
    platform::ml::MultiArray array;
    int timeAxis = 2;
    int hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;  // arrays of the ml layer never have negative strides: always 0
    const float* basePointer = nullptr;

    static platform::Result<EncoderFrameView> make(const platform::ml::MultiArray& encoderOutput,
                                                   std::int64_t validLength, int expectedHiddenSize);

    // Copies the `hiddenSize` values of frame `index` to `destination`, one
    // every `destinationStride` floats.
    platform::Status copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

// The joint network's inputs: "encoder_step" and "decoder_step", the two
// arrays fixed at construction. Refilling them in place changes what the
// next prediction sees without a new provider.
class ReusableJointInputProvider final : public platform::ml::FeatureProvider {
public:
    ReusableJointInputProvider(platform::ml::MultiArray encoderStep, platform::ml::MultiArray decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}
    std::vector<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;
    std::size_t featureCount() const override { return 2; }
    const platform::ml::MultiArray& encoderStep() const { return encoderStep_; }
    const platform::ml::MultiArray& decoderStep() const { return decoderStep_; }

private:
    platform::ml::MultiArray encoderStep_;
    platform::ml::MultiArray decoderStep_;
};

// Inputs of a published graph under the names the graph gives them. The
// arrays are refilled in place between runs, so one provider serves a decode.
class NamedInputProvider final : public platform::ml::FeatureProvider {
public:
    void set(std::string name, platform::ml::MultiArray array);
    std::vector<std::string> featureNames() const override;
    std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;
    std::size_t featureCount() const override { return entries_.size(); }

private:
    std::vector<std::pair<std::string, platform::ml::MultiArray>> entries_;
};

// The buffers of one decode, made once at its start and reused by every step.
struct TdtInferenceBuffers {
    platform::ml::MultiArray target;          // int32 [1, 1]
    platform::ml::MultiArray targetLength;    // int32 [1], holds 1
    platform::ml::MultiArray encoderStep;     // aligned float32 [1, hidden, 1]
    platform::ml::MultiArray decoderStep;     // aligned float32 [1, 640, 1]
    platform::ml::MultiArray tokenIdBacking;  // int32 [1, 1, 1]
    platform::ml::MultiArray tokenProbBacking;  // float32 [1, 1, 1]
    platform::ml::MultiArray durationBacking;   // int32 [1, 1, 1]
    float* encoderStepPointer = nullptr;
    std::int64_t encoderStepStride = 0;  // the step buffer's stride along its second axis (16)
    std::shared_ptr<ReusableJointInputProvider> jointInput;
    // The fused published graph's new LSTM state, kept only when it emits a token.
    platform::ml::MultiArray pendingHidden;   // float32 [2, 1, 640]
    platform::ml::MultiArray pendingCell;     // float32 [2, 1, 640]

    static platform::Result<TdtInferenceBuffers> make(int hiddenSize);
};

// What one joint run decided.
struct JointDecision {
    int token = 0;
    float probability = 0;
    int durationBin = 0;
    // Filled only when top-K was asked for and the model gives both outputs;
    // reused from step to step.
    std::optional<std::vector<int>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

class TdtModelInference {
public:
    static constexpr int kDecoderHiddenSize = 640;

    // Shared by every model run of a decode; its output backings are
    // replaced just before each run. One decode at a time.
    platform::ml::PredictionOptions predictionOptions;

    // Makes the options' output backings exactly these (name, array) pairs.
    // Sets used before are kept aside and swapped back in, so a decode that
    // alternates between the joint's and the prediction network's backings
    // allocates nothing once each set has been used.
    void setOutputBackings(std::initializer_list<std::pair<std::string_view, platform::ml::MultiArray>> backings);

    // Copies the 640 values of a decoder output [1, 640, 1] or [1, 1, 640]
    // into `destination` (float32 [1, 640, 1]) or, without one, into a new
    // zeroed aligned array; returns the destination.
    static platform::Result<platform::ml::MultiArray> normalizeDecoderProjection(
        const platform::ml::MultiArray& projection, const std::optional<platform::ml::MultiArray>& destination);

    // Copies frame `frameIndex` into the encoder step buffer, runs the joint
    // network on the buffers' provider (the decoder step must already be in
    // place) with the one-element backings, and reads and checks its outputs
    // into `decision`. Top-K is read only when `withTopK`.
    platform::Status runJointPrepared(const EncoderFrameView& view, std::int64_t frameIndex,
                                      const TdtInferenceBuffers& buffers, const platform::ml::Model& jointModel,
                                      bool withTopK, JointDecision& decision);
    // The same without the copy: the encoder step buffer already holds the frame.
    platform::Status runJointOnSteps(const TdtInferenceBuffers& buffers, const platform::ml::Model& jointModel,
                                     bool withTopK, JointDecision& decision);

    // How many of the best tokens a published joiner's scores give the
    // language filter.
    static constexpr int kTopK = 10;

    // A decision from a published joiner's raw scores: `tokenCount` token
    // scores (the blank last), then `durationCount` duration scores. The best
    // token (the lowest id on ties), its softmax share among the token scores,
    // the best duration class; the kTopK best tokens with their scores when
    // asked. Fails when the scores do not number tokenCount + durationCount.
    static platform::Status decideFromScores(const platform::ml::MultiArray& scores, int tokenCount,
                                             int durationCount, bool withTopK, JointDecision& decision);
    // Runs a published joiner or decoder-joint on `inputs` with the given
    // output backings and decides from its `scoresName` output.
    platform::Status runScoresJoint(const platform::ml::Model& graph, const platform::ml::FeatureProvider& inputs,
                                    std::initializer_list<std::pair<std::string_view, platform::ml::MultiArray>> backings,
                                    std::string_view scoresName, int tokenCount, int durationCount, bool withTopK,
                                    JointDecision& decision);

    // The named output as int32 / float32 values in storage order; nothing
    // when it is absent or not an array; an error for another element type.
    static platform::Result<std::optional<std::vector<int>>> readOptionalInt32Array(
        const platform::ml::FeatureProvider& outputs, std::string_view name);
    static platform::Result<std::optional<std::vector<float>>> readOptionalFloat32Array(
        const platform::ml::FeatureProvider& outputs, std::string_view name);

private:
    using Backings = std::map<std::string, platform::ml::MultiArray, std::less<>>;
    std::vector<Backings> spareBackings_;
    // The joint network's outputs, refilled by every joint step.
    platform::ml::DictionaryFeatureProvider jointOutputs_;
};

}  // namespace auralith

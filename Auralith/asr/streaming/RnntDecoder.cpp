/*
 * Greedy RNN-T decoding over the frames of a [1, D, T] encoder output. For each frame, the
 * prediction network is fed the last emitted token and the stored h and c state, and the joint
 * network turns its output and the frame into one token id. A blank moves on to the next frame; an
 * ordinary token is recorded and becomes the next input, with the new state; the end-of-utterance
 * id ends the call at once. Failures from array creation or model runs are passed on, and a
 * missing model output becomes an RnntDecoderError carrying its name.
 */
#include "Auralith/asr/streaming/RnntDecoder.h"

#include "Auralith/asr/ASRError.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;

std::string RnntDecoderError::description() const { return "RNNT decoder missing expected output: " + name; }

// The case's integer value is the error code in kRnntDecoderErrorDomain, which is what
// isRnntDecoderError matches.
platform::Error toError(const RnntDecoderError& error) {
    return platform::Error::make(kRnntDecoderErrorDomain, static_cast<int>(error.kind), "missingOutput",
                                 error.description());
}

bool isRnntDecoderError(const platform::Error& error, RnntDecoderError::Case kind) {
    return error.is(kRnntDecoderErrorDomain, static_cast<int>(kind));
}

namespace {

std::unexpected<platform::Error> missing(const char* name) {
    return platform::fail(toError(RnntDecoderError::missingOutput(name)));
}

}  // namespace

RnntDecoder::RnntDecoder(ml::Model decoderModel, ml::Model jointModel, ml::MultiArray h, ml::MultiArray c)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), hState_(std::move(h)),
      cState_(std::move(c)) {}

// Both states are float32 arrays of shape [layers, 1, hiddenSize], here [1, 1, 640]; resetState
// zeroes them before the decoder is returned.
Result<RnntDecoder> RnntDecoder::make(ml::Model decoderModel, ml::Model jointModel) {
    auto h = ml::MultiArray::make({layers, 1, hiddenSize}, ml::DataType::float32);
    if (!h) return platform::fail(h.error());
    auto c = ml::MultiArray::make({layers, 1, hiddenSize}, ml::DataType::float32);
    if (!c) return platform::fail(c.error());
    RnntDecoder decoder(std::move(decoderModel), std::move(jointModel), std::move(*h), std::move(*c));
    decoder.resetState();
    return decoder;
}

void RnntDecoder::resetState() {
    hState_.zero();
    cState_.zero();
    // With blank as the last token, the first prediction step after a reset feeds the blank id
    // with zero states.
    lastToken_ = blankId;
}

Result<ml::MultiArray> RnntDecoder::encoderFrame(const ml::MultiArray& encoderOutput, std::int64_t t,
                                                 std::int64_t featureSize) {
    auto frame = ml::MultiArray::make({1, featureSize, 1}, ml::DataType::float32);
    if (!frame) return frame;
    auto* out = frame->dataAs<float>();
    // Reads each element through logical indices, so a time-major layout works; t must be below T,
    // which decode ensures.
    for (std::int64_t i = 0; i < featureSize; ++i) out[i] = static_cast<float>(encoderOutput.getAt({0, i, t}));
    return frame;
}

Result<ml::MultiArray> RnntDecoder::lastDecoderStep(const ml::MultiArray& decoderOutput) {
    const std::int64_t hidden = decoderOutput.shape()[1];
    // decode calls this only for outputs with two or more time steps, so shape[2] - 1 is at least
    // 1.
    const std::int64_t last = decoderOutput.shape()[2] - 1;
    auto step = ml::MultiArray::make({1, hidden, 1}, ml::DataType::float32);
    if (!step) return step;
    auto* out = step->dataAs<float>();
    for (std::int64_t i = 0; i < hidden; ++i) out[i] = static_cast<float>(decoderOutput.getAt({0, i, last}));
    return step;
}

// The four prediction inputs are a [1, 1] int32 token, a [1] int32 length of 1, and the current h
// and c state arrays.
Result<ml::DictionaryFeatureProvider> RnntDecoder::makeDecoderInput(std::int32_t token) const {
    auto targets = ml::MultiArray::make({1, 1}, ml::DataType::int32);
    if (!targets) return platform::fail(targets.error());
    *targets->dataAs<std::int32_t>() = token;
    auto length = ml::MultiArray::make({1}, ml::DataType::int32);
    if (!length) return platform::fail(length.error());
    *length->dataAs<std::int32_t>() = 1;
    return ml::DictionaryFeatureProvider(
        {{"targets", *targets}, {"target_length", *length}, {"h_in", hState_}, {"c_in", cState_}});
}

Result<RnntDecoder::DecodeResult> RnntDecoder::decode(const ml::MultiArray& encoderOutput, std::int64_t firstFrame,
                                                      std::int64_t frameLimit, bool liftLimit) {
    // A null array or a wrong rank is reported as an ASRError processing failure, not as an
    // RnntDecoderError.
    if (!encoderOutput || encoderOutput.rank() != 3)
        return platform::fail(toError(ASRError::processingFailed("Encoder output must have rank 3")));
    const std::int64_t frames = encoderOutput.shape()[2];
    const std::int64_t featureSize = encoderOutput.shape()[1];
    // Example: with T = 3 and frameLimit = 2, frames 0 and 1 are decoded, or all three with
    // liftLimit. A firstFrame at or past the end returns an empty result and runs no model.
    const std::int64_t end = liftLimit ? frames : std::min(frames, frameLimit);
    DecodeResult result;
    if (firstFrame >= end) return result;

    for (std::int64_t t = firstFrame; t < end; ++t) {
        auto frame = encoderFrame(encoderOutput, t, featureSize);
        if (!frame) return platform::fail(frame.error());
        // At most maxSymbolsPerStep (2) tokens are emitted per frame. After the second, decoding
        // moves to the next frame without a blank step on this one.
        for (int emission = 0; emission < maxSymbolsPerStep; ++emission) {
            auto input = makeDecoderInput(lastToken_);
            if (!input) return platform::fail(input.error());
            auto prediction = decoderModel_.prediction(*input);
            if (!prediction) return platform::fail(prediction.error());
            auto decoderOut = ml::multiArrayFeature(*prediction, "decoder");
            if (!decoderOut) return missing("decoder");
            ml::MultiArray step = *decoderOut;
            // A prediction output with two or more time steps is cut to its last step; a
            // single-step output is used as it is.
            if (step.rank() == 3 && step.shape()[2] >= 2) {
                auto last = lastDecoderStep(step);
                if (!last) return platform::fail(last.error());
                step = std::move(*last);
            }
            auto joint = jointModel_.prediction(
                ml::DictionaryFeatureProvider({{"encoder_step", *frame}, {"decoder_step", step}}));
            if (!joint) return platform::fail(joint.error());
            auto tokenArray = ml::multiArrayFeature(*joint, "token_id");
            if (!tokenArray || tokenArray->count() < 1) return missing("token_id");
            const auto k = static_cast<std::int32_t>(tokenArray->getLogical(0));
            // End of utterance returns at once with the tokens so far; lastToken_ and the states
            // stay as the last ordinary token left them.
            if (k == eouId) {
                result.eouDetected = true;
                return result;
            }
            // On a blank the frame is done and nothing is updated, so the next frame's first step
            // feeds the same token and state again.
            if (k == blankId) break;
            result.tokenIds.push_back(k);
            // lastToken_ is set before h_out and c_out are read, so a missing state output leaves
            // the token advanced but the states unchanged.
            lastToken_ = k;
            auto h = ml::multiArrayFeature(*prediction, "h_out");
            if (!h) return missing("h_out");
            auto c = ml::multiArrayFeature(*prediction, "c_out");
            if (!c) return missing("c_out");
            hState_ = std::move(*h);
            cState_ = std::move(*c);
        }
    }
    return result;
}

}  // namespace auralith

#pragma once

// Greedy RNN-T decoding of a streaming encoder's output with the
// end-of-utterance model's prediction and joint networks. The prediction
// network's recurrent state and the last emitted token carry over from one
// call to the next, so consecutive chunks decode as one stream.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"

namespace auralith {

struct RnntDecoderError {
    enum class Case { missingOutput };
    Case kind = Case::missingOutput;
    std::string name;

    static RnntDecoderError missingOutput(std::string name) { return {Case::missingOutput, std::move(name)}; }
    // "RNNT decoder missing expected output: <name>"
    std::string description() const;
};

inline constexpr const char* kRnntDecoderErrorDomain = "RnntDecoderError";
platform::Error toError(const RnntDecoderError& error);
bool isRnntDecoderError(const platform::Error& error, RnntDecoderError::Case kind);

class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<std::int64_t> tokenIds;  // ordinary tokens only
        bool eouDetected = false;
    };

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int hiddenSize = 640;
    static constexpr int layers = 1;

    // Both models loaded by the caller; the state starts reset. Fails only
    // when the state arrays cannot be made.
    static platform::Result<RnntDecoder> make(platform::ml::Model decoderModel, platform::ml::Model jointModel);

    // Zero states, last token the blank.
    void resetState();

    // Frames from `firstFrame` up to min(T, frameLimit) (or T with
    // `liftLimit`), at most two emissions per frame; stops at the
    // end-of-utterance token. A failure discards this call's tokens, but
    // state changes made before it stay.
    platform::Result<DecodeResult> decode(const platform::ml::MultiArray& encoderOutput, std::int64_t firstFrame,
                                          std::int64_t frameLimit, bool liftLimit);

    const platform::ml::MultiArray& hState() const { return hState_; }
    const platform::ml::MultiArray& cState() const { return cState_; }
    std::int32_t lastToken() const { return lastToken_; }

    // Frame t of a [1, D, T] encoder output as a fresh [1, D, 1] array, read through strides.
    static platform::Result<platform::ml::MultiArray> encoderFrame(const platform::ml::MultiArray& encoderOutput,
                                                                   std::int64_t t, std::int64_t featureSize);
    // The last time step of a [1, H, T] prediction output as a fresh [1, H, 1] array.
    static platform::Result<platform::ml::MultiArray> lastDecoderStep(const platform::ml::MultiArray& decoderOutput);
    platform::Result<platform::ml::DictionaryFeatureProvider> makeDecoderInput(std::int32_t token) const;

private:
    RnntDecoder(platform::ml::Model decoderModel, platform::ml::Model jointModel, platform::ml::MultiArray h,
                platform::ml::MultiArray c);

    platform::ml::Model decoderModel_;
    platform::ml::Model jointModel_;
    platform::ml::MultiArray hState_;
    platform::ml::MultiArray cState_;
    std::int32_t lastToken_ = blankId;
};

}  // namespace auralith

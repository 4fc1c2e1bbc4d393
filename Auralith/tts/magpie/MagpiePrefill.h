#pragma once

// Fills a decoder KV cache with a speaker's voice prompt before the first
// audio frame: either in one call of the optional decoder_prefill model, or
// frame by frame through decoder_step (for installations without it). Also
// builds the text-free encoder inputs of the unconditional branch used by
// classifier-free guidance. Holds no per-generation state.

#include <cstdint>
#include <span>
#include <utility>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/magpie/MagpieKvCache.h"
#include "platform/ml/Model.h"
#include "platform/runtime/Error.h"

namespace auralith {

struct MagpiePrefill {
    explicit MagpiePrefill(platform::ml::Model decoderStep);

    static const AppLogger& logger();

    // `speakerContext` holds contextLength × dModel floats, frame after frame.
    // Leaves the cache at position contextLength.
    platform::Status prefill(const platform::ml::Model& prefillModel, std::span<const float> speakerContext,
                             std::int64_t contextLength, std::int64_t dModel,
                             const platform::ml::MultiArray& encoderOutput, const platform::ml::MultiArray& encoderMask,
                             MagpieKvCache& cache) const;
    // One decoder_step call per context frame; a failure at frame t leaves
    // the cache holding the frames before t.
    platform::Status prefillStepwise(std::span<const float> speakerContext, std::int64_t contextLength,
                                     std::int64_t dModel, const platform::ml::MultiArray& encoderOutput,
                                     const platform::ml::MultiArray& encoderMask, MagpieKvCache& cache) const;

    // A float32 encoder output of `encoderOutputShape`, all zeros, and a
    // float32 mask [1, textLength] that is 1 only at its first position.
    static platform::Result<std::pair<platform::ml::MultiArray, platform::ml::MultiArray>>
    makeUnconditionalEncoderInputs(const platform::ml::Shape& encoderOutputShape, std::int64_t textLength);
    // Copies `values` in order into a dense float32 array of at least that many elements.
    static void copyFloats(std::span<const float> values, const platform::ml::MultiArray& destination);

    platform::ml::Model decoderStep;
};

}  // namespace auralith

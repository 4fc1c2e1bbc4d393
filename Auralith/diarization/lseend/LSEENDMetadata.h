#pragma once

// What an LS-EEND model says about itself: the configuration document kept in
// its creator metadata under "config", decoded. Every size of the front end,
// the state tensors and the diarizer comes from here; none is written into
// the code. Also the six state tensors the model carries from call to call.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

// The model's streaming state, in the order of its state inputs. Copies of
// the record share the tensors (they are array handles).
struct LSEENDState {
    static constexpr std::size_t kCount = 6;
    // "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale".
    static const std::array<std::string_view, kCount>& inputNames();
    // The same with "_new": the outputs that replace them.
    static const std::array<std::string_view, kCount>& outputNames();

    std::array<platform::ml::MultiArray, kCount> tensors;

    // Zeros into every tensor, in place.
    void zero() const;
    // Independent aligned copies of the six tensors.
    platform::Result<LSEENDState> deepCopy() const;
    // Copies each tensor's values into the same-position tensor of `other`.
    platform::Status copyInto(const LSEENDState& other) const;
};

struct LSEENDMetadata {
    std::int64_t chunkSize = 0;
    float frameDurationSeconds = 0;
    std::int64_t maxSpeakers = 0;
    std::int64_t sampleRate = 0;
    std::int64_t maxNspks = 0;
    std::int64_t hopLength = 0;
    std::int64_t winLength = 0;
    std::int64_t nMels = 0;
    std::int64_t contextSize = 0;
    std::int64_t subsampling = 0;
    std::int64_t convDelay = 0;
    std::int64_t nUnits = 0;
    std::int64_t nHeads = 0;
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    // A JSON document with all sixteen keys, written either as the field
    // names or in snake_case ("n_mels"); no key has a default. Errors are
    // the JSON layer's.
    static platform::Result<LSEENDMetadata> decode(std::string_view json);
    // All sixteen fields under their field names, in declaration order.
    std::string encode() const;

    // The smallest power of two that is at least winLength.
    std::int64_t nFFT() const;
    // Mel frames in one model input.
    std::int64_t inputFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    std::int64_t headDim() const { return nHeads == 0 ? 0 : nUnits / nHeads; }

    // Refuses, with initializationFailed, sizes the streaming arithmetic
    // cannot work with: a rate, chunk, hop, subsampling or mel count below 1,
    // a negative delay, negative context, or a hop longer than the transform;
    // and any size above 2^20, chunks above 2^22 samples, model inputs or
    // state tensors above 2^24 values, which no real model has and which
    // would overflow or exhaust memory. Call it before any other arithmetic
    // on the sizes.
    platform::Status validate() const;

    // Six zero tensors shaped for this model (aligned arrays).
    platform::Result<LSEENDState> makeInitialState() const;

    friend bool operator==(const LSEENDMetadata&, const LSEENDMetadata&) = default;
};

// "n_mels" → "nMels"; leading and trailing underscores are kept and a key
// without inner underscores stays as it is.
std::string snakeToCamelKey(std::string_view key);

}  // namespace auralith

#pragma once

// What the token-and-duration transducer decoder carries from chunk to chunk
// (`TdtDecoderState`), what one decode returns (`TdtHypothesis`), and the
// configuration of version-2 style model sets (`TdtDecoderV2`).

#include <optional>
#include <vector>

#include "Auralith/asr/ASRConfig.h"
#include "platform/ml/Feature.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

// The prediction network's state of one audio stream. Copies share the two
// LSTM arrays (the numbers change in place as the network runs) but keep
// their own optional fields. Not synchronised: one decode at a time.
struct TdtDecoderState {
    static constexpr int kHiddenSize = 640;

    platform::ml::MultiArray hiddenState;  // float32 [layers, 1, 640]
    platform::ml::MultiArray cellState;    // float32 [layers, 1, 640]
    std::optional<int> lastToken;
    std::optional<platform::ml::MultiArray> predictorOutput;
    std::optional<int> timeJump;

    // A fresh state: zeroed aligned arrays, nothing cached. Fails with the
    // aligned allocation's error, leaving nothing allocated.
    static platform::Result<TdtDecoderState> init(int layers);
    // The same for the long-audio and streaming recognisers. A failed
    // allocation is reported, never fatal: this is library code and the
    // caller decides what a failed stream means.
    static platform::Result<TdtDecoderState> make(int layers);

    // Back to a fresh stream without allocating: the same arrays, zeroed.
    void reset();
    // Takes "h_out" and "c_out" (each only when present as an array) from a
    // prediction-network result; nothing else changes.
    void update(const platform::ml::FeatureProvider& outputs);
};

struct TdtHypothesis {
    float score = 0;
    std::vector<int> ySequence;
    std::optional<TdtDecoderState> decState;
    std::vector<int> timestamps;  // global encoder frame per token
    std::vector<int> tokenDurations;
    std::vector<float> tokenConfidences;
    std::optional<int> lastToken;

    // Score 0, no tokens, `decState` the given state, no last token.
    static TdtHypothesis empty(const TdtDecoderState& state);
};

// Decoding for the version-2 style model sets: the same decoder with blank 1024.
struct TdtDecoderV2 {
    static constexpr int kBlankId = 1024;
    ASRConfig config;
    explicit TdtDecoderV2(const ASRConfig& config);
};

}  // namespace auralith

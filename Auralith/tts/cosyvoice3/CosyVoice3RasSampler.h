#pragma once

// Repetition-aware sampling of the next speech token from the language
// model's logits: a nucleus draw (top-p mass, at most top-k candidates),
// replaced by a draw from the whole distribution without the drawn token when
// that token already occurs often enough among the most recent ones. The
// generator is a seedable SplitMix64, so a run is reproducible from its seed;
// a queue of tokens can be replayed instead of sampling. One caller at a time.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith {

// SplitMix64 whose outputs become floats in [0, 1) with 24 random bits.
struct SeedableRng {
    std::uint64_t state = 0;
    float nextFloat();
};

class CosyVoice3RasSampler {
public:
    static constexpr std::uint64_t defaultSeed = 0xDEADBEEF;

    // Seed 0 stands for defaultSeed.
    CosyVoice3RasSampler(float topP, int topK, int winSize, float tauR, int vocabSize, std::uint64_t seed);

    // Replaces the queue of tokens to return instead of sampling, from its start.
    void setSeedQueue(std::vector<std::int32_t> ids);

    // The next token id. A queued token comes back without looking at the
    // logits; otherwise there must be exactly vocabSize logits (else
    // invalidShape). `decoded` is the history, oldest first.
    platform::Result<std::int32_t> sample(std::span<const float> logits, std::span<const std::int32_t> decoded);

    float topP() const { return topP_; }
    int topK() const { return topK_; }
    int winSize() const { return winSize_; }
    float tauR() const { return tauR_; }
    int vocabSize() const { return vocabSize_; }
    const SeedableRng& rng() const { return rng_; }
    const std::vector<std::int32_t>& seedQueue() const { return seedQueue_; }
    std::size_t seedIdx() const { return seedIdx_; }

private:
    float topP_;
    int topK_;
    int winSize_;
    float tauR_;
    int vocabSize_;
    SeedableRng rng_;
    std::vector<std::int32_t> seedQueue_;
    std::size_t seedIdx_ = 0;
    // Reused between calls: the distribution and the candidate order.
    std::vector<float> probabilities_;
    std::vector<std::int32_t> order_;
};

}  // namespace auralith

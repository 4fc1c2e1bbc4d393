/*
 * Chooses the next token in steps. A queued token is returned first; otherwise the logits become
 * probabilities, a nucleus is drawn from, and that draw is replaced by a second draw over the
 * whole distribution when the token repeats too often in the recent history. Each draw takes one
 * generator step, so a call takes zero, one or two steps, and this fixes how a seed maps to
 * output.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3RasSampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "Auralith/foundation/SplitMix64.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"

namespace auralith {

float SeedableRng::nextFloat() {
    // The top 24 bits; the mixer's last xor-shift leaves them as they are.
    return static_cast<float>(splitMix64Next(state) >> 40) / 16777216.0f;
}

// Seed 0 is replaced by defaultSeed, so both seeds produce the same tokens.
CosyVoice3RasSampler::CosyVoice3RasSampler(float topP, int topK, int winSize, float tauR, int vocabSize,
                                           std::uint64_t seed)
    : topP_(topP),
      topK_(topK),
      winSize_(winSize),
      tauR_(tauR),
      vocabSize_(vocabSize),
      rng_{seed == 0 ? defaultSeed : seed} {}

void CosyVoice3RasSampler::setSeedQueue(std::vector<std::int32_t> ids) {
    seedQueue_ = std::move(ids);
    seedIdx_ = 0;
}

platform::Result<std::int32_t> CosyVoice3RasSampler::sample(std::span<const float> logits,
                                                            std::span<const std::int32_t> decoded) {
    // Queued tokens bypass both the shape check and the generator, so replay leaves the random
    // sequence where it was.
    if (seedIdx_ < seedQueue_.size()) return seedQueue_[seedIdx_++];
    if (vocabSize_ <= 0 || logits.size() != static_cast<std::size_t>(vocabSize_))
        return cosyVoice3Failure(CosyVoice3Error::invalidShape(
            "sampler expects " + std::to_string(vocabSize_) + " logits, got " + std::to_string(logits.size())));

    // Softmax in single precision.
    const float largest = *std::ranges::max_element(logits);
    auto& p = probabilities_;
    p.resize(logits.size());
    float sum = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        p[i] = std::exp(logits[i] - largest);
        sum += p[i];
    }
    if (sum > 0)
        for (float& value : p) value /= sum;

    // Nucleus: the most probable first, ties by index; at most topK of them,
    // taken until their mass reaches topP.
    const std::size_t most = topK_ > 0 ? std::min<std::size_t>(static_cast<std::size_t>(topK_), p.size()) : 0;
    order_.resize(p.size());
    std::iota(order_.begin(), order_.end(), 0);
    // Only the first `most` positions are ordered; the unsorted tail is never read here.
    std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(most), order_.end(),
                      [&p](std::int32_t a, std::int32_t b) { return p[a] > p[b] || (p[a] == p[b] && a < b); });
    std::size_t kept = 0;
    float mass = 0;
    while (kept < most && !(mass >= topP_)) mass += p[order_[kept++]];

    std::int32_t choice = 0;
    if (kept > 0 && mass > 0) {
        const float u = rng_.nextFloat();
        // Starting from the last kept candidate covers rounding that leaves the running sum just
        // below u.
        choice = order_[kept - 1];
        float running = 0;
        for (std::size_t i = 0; i < kept; ++i) {
            running += p[order_[i]] / mass;
            if (running > u) {
                choice = order_[i];
                break;
            }
        }
    } else if (kept > 0) {
        choice = order_[0];
    }

    // Repetition check over the last winSize tokens of the history.
    const std::size_t window = std::min(decoded.size(), static_cast<std::size_t>(std::max(winSize_, 0)));
    const auto recent = decoded.last(window);
    const auto repeats = static_cast<float>(std::ranges::count(recent, choice));
    // The threshold scales with winSize, not with the part of the history searched. For example,
    // winSize 10 and tauR 0.2 need two occurrences even in a three-token history.
    if (!(repeats >= tauR_ * static_cast<float>(winSize_))) return choice;

    // The redraw spans the full vocabulary minus the repeated token, not just the nucleus.
    p[static_cast<std::size_t>(choice)] = 0;
    float rest = 0;
    for (const float value : p) rest += value;
    if (rest > 0)
        for (float& value : p) value /= rest;
    // A second generator step, so a redraw advances the state twice in one call.
    const float u = rng_.nextFloat();
    float running = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        running += p[i];
        if (running > u) return static_cast<std::int32_t>(i);
    }
    // Reached when the running sum never passes u, as when no probability remains. This can return
    // the repeated token if it is the last id.
    return vocabSize_ - 1;
}

}  // namespace auralith

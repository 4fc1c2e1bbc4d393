#pragma once

// In-place filters for synthesized speech (32-bit float samples). Each call
// starts afresh at the first sample: no state is kept between calls.

#include <span>

namespace auralith::AudioPostProcessor {

// First-order high-pass; fewer than 2 samples are left as they are.
void applyHighPass(std::span<float> samples, float sampleRate, float cutoff);
// First-order low-pass; fewer than 2 samples are left as they are.
void applyLowPass(std::span<float> samples, float sampleRate, float cutoff);
// High-shelf biquad (shelf slope 1); fewer than 3 samples are left as they are.
void applyHighShelf(std::span<float> samples, float sampleRate, float frequency, float gainDb);
// High-pass at 80 Hz; then, only for a cut (gain below 0 dB), the shelf at
// 6000 Hz; then, when asked, a low-pass at 10000 Hz.
void apply(std::span<float> samples, float sampleRate, float shelfGainDb, bool lowPass);

}  // namespace auralith::AudioPostProcessor

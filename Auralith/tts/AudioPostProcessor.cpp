/*
 * Implements the in-place speech filters as single-pass float recurrences: two first-order RC
 * filters and a high-shelf biquad whose coefficients are normalized by a0. `apply` runs them in a
 * fixed order on the same buffer.
 */
#include "Auralith/tts/AudioPostProcessor.h"

#include <cmath>

namespace auralith::AudioPostProcessor {

namespace {
// 2π as the synthesis pipeline has always written it; the filters' exact
// output depends on this value and on the float order of operations below.
constexpr float kTwoPi = 6.283185f;
// With shelf slope 1 the shelf's alpha is sin(w0)/√2. This rounded value is also written into the
// test's reference shelf.
constexpr float kSqrt2 = 1.414f;
}  // namespace

void applyHighPass(std::span<float> x, float sampleRate, float cutoff) {
    if (x.size() < 2) return;
    const float rc = 1.0f / (cutoff * kTwoPi);
    const float dt = 1.0f / sampleRate;
    // At 24000 Hz with an 80 Hz cutoff, a ≈ 0.9795. x[0] is left as it is and y starts at 0, so a
    // constant input becomes 0 from sample 1 on.
    const float a = rc / (dt + rc);
    float prev = x[0];
    float y = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i) {
        y = a * (y + x[i] - prev);
        prev = x[i];
        x[i] = y;
    }
}

void applyLowPass(std::span<float> x, float sampleRate, float cutoff) {
    if (x.size() < 2) return;
    const float dt = 1.0f / sampleRate;
    const float rc = 1.0f / (cutoff * kTwoPi);
    // At 24000 Hz with a 10000 Hz cutoff, a ≈ 0.724. y is seeded with x[0], which stays unchanged.
    const float a = dt / (dt + rc);
    float y = x[0];
    for (std::size_t i = 1; i < x.size(); ++i) {
        y = (1.0f - a) * y + a * x[i];
        x[i] = y;
    }
}

void applyHighShelf(std::span<float> x, float sampleRate, float frequency, float gainDb) {
    if (x.size() < 3) return;
    // Amplitude factor from the gain in dB: −3 dB gives A ≈ 0.841.
    const float A = std::pow(10.0f, gainDb / 40.0f);
    const float w0 = frequency * kTwoPi / sampleRate;
    const float c = std::cos(w0);
    const float s = std::sin(w0);
    const float alpha = s / kSqrt2;
    const float k = 2.0f * std::sqrt(A) * alpha;

    float b0 = A * ((A + 1.0f) + (A - 1.0f) * c + k);
    float b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
    float b2 = A * ((A + 1.0f) + (A - 1.0f) * c - k);
    const float a0 = (A + 1.0f) - (A - 1.0f) * c + k;
    float a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
    float a2 = (A + 1.0f) - (A - 1.0f) * c - k;
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;

    // Transposed direct form II.
    float z1 = 0.0f;
    float z2 = 0.0f;
    for (float& sample : x) {
        const float in = sample;
        const float y = b0 * in + z1;
        z1 = b1 * in - a1 * y + z2;
        z2 = b2 * in - a2 * y;
        sample = y;
    }
}

void apply(std::span<float> samples, float sampleRate, float shelfGainDb, bool lowPass) {
    applyHighPass(samples, sampleRate, 80.0f);
    // Only a cut: 0, boosts and NaN leave the highs alone.
    if (shelfGainDb < 0.0f && samples.size() >= 3) applyHighShelf(samples, sampleRate, 6000.0f, shelfGainDb);
    if (lowPass) applyLowPass(samples, sampleRate, 10000.0f);
}

}  // namespace auralith::AudioPostProcessor

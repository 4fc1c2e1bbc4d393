/*
 * Checks the post-processing filters against their formulas written out in float. It also checks
 * the length guards, which stages `apply` runs for each gain, and the shelf's measured gain on
 * single-bin sines through an FFT. The noise comes from a fixed-seed generator, so every run
 * filters the same samples.
 */
#include "Auralith/tts/AudioPostProcessor.h"

#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accel/Fft.h"

namespace auralith {
namespace {

namespace post = AudioPostProcessor;
using Samples = std::vector<float>;

// The filters as written out, in plain float arithmetic, to hold the code to.
Samples referenceHighPass(Samples x, float sr, float fc) {
    // These references read x[0], so they are only given non-empty input.
    const float rc = 1.0f / (fc * 6.283185f), dt = 1.0f / sr, a = rc / (dt + rc);
    float prev = x[0], y = 0.0f;
    for (std::size_t i = 1; i < x.size(); ++i) {
        y = a * (y + x[i] - prev);
        prev = x[i];
        x[i] = y;
    }
    return x;
}

Samples referenceLowPass(Samples x, float sr, float fc) {
    const float dt = 1.0f / sr, rc = 1.0f / (fc * 6.283185f), a = dt / (dt + rc);
    // Using the already filtered x[i - 1] as the previous output gives the same recurrence as the
    // running y in applyLowPass.
    for (std::size_t i = 1; i < x.size(); ++i) x[i] = (1.0f - a) * x[i - 1] + a * x[i];
    return x;
}

Samples referenceShelf(Samples x, float sr, float f, float gainDb) {
    const float A = std::pow(10.0f, gainDb / 40.0f), w0 = f * 6.283185f / sr;
    const float c = std::cos(w0), k = 2.0f * std::sqrt(A) * (std::sin(w0) / 1.414f);
    const float a0 = (A + 1) - (A - 1) * c + k;
    const float b0 = A * ((A + 1) + (A - 1) * c + k) / a0, b1 = -2 * A * ((A - 1) + (A + 1) * c) / a0;
    const float b2 = A * ((A + 1) + (A - 1) * c - k) / a0, a1 = 2 * ((A - 1) - (A + 1) * c) / a0;
    const float a2 = ((A + 1) - (A - 1) * c - k) / a0;
    float z1 = 0, z2 = 0;
    for (float& v : x) {
        const float in = v, y = b0 * in + z1;
        z1 = b1 * in - a1 * y + z2;
        z2 = b2 * in - a2 * y;
        v = y;
    }
    return x;
}

Samples noise(std::size_t n) {
    // Seed 7 makes the noise identical across runs and tests.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    Samples x(n);
    for (float& v : x) v = d(rng);
    return x;
}

void expectClose(const Samples& got, const Samples& want) {
    ASSERT_EQ(got.size(), want.size());
    // An absolute tolerance of 1e-5 allows for float differences in the order of operations, such
    // as the reference shelf dividing each coefficient inline.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << "sample " << i;
}

TEST(AudioPostProcessorTest, FiltersFollowTheirFormulas) {
    const Samples x = noise(2000);
    Samples y = x;
    post::applyHighPass(y, 24000, 80);
    expectClose(y, referenceHighPass(x, 24000, 80));
    y = x;
    post::applyLowPass(y, 24000, 10000);
    expectClose(y, referenceLowPass(x, 24000, 10000));
    y = x;
    post::applyHighShelf(y, 24000, 6000, -3);
    expectClose(y, referenceShelf(x, 24000, 6000, -3));
    y = x;
    post::apply(y, 24000, -3, true);
    // A gain of −3 dB with lowPass set makes all three stages run, in the order the references are
    // nested.
    expectClose(y, referenceLowPass(referenceShelf(referenceHighPass(x, 24000, 80), 24000, 6000, -3), 24000, 10000));
}

TEST(AudioPostProcessorTest, ConstantSignalAndShortArrays) {
    Samples constant(100, 0.5f);
    post::applyHighPass(constant, 24000, 80);
    EXPECT_EQ(constant[0], 0.5f);
    // With a constant input x[i] − prev is 0 and y starts at 0, so every sample after the first
    // comes out exactly 0.
    for (std::size_t i = 1; i < constant.size(); ++i) ASSERT_EQ(constant[i], 0.0f) << i;

    Samples one = {0.7f};
    post::applyHighPass(one, 24000, 80);
    post::applyLowPass(one, 24000, 10000);
    post::applyHighShelf(one, 24000, 6000, -3);
    post::apply(one, 24000, -3, true);
    EXPECT_EQ(one, Samples{0.7f});

    const Samples two = {0.2f, -0.4f};
    Samples y = two;
    post::applyHighShelf(y, 24000, 6000, -3);
    EXPECT_EQ(y, two);  // too short for the shelf
    post::applyHighPass(y, 24000, 80);
    expectClose(y, referenceHighPass(two, 24000, 80));
    // Two samples are enough for the first-order filters, which change the second sample.
    EXPECT_NE(y, two);
    y = two;
    post::applyLowPass(y, 24000, 10000);
    expectClose(y, referenceLowPass(two, 24000, 10000));

    const Samples three = {0.2f, -0.4f, 0.9f};
    y = three;
    post::applyHighShelf(y, 24000, 6000, -3);
    expectClose(y, referenceShelf(three, 24000, 6000, -3));
    y = three;
    post::apply(y, 24000, -3, false);
    expectClose(y, referenceShelf(referenceHighPass(three, 24000, 80), 24000, 6000, -3));

    Samples empty;
    // An empty span returns from each guard in apply without being read.
    post::apply(empty, 24000, -3, true);
    EXPECT_TRUE(empty.empty());
}

TEST(AudioPostProcessorTest, ChainShelvesOnlyForACut) {
    const Samples x = noise(500);
    const Samples highPassed = referenceHighPass(x, 24000, 80);
    // NaN < 0 is false, so NaN behaves like 0 and +3 dB: the shelf stage is skipped.
    for (float gain : {0.0f, 3.0f, std::numeric_limits<float>::quiet_NaN()}) {
        Samples y = x;
        post::apply(y, 24000, gain, false);
        expectClose(y, highPassed);
        y = x;
        post::apply(y, 24000, gain, true);
        expectClose(y, referenceLowPass(highPassed, 24000, 10000));
    }
}

// Level change in dB of a sine of `cycles` whole cycles in 4096 samples at 24000 Hz.
double shelfGainAt(std::size_t cycles) {
    constexpr std::size_t n = 4096;
    Samples x(n);
    // Reducing cycles·i modulo n keeps the sine's argument within one period while giving the same
    // values. Whole cycles in n samples put the tone in bin `cycles` alone.
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(std::sin(2 * M_PI * double(cycles * i % n) / n));
    Samples y = x;
    post::applyHighShelf(y, 24000, 6000, -3);
    const auto fft = platform::accel::RealFft::make(n);
    std::vector<std::complex<float>> before(fft->binCount()), after(fft->binCount());
    fft->forward(x, before);
    fft->forward(y, after);
    // The ratio of that bin's magnitude after and before filtering, in dB.
    return 20 * std::log10(std::abs(after[cycles]) / std::abs(before[cycles]));
}

TEST(AudioPostProcessorTest, ThreeDecibelShelfLowersOnlyTheHighs) {
    // Bin k lies at k·24000/4096 Hz. 498 Hz sits far below the 6000 Hz shelf, while 10002 Hz is
    // near the 12000 Hz Nyquist limit, where the shelf reaches most of its −3 dB.
    EXPECT_NEAR(shelfGainAt(85), 0.0, 0.05);    // 498 Hz
    EXPECT_NEAR(shelfGainAt(1707), -3.0, 0.1);  // 10002 Hz
}

}  // namespace
}  // namespace auralith

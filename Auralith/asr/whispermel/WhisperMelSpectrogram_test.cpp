#include "Auralith/asr/whispermel/WhisperMelSpectrogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

#include "platform/accel/Fft.h"

namespace auralith {
namespace {

using Mel = WhisperMelSpectrogram;

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> samples(count);
    for (auto& s : samples) s = dist(rng);
    return samples;
}

// The same features with a real FFT per frame and a plain filterbank sum.
std::vector<std::vector<float>> fftReference(std::span<const float> samples) {
    if (samples.size() < 160) return {};
    const auto fft = platform::accel::RealFft::make(400);
    const auto window = Mel::hannWindow(400);
    const auto bank = Mel::melFilterbank(400, 128, 16000, 0, 8000);
    const std::size_t frames = samples.size() / 160;
    std::vector<std::vector<float>> out(128, std::vector<float>(frames));
    std::vector<float> frame(400);
    std::vector<std::complex<float>> spectrum(201);
    float loudest = -1e30f;
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t n = 0; n < 400; ++n) {
            const std::size_t i = t * 160 + n;
            frame[n] = i < samples.size() ? samples[i] * window[n] : 0.0f;
        }
        fft->forward(frame, spectrum);
        for (int m = 0; m < 128; ++m) {
            double energy = 0;
            for (int k = 0; k < 201; ++k) energy += double(bank[m][k]) * std::norm(spectrum[k]);
            const float v = std::log10(std::max(float(energy), 1e-10f));
            out[m][t] = v;
            loudest = std::max(loudest, v);
        }
    }
    for (auto& row : out)
        for (float& v : row) v = (std::max(v, loudest - 8) + 4) / 4;
    return out;
}

TEST(WhisperMelSpectrogram, FrameCountFollowsTheHopWithoutPadding) {
    Mel mel;
    const struct {
        std::size_t samples;
        std::size_t frames;
    } cases[] = {{0, 0}, {159, 0}, {160, 1}, {16000, 100}, {16159, 100}, {16160, 101}};
    for (const auto& c : cases) {
        const auto out = mel.compute(noise(c.samples, 1));
        if (c.frames == 0) {
            EXPECT_TRUE(out.empty()) << c.samples;
            continue;
        }
        ASSERT_EQ(out.size(), 128u) << c.samples;
        for (const auto& row : out) EXPECT_EQ(row.size(), c.frames) << c.samples;
    }
}

TEST(WhisperMelSpectrogram, SilenceIsMinusOneAndAHalfEverywhere) {
    Mel mel;
    for (const auto& row : mel.compute(std::vector<float>(16000, 0.0f)))
        for (float v : row) EXPECT_FLOAT_EQ(v, -1.5f);
}

TEST(WhisperMelSpectrogram, QuietCellsAreClampedEightDecadesBelowTheLoudest) {
    // A 1 kHz tone: its band is loud, bands far from it fall past the clamp.
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(2 * 3.14159265 * 1000 * i / 16000.0);
    Mel mel;
    const auto out = mel.compute(samples);
    float high = -1e30f, low = 1e30f;
    for (const auto& row : out)
        for (float v : row) high = std::max(high, v), low = std::min(low, v);
    const float loudestLog = high * 4 - 4;
    EXPECT_GT(loudestLog, 0.0f);
    EXPECT_FLOAT_EQ(low, (loudestLog - 8 + 4) / 4);
    // The top bands hear nothing of a 1 kHz tone: they sit on the clamp.
    EXPECT_FLOAT_EQ(out[127][50], low);
}

TEST(WhisperMelSpectrogram, MatchesAnFftReference) {
    Mel mel;
    for (std::size_t count : {160u, 16000u, 24321u}) {
        const auto samples = noise(count, unsigned(count));
        const auto out = mel.compute(samples);
        const auto expected = fftReference(samples);
        ASSERT_EQ(out.size(), expected.size());
        for (std::size_t m = 0; m < out.size(); ++m)
            for (std::size_t t = 0; t < out[m].size(); ++t) ASSERT_NEAR(out[m][t], expected[m][t], 1e-4) << m << "," << t;
    }
    // Nothing carries over between calls.
    const auto samples = noise(16000, 7);
    EXPECT_EQ(mel.compute(samples), mel.compute(samples));
}

TEST(WhisperMelSpectrogram, DftTablesFormTheAngleInSinglePrecision) {
    // (k·c)·n with c the single-precision -2π/400, not the angle reduced
    // modulo 2π: large k·n keep their rounding error, as the reference does.
    Mel mel;
    ASSERT_EQ(mel.dftCos().size(), 201u * 400u);
    ASSERT_EQ(mel.dftSin().size(), 201u * 400u);
    const float c = -0.015707964f;
    const struct {
        int k, n;
    } cases[] = {{0, 0}, {0, 399}, {1, 1}, {137, 211}, {200, 200}, {200, 399}};
    for (const auto& e : cases) {
        const float theta = (float(e.k) * c) * float(e.n);
        EXPECT_EQ(mel.dftCos()[e.k * 400 + e.n], std::cos(theta)) << e.k << "," << e.n;
        EXPECT_EQ(mel.dftSin()[e.k * 400 + e.n], std::sin(theta)) << e.k << "," << e.n;
    }
    // 200·200 steps are 100 whole turns: an exact angle would give a sine of 0.
    EXPECT_GT(std::abs(mel.dftSin()[200 * 400 + 200]), 1e-6f);
}

TEST(WhisperMelSpectrogram, HannWindowIsPeriodic) {
    const auto four = Mel::hannWindow(4);
    ASSERT_EQ(four.size(), 4u);
    EXPECT_FLOAT_EQ(four[0], 0.0f);
    EXPECT_FLOAT_EQ(four[1], 0.5f);
    EXPECT_FLOAT_EQ(four[2], 1.0f);
    EXPECT_FLOAT_EQ(four[3], 0.5f);
    EXPECT_EQ(Mel::hannWindow(1), std::vector<float>{0.0f});
    EXPECT_TRUE(Mel::hannWindow(0).empty());
    Mel mel;
    EXPECT_EQ(mel.window(), Mel::hannWindow(400));
}

TEST(WhisperMelSpectrogram, FilterbankRowsLieBetweenTheirCornersWithUnitArea) {
    const auto bank = Mel::melFilterbank(400, 128, 16000, 0, 8000);
    ASSERT_EQ(bank.size(), 128u);
    // The corners as the HTK scale places them, in double precision.
    const double top = 2595 * std::log10(1 + 8000 / 700.0);
    auto corner = [&](int i) { return 700 * (std::pow(10.0, top * i / 129 / 2595) - 1); };
    std::vector<float> peaks;
    for (int m = 0; m < 128; ++m) {
        ASSERT_EQ(bank[m].size(), 201u);
        float peak = 0;
        for (int k = 0; k < 201; ++k) {
            const double f = 40.0 * k;
            if (bank[m][k] != 0.0f) {
                EXPECT_GT(f, corner(m) - 1e-3) << m << "," << k;
                EXPECT_LT(f, corner(m + 2) + 1e-3) << m << "," << k;
            }
            EXPECT_GE(bank[m][k], 0.0f);
            peak = std::max(peak, bank[m][k]);
        }
        // Area normalisation: a band wide enough to span many bins has an area
        // (weights times the 40 Hz bin spacing) of one, so its peak falls as
        // it widens.
        if (m >= 100) {
            double area = 0;
            for (float w : bank[m]) area += 40.0 * w;
            EXPECT_NEAR(area, 1.0, 0.05) << m;
        }
        peaks.push_back(peak);
    }
    // Bin alignment moves single peaks a little; ten bands apart they fall.
    for (int m = 90; m + 10 < 128; ++m) EXPECT_LT(peaks[m + 10], peaks[m]) << m;
    Mel mel;
    EXPECT_EQ(mel.melFilterbankFlat().size(), 128u * 201u);
    EXPECT_EQ(mel.melFilterbankFlat()[5 * 201 + 3], bank[5][3]);
}

}  // namespace
}  // namespace auralith

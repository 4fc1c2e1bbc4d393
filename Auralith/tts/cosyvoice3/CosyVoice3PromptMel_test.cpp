/*
 * Checks the prompt mel against its contract. It covers frame counts of floor(samples / 480),
 * refusal of input too short to mirror, the log floor on silence, agreement with a slow
 * double-precision reference that uses the object's own filterbank, and trimming to two frames per
 * token. Tones are sampled at 24 kHz, so one frequency bin spans 24000 / 1920 = 12.5 Hz.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3PromptMel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Auralith/asr/whispermel/WhisperMelSpectrogram.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"

namespace auralith {
namespace {

using Mel = CosyVoice3PromptMel;

std::vector<float> sine(std::size_t n, double hz, double amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 24000));
    return out;
}

// The prompt mel computed the slow way in double precision: the mirrored
// input, the window, a naive DFT, the magnitudes, the dense filterbank.
std::vector<double> naiveMel(const std::vector<float>& x, const std::vector<float>& melBasis) {
    const auto L = static_cast<std::int64_t>(x.size());
    std::vector<double> extended;
    // Reflects without repeating the edge sample: x[720] ... x[1] go before the input and x[L-2]
    // ... x[L-721] after it, 1440 extra samples in all. Reading x[720] needs at least 721 samples.
    for (std::int64_t i = 720; i >= 1; --i) extended.push_back(x[static_cast<std::size_t>(i)]);
    for (std::int64_t i = 0; i < L; ++i) extended.push_back(x[static_cast<std::size_t>(i)]);
    for (std::int64_t i = L - 2; i >= L - 721; --i) extended.push_back(x[static_cast<std::size_t>(i)]);
    // With L + 1440 samples this is (L - 480) / 480 + 1, which is floor(L / 480) for L >= 480. For
    // L = 1000 it gives 2.
    const auto frames = (static_cast<std::int64_t>(extended.size()) - 1920) / 480 + 1;
    std::vector<double> out;
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<double> frame(1920);
        for (int j = 0; j < 1920; ++j)
            frame[j] = extended[static_cast<std::size_t>(t * 480 + j)] *
                       (1 - std::cos(2 * std::numbers::pi * j / 1920)) * 0.5;
        std::vector<double> magnitude(961);
        for (int k = 0; k < 961; ++k) {
            double re = 0, im = 0;
            for (int j = 0; j < 1920; ++j) {
                // Reducing k * j modulo 1920 keeps the angle within one turn, so cos and sin get
                // small arguments and keep double precision.
                const double angle = -2 * std::numbers::pi * static_cast<double>((std::int64_t{k} * j) % 1920) / 1920;
                re += frame[j] * std::cos(angle);
                im += frame[j] * std::sin(angle);
            }
            magnitude[k] = std::sqrt(re * re + im * im + 1e-9);
        }
        for (int m = 0; m < 80; ++m) {
            double v = 0;
            for (int k = 0; k < 961; ++k) v += melBasis[static_cast<std::size_t>(m) * 961 + k] * magnitude[k];
            // Natural log with the same 1e-5 floor as the object under test.
            out.push_back(std::log(std::max(v, 1e-5)));
        }
    }
    return out;
}

TEST(CosyVoice3PromptMelTest, FrameCounts) {
    Mel mel;
    // Pairs of sample count and expected frames. 721 is the shortest accepted input, 959 and 960
    // sit on either side of the second frame (2 * 480), and 720000 samples are 30 seconds.
    const std::pair<std::size_t, int> cases[] = {{24000, 50}, {721, 1}, {959, 1}, {960, 2}, {720000, 1500}};
    for (const auto& [samples, frames] : cases) {
        auto result = mel.compute(sine(samples, 440, 0.5));
        ASSERT_TRUE(result) << samples << ": " << result.error().description;
        EXPECT_EQ(result->frames, frames) << samples;
        EXPECT_EQ(result->mel.size(), static_cast<std::size_t>(frames) * 80) << samples;
    }
    // No samples is a success with no frames, not a mirror failure.
    auto empty = mel.compute({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->frames, 0);
    EXPECT_TRUE(empty->mel.empty());
}

TEST(CosyVoice3PromptMelTest, RefusesInputTooShortToMirror) {
    Mel mel;
    // 720 is the last refused count; 721 already succeeds in FrameCounts.
    for (const std::size_t samples : {1u, 480u, 720u}) {
        auto result = mel.compute(std::vector<float>(samples, 0.25f));
        ASSERT_FALSE(result) << samples;
        EXPECT_TRUE(isCosyVoice3Error(result.error(), CosyVoice3Error::Case::invalidShape));
        EXPECT_EQ(result.error().description, "CosyVoice3 shape mismatch: prompt mel needs more than 720 samples, got " +
                                                  std::to_string(samples));
    }
}

TEST(CosyVoice3PromptMelTest, SilenceSitsOnTheFloor) {
    Mel mel;
    // 4800 zero samples give 10 frames. Every band sum is 0, so each value is clamped to exactly
    // log(1e-5).
    auto result = mel.compute(std::vector<float>(4800, 0.0f));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->frames, 10);
    for (const float v : result->mel) ASSERT_EQ(v, std::log(1e-5f));
}

TEST(CosyVoice3PromptMelTest, MatchesANaiveComputation) {
    Mel mel;
    EXPECT_EQ(mel.hannWindow(), WhisperMelSpectrogram::hannWindow(1920));
    ASSERT_EQ(mel.melBasis().size(), 80u * 961u);
    // Two frames, both reaching into the mirrored ends; a tone and a ramp, so
    // a wrong reflection or bin shows.
    std::vector<float> x = sine(1000, 1000, 0.6);
    // The ramp makes the two ends of the input differ, so a reflection about the wrong sample
    // changes the edge frames.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.3f * static_cast<float>(i) / 1000.0f;
    auto result = mel.compute(x);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->frames, 2);
    const auto expected = naiveMel(x, mel.melBasis());
    ASSERT_EQ(expected.size(), result->mel.size());
    int aboveFloor = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(result->mel[i], expected[i], 2e-3) << "value " << i;
        // Counts reference values well above the floor, so that agreement is not just floors
        // matching floors; more than 100 of the 160 must qualify.
        aboveFloor += expected[i] > std::log(1e-5) + 1;
    }
    EXPECT_GT(aboveFloor, 100);

    // A tone in bin 40 (500 Hz) is loudest in the band around it.
    auto tone = mel.compute(sine(24000, 500, 0.5));
    ASSERT_TRUE(tone);
    // Frame 25 of 50 lies mid-signal, far from the mirrored ends.
    const float* frame = tone->mel.data() + 25 * 80;
    const auto loudest = std::max_element(frame, frame + 80) - frame;
    EXPECT_EQ(loudest, 11);  // 500 Hz is mel 7.5; band 11 is centred on mel 7.58 (505 Hz)
}

TEST(CosyVoice3PromptMelTest, TrimsToTwoFramesPerToken) {
    Mel::Result mel;
    mel.frames = 101;
    mel.mel.resize(101 * 80);
    // Each value equals its index, so a trim that starts or ends at the wrong frame shows.
    for (std::size_t i = 0; i < mel.mel.size(); ++i) mel.mel[i] = static_cast<float>(i);

    auto trimmed = Mel::trimToTokens(mel, 50);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->frames, 100);
    // 100 frames of 80 values are the first 8000 values, unchanged.
    EXPECT_EQ(trimmed->mel, std::vector<float>(mel.mel.begin(), mel.mel.begin() + 8000));

    auto exact = Mel::trimToTokens(*trimmed, 50);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, *trimmed);

    auto negative = Mel::trimToTokens(mel, -1);
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().description, "CosyVoice3 shape mismatch: prompt mel cannot be trimmed to tokenCount=-1");
    // Zero tokens is valid and gives an empty result.
    auto none = Mel::trimToTokens(mel, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->frames, 0);
    EXPECT_TRUE(none->mel.empty());

    // 99 frames cannot cover 50 tokens, which need 100.
    mel.frames = 99;
    mel.mel.resize(99 * 80);
    auto short_ = Mel::trimToTokens(mel, 50);
    ASSERT_FALSE(short_);
    EXPECT_TRUE(isCosyVoice3Error(short_.error(), CosyVoice3Error::Case::invalidShape));
    EXPECT_EQ(short_.error().description,
              "CosyVoice3 shape mismatch: prompt mel has 99 frames but tokenCount=50 requires 100");
}

}  // namespace
}  // namespace auralith

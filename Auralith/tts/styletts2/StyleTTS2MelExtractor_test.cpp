/*
 * Checks the mel extractor on its default settings against values worked out by hand: frame
 * counts, the silence floor, window and filterbank shapes, which band a tone lands in, a direct
 * DFT of one frame, concurrent use, reflection padding and refused settings. Most tests share one
 * extractor, built once. The expected normalisation is written out as (ln(1e-5 + energy) + 4) / 4,
 * that is, mean -4 and std 4.
 */
#include "Auralith/tts/styletts2/StyleTTS2MelExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>

namespace auralith {
namespace {

using Floats = std::vector<float>;

// A function-local static, built on first use and then shared by every test and thread below.
const StyleTTS2MelExtractor& extractor() {
    static const auto made = StyleTTS2MelExtractor::make().value();
    return made;
}

// Zero energy leaves only the epsilon: (ln 1e-5 + 4) / 4 = (-11.5129 + 4) / 4 = -1.8782, the value
// every cell of a silent mel takes.
const float kSilence = (std::log(1e-5f) + 4.0f) / 4.0f;

// A sine of amplitude 0.5 at `hz`, sampled at `rate`.
Floats tone(double hz, std::size_t count, double rate = 24000) {
    Floats out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
    return out;
}

// Inverse of the HTK mel scale mel = 2595 log10(1 + f / 700).
double htkMelToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

// With hop 300 and 1024 reflected samples on each side, n samples pad to n + 2048 and yield n /
// 300 + 1 frames: 24000 gives 81, 299 gives 1 and 300 gives 2. Empty audio still pads to one
// 2048-sample frame.
TEST(StyleTTS2MelExtractorTest, FrameCounts) {
    const struct {
        std::size_t samples;
        std::int64_t frames;
    } cases[] = {{24000, 81}, {299, 1}, {300, 2}, {1, 1}, {0, 1}, {720000, 2401}};
    for (const auto& c : cases) {
        const auto mel = extractor().extract(Floats(c.samples, 0.0f));
        EXPECT_EQ(mel.frames, c.frames) << c.samples;
        EXPECT_EQ(mel.mel.size(), static_cast<std::size_t>(80 * c.frames)) << c.samples;
    }
}

TEST(StyleTTS2MelExtractorTest, SilenceAndEmptyAudioGiveTheFloorEverywhere) {
    EXPECT_NEAR(kSilence, -1.8782f, 1e-4);
    for (const std::size_t samples : {0, 1, 4000}) {
        const auto mel = extractor().extract(Floats(samples, 0.0f));
        for (const float v : mel.mel) ASSERT_FLOAT_EQ(v, kSilence) << samples;
    }
}

// A 1200-sample window centred in 2048 starts at (2048 - 1200) / 2 = 424. Its first periodic Hann
// value is 0, so the non-zero run is 425 to 1623, which is 1199 values, with the peak of 1.0 at
// 424 + 600 = 1024.
TEST(StyleTTS2MelExtractorTest, WindowAndFilterbank) {
    const auto& window = extractor().window();
    ASSERT_EQ(window.size(), 2048u);
    EXPECT_EQ(window[423], 0.0f);
    EXPECT_EQ(window[424], 0.0f);
    EXPECT_GT(window[425], 0.0f);
    EXPECT_EQ(window[1024], 1.0f);
    EXPECT_GT(window[1623], 0.0f);
    EXPECT_EQ(window[1624], 0.0f);
    EXPECT_EQ(std::count_if(window.begin(), window.end(), [](float w) { return w != 0.0f; }), 1199);
    // Periodic: symmetric about the centre, the sample after the last would be 0.
    EXPECT_FLOAT_EQ(window[1024 - 300], window[1024 + 300]);

    // 2048 / 2 + 1 frequency bins, and 2^11 = 2048.
    EXPECT_EQ(extractor().nFreqBins(), 1025);
    EXPECT_EQ(extractor().log2N(), 11u);
    const auto& bank = extractor().melFilterbankFlat();
    ASSERT_EQ(bank.size(), 80u * 1025u);
    // Bin 0 is expected to carry no weight in any band.
    for (int m = 0; m < 80; ++m) EXPECT_EQ(bank[m * 1025], 0.0f) << m;
    // The last band ends at about 8000 Hz, bin 1024 of the 16 kHz grid.
    const float* last = bank.data() + 79 * 1025;
    EXPECT_GT(last[1020], 0.0f);
    EXPECT_LT(last[1024], 1e-3f);
    // Every weight within [0, 1]; the first band peaks near its centre.
    for (const float w : bank) ASSERT_TRUE(w >= 0.0f && w <= 1.0f);
    EXPECT_GT(*std::max_element(bank.begin(), bank.begin() + 1025), 0.5f);
}

TEST(StyleTTS2MelExtractorTest, OneKilohertzLandsNear667HzOnThe16kHzGrid) {
    const auto mel = extractor().extract(tone(1000, 24000));
    const std::int64_t frame = mel.frames / 2;
    int peak = 0;
    for (int m = 1; m < 80; ++m)
        if (mel.mel[m * mel.frames + frame] > mel.mel[peak * mel.frames + frame]) peak = m;
    // 80 bands need 82 equally spaced mel edges from 0 to mel(8000 Hz), so the spacing is
    // mel(8000) / 81 and band m peaks at edge m + 1.
    const double step = 2595.0 * std::log10(1.0 + 8000.0 / 700.0) / 81.0;
    const double centre = htkMelToHz(step * (peak + 1));
    // The tone sits in bin 1000 x 2048 / 24000 = 85.3, which the 16 kHz grid reads as 85.3 x
    // 7.8125 = 667 Hz.
    EXPECT_NEAR(centre, 1000.0 * 2048 / 24000 * 7.8125, 45.0);
}

// Recomputes one frame with a direct double-precision DFT over the padded, windowed samples and
// compares every band after normalisation.
TEST(StyleTTS2MelExtractorTest, OneFrameMatchesANaiveTransform) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    Floats audio(3000);
    for (auto& s : audio) s = noise(rng);
    const auto mel = extractor().extract(audio);
    // 3000 / 300 + 1 = 11 frames.
    ASSERT_EQ(mel.frames, 11);

    const std::int64_t t = 4;
    const auto padded = StyleTTS2MelExtractor::reflectPad(audio, 1024);
    const auto& window = extractor().window();
    std::vector<double> segment(2048);
    // Frame t starts at padded sample t x hop, here 4 x 300 = 1200.
    for (int j = 0; j < 2048; ++j) segment[j] = double(padded[t * 300 + j]) * window[j];
    std::vector<double> power(1025);
    for (int k = 0; k < 1025; ++k) {
        double re = 0, im = 0;
        for (int j = 0; j < 2048; ++j) {
            const double angle = -2.0 * std::numbers::pi * double(k) * j / 2048.0;
            re += segment[j] * std::cos(angle);
            im += segment[j] * std::sin(angle);
        }
        power[k] = re * re + im * im;
    }
    const auto& bank = extractor().melFilterbankFlat();
    for (int m = 0; m < 80; ++m) {
        double energy = 0;
        for (int k = 0; k < 1025; ++k) energy += bank[m * 1025 + k] * power[k];
        const double expected = (std::log(1e-5 + energy) + 4.0) / 4.0;
        EXPECT_NEAR(mel.mel[m * mel.frames + t], expected, 1e-4) << m;
    }
}

// Three threads each run five extractions on the shared extractor. Each thread writes only its own
// result slot, and every output must equal the single-threaded one bit for bit.
TEST(StyleTTS2MelExtractorTest, OneExtractorServesSeveralThreadsAtOnce) {
    const auto audio = tone(440, 12000);
    const auto alone = extractor().extract(audio).mel;
    std::vector<std::vector<float>> results(3);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&audio, &result] {
            for (int i = 0; i < 5; ++i) result = extractor().extract(audio).mel;
        });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, alone);
}

TEST(StyleTTS2MelExtractorTest, ReflectPadding) {
    const struct {
        Floats audio;
        std::int64_t pad;
        Floats padded;
    } cases[] = {
        {{1, 2, 3, 4, 5}, 2, {3, 2, 1, 2, 3, 4, 5, 4, 3}},
        {{1, 2, 3}, 0, {1, 2, 3}},
        {{}, 3, {0, 0, 0, 0, 0, 0}},
        // Shorter than the pad: the mirror clamps instead of leaving the audio.
        {{1, 2}, 3, {2, 2, 2, 1, 2, 1, 1, 1}},
        {{0.7f}, 3, Floats(7, 0.7f)},
    };
    for (const auto& c : cases) EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(c.audio, c.pad), c.padded);
    // A single sample becomes a constant frame.
    const auto single = extractor().extract(Floats{0.25f});
    // With 2049 samples, the windowed span of frame 3 (padded samples 1324 to 2523) lies wholly
    // inside the real audio, so that frame sees a true constant. A single sample mirrored out to
    // 2049 copies must give the same values.
    const auto constant = extractor().extract(Floats(2049, 0.25f));
    ASSERT_EQ(single.frames, 1);
    for (int m = 0; m < 80; ++m) EXPECT_FLOAT_EQ(single.mel[m], constant.mel[m * constant.frames + 3]);
}

// Each row breaks one rule: nFFT 0 or negative, winLength 0 or above nFFT, or hop, band count or
// rate 0. The remaining arguments take their defaults.
TEST(StyleTTS2MelExtractorTest, UnusableSettingsAreRefused) {
    const struct {
        std::int64_t nFFT, winLength, hopLength, nMels, sampleRate;
    } cases[] = {{0, 0, 300, 80, 16000},  {2048, 0, 300, 80, 16000},    {2048, 2049, 300, 80, 16000},
                 {2048, 1200, 0, 80, 16000}, {2048, 1200, 300, 0, 16000}, {2048, 1200, 300, 80, 0},
                 {-4, 1, 1, 1, 1}};
    for (const auto& c : cases) {
        auto made = StyleTTS2MelExtractor::make(c.nFFT, c.winLength, c.hopLength, c.nMels, c.sampleRate);
        ASSERT_FALSE(made) << c.nFFT << " " << c.winLength;
        EXPECT_TRUE(isStyleTTS2Error(made.error(), StyleTTS2Error::Case::invalidTensorShape));
    }
    // Odd sizes the transform takes are fine.
    auto odd = StyleTTS2MelExtractor::make(1000, 1000, 7, 10, 8000);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->extract(Floats(70, 0.1f)).frames, 11);
}

}  // namespace
}  // namespace auralith

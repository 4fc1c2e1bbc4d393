#include "Auralith/asr/cohere/CohereMelSpectrogram.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "platform/accel/testing/KernelPaths.h"

namespace auralith {
namespace {

// The front end's frame, band and normalisation loops run on their vector
// and their plain paths.
class CohereMelSpectrogramTest : public platform::accel::testing::KernelPaths {};
PARLOWEN_ON_BOTH_KERNEL_PATHS(CohereMelSpectrogramTest);

CohereMelSpectrogram::Config config(int winLength = 400, float preemph = 0.97f) {
    return {16000, winLength, 160, 128, 0.0f, 8000.0f, preemph, 2.0f, 1.0f / (1 << 24), 1e-5f};
}

CohereMelSpectrogram make(const CohereMelSpectrogram::Config& c = config()) {
    auto mel = CohereMelSpectrogram::make(c);
    EXPECT_TRUE(mel) << mel.error().description;
    return std::move(*mel);
}

std::vector<float> noise(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

TEST_P(CohereMelSpectrogramTest, WindowIsCentredInsideTheFftSize) {
    struct Row {
        int win;
        int nFFT;
        int offset;
    };
    for (const Row& row : {Row{400, 512, 56}, Row{512, 512, 0}, Row{513, 1024, 255}, Row{300, 512, 106}}) {
        const auto mel = make(config(row.win));
        EXPECT_EQ(mel.nFFT(), row.nFFT);
        const auto& w = mel.paddedWindow();
        ASSERT_EQ(w.size(), static_cast<std::size_t>(row.nFFT));
        for (int i = 0; i < row.offset; ++i) ASSERT_EQ(w[i], 0.0f) << row.win << " at " << i;
        // Symmetric Hann: 0 at both ends, 1 in the middle (odd lengths).
        EXPECT_EQ(w[row.offset], 0.0f);
        EXPECT_NEAR(w[row.offset + row.win - 1], 0.0f, 1e-6f);
        EXPECT_NEAR(w[row.offset + 1], 0.5f * (1 - std::cos(2 * std::numbers::pi / (row.win - 1))), 1e-6);
        for (int i = row.offset + row.win; i < row.nFFT; ++i) ASSERT_EQ(w[i], 0.0f);
    }
}

TEST_P(CohereMelSpectrogramTest, BadHopAndUnplannableSizesAreErrors) {
    for (int hop : {0, -160}) {
        auto c = config();
        c.hopLength = hop;
        EXPECT_FALSE(CohereMelSpectrogram::make(c));
    }
    auto one = CohereMelSpectrogram::make(config(1));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().description, "vDSP.FFT setup failed for n=1");
    auto huge = CohereMelSpectrogram::make(config(INT_MAX));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().description, "vDSP.FFT setup failed for n=2147483648");
}

TEST_P(CohereMelSpectrogramTest, FrameAndValidCountsAndTrailingZeros) {
    const auto mel = make();
    struct Row {
        std::size_t samples;
        std::size_t frames;
        int valid;
    };
    for (const Row& row : {Row{16000, 101, 100}, Row{159, 1, 0}, Row{320, 3, 2}, Row{0, 1, 0}}) {
        const auto out = mel.compute(noise(row.samples));
        ASSERT_EQ(out.mel.size(), 128u);
        EXPECT_EQ(out.mel[0].size(), row.frames) << row.samples;
        EXPECT_EQ(out.validFrames, row.valid);
        EXPECT_EQ(mel.validFrameCount(static_cast<long long>(row.samples)), row.valid);
        for (const auto& band : out.mel)
            for (std::size_t t = static_cast<std::size_t>(row.valid); t < band.size(); ++t) ASSERT_EQ(band[t], 0.0f);
    }
    EXPECT_EQ(mel.validFrameCount(-5), 0);
    // Two valid frames normalise to ±1/√2 (sample deviation over two
    // values), exactly so without the epsilon.
    auto exact = config();
    exact.cmvnEpsilon = 0;
    const auto two = make(exact).compute(noise(320));
    for (const auto& band : two.mel) {
        if (band[0] == band[1]) continue;
        EXPECT_NEAR(std::fabs(band[0]), std::sqrt(0.5f), 1e-3f);
        EXPECT_NEAR(band[0], -band[1], 1e-4f);
    }
}

// ln(guard + Σ w·|X|²) of frame t, from a naive double DFT of the same
// windowed, padded, pre-emphasised samples.
double referenceLogMel(const CohereMelSpectrogram& mel, const std::vector<float>& audio, int band, int t) {
    const auto& c = mel.config();
    const int n = mel.nFFT();
    std::vector<double> x(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i)
        x[i] = c.preemph != 0 && audio.size() >= 2 && i > 0 ? audio[i] - c.preemph * audio[i - 1] : audio[i];
    double energy = 0;
    for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0;
        for (int j = 0; j < n; ++j) {
            const long idx = static_cast<long>(t) * c.hopLength + j - n / 2;
            const double v = idx >= 0 && idx < static_cast<long>(x.size()) ? x[idx] : 0.0;
            sum += v * mel.paddedWindow()[j] * std::polar(1.0, -2 * std::numbers::pi * j * k / n);
        }
        energy += mel.melFilter()[band][k] * std::norm(sum);
    }
    return std::log(c.logZeroGuard + energy);
}

TEST_P(CohereMelSpectrogramTest, PackedFftSpectrumMatchesANaiveDft) {
    // No normalisation with one valid frame... use 200 samples: validFrames 1.
    auto c = config();
    const auto mel = make(c);
    const auto audio = noise(200, 3);
    const auto out = mel.compute(audio);
    ASSERT_EQ(out.validFrames, 1);
    // Frame 0 is valid but not normalised (fewer than two valid frames).
    for (int band : {0, 5, 40, 90, 127})
        EXPECT_NEAR(out.mel[band][0], referenceLogMel(mel, audio, band, 0), 2e-3) << band;
}

TEST_P(CohereMelSpectrogramTest, NormalisedFramesAcrossBlocksMatchTheNaiveDft) {
    // 81 frames (80 valid), more than one block of frames, a loud stretch in
    // the middle: every valid frame's log-mel, normalised in double precision
    // from the naive DFT, agrees; the last frame is 0.
    const auto mel = make();
    auto audio = noise(80 * 160, 9);
    for (std::size_t i = 30 * 160; i < 50 * 160; ++i) audio[i] *= 6;
    const auto out = mel.compute(audio);
    ASSERT_EQ(out.validFrames, 80);
    const auto& c = mel.config();
    for (int band : {3, 64, 120}) {
        std::vector<double> reference(80);
        for (int t = 0; t < 80; ++t) reference[t] = referenceLogMel(mel, audio, band, t);
        double mean = 0, squares = 0;
        for (double v : reference) mean += v / 80;
        for (double v : reference) squares += (v - mean) * (v - mean);
        const double divisor = c.cmvnEpsilon + std::sqrt(squares / 79);
        for (int t = 0; t < 80; ++t)
            ASSERT_NEAR(out.mel[band][t], (reference[t] - mean) / divisor, 2e-3) << band << "," << t;
        EXPECT_EQ(out.mel[band][80], 0.0f);
    }
}

TEST_P(CohereMelSpectrogramTest, PreEmphasisOffAndSingleSample) {
    const auto audio = noise(200, 5);
    const auto off = make(config(400, 0.0f));
    EXPECT_NEAR(off.compute(audio).mel[20][0], referenceLogMel(off, audio, 20, 0), 2e-3);
    // A single sample is never pre-emphasised: the same with and without.
    const std::vector<float> one{0.5f};
    EXPECT_EQ(make().compute(one).mel, off.compute(one).mel);
}

TEST_P(CohereMelSpectrogramTest, ConstantBandNormalisesToZero) {
    // Silence: every band holds ln(guard) in every valid frame.
    const auto out = make().compute(std::vector<float>(1600, 0.0f));
    ASSERT_EQ(out.validFrames, 10);
    for (const auto& band : out.mel)
        for (float v : band) ASSERT_EQ(v, 0.0f);
}

TEST_P(CohereMelSpectrogramTest, StatisticsCoverEveryValidFrameBeforeTheCut) {
    const auto mel = make();
    auto audio = noise(4000 * 160, 11);
    // Louder after the first 3500 frames, so the statistics of all 4000 differ.
    for (std::size_t i = 3500 * 160; i < audio.size(); ++i) audio[i] *= 8;
    const auto out = mel.compute(audio);
    ASSERT_EQ(out.validFrames, 4000);
    double sum = 0;
    for (int t = 0; t < 4000; ++t) sum += out.mel[10][t];
    EXPECT_NEAR(sum / 4000, 0.0, 1e-3);
    auto [cut, valid] = CohereMelSpectrogram::padOrTruncate(out.mel, out.validFrames, 3500);
    EXPECT_EQ(valid, 3500);
    ASSERT_EQ(cut[10].size(), 3500u);
    double cutSum = 0;
    for (float v : cut[10]) cutSum += v;
    EXPECT_LT(cutSum / 3500, -0.1);  // the quiet part lies below the mean of all frames
    EXPECT_EQ(std::vector<float>(out.mel[10].begin(), out.mel[10].begin() + 3500), cut[10]);
}

TEST_P(CohereMelSpectrogramTest, PadOrTruncateBothWays) {
    std::vector<std::vector<float>> wide(128, std::vector<float>(3501, 1.0f));
    for (auto& row : wide) row[3499] = 2.0f;
    auto [cut, validCut] = CohereMelSpectrogram::padOrTruncate(wide, 4000, 3500);
    EXPECT_EQ(validCut, 3500);
    for (const auto& row : cut) {
        ASSERT_EQ(row.size(), 3500u);
        ASSERT_EQ(row.back(), 2.0f);
    }
    std::vector<std::vector<float>> narrow(128, std::vector<float>(200, 1.0f));
    auto [padded, validPadded] = CohereMelSpectrogram::padOrTruncate(narrow, 199, 3500);
    EXPECT_EQ(validPadded, 199);
    for (const auto& row : padded) {
        ASSERT_EQ(row.size(), 3500u);
        EXPECT_EQ(row[199], 1.0f);
        EXPECT_EQ(row[200], 0.0f);
        EXPECT_EQ(row[3499], 0.0f);
    }
    auto [none, validNone] = CohereMelSpectrogram::padOrTruncate({}, 10, 3500);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(validNone, 0);
}

TEST_P(CohereMelSpectrogramTest, FilterBankIsAreaNormalisedSlaney) {
    const auto filter = CohereMelSpectrogram::makeMelFilter(16000, 512, 128, 0, 8000);
    ASSERT_EQ(filter.size(), 128u);
    ASSERT_EQ(filter[0].size(), 257u);
    // Below 1 kHz the mel scale is linear: band m peaks near (m + 1) × 1000/15/... check the
    // triangle's area ≈ 1 (2/(right−left) × half the base) for wide bands.
    const float binHz = 16000.0f / 512;
    for (int m : {60, 100, 127}) {
        double area = 0;
        for (float w : filter[m]) area += w * binHz;
        EXPECT_NEAR(area, 1.0, 0.05) << m;
    }
    for (const auto& row : filter)
        for (float w : row) ASSERT_GE(w, 0.0f);
}

}  // namespace
}  // namespace auralith

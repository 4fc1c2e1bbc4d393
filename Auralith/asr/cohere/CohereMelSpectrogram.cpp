/*
 * Turns audio into a per-band normalised log-mel spectrogram. make picks the FFT size as the
 * smallest power of two at least winLength. The constructor centres a Hann window in that size,
 * builds triangular mel filters, and records each filter's span of nonzero bins. compute centres
 * each frame on a multiple of the hop, pre-emphasises and windows it, takes the packed real FFT,
 * and turns it into bin powers. It then sums the bins through the filters in blocks of 64 frames,
 * takes the log, and normalises each band over the valid frames. padOrTruncate then brings the
 * result to a fixed width.
 */
#include "Auralith/asr/cohere/CohereMelSpectrogram.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <string>

#include "platform/accel/Simd.h"
#include "platform/accel/Vector.h"

namespace auralith {

namespace {

// The scale is linear below 1000 Hz and logarithmic above, and both branches give 15 at 1000 Hz.
// For example, 500 Hz gives 7.5, and 2000 Hz gives about 15 + 0.693 / 0.0688 ≈ 25.1.
float hzToMel(float hz) {
    if (hz < 1000.0f) return hz / 66.666664f;
    return 15.0f + std::log(hz / 1000.0f) / 0.06875177f;
}

float melToHz(float mel) {
    // Inverts hzToMel, switching branches at mel 15, which corresponds to 1000 Hz.
    if (mel < 15.0f) return mel * 66.666664f;
    return 1000.0f * std::exp((mel - 15.0f) * 0.06875177f);
}

// The frame, band and normalisation loops are written once as inline kernels
// and compiled twice: for the baseline processor and for AVX2 (without FMA,
// so both round alike), chosen once at run time.
#define COHERE_MEL_KERNEL inline __attribute__((always_inline))

// One frame that lies wholly inside the audio (x[-1] readable when
// emphasising), pre-emphasised or not, times the window.
COHERE_MEL_KERNEL void windowKernel(float* __restrict frame, const float* __restrict x,
                                    const float* __restrict window, int n, float preemph, bool emphasise) {
    // The emphasised loop reads x[-1] for j = 0, which is why compute uses this kernel only for
    // frames that start at sample 1 or later.
    if (emphasise)
        for (int j = 0; j < n; ++j) frame[j] = (x[j] - preemph * x[j - 1]) * window[j];
    else
        for (int j = 0; j < n; ++j) frame[j] = x[j] * window[j];
}

// |0.5·X|² of bins 1 … half − 1 of a packed spectrum.
COHERE_MEL_KERNEL void powerKernel(float* __restrict power, const float* __restrict realp,
                                   const float* __restrict imagp, int half) {
    // Bins 0 and half are filled by the caller from the packed DC and Nyquist slots. The 0.5
    // undoes the doubling of the packed transform.
    for (int k = 1; k < half; ++k) {
        const float re = 0.5f * realp[k], im = 0.5f * imagp[k];
        power[k] = re * re + im * im;
    }
}

// sums[b] = Σ_k weights[k]·spectrum[k][b] over the band's bins [first, end),
// for the `block` frames of a bin-major spectrum.
template <std::size_t block>
COHERE_MEL_KERNEL void bandKernel(float* __restrict sums, const float* __restrict weights,
                                  const float* __restrict spectrum, int first, int end) {
    // Bin k's values for the block's frames start at spectrum[k·block], and bins with zero weight
    // are skipped.
    for (std::size_t b = 0; b < block; ++b) sums[b] = 0.0f;
    for (int k = first; k < end; ++k) {
        const float w = weights[k];
        if (w == 0.0f) continue;
        const float* __restrict bin = spectrum + static_cast<std::size_t>(k) * block;
        for (std::size_t b = 0; b < block; ++b) sums[b] += w * bin[b];
    }
}

// Per-band mean and variance normalisation of values[0, count), count > 1,
// in double precision; four partial sums so the additions do not wait on
// each other.
COHERE_MEL_KERNEL void normaliseKernel(float* __restrict values, int count, float epsilon) {
    // Makes two passes: the mean first, then the sample variance with count − 1 in the
    // denominator. Epsilon is added to the standard deviation. For {1, 3}: the mean is 2, the
    // deviation √2 ≈ 1.414, and the outputs are ±1/(ε + 1.414).
    double p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    int t = 0;
    for (; t + 4 <= count; t += 4) {
        p0 += values[t];
        p1 += values[t + 1];
        p2 += values[t + 2];
        p3 += values[t + 3];
    }
    // The count mod 4 leftover values are added into p0.
    for (; t < count; ++t) p0 += values[t];
    const double mean = ((p0 + p1) + (p2 + p3)) / count;
    p0 = p1 = p2 = p3 = 0;
    for (t = 0; t + 4 <= count; t += 4) {
        const double d0 = values[t] - mean, d1 = values[t + 1] - mean, d2 = values[t + 2] - mean,
                     d3 = values[t + 3] - mean;
        p0 += d0 * d0;
        p1 += d1 * d1;
        p2 += d2 * d2;
        p3 += d3 * d3;
    }
    for (; t < count; ++t) p0 += (values[t] - mean) * (values[t] - mean);
    double deviation = std::sqrt(((p0 + p1) + (p2 + p3)) / (count - 1));
    // A non-finite deviation, for example from an infinite input, becomes 0, so the divisor is
    // epsilon alone.
    if (!std::isfinite(deviation)) deviation = 0.0;
    const double divisor = static_cast<double>(epsilon) + deviation;
    for (t = 0; t < count; ++t) values[t] = static_cast<float>((values[t] - mean) / divisor);
}

// Frames per block. With nFFT 512, the block spectrum holds 257 × 64 floats.
constexpr std::size_t kBlock = 64;

// Generates the four entry points for one target attribute; each inlines its kernel so that it is
// compiled under that attribute.
#define COHERE_MEL_KERNELS(suffix, attributes)                                                               \
    attributes void windowFrame##suffix(float* frame, const float* x, const float* window, int n,           \
                                        float preemph, bool emphasise) {                                   \
        windowKernel(frame, x, window, n, preemph, emphasise);                                             \
    }                                                                                                      \
    attributes void powerOf##suffix(float* power, const float* realp, const float* imagp, int half) {       \
        powerKernel(power, realp, imagp, half);                                                            \
    }                                                                                                      \
    attributes void bandSums##suffix(float* sums, const float* weights, const float* spectrum, int first,   \
                                     int end) {                                                            \
        bandKernel<kBlock>(sums, weights, spectrum, first, end);                                           \
    }                                                                                                      \
    attributes void normalise##suffix(float* values, int count, float epsilon) {                            \
        normaliseKernel(values, count, epsilon);                                                           \
    }

COHERE_MEL_KERNELS(Plain, )
#if defined(__x86_64__)
COHERE_MEL_KERNELS(Avx2, __attribute__((target("avx2"))))
#endif

struct Kernels {
    void (*windowFrame)(float*, const float*, const float*, int, float, bool);
    void (*powerOf)(float*, const float*, const float*, int);
    void (*bandSums)(float*, const float*, const float*, int, int);
    void (*normalise)(float*, int, float);
};

// Checks for AVX2 on each call and falls back to the plain build on other processors.
Kernels kernels() {
#if defined(__x86_64__)
    if (platform::accel::canUse(platform::accel::Isa::avx2))
        return Kernels{windowFrameAvx2, powerOfAvx2, bandSumsAvx2, normaliseAvx2};
#endif
    return Kernels{windowFramePlain, powerOfPlain, bandSumsPlain, normalisePlain};
}

platform::Error melError(int code, std::string caseName, std::string description) {
    // Errors are built in the spectrogram's domain with a numeric code, a case name and a
    // description.
    return platform::Error::make(CohereMelSpectrogram::kErrorDomain, code, std::move(caseName), std::move(description));
}

}  // namespace

std::vector<std::vector<float>> CohereMelSpectrogram::makeMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                                    float fMax) {
    // Bin k sits at k·sampleRate/nFFT Hz; with 16000 and 512 that gives 257 bins, 31.25 Hz apart.
    const int bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        binHz[k] = static_cast<float>(k) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    const float melLow = hzToMel(fMin);
    const float melHigh = hzToMel(fMax);
    // nMels + 2 edges are spaced evenly in mel between fMin and fMax, so that band m spans edges m
    // to m + 2 and peaks at edge m + 1. A negative nMels gives no bands.
    std::vector<float> edges(static_cast<std::size_t>(std::max(nMels, 0) + 2));
    for (std::size_t j = 0; j < edges.size(); ++j)
        edges[j] = melToHz(melLow + static_cast<float>(j) * (melHigh - melLow) / static_cast<float>(nMels + 1));

    std::vector<std::vector<float>> filter(static_cast<std::size_t>(std::max(nMels, 0)),
                                           std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float left = edges[m], centre = edges[m + 1], right = edges[m + 2];
        // Flooring the slopes at 1e-10 avoids division by zero when edges coincide; in that case
        // the scale is 2e10.
        const float rising = std::max(centre - left, 1e-10f);
        const float falling = std::max(right - centre, 1e-10f);
        const float width = right - left;
        // Each triangle is scaled by 2 over its width in Hz, so wider bands get smaller peaks.
        const float scale = width <= 1e-10f ? 2e10f : 2.0f / width;
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[k];
            // Bins outside [left, right] keep weight 0; these are the zero runs that filterSpan_
            // trims.
            if (f < left || f > right) continue;
            const float weight = f <= centre ? (f - left) / rising : (right - f) / falling;
            filter[m][k] = weight * scale;
        }
    }
    return filter;
}

platform::Result<CohereMelSpectrogram> CohereMelSpectrogram::make(const Config& config) {
    // The hop must be positive because validFrameCount and compute divide by it.
    if (config.hopLength <= 0)
        return platform::fail(melError(1, "invalidHopLength",
                                       "hopLength must be positive, got " + std::to_string(config.hopLength)));
    // Finds the smallest power of two that is at least winLength: 400 gives 512 with log2n 9, and
    // a winLength of 1 or less gives 1 with log2n 0.
    long long nFFT = 1;
    std::size_t log2n = 0;
    while (nFFT < config.winLength) {
        nFFT *= 2;
        ++log2n;
    }
    // Sizes past 2^24 points are not planned (nor are they a window length).
    auto fft = log2n <= 24 ? platform::accel::PackedRealFft::make(log2n) : std::nullopt;
    // Code 2 covers both a size beyond 2^24 and a failed setup.
    if (!fft) return platform::fail(melError(2, "fftSetupFailed", "vDSP.FFT setup failed for n=" + std::to_string(nFFT)));
    return CohereMelSpectrogram(config, static_cast<int>(nFFT), *fft);
}

CohereMelSpectrogram::CohereMelSpectrogram(Config config, int nFFT, platform::accel::PackedRealFft fft)
    : config_(config), nFFT_(nFFT), paddedWindow_(static_cast<std::size_t>(nFFT), 0.0f), fft_(fft) {
    const int win = config_.winLength;
    // Centres the window inside nFFT: winLength 400 with nFFT 512 gives offset 56, so the window
    // fills positions 56 to 455 and the rest stay 0.
    const int offset = (nFFT_ - win) / 2;
    for (int n = 0; n < win; ++n) {
        // This is a symmetric Hann window with win − 1 as the denominator, so both ends are 0; a
        // one-point window is 0.
        const float w = win == 1 ? 0.0f
                                 : 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(n) /
                                                           static_cast<float>(win - 1)));
        paddedWindow_[static_cast<std::size_t>(offset + n)] = w;
    }
    melFilter_ = makeMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
    for (const auto& row : melFilter_) {
        // Records the [first, end) span of nonzero weights so that bandSums loops only over it. An
        // all-zero row gives first == end, an empty span whose sums are 0.
        int first = 0, end = static_cast<int>(row.size());
        while (first < end && row[first] == 0.0f) ++first;
        while (end > first && row[end - 1] == 0.0f) --end;
        filterSpan_.emplace_back(first, end);
    }
}

int CohereMelSpectrogram::validFrameCount(long long sampleCount) const {
    // Negative counts are treated as 0; 16000 samples with hop 160 give 100 valid frames.
    return static_cast<int>(std::max(sampleCount, 0LL) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const std::size_t n = audio.size();
    const int half = nFFT_ / 2;
    const int hop = config_.hopLength;
    const int bins = half + 1;
    // The audio is treated as padded by half a frame on each side, so for even nFFT this equals
    // n/hop + 1. For example, 16000 samples with hop 160 give 101 frames, one more than the valid
    // count.
    const std::size_t frames = (n + 2 * static_cast<std::size_t>(half) - static_cast<std::size_t>(nFFT_)) /
                                   static_cast<std::size_t>(hop) +
                               1;
    // Pre-emphasis needs at least two samples, and a coefficient of 0 turns it off.
    const bool emphasise = config_.preemph != 0.0f && n >= 2;
    const float preemph = config_.preemph;
    // Sample i of the pre-emphasised signal; 0 in the centring pad.
    auto emphasised = [&](std::ptrdiff_t i) -> float {
        if (i < 0 || i >= static_cast<std::ptrdiff_t>(n)) return 0.0f;
        // Sample 0 has no predecessor and passes through unchanged; samples outside the audio are
        // 0.
        if (!emphasise || i == 0) return audio[static_cast<std::size_t>(i)];
        return audio[static_cast<std::size_t>(i)] - preemph * audio[static_cast<std::size_t>(i - 1)];
    };
    const float power = config_.magPower;
    // |0.5·X|^magPower; for a power spectrum the square root is not taken.
    auto magnitude = [power](float re, float im) {
        const float squared = re * re + im * im;
        // A power of 2 uses the squared sum directly, a power of 1 uses its square root, and any
        // other power raises that root with pow.
        if (power == 2.0f) return squared;
        const float m = std::sqrt(squared);
        return power == 1.0f ? m : std::pow(m, power);
    };
    const Kernels run = kernels();
    const int valid = validFrameCount(static_cast<long long>(n));
    // Frames past the audio stay 0 (their values would be zeroed anyway).
    const std::size_t logged = std::min<std::size_t>(static_cast<std::size_t>(valid), frames);

    Output out;
    // One zero-filled row of frames per band, so frames that are not computed read 0.
    out.mel.assign(static_cast<std::size_t>(config_.nMels), std::vector<float>(frames, 0.0f));

    // Frames go through in blocks: the block's spectrum is kept bin-major
    // (all frames of bin 0, then of bin 1, ...), small enough to stay in
    // cache, so each band sums along contiguous rows.
    std::vector<float> spectrum(static_cast<std::size_t>(bins) * kBlock, 0.0f);
    // The FFT runs in place on aligned memory without a copy.
    std::vector<float> frameStorage(static_cast<std::size_t>(nFFT_) + 16);
    float* __restrict frame = frameStorage.data();
    while (reinterpret_cast<std::uintptr_t>(frame) % 64 != 0) ++frame;
    // The packed transform gives half real and half imaginary values; each vector holds at least
    // one element.
    std::vector<float> realp(static_cast<std::size_t>(std::max(half, 1))), imagp(realp.size());
    std::vector<float> framePower(static_cast<std::size_t>(bins));
    const float* __restrict window = paddedWindow_.data();

    for (std::size_t t0 = 0; t0 < logged; t0 += kBlock) {
        const std::size_t count = std::min(kBlock, logged - t0);
        for (std::size_t b = 0; b < count; ++b) {
            // Frame t starts half a frame before sample t·hop, so it is centred on that sample;
            // frame 0 with half 256 starts at −256.
            const std::ptrdiff_t start = static_cast<std::ptrdiff_t>((t0 + b) * static_cast<std::size_t>(hop)) - half;
            // The fast kernel is used only when the whole frame lies inside the audio and starts
            // at sample 1 or later, so that its x[-1] read is a real sample. Other frames go
            // sample by sample, with zeros outside the audio.
            if (start >= 1 && start + nFFT_ <= static_cast<std::ptrdiff_t>(n)) {
                run.windowFrame(frame, audio.data() + start, window, nFFT_, preemph, emphasise);
            } else {
                for (int j = 0; j < nFFT_; ++j) frame[j] = emphasised(start + j) * window[j];
            }
            fft_.forward(std::span<const float>(frame, static_cast<std::size_t>(nFFT_)), realp, imagp);
            // Packed: the DC value in realp[0], the Nyquist value in imagp[0],
            // every value twice the transform's.
            framePower[0] = magnitude(0.5f * realp[0], 0.0f);
            framePower[static_cast<std::size_t>(half)] = magnitude(0.5f * imagp[0], 0.0f);
            if (power == 2.0f) {
                run.powerOf(framePower.data(), realp.data(), imagp.data(), half);
            } else {
                for (int k = 1; k < half; ++k) framePower[k] = magnitude(0.5f * realp[k], 0.5f * imagp[k]);
            }
            // Stores the frame as column b of the bin-major block: bin k goes to spectrum[k·kBlock
            // + b].
            for (int k = 0; k < bins; ++k) spectrum[static_cast<std::size_t>(k) * kBlock + b] = framePower[k];
        }
        for (int m = 0; m < config_.nMels; ++m) {
            // Sums are computed for all kBlock columns, but only the first count are used in the
            // last block.
            alignas(64) float sums[kBlock];
            run.bandSums(sums, melFilter_[m].data(), spectrum.data(), filterSpan_[m].first, filterSpan_[m].second);
            // Adding logZeroGuard before the log keeps a band with zero power finite.
            for (std::size_t b = 0; b < count; ++b) sums[b] += config_.logZeroGuard;
            platform::accel::logInPlace(std::span<float>(sums, count));
            std::copy_n(sums, count, out.mel[m].data() + t0);
        }
    }

    out.validFrames = valid;
    // Normalisation needs at least two valid frames because of the count − 1 denominator. Frames
    // past the valid count are left at 0 and are not normalised.
    if (valid > 1)
        for (auto& row : out.mel) run.normalise(row.data(), valid, config_.cmvnEpsilon);
    return out;
}

std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, int validFrames, int targetFrames) {
    // An empty spectrogram comes back with 0 valid frames.
    if (mel.empty()) return {std::move(mel), 0};
    // The valid count is capped at the target: 100 valid frames with a target of 80 give 80, and
    // with a target of 3500 they stay 100.
    const int valid = std::min(targetFrames, validFrames);
    const std::size_t target = static_cast<std::size_t>(std::max(targetFrames, 0));
    const std::size_t width = mel.front().size();
    // The first row's width decides whether to cut or pad; every row is then cut to the target or
    // zero-padded on the right to match it.
    if (width > target) {
        for (auto& row : mel) row.resize(std::min(row.size(), target));
    } else if (width < target) {
        for (auto& row : mel) row.insert(row.end(), target - width, 0.0f);
    }
    return {std::move(mel), valid};
}

}  // namespace auralith

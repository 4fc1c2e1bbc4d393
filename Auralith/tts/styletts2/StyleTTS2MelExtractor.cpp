/*
 * Turns mono audio into a normalised log-mel spectrogram. make validates the STFT parameters, then
 * precomputes a Hann window centred in nFFT, a triangular filterbank on the 2595·log10(1 + f/700)
 * mel scale from 0 Hz to half the sample rate, the window's non-zero span and each band's non-zero
 * bin run. extract reflection-pads the audio by nFFT/2 and takes a power spectrum every hop. It
 * sums each band over its run and stores (log(eps + energy) − mean) / std band-major. extract is
 * const and keeps all its working buffers local.
 */
#include "Auralith/tts/styletts2/StyleTTS2MelExtractor.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include <fmt/format.h>

namespace auralith {

namespace {

// Every parameter refusal is reported as invalidTensorShape tagged "mel_extractor", with the
// expected range and the value that was given.
platform::Error refused(std::string expected, std::string got) {
    return toError(StyleTTS2Error::invalidTensorShape("mel_extractor", std::move(expected), std::move(got)));
}

// For example, 700 Hz maps to about 781 mel, and melToHz inverts the mapping.
float hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

}  // namespace

platform::Result<StyleTTS2MelExtractor> StyleTTS2MelExtractor::make(std::int64_t nFFT, std::int64_t winLength,
                                                                    std::int64_t hopLength, std::int64_t nMels,
                                                                    std::int64_t sampleRate, float mean, float stdDev,
                                                                    float logEps) {
    if (nFFT < 1) return platform::fail(refused("nFFT of at least 1", std::to_string(nFFT)));
    // winLength may not exceed nFFT because the window is centred inside an nFFT-long frame.
    if (winLength < 1 || winLength > nFFT)
        return platform::fail(refused(fmt::format("winLength from 1 to {}", nFFT), std::to_string(winLength)));
    if (hopLength < 1) return platform::fail(refused("hopLength of at least 1", std::to_string(hopLength)));
    if (nMels < 1) return platform::fail(refused("nMels of at least 1", std::to_string(nMels)));
    if (sampleRate < 1) return platform::fail(refused("sampleRate of at least 1", std::to_string(sampleRate)));
    auto fft = platform::accel::ComplexFft::make(static_cast<std::size_t>(nFFT));
    // If the transform cannot be built for this size, that becomes a refusal here instead of a
    // failure at extract time.
    if (!fft) return platform::fail(refused("an nFFT the transform supports", std::to_string(nFFT)));

    StyleTTS2MelExtractor out;
    out.nFFT_ = nFFT;
    out.winLength_ = winLength;
    out.hopLength_ = hopLength;
    out.nMels_ = nMels;
    out.mean_ = mean;
    out.std_ = stdDev;
    out.logEps_ = logEps;
    out.window_ = hannWindow(winLength, nFFT);
    out.nFreqBins_ = nFFT / 2 + 1;
    out.melFilterbankFlat_ = melFilterbank(nMels, nFFT, sampleRate, 0.0f, static_cast<float>(sampleRate) * 0.5f);
    // Rounded to the nearest integer exponent; for example, nFFT 2048 gives 11.
    out.log2N_ = static_cast<std::uint64_t>(std::llround(std::log2(static_cast<double>(nFFT))));
    out.fftSetup_ = fft;
    // windowBegin_ and windowEnd_ bound the window's non-zero span so extract multiplies only
    // there. For an all-zero window, first is end and last is begin, and max makes the range empty
    // instead of reversed.
    const auto nonZero = [](float w) { return w != 0.0f; };
    const auto first = std::find_if(out.window_.begin(), out.window_.end(), nonZero);
    const auto last = std::find_if(out.window_.rbegin(), out.window_.rend(), nonZero).base();
    out.windowBegin_ = static_cast<std::size_t>(first - out.window_.begin());
    out.windowEnd_ = std::max(out.windowBegin_, static_cast<std::size_t>(last - out.window_.begin()));
    out.bands_.reserve(static_cast<std::size_t>(nMels));
    // For each band, firstBin is its first non-zero weight and binCount runs to its last one. A
    // band with no non-zero weight gets firstBin nFreqBins_ and count 0.
    for (std::int64_t m = 0; m < nMels; ++m) {
        const float* row = out.melFilterbankFlat_.data() + m * out.nFreqBins_;
        std::int64_t first = 0;
        while (first < out.nFreqBins_ && row[first] == 0.0f) ++first;
        std::int64_t last = out.nFreqBins_;
        while (last > first && row[last - 1] == 0.0f) --last;
        out.bands_.push_back({first, last - first});
    }
    return out;
}

// Periodic Hann (it divides by length, not length − 1), centred in paddedTo zeros. For example,
// length 4 padded to 8 gives offset 2 and the values 0, 0.5, 1, 0.5 at positions 2 to 5.
std::vector<float> StyleTTS2MelExtractor::hannWindow(std::int64_t length, std::int64_t paddedTo) {
    std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(paddedTo, 0)), 0.0f);
    const std::int64_t offset = (paddedTo - length) / 2;
    const float twoPi = 2.0f * std::numbers::pi_v<float>;
    for (std::int64_t i = 0; i < length; ++i) {
        const std::int64_t at = offset + i;
        // Positions outside the buffer can only arise if length exceeds paddedTo, which make
        // rejects.
        if (at < 0 || at >= paddedTo) continue;
        window[static_cast<std::size_t>(at)] =
            0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(length)));
    }
    return window;
}

// Produces one row of nFFT/2+1 weights per band, band-major. nMels+2 edges are spaced evenly in
// mel; band m rises linearly from edge m to 1 at edge m+1 and falls back to 0 at edge m+2, with no
// area normalisation.
std::vector<float> StyleTTS2MelExtractor::melFilterbank(std::int64_t nMels, std::int64_t nFFT,
                                                        std::int64_t sampleRate, float fMin, float fMax) {
    const std::int64_t bins = nFFT / 2 + 1;
    std::vector<float> weights(static_cast<std::size_t>(std::max<std::int64_t>(nMels, 0) * bins), 0.0f);
    // Bin k lies at k·sampleRate/nFFT Hz; for example, 24000 Hz with nFFT 2048 puts bins 11.71875
    // Hz apart.
    const float binWidth = static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (std::int64_t k = 0; k < bins; ++k) frequencies[static_cast<std::size_t>(k)] = static_cast<float>(k) * binWidth;

    const float melLo = hzToMel(fMin);
    const float melHi = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (std::int64_t i = 0; i < nMels + 2; ++i)
        edges[static_cast<std::size_t>(i)] =
            melToHz(melLo + (melHi - melLo) * (static_cast<float>(i) / static_cast<float>(nMels + 1)));

    for (std::int64_t m = 0; m < nMels; ++m) {
        const float lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
        float* row = weights.data() + m * bins;
        for (std::int64_t k = 0; k < bins; ++k) {
            const float f = frequencies[static_cast<std::size_t>(k)];
            if (f < lower || f > upper) continue;
            float weight = 0.0f;
            if (f <= centre) {
                const float denominator = centre - lower;
                // A zero-width half, where two edges coincide, gives weight 0 instead of dividing
                // by zero.
                weight = denominator > 0 ? (f - lower) / denominator : 0.0f;
            } else {
                const float denominator = upper - centre;
                weight = denominator > 0 ? (upper - f) / denominator : 0.0f;
            }
            row[k] = std::max(weight, 0.0f);
        }
    }
    return weights;
}

namespace {

// Sample i of `audio` reflection-padded by p (0 <= i < n + 2p): the mirror
// leaves out the edge samples, and clamps for audio shorter than the pad.
float paddedSample(std::span<const float> audio, std::size_t p, std::size_t i) {
    const std::size_t n = audio.size();
    if (n == 0) return 0.0f;
    // The left pad mirrors around sample 0, so i = p−1 reads audio[1]. min clamps to the last
    // sample when the audio is shorter than the pad.
    if (i < p) return audio[std::min(n - 1, p - i)];
    if (i < p + n) return audio[i - p];
    const std::size_t j = i - p - n;
    // The right pad mirrors around the last sample and clamps to audio[0] past the start. For
    // example, n = 4 and p = 2 give a2 a1 a0 a1 a2 a3 a2 a1.
    return audio[n >= 2 + j ? n - 2 - j : 0];
}

}  // namespace

// Materialises for the whole signal the same padding that extract's edge frames read; a pad of 0
// or less returns a plain copy.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> audio, std::int64_t pad) {
    if (pad <= 0) return {audio.begin(), audio.end()};
    const auto p = static_cast<std::size_t>(pad);
    std::vector<float> out(audio.size() + 2 * p);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = paddedSample(audio, p, i);
    return out;
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::extract(std::span<const float> audio) const {
    const auto n = static_cast<std::size_t>(nFFT_);
    const auto pad = n / 2;
    const std::size_t paddedCount = audio.size() + 2 * pad;
    if (paddedCount < n) return {};
    const auto hop = static_cast<std::size_t>(hopLength_);
    // For example, 1000 samples with nFFT 512 and hop 128 pad to 1512 samples, and (1512 −
    // 512)/128 = 7, plus 1 gives 8 frames.
    const std::int64_t frames = static_cast<std::int64_t>((paddedCount - n) / hop) + 1;
    const auto bins = static_cast<std::size_t>(nFreqBins_);
    const auto mels = static_cast<std::size_t>(nMels_);

    // Interleaved complex input whose imaginary halves stay 0, as do the real
    // ones outside the window (the transform leaves its input alone).
    std::vector<std::complex<float>> segment(n);
    std::vector<std::complex<float>> spectrum(n);
    std::vector<float> edge(n);
    std::vector<float> power(bins);
    // Sized frames × nMels up front; the value for band m and frame t sits at m·frames + t.
    Mel out{std::vector<float>(static_cast<std::size_t>(frames) * mels), frames};
    // Band energies of a block of frames, frame by frame; each block is then
    // logged and stored band-major, so neither side strides through memory.
    constexpr std::size_t block = 64;
    std::vector<float> energies(block * mels);
    float* input = reinterpret_cast<float*>(segment.data());
    const float* output = reinterpret_cast<const float*>(spectrum.data());
    const auto frameCount = static_cast<std::size_t>(frames);
    for (std::size_t t0 = 0; t0 < frameCount; t0 += block) {
        const std::size_t t1 = std::min(frameCount, t0 + block);
        for (std::size_t t = t0; t < t1; ++t) {
            // Frames inside the audio read it directly; the few at the ends read a padded copy.
            const std::size_t start = t * hop;
            const float* samples = nullptr;
            // Reads the audio directly when the frame's span [start − pad, start − pad + n) lies
            // inside it; otherwise every sample goes through paddedSample.
            if (start >= pad && start + n - pad <= audio.size()) {
                samples = audio.data() + (start - pad);
            } else {
                for (std::size_t j = 0; j < n; ++j) edge[j] = paddedSample(audio, pad, start + j);
                samples = edge.data();
            }
            // The same indices are overwritten on every frame, so the buffer needs no clearing
            // between frames.
            for (std::size_t j = windowBegin_; j < windowEnd_; ++j) input[2 * j] = samples[j] * window_[j];
            fftSetup_->forward(segment, spectrum);
            // Only the first nFFT/2+1 bins are used; for real input the higher bins mirror them.
            for (std::size_t k = 0; k < bins; ++k)
                power[k] = output[2 * k] * output[2 * k] + output[2 * k + 1] * output[2 * k + 1];
            float* row = energies.data() + (t - t0) * mels;
            for (std::size_t m = 0; m < mels; ++m) {
                // Only the band's non-zero run: the weights outside it add nothing.
                const Band& band = bands_[m];
                const float* w = melFilterbankFlat_.data() + m * bins + band.firstBin;
                const float* e = power.data() + band.firstBin;
                const auto count = static_cast<std::size_t>(band.binCount);
                // Uses four partial sums combined pairwise, so the summation order differs from a
                // single running sum and the last bits can differ.
                float lanes[4] = {0, 0, 0, 0};
                std::size_t k = 0;
                for (; k + 4 <= count; k += 4)
                    for (std::size_t l = 0; l < 4; ++l) lanes[l] += w[k + l] * e[k + l];
                for (; k < count; ++k) lanes[0] += w[k] * e[k];
                row[m] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            }
        }
        // Once per block, turns frame-major energies into the band-major output, applying log(eps
        // + e) and then the mean and std normalisation.
        for (std::size_t m = 0; m < mels; ++m) {
            float* band = out.mel.data() + m * frameCount;
            for (std::size_t t = t0; t < t1; ++t)
                band[t] = (std::log(logEps_ + energies[(t - t0) * mels + m]) - mean_) / std_;
        }
    }
    return out;
}

}  // namespace auralith

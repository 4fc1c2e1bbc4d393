#include "Auralith/tts/styletts2/StyleTTS2MelExtractor.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include <fmt/format.h>

namespace auralith {

namespace {

platform::Error refused(std::string expected, std::string got) {
    return toError(StyleTTS2Error::invalidTensorShape("mel_extractor", std::move(expected), std::move(got)));
}

float hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

}  // namespace

platform::Result<StyleTTS2MelExtractor> StyleTTS2MelExtractor::make(std::int64_t nFFT, std::int64_t winLength,
                                                                    std::int64_t hopLength, std::int64_t nMels,
                                                                    std::int64_t sampleRate, float mean, float stdDev,
                                                                    float logEps) {
    if (nFFT < 1) return platform::fail(refused("nFFT of at least 1", std::to_string(nFFT)));
    if (winLength < 1 || winLength > nFFT)
        return platform::fail(refused(fmt::format("winLength from 1 to {}", nFFT), std::to_string(winLength)));
    if (hopLength < 1) return platform::fail(refused("hopLength of at least 1", std::to_string(hopLength)));
    if (nMels < 1) return platform::fail(refused("nMels of at least 1", std::to_string(nMels)));
    if (sampleRate < 1) return platform::fail(refused("sampleRate of at least 1", std::to_string(sampleRate)));
    auto fft = platform::accel::ComplexFft::make(static_cast<std::size_t>(nFFT));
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
    out.log2N_ = static_cast<std::uint64_t>(std::llround(std::log2(static_cast<double>(nFFT))));
    out.fftSetup_ = fft;
    out.bands_.reserve(static_cast<std::size_t>(nMels));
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

std::vector<float> StyleTTS2MelExtractor::hannWindow(std::int64_t length, std::int64_t paddedTo) {
    std::vector<float> window(static_cast<std::size_t>(std::max<std::int64_t>(paddedTo, 0)), 0.0f);
    const std::int64_t offset = (paddedTo - length) / 2;
    const float twoPi = 2.0f * std::numbers::pi_v<float>;
    for (std::int64_t i = 0; i < length; ++i) {
        const std::int64_t at = offset + i;
        if (at < 0 || at >= paddedTo) continue;
        window[static_cast<std::size_t>(at)] =
            0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(length)));
    }
    return window;
}

std::vector<float> StyleTTS2MelExtractor::melFilterbank(std::int64_t nMels, std::int64_t nFFT,
                                                        std::int64_t sampleRate, float fMin, float fMax) {
    const std::int64_t bins = nFFT / 2 + 1;
    std::vector<float> weights(static_cast<std::size_t>(std::max<std::int64_t>(nMels, 0) * bins), 0.0f);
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

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> audio, std::int64_t pad) {
    if (pad <= 0) return {audio.begin(), audio.end()};
    const auto p = static_cast<std::size_t>(pad);
    if (audio.empty()) return std::vector<float>(2 * p, 0.0f);
    const std::size_t n = audio.size();
    std::vector<float> out(n + 2 * p);
    for (std::size_t k = 0; k < p; ++k) out[k] = audio[std::min(n - 1, p - k)];
    std::copy(audio.begin(), audio.end(), out.begin() + static_cast<std::ptrdiff_t>(p));
    for (std::size_t j = 0; j < p; ++j) {
        const std::size_t mirrored = n >= 2 + j ? n - 2 - j : 0;
        out[p + n + j] = audio[mirrored];
    }
    return out;
}

StyleTTS2MelExtractor::Mel StyleTTS2MelExtractor::extract(std::span<const float> audio) const {
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    const auto n = static_cast<std::size_t>(nFFT_);
    if (padded.size() < n) return {};
    const std::int64_t frames = static_cast<std::int64_t>((padded.size() - n) / static_cast<std::size_t>(hopLength_)) + 1;

    Mel out{std::vector<float>(static_cast<std::size_t>(nMels_ * frames)), frames};
    std::vector<std::complex<float>> segment(n);
    std::vector<std::complex<float>> spectrum(n);
    std::vector<float> power(static_cast<std::size_t>(nFreqBins_));
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* samples = padded.data() + t * hopLength_;
        for (std::size_t j = 0; j < n; ++j) segment[j] = {samples[j] * window_[j], 0.0f};
        fftSetup_->forward(segment, spectrum);
        for (std::size_t k = 0; k < power.size(); ++k)
            power[k] = spectrum[k].real() * spectrum[k].real() + spectrum[k].imag() * spectrum[k].imag();
        for (std::int64_t m = 0; m < nMels_; ++m) {
            // Only the band's non-zero run: the weights outside it add nothing.
            const Band& band = bands_[static_cast<std::size_t>(m)];
            const float* weights = melFilterbankFlat_.data() + m * nFreqBins_ + band.firstBin;
            const float* energies = power.data() + band.firstBin;
            float energy = 0.0f;
            for (std::int64_t k = 0; k < band.binCount; ++k) energy += weights[k] * energies[k];
            out.mel[static_cast<std::size_t>(m * frames + t)] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return out;
}

}  // namespace auralith

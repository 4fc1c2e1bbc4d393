#include "Auralith/asr/whispermel/WhisperMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/accel/Blas.h"
#include "platform/accel/Vector.h"

namespace auralith {

using platform::accel::Transpose;

std::vector<float> WhisperMelSpectrogram::hannWindow(int n) {
    if (n <= 0) return {};
    std::vector<float> window(static_cast<std::size_t>(n));
    const float twoPi = 6.2831855f;
    const float size = static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
        // The product before the division, in single precision, so the values
        // match the window the models were trained with bit for bit.
        const float angle = (static_cast<float>(i) * twoPi) / size;
        window[static_cast<std::size_t>(i)] = (1.0f - std::cos(angle)) * 0.5f;
    }
    return window;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::melFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                                     float fMax) {
    if (nFFT <= 0 || nMels <= 0) return {};
    const int bins = nFFT / 2 + 1;
    std::vector<float> binFreq(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        binFreq[static_cast<std::size_t>(k)] =
            (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFFT);

    const float melMin = 2595.0f * std::log10(1.0f + fMin / 700.0f);
    const float span = 2595.0f * std::log10(1.0f + fMax / 700.0f) - melMin;
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        const float mel = melMin + (span * static_cast<float>(i)) / static_cast<float>(nMels + 1);
        hz[static_cast<std::size_t>(i)] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
    }
    std::vector<float> gaps(static_cast<std::size_t>(nMels + 1));
    for (int i = 0; i <= nMels; ++i) gaps[static_cast<std::size_t>(i)] = hz[i + 1] - hz[i];

    std::vector<std::vector<float>> rows(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float norm = 2.0f / (hz[m + 2] - hz[m]);
        auto& row = rows[static_cast<std::size_t>(m)];
        for (int k = 0; k < bins; ++k) {
            const float lower = (binFreq[k] - hz[m]) / gaps[m];
            const float upper = (hz[m + 2] - binFreq[k]) / gaps[m + 1];
            row[static_cast<std::size_t>(k)] = std::max(0.0f, std::min(lower, upper)) * norm;
        }
    }
    return rows;
}

WhisperMelSpectrogram::WhisperMelSpectrogram() : hannWindow_(hannWindow(nFFT)) {
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * nBins);
    for (const auto& row : melFilterbank(nFFT, nMels, sampleRate, 0.0f, 8000.0f))
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());

    dft_.resize(2 * kTableSize);
    const float step = -0.015707964f;  // -2π / 400 in single precision
    for (int k = 0; k < nBins; ++k) {
        for (int n = 0; n < nFFT; ++n) {
            // The angle as the reference front end forms it, (k·step)·n in
            // single precision, rounding error at large k·n included.
            const float theta = (static_cast<float>(k) * step) * static_cast<float>(n);
            const std::size_t index = static_cast<std::size_t>(k) * nFFT + static_cast<std::size_t>(n);
            dft_[index] = std::cos(theta);
            dft_[kTableSize + index] = std::sin(theta);
        }
    }
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(std::span<const float> samples) {
    if (samples.size() < static_cast<std::size_t>(hopLength)) return {};
    const std::size_t frames = samples.size() / hopLength;
    constexpr std::size_t spectrumWidth = 2 * nBins;

    // Every windowed frame as one row; no centre padding, zeros past the end.
    windowedFrames_.resize(frames * nFFT);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t start = t * hopLength;
        const std::size_t available = std::min<std::size_t>(nFFT, samples.size() - start);
        float* row = windowedFrames_.data() + t * nFFT;
        for (std::size_t n = 0; n < available; ++n) row[n] = samples[start + n] * hannWindow_[n];
        std::fill(row + available, row + nFFT, 0.0f);
    }

    // Both tables in one product over all frames, bins as rows so that the
    // later loops run along contiguous frames: (402 x 400) · (frames x 400)ᵀ,
    // the 201 real-part rows followed by the 201 imaginary-part rows.
    spectra_.resize(spectrumWidth * frames);
    platform::accel::gemm(Transpose::no, Transpose::yes, spectrumWidth, frames, nFFT, 1.0f, dft_.data(), nFFT,
                          windowedFrames_.data(), nFFT, 0.0f, spectra_.data(), frames);
    // Power spectrum over the real-part rows: squares first, then the sum.
    for (int k = 0; k < nBins; ++k) {
        float* __restrict re = spectra_.data() + static_cast<std::size_t>(k) * frames;
        const float* __restrict im = re + static_cast<std::size_t>(nBins) * frames;
        for (std::size_t t = 0; t < frames; ++t) {
            const float r = re[t] * re[t];
            const float i = im[t] * im[t];
            re[t] = r + i;
        }
    }
    // Mel energies: (128 x 201) · (201 x frames).
    melBins_.resize(static_cast<std::size_t>(nMels) * frames);
    platform::accel::gemm(Transpose::no, Transpose::no, nMels, frames, nBins, 1.0f, melFilterbankFlat_.data(), nBins,
                          spectra_.data(), frames, 0.0f, melBins_.data(), frames);

    std::vector<std::vector<float>> result;
    result.reserve(static_cast<std::size_t>(nMels));
    float loudest = -std::numeric_limits<float>::infinity();
    const float top = std::numeric_limits<float>::max();
    for (int m = 0; m < nMels; ++m) {
        const float* mel = melBins_.data() + static_cast<std::size_t>(m) * frames;
        auto& row = result.emplace_back(mel, mel + frames);
        // NaN falls to the floor rather than poisoning the maximum.
        for (float& v : row) v = v > 1e-10f ? std::min(v, top) : 1e-10f;
        platform::accel::log10InPlace(row);
        loudest = std::max(loudest, *platform::accel::maxValue(row));
    }
    const float floor = loudest - 8.0f;
    for (auto& row : result)
        for (float& v : row) v = (std::max(v, floor) + 4.0f) / 4.0f;
    return result;
}

}  // namespace auralith

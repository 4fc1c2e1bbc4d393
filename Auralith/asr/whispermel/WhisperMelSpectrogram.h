#pragma once

// The Whisper-style log-mel front end of the encoder-decoder recognisers:
// 16 kHz mono samples in, 128 log10 mel bins per 10 ms frame out, scaled as
// (max(v, M - 8) + 4) / 4 where M is the loudest cell of the call. Settings
// are fixed; the tables are made once per instance. The window routine is
// static so that other front ends (speech synthesis prompts) can use it
// without an instance.

#include <cstddef>
#include <span>
#include <vector>

namespace auralith {

class WhisperMelSpectrogram {
public:
    static constexpr int nFFT = 400;
    static constexpr int hopLength = 160;
    static constexpr int nMels = 128;
    static constexpr int sampleRate = 16000;
    static constexpr int nBins = nFFT / 2 + 1;

    WhisperMelSpectrogram();
    WhisperMelSpectrogram(const WhisperMelSpectrogram&) = delete;
    WhisperMelSpectrogram& operator=(const WhisperMelSpectrogram&) = delete;

    // nMels rows of (samples / 160) frames; empty for fewer than 160 samples.
    // Not safe for concurrent calls on one instance (shared scratch buffers).
    std::vector<std::vector<float>> compute(std::span<const float> samples);

    // Periodic Hann window of n points, in single precision.
    static std::vector<float> hannWindow(int n);
    // HTK-spaced triangles with Slaney area normalisation: nMels rows of
    // nFFT / 2 + 1 weights.
    static std::vector<std::vector<float>> melFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                         float fMax);

    const std::vector<float>& window() const { return hannWindow_; }
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }
    // nBins x nFFT each, row-major: the cosine and the sine of the negative angle.
    std::span<const float> dftCos() const { return std::span<const float>(dft_).first(kTableSize); }
    std::span<const float> dftSin() const { return std::span<const float>(dft_).subspan(kTableSize); }

private:
    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;  // nMels x nBins, row-major
    static constexpr std::size_t kTableSize = std::size_t(nBins) * nFFT;
    // The cosine table followed by the sine table, so that one product over
    // all frames gives both halves of every spectrum.
    std::vector<float> dft_;  // 2 nBins x nFFT
    // Scratch reused across calls, each grown to the largest call seen.
    std::vector<float> windowedFrames_;  // frames x nFFT
    std::vector<float> spectra_;         // 2 nBins x frames: real-part rows, then imaginary-part rows
    std::vector<float> melBins_;         // nMels x frames
};

}  // namespace auralith

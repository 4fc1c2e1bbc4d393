#pragma once

// The log-mel spectrogram of a StyleTTS2 reference recording (24 kHz mono):
// centred frames padded by reflection, a periodic Hann window centred in the
// transform, the power spectrum, an HTK triangular filterbank without area
// normalisation, then (ln(eps + energy) - mean) / std. The filterbank is laid
// on a 16 kHz grid although the audio is at 24 kHz; the reference encoder was
// trained on exactly that.
//
// Immutable once made; `extract` allocates its own buffers and the transform
// serves several threads at once, so one extractor may be shared freely.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Auralith/tts/styletts2/StyleTTS2Types.h"
#include "platform/accel/Fft.h"
#include "platform/runtime/Error.h"

namespace auralith {

class StyleTTS2MelExtractor {
public:
    struct Mel {
        std::vector<float> mel;   // nMels x frames, band-major: band m, frame t at m x frames + t
        std::int64_t frames = 0;
    };

    // Refuses (invalidTensorShape, stage "mel_extractor") sizes it cannot
    // work with: nFFT below 1 or not transformable, winLength outside
    // 1...nFFT, hopLength, nMels or sampleRate below 1.
    static platform::Result<StyleTTS2MelExtractor> make(
        std::int64_t nFFT = StyleTTS2Constants::melNFFT, std::int64_t winLength = StyleTTS2Constants::melWinLength,
        std::int64_t hopLength = StyleTTS2Constants::melHopLength, std::int64_t nMels = StyleTTS2Constants::nMels,
        std::int64_t sampleRate = StyleTTS2Constants::melSampleRate, float mean = StyleTTS2Constants::melMean,
        float stdDev = StyleTTS2Constants::melStd, float logEps = StyleTTS2Constants::melLogEpsilon);

    // No frames (and an empty mel) only when the padded audio is shorter than
    // one transform, which the standard settings never give.
    Mel extract(std::span<const float> audio) const;

    std::int64_t nFFT() const { return nFFT_; }
    std::int64_t winLength() const { return winLength_; }
    std::int64_t hopLength() const { return hopLength_; }
    std::int64_t nMels() const { return nMels_; }
    float mean() const { return mean_; }
    float std() const { return std_; }
    float logEps() const { return logEps_; }
    const std::vector<float>& window() const { return window_; }
    // nMels x nFreqBins, band-major.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }
    std::int64_t nFreqBins() const { return nFreqBins_; }
    std::uint64_t log2N() const { return log2N_; }

    // nFFT values: zeros with a periodic Hann window of `length` values
    // starting at (paddedTo - length) / 2.
    static std::vector<float> hannWindow(std::int64_t length, std::int64_t paddedTo);
    // nMels x (nFFT / 2 + 1) triangular weights, band-major, on the HTK mel scale.
    static std::vector<float> melFilterbank(std::int64_t nMels, std::int64_t nFFT, std::int64_t sampleRate,
                                            float fMin, float fMax);
    // `pad` mirrored samples on each side, the edge samples not repeated;
    // short audio clamps the mirror, empty audio gives 2 x pad zeros.
    static std::vector<float> reflectPad(std::span<const float> audio, std::int64_t pad);

private:
    // The non-zero run of one band's weights, which is all a frame sums.
    struct Band {
        std::int64_t firstBin = 0;
        std::int64_t binCount = 0;
    };

    StyleTTS2MelExtractor() = default;

    std::int64_t nFFT_ = 0;
    std::int64_t winLength_ = 0;
    std::int64_t hopLength_ = 0;
    std::int64_t nMels_ = 0;
    float mean_ = 0;
    float std_ = 1;
    float logEps_ = 0;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    std::vector<Band> bands_;
    // The window's non-zero span; samples outside it count for nothing.
    std::size_t windowBegin_ = 0;
    std::size_t windowEnd_ = 0;
    std::int64_t nFreqBins_ = 0;
    std::uint64_t log2N_ = 0;
    std::optional<platform::accel::ComplexFft> fftSetup_;
};

}  // namespace auralith

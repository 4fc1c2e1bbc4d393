#pragma once

// The 80-bin log-mel spectrogram of 24 kHz prompt audio, as the flow model
// reads prompt mels: a 1920-point periodic Hann window every 480 samples over
// the input mirrored by 720 samples at each end, magnitude spectrum, Slaney
// mel filterbank from 0 to 12 kHz, natural log with a floor of 1e-5. The
// window, filterbank, transform and work buffers are made once; one object
// serves one caller at a time.

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Auralith/foundation/AudioMelSpectrogram.h"
#include "platform/accel/Fft.h"
#include "platform/runtime/Error.h"

namespace auralith {

class CosyVoice3PromptMel {
public:
    static constexpr int sampleRate = 24000;
    static constexpr int fftLength = 1920;
    static constexpr int hopLength = 480;
    static constexpr int melBins = 80;
    static constexpr float fMin = 0;
    static constexpr float fMax = 12000;
    static constexpr int mirror = (fftLength - hopLength) / 2;  // 720
    static constexpr int numFreqBins = fftLength / 2 + 1;       // 961
    static constexpr int paddedBins = (numFreqBins + 7) / 8 * 8;  // 968, within the 1920 spectrum values

    struct Result {
        std::vector<float> mel;  // frame-major, 80 values per frame
        int frames = 0;
        friend bool operator==(const Result&, const Result&) = default;
    };

    CosyVoice3PromptMel();
    CosyVoice3PromptMel(const CosyVoice3PromptMel&) = delete;
    CosyVoice3PromptMel& operator=(const CosyVoice3PromptMel&) = delete;

    // floor(count / 480) frames; none for no samples. The mirror needs more
    // than 720 samples, so 1 ... 720 samples fail with invalidShape naming the
    // count, as does a platform that cannot transform 1920 points.
    platform::Result<Result> compute(std::span<const float> samples);

    // The first 2 * tokenCount frames; fails with invalidShape when there are
    // fewer, or when tokenCount is negative.
    static platform::Result<Result> trimToTokens(Result result, int tokenCount);

    const std::vector<float>& hannWindow() const { return hannWindow_; }
    const std::vector<float>& melBasis() const { return melBasis_; }  // 80 x 961, row-major

private:
    std::vector<float> hannWindow_;
    std::vector<float> melBasis_;
    // The filterbank as the product uses it: each band's non-zero weights.
    std::vector<AudioMelSpectrogram::Band> bands_;
    std::optional<platform::accel::ComplexFft> fft_;
    // The transform's input and output, 64-byte aligned inside `transformStorage_`
    // so that the transform runs on them without copies.
    std::vector<std::complex<float>> transformStorage_;
    std::span<std::complex<float>> frame_;     // windowed frame, imaginary parts 0
    std::span<std::complex<float>> spectrum_;  // fftLength values
    std::vector<float> magnitude_;             // paddedBins values
};

}  // namespace auralith

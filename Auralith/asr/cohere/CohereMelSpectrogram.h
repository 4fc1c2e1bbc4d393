#pragma once

// The Cohere encoder's front end: pre-emphasis, centred framing, a windowed
// real FFT in the packed layout, a power spectrum, a Slaney mel filter bank
// with area normalisation, a natural logarithm, and per-band mean and
// variance normalisation over the frames that hold real audio (the frames
// past the audio are zero). Immutable once made; `compute` may run on
// several threads at once.

#include <span>
#include <utility>
#include <vector>

#include "platform/accel/Fft.h"
#include "platform/runtime/Error.h"

namespace auralith {

class CohereMelSpectrogram {
public:
    struct Config {
        int sampleRate;
        int winLength;  // also fixes the FFT size (the next power of two)
        int hopLength;  // must be positive
        int nMels;
        float fMin;
        float fMax;
        float preemph;  // 0 switches pre-emphasis off
        float magPower;
        float logZeroGuard;
        float cmvnEpsilon;
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows, one value per frame
        int validFrames = 0;                  // leading frames that hold real audio
    };

    inline static const char* kErrorDomain = "CohereMelSpectrogram";

    // Fails when `hopLength` is not positive or the FFT cannot be set up for
    // nFFT points ("vDSP.FFT setup failed for n=<nFFT>").
    static platform::Result<CohereMelSpectrogram> make(const Config& config);

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

    Output compute(std::span<const float> audio) const;
    // max(sampleCount, 0) / hopLength.
    int validFrameCount(long long sampleCount) const;

    // The rows fitted to `targetFrames` columns (cut, or zeros appended) and
    // the valid count clipped to it.
    static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                         int validFrames, int targetFrames);

    // The Slaney mel filter bank: nMels rows of nFFT / 2 + 1 area-normalised weights.
    static std::vector<std::vector<float>> makeMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

private:
    CohereMelSpectrogram(Config config, int nFFT, platform::accel::PackedRealFft fft);

    Config config_;
    int nFFT_;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    // The nonzero span [first, end) of each filter row: the mel sum skips the zeros.
    std::vector<std::pair<int, int>> filterSpan_;
    platform::accel::PackedRealFft fft_;
};

}  // namespace auralith

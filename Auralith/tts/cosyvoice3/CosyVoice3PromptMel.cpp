#include "Auralith/tts/cosyvoice3/CosyVoice3PromptMel.h"

#include <cmath>
#include <memory>
#include <string>

#include "Auralith/asr/whispermel/WhisperMelSpectrogram.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"

namespace auralith {

namespace {

constexpr float kMagnitudeEpsilon = 1e-9f;
constexpr float kMelFloor = 1e-5f;

// The band's row of the filterbank times the magnitudes: only the bins its
// weights cover, summed in four interleaved partial sums (as a vectorised
// matrix product would) so that the additions do not wait on each other.
float bandSum(const AudioMelSpectrogram::Band& band, const float* __restrict magnitude) {
    const float* __restrict w = band.weights.data();
    const float* __restrict p = magnitude + band.firstBin;
    const std::size_t width = band.weights.size();
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t k = 0;
    for (; k + 4 <= width; k += 4) {
        s0 += w[k] * p[k];
        s1 += w[k + 1] * p[k + 1];
        s2 += w[k + 2] * p[k + 2];
        s3 += w[k + 3] * p[k + 3];
    }
    for (; k < width; ++k) s0 += w[k] * p[k];
    return (s0 + s1) + (s2 + s3);
}

}  // namespace

CosyVoice3PromptMel::CosyVoice3PromptMel()
    : hannWindow_(WhisperMelSpectrogram::hannWindow(fftLength)),
      fft_(platform::accel::ComplexFft::make(fftLength)),
      transformStorage_(2 * fftLength + 8),
      magnitude_(paddedBins) {
    void* start = transformStorage_.data();
    std::size_t space = transformStorage_.size() * sizeof(std::complex<float>);
    auto* aligned = static_cast<std::complex<float>*>(std::align(64, sizeof(std::complex<float>), start, space));
    frame_ = {aligned, fftLength};
    spectrum_ = {aligned + fftLength, fftLength};  // 1920 values are a multiple of 64 bytes
    const auto filterbank = AudioMelSpectrogram::makeFilterbank(fftLength, melBins, sampleRate, fMin, fMax);
    melBasis_.reserve(static_cast<std::size_t>(melBins) * numFreqBins);
    for (const auto& row : filterbank) melBasis_.insert(melBasis_.end(), row.begin(), row.end());
    bands_ = AudioMelSpectrogram::bandsOf(filterbank);
}

platform::Result<CosyVoice3PromptMel::Result> CosyVoice3PromptMel::compute(std::span<const float> samples) {
    if (!fft_) return cosyVoice3Failure(CosyVoice3Error::invalidShape("vDSP_DFT setup failed"));
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count == 0) return Result{};
    // The mirror reflects 720 samples about the first and the last sample, so
    // shorter input would be read from before its start.
    if (count <= mirror)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape("prompt mel needs more than " + std::to_string(mirror) +
                                                               " samples, got " + std::to_string(count)));

    const auto frames = static_cast<int>(count / hopLength);
    Result out;
    out.frames = frames;
    out.mel.resize(static_cast<std::size_t>(frames) * melBins);
    const float* __restrict x = samples.data();
    const float* __restrict window = hannWindow_.data();
    float* __restrict frame = reinterpret_cast<float*>(frame_.data());  // interleaved real, imaginary
    const float* __restrict spectrum = reinterpret_cast<const float*>(spectrum_.data());
    float* __restrict magnitude = magnitude_.data();
    for (int t = 0; t < frames; ++t) {
        // Sample j of the frame is x[start + j] of the input reflected at both ends.
        const std::int64_t start = std::int64_t{t} * hopLength - mirror;
        if (start >= 0 && start + fftLength <= count) {
            const float* __restrict from = x + start;
            for (int j = 0; j < fftLength; ++j) {
                frame[2 * j] = from[j] * window[j];
                frame[2 * j + 1] = 0.0f;
            }
        } else {
            for (int j = 0; j < fftLength; ++j) {
                std::int64_t i = start + j;
                if (i < 0)
                    i = -i;
                else if (i >= count)
                    i = 2 * (count - 1) - i;
                frame[2 * j] = x[i] * window[j];
                frame[2 * j + 1] = 0.0f;
            }
        }
        fft_->forward(frame_, spectrum_);
        // Up to a multiple of the vector width: the bins past 960 are computed and not used.
        for (int k = 0; k < paddedBins; ++k) {
            const float re = spectrum[2 * k];
            const float im = spectrum[2 * k + 1];
            const float power = re * re + im * im;
            magnitude[k] = std::sqrt(power + kMagnitudeEpsilon);
        }
        float* row = out.mel.data() + static_cast<std::size_t>(t) * melBins;
        for (int m = 0; m < melBins; ++m) {
            const float v = bandSum(bands_[static_cast<std::size_t>(m)], magnitude);
            row[m] = std::log(v <= kMelFloor ? kMelFloor : v);
        }
    }
    return out;
}

platform::Result<CosyVoice3PromptMel::Result> CosyVoice3PromptMel::trimToTokens(Result result, int tokenCount) {
    const std::int64_t needed = std::int64_t{CosyVoice3Constants::tokenMelRatio} * tokenCount;
    if (result.frames < needed)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape("prompt mel has " + std::to_string(result.frames) +
                                                               " frames but tokenCount=" + std::to_string(tokenCount) +
                                                               " requires " + std::to_string(needed)));
    if (result.frames == needed) return result;
    // A negative count would ask for fewer than no frames.
    if (tokenCount < 0)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape("prompt mel cannot be trimmed to tokenCount=" +
                                                               std::to_string(tokenCount)));
    result.mel.resize(static_cast<std::size_t>(needed) * melBins);
    result.frames = static_cast<int>(needed);
    return result;
}

}  // namespace auralith

#include "Auralith/tts/cosyvoice3/CosyVoice3PromptMel.h"

#include <cmath>
#include <string>

#include "Auralith/asr/whispermel/WhisperMelSpectrogram.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"

namespace auralith {

namespace {

constexpr float kMagnitudeEpsilon = 1e-9f;
constexpr float kMelFloor = 1e-5f;

std::unexpected<platform::Error> invalidShape(std::string text) {
    return platform::fail(toError(CosyVoice3Error::invalidShape(std::move(text))));
}

}  // namespace

CosyVoice3PromptMel::CosyVoice3PromptMel()
    : hannWindow_(WhisperMelSpectrogram::hannWindow(fftLength)),
      fft_(platform::accel::ComplexFft::make(fftLength)),
      frame_(fftLength),
      spectrum_(fftLength),
      magnitude_(numFreqBins) {
    const auto filterbank = AudioMelSpectrogram::makeFilterbank(fftLength, melBins, sampleRate, fMin, fMax);
    melBasis_.reserve(static_cast<std::size_t>(melBins) * numFreqBins);
    for (const auto& row : filterbank) melBasis_.insert(melBasis_.end(), row.begin(), row.end());
    bands_ = AudioMelSpectrogram::bandsOf(filterbank);
}

platform::Result<CosyVoice3PromptMel::Result> CosyVoice3PromptMel::compute(std::span<const float> samples) {
    if (!fft_) return invalidShape("vDSP_DFT setup failed");
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count == 0) return Result{};
    // The mirror reflects 720 samples about the first and the last sample, so
    // shorter input would be read from before its start.
    if (count <= mirror)
        return invalidShape("prompt mel needs more than " + std::to_string(mirror) + " samples, got " +
                            std::to_string(count));

    const auto frames = static_cast<int>(count / hopLength);
    Result out;
    out.frames = frames;
    out.mel.resize(static_cast<std::size_t>(frames) * melBins);
    const float* x = samples.data();
    const float* window = hannWindow_.data();
    for (int t = 0; t < frames; ++t) {
        // Sample j of the frame is x[start + j] of the input reflected at both ends.
        const std::int64_t start = std::int64_t{t} * hopLength - mirror;
        if (start >= 0 && start + fftLength <= count) {
            for (int j = 0; j < fftLength; ++j) frame_[j] = {x[start + j] * window[j], 0.0f};
        } else {
            for (int j = 0; j < fftLength; ++j) {
                std::int64_t i = start + j;
                if (i < 0) i = -i;
                else if (i >= count) i = 2 * (count - 1) - i;
                frame_[j] = {x[i] * window[j], 0.0f};
            }
        }
        fft_->forward(frame_, spectrum_);
        for (int k = 0; k < numFreqBins; ++k) {
            const float re = spectrum_[k].real();
            const float im = spectrum_[k].imag();
            const float power = re * re + im * im;
            magnitude_[k] = std::sqrt(power + kMagnitudeEpsilon);
        }
        float* row = out.mel.data() + static_cast<std::size_t>(t) * melBins;
        for (int m = 0; m < melBins; ++m) {
            const float v = bands_[static_cast<std::size_t>(m)].apply(magnitude_.data());
            row[m] = std::log(v <= kMelFloor ? kMelFloor : v);
        }
    }
    return out;
}

platform::Result<CosyVoice3PromptMel::Result> CosyVoice3PromptMel::trimToTokens(Result result, int tokenCount) {
    const std::int64_t needed = std::int64_t{CosyVoice3Constants::tokenMelRatio} * tokenCount;
    if (result.frames < needed)
        return invalidShape("prompt mel has " + std::to_string(result.frames) + " frames but tokenCount=" +
                            std::to_string(tokenCount) + " requires " + std::to_string(needed));
    if (result.frames == needed) return result;
    result.mel.resize(static_cast<std::size_t>(needed) * melBins);
    result.frames = static_cast<int>(needed);
    return result;
}

}  // namespace auralith

#pragma once

// The features the published Parakeet encoders take, computed on the host:
// NeMo's log-mel front end (16 kHz, 0.97 pre-emphasis, a 512-point STFT of a
// 400-sample symmetric Hann window with zero padding at both ends, hop 160,
// power spectrum, 128 Slaney bands, log(x + 2^-24)), then every band brought
// to zero mean and unit deviation over the valid frames (deviation with n - 1,
// plus 1e-5). A window of n samples has n / 160 valid frames, as NeMo counts
// them; the frame the padding adds at the end is left out, not zeroed.
//
// The exports carry no front end, so these settings are the model's own; a
// graph given anything else hears noise.

#include <cstdint>
#include <mutex>
#include <span>

#include "Auralith/foundation/AudioMelSpectrogram.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

class ParakeetFeatureExtractor {
public:
    static constexpr int kFeatureCount = 128;
    static constexpr int kHopLength = 160;
    static constexpr float kDeviationFloor = 1e-5f;

    // Valid frames of `samples` samples: one per whole hop.
    static std::int64_t frameCount(std::int64_t samples);

    ParakeetFeatureExtractor();

    // float32 [1, 128, frameCount(n)], band-major. No frames for fewer than
    // 160 samples. Thread-safe: calls take turns on one set of work buffers.
    platform::Result<platform::ml::MultiArray> features(std::span<const float> samples);

private:
    std::mutex mutex_;
    AudioMelSpectrogram mel_;
};

}  // namespace auralith

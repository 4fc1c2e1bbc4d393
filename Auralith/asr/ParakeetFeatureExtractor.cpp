/*
 * Turns raw samples into normalised log-mel features. The valid frame count comes from whole hops
 * of 160 samples. The mel step runs on one shared spectrogram object under a mutex. Each of the
 * 128 bands is then normalised to zero mean and unit deviation over the frames while being copied
 * from the mel's frame-major layout into the band-major output.
 */
#include "Auralith/asr/ParakeetFeatureExtractor.h"

#include <cmath>

namespace auralith {

namespace ml = platform::ml;

std::int64_t ParakeetFeatureExtractor::frameCount(std::int64_t samples) {
    // Integer division drops a partial hop: for example, 319 samples give 1 frame, and zero or
    // negative counts give 0.
    return samples > 0 ? samples / kHopLength : 0;
}

// The defaults of the package's log-mel are NeMo's settings already.
ParakeetFeatureExtractor::ParakeetFeatureExtractor() : mel_(AudioMelSpectrogram::Settings{}) {}

platform::Result<ml::MultiArray> ParakeetFeatureExtractor::features(std::span<const float> samples) {
    const std::int64_t frames = frameCount(static_cast<std::int64_t>(samples.size()));
    auto out = ml::MultiArray::make({1, kFeatureCount, frames}, ml::DataType::float32);
    if (!out) return platform::fail(out.error());
    // With no frames, the empty [1,128,0] array is returned before the mel step, so the mean below
    // never divides by n = 0.
    if (frames == 0) return out;

    AudioMelSpectrogram::FlatResult mel;
    {
        std::lock_guard lock(mutex_);
        mel = mel_.computeFlat(samples, AudioMelSpectrogram::PaddingMode::center, static_cast<int>(frames));
    }
    // Frame-major in, band-major out: the normalisation walks each band anyway.
    float* destination = out->dataAs<float>();
    const auto n = static_cast<std::size_t>(frames);
    for (std::size_t band = 0; band < static_cast<std::size_t>(kFeatureCount); ++band) {
        // In the frame-major mel, the value of frame t for this band sits at t × 128 + band.
        const float* column = mel.features.data() + band;
        double sum = 0;
        for (std::size_t t = 0; t < n; ++t) sum += column[t * kFeatureCount];
        const double mean = sum / static_cast<double>(n);
        double squares = 0;
        for (std::size_t t = 0; t < n; ++t) {
            const double d = column[t * kFeatureCount] - mean;
            squares += d * d;
        }
        // One frame has no deviation (NeMo's 0 / 0 becomes 0).
        const double deviation = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
        // A band that never changes has deviation 0, so scale is 1e5, but every centred value is 0
        // and the output row is all zeros.
        const double scale = 1.0 / (deviation + kDeviationFloor);
        // Band b fills output elements b × n through b × n + n − 1.
        float* row = destination + band * n;
        for (std::size_t t = 0; t < n; ++t)
            row[t] = static_cast<float>((column[t * kFeatureCount] - mean) * scale);
    }
    return out;
}

}  // namespace auralith

/*
 * Checks whether a recording and a speaker embedding are fit for use. validateAudio runs every
 * check, collects a message for each one that fails and reports the audio valid only when none
 * fired. rmsEnergy supplies its loudness check.
 */
#include "Auralith/diarization/segmentation/AudioValidation.h"

#include <cmath>

namespace auralith {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    // Duration always assumes 16 kHz, whatever the real rate was; 8000 samples count as 0.5 s.
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
    // Empty input raises all three issues: a duration of 0 is too short, there is no data, and
    // rmsEnergy returns 0.
    if (samples.empty()) result.issues.push_back("No audio data");
    if (rmsEnergy(samples) < 0.01f) result.issues.push_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

float AudioValidation::rmsEnergy(std::span<const float> samples) const {
    if (samples.empty()) return 0;
    float sum = 0;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    float sum = 0;
    for (float v : embedding) {
        if (!std::isfinite(v)) return false;
        sum += v * v;
    }
    return std::sqrt(sum) > 0.1f;
}

}  // namespace auralith

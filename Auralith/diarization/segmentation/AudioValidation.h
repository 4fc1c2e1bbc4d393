#pragma once

// Whether audio is fit for diarization and whether a speaker embedding is usable.

#include <span>

#include "Auralith/diarization/DiarizationTypes.h"

namespace auralith {

struct AudioValidation {
    // Issues, in this order: shorter than one second at 16 kHz, no samples, RMS below 0.01.
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    float rmsEnergy(std::span<const float> samples) const;
    // Non-empty, finite, and of norm strictly above 0.1 (so a zero vector fails).
    bool validateEmbedding(std::span<const float> embedding) const;
};

}  // namespace auralith

#pragma once

// Synthetic speakers for the diarizers' tests: tones whose frequencies fit a
// whole number of cycles (7, 17, 37) into one 270-sample frame at 16 kHz, so
// a frame's tone amplitudes do not depend on where the frame starts.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace auralith::testing {

inline constexpr double kSampleRate = 16000;
inline constexpr std::int64_t kFrameSamples = 270;
inline constexpr std::array<double, 3> kToneHz{7 * kSampleRate / kFrameSamples, 17 * kSampleRate / kFrameSamples,
                                              37 * kSampleRate / kFrameSamples};

struct ToneSpan {
    int tone;
    double start;  // seconds
    double end;
};

inline std::vector<float> toneAudio(const std::vector<ToneSpan>& script, double seconds, float amplitude = 0.5f) {
    std::vector<float> audio(static_cast<std::size_t>(seconds * kSampleRate), 0.0f);
    for (const auto& span : script) {
        const auto first = static_cast<std::size_t>(span.start * kSampleRate);
        const auto last = std::min(audio.size(), static_cast<std::size_t>(span.end * kSampleRate));
        for (std::size_t i = first; i < last; ++i)
            audio[i] += amplitude * static_cast<float>(std::sin(2 * M_PI * kToneHz[span.tone] * i / kSampleRate));
    }
    return audio;
}

}  // namespace auralith::testing

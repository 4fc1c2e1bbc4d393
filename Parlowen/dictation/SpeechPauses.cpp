/*
 * Measures buffer loudness in dBFS and, for each buffer heard, tracks a slowly rising noise floor
 * and how long the audio has stayed quiet relative to it.
 */
#include "Parlowen/dictation/SpeechPauses.h"

#include <algorithm>
#include <cmath>

namespace parlowen {

double SpeechPauses::levelOf(const platform::PcmBuffer& buffer) {
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = buffer.format().channelCount;
    if (frames == 0 || channels == 0) return -200;
    double sum = 0;
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t f = 0; f < frames; ++f) {
            const double s = buffer.sample(c, f);
            sum += s * s;
        }
    // The 1e-20 keeps log10 finite, so an all-zero buffer gives -200, the same as an empty one.
    return 10 * std::log10(sum / (double(frames) * channels) + 1e-20);
}

bool SpeechPauses::hear(const platform::PcmBuffer& buffer) {
    const double seconds = buffer.duration();
    if (seconds <= 0) return pausing();
    const double level = lastLevel_ = levelOf(buffer);
    noise_ = noise_ ? std::min(level, *noise_ + kFloorRise * seconds) : level;
    // Noise at -75 gives -65, raised to -60; noise at -22 gives -12, capped at -30, so it is never
    // quiet.
    const double quietBelow = std::min(std::max(kSilence, *noise_ + kQuietMargin), kLoudestQuiet);
    // Any louder buffer resets the quiet run to zero.
    quietSeconds_ = level < quietBelow ? quietSeconds_ + seconds : 0;
    return pausing();
}

}  // namespace parlowen

#pragma once

// Where a speaker pauses, told from the captured audio's level alone, on the
// audio thread (nothing is allocated). A buffer is quiet when its level lies
// within kQuietMargin of the room's own noise, or below kSilence; the noise
// is the quietest level heard lately, creeping up by kFloorRise a second
// while nothing quieter comes, so a fan that starts up becomes the new quiet
// within seconds. The speaker pauses once kMinimumPause has been quiet in a
// row: longer than the hush inside a word (the closure of a "t" or "k") or
// between words said together, shorter than a breath.

#include <optional>

#include "platform/audio/PcmBuffer.h"

namespace parlowen {

class SpeechPauses {
public:
    static constexpr double kMinimumPause = 0.3;  // seconds
    static constexpr double kQuietMargin = 10;    // dB above the noise
    static constexpr double kSilence = -60;       // dBFS: no voice is this quiet
    // Noise louder than this is not taken for quiet, however steady: a
    // voice close to the microphone is as loud.
    static constexpr double kLoudestQuiet = -30;  // dBFS
    static constexpr double kFloorRise = 3;       // dB a second

    // Hears one buffer; whether the speaker is pausing once it has been heard.
    bool hear(const platform::PcmBuffer& buffer);
    bool pausing() const { return quietSeconds_ >= kMinimumPause; }
    // The level of the last buffer heard, in dBFS.
    double lastLevel() const { return lastLevel_; }

    // The level of a buffer in dBFS (its mean square over every channel).
    static double levelOf(const platform::PcmBuffer& buffer);

private:
    std::optional<double> noise_;
    double quietSeconds_ = 0;
    double lastLevel_ = -200;
};

}  // namespace parlowen

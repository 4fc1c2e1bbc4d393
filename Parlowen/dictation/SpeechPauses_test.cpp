#include "Parlowen/dictation/SpeechPauses.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace parlowen {
namespace {

constexpr double kRate = 48000;
constexpr std::uint32_t kFrames = 1024;  // a capture buffer, 21.3 ms

// One stretch of sound: a 220 Hz tone at `db` dBFS (none below -150), `seconds` long.
struct Stretch {
    double db;
    double seconds;
};

// Hears the stretches buffer by buffer; the time (from the start) at which
// the detector first says the speaker pauses, or -1.
double firstPause(const std::vector<Stretch>& stretches, platform::PcmFormat format = platform::PcmFormat::float32(kRate, 1)) {
    SpeechPauses pauses;
    platform::PcmBuffer buffer(format, kFrames);
    buffer.setFrameLength(kFrames);
    std::uint64_t frame = 0;
    for (const auto& s : stretches) {
        const double amplitude = s.db < -150 ? 0 : std::sqrt(2.0) * std::pow(10.0, s.db / 20);
        const auto buffers = static_cast<int>(std::lround(s.seconds * kRate / kFrames));
        for (int b = 0; b < buffers; ++b) {
            for (std::uint32_t f = 0; f < kFrames; ++f, ++frame)
                for (std::uint32_t c = 0; c < format.channelCount; ++c)
                    buffer.setSample(c, f, static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 220 * frame / kRate)));
            if (pauses.hear(buffer)) return double(frame) / kRate;
        }
    }
    return -1;
}

TEST(SpeechPauses, TheLevelOfABufferIsItsMeanSquareInDecibels) {
    platform::PcmBuffer quarter(platform::PcmFormat::float32(kRate, 2), 4);
    quarter.setFrameLength(4);
    for (std::uint32_t f = 0; f < 4; ++f) {
        quarter.setSample(0, f, 0.5f);
        quarter.setSample(1, f, -0.5f);
    }
    EXPECT_NEAR(SpeechPauses::levelOf(quarter), 20 * std::log10(0.5), 1e-6);
    platform::PcmBuffer empty(platform::PcmFormat::float32(kRate, 1), 4);
    EXPECT_LT(SpeechPauses::levelOf(empty), -150);
}

// When a speaker counts as pausing, in rooms from digital silence to a loud
// fan: only after 0.3 s near the room's own noise, never inside the hush of
// a word or between words said together.
TEST(SpeechPauses, APauseIsAThirdOfASecondOfTheRoomsOwnQuiet) {
    constexpr double kSilent = -200;
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
        double pauseAfter;  // seconds from the start, -1 for none
    };
    const Case cases[] = {
        {"silence from the start", {{kSilent, 1}}, 0.32},
        {"speech, then silence", {{-20, 1}, {kSilent, 1}}, 1.32},
        {"words with short gaps between them", {{-20, 0.4}, {kSilent, 0.2}, {-25, 0.4}, {kSilent, 0.25}, {-20, 0.4}}, -1},
        {"the hush of a stop consonant in a word", {{-18, 0.3}, {-75, 0.08}, {-18, 0.3}}, -1},
        {"speech in a room with steady noise", {{-45, 0.2}, {-20, 0.5}, {-45, 0.2}, {-20, 0.5}, {-45, 0.6}}, 1.72},
        {"the noise after speech in that room", {{-20, 1}, {-45, 0.6}}, 1.32},
        {"a quiet voice in a quiet room", {{-70, 0.2}, {-48, 1}, {-70, 0.35}}, 1.52},
        // The noise floor creeps up 3 dB a second: 25 dB take a little over eight.
        {"a fan that starts is speech at first, the room's quiet within seconds", {{-75, 0.2}, {-40, 12}}, 8.85},
        {"noise as loud as a voice is never taken for quiet", {{-22, 20}}, -1},
    };
    for (const auto& c : cases) EXPECT_NEAR(firstPause(c.stretches), c.pauseAfter, 0.05) << c.name;
}

TEST(SpeechPauses, SixteenBitStereoIsHeardAsFloatMono) {
    EXPECT_NEAR(firstPause({{-20, 1}, {-200, 1}}, platform::PcmFormat::int16(kRate, 2, true)), 1.32, 0.03);
    EXPECT_EQ(firstPause({{-20, 2}}, platform::PcmFormat::int16(kRate, 2, true)), -1);
}

}  // namespace
}  // namespace parlowen

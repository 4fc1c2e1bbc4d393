// The audio-file player on a private PulseAudio server: what it plays is
// recorded from the null sink's monitor and measured.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

#include "platform/audio/AudioFile.h"
#include "platform/audio/OutputAudioFilePlayer.h"
#include "platform/audio/PulseAudio.h"
#include "platform/testsupport/MonitorRecording.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/Spectrum.h"
#include "platform/testsupport/TempHome.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The file's rate, which also sets the tone's length (2 × 22050 = 44100 frames) and the sine's
// phase step.
constexpr double kFileRate = 22050;

class PlayerOnPulseAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(server.start());
        auto writer = AudioFileWriter::create(file, AudioFileType::caf, kFileRate, 1, PcmSampleType::float32);
        ASSERT_TRUE(writer);
        // Two seconds of a 440 Hz sine at amplitude 0.5, whose RMS of about 0.354 sits well above
        // loudSeconds' 0.15 threshold.
        const auto frames = static_cast<std::uint32_t>(2 * kFileRate);
        PcmBuffer tone(PcmFormat::float32(kFileRate, 1), frames);
        tone.setFrameLength(frames);
        for (std::uint32_t i = 0; i < frames; ++i)
            tone.floatChannel(0)[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / kFileRate));
        ASSERT_TRUE(writer->write(tone));
        ASSERT_TRUE(writer->close());
    }

    struct Recording {
        std::vector<float> samples;
        double rate = 0;
        bool success = false;
        // Stays -1 when no player opened, because playAndRecord then returns early.
        double timeAfterEnd = -1;
    };

    // Plays the file from `start` at `rate` to its end while recording the monitor.
    // With `data`, the player plays those bytes instead of the file.
    Recording playAndRecord(float rate, double start = 0, std::optional<std::vector<std::uint8_t>> data = std::nullopt) {
        Recording r;
        PulseAudio pulse(server.environment());
        OutputAudioFilePlayerFactory factory(pulse);
        testsupport::MonitorRecording monitor(pulse);
        // Measurements use the monitor's rate, not the file's, because the samples are the
        // monitor's.
        r.rate = monitor.rate();
        std::mutex mutex;
        std::condition_variable cv;
        bool ended = false;
        // The monitor records before the player exists, so the tone's first frames are caught.
        EXPECT_TRUE(monitor.start());
        auto player = data ? factory.openData(std::move(*data)) : factory.open(file);
        EXPECT_TRUE(player);
        if (!player) return r;
        (*player)->setFinishHandler([&](bool ok) {
            std::lock_guard lock(mutex);
            r.success = ok;
            ended = true;
            cv.notify_all();
        });
        (*player)->setEnableRate(true);
        (*player)->setRate(rate);
        (*player)->setCurrentTime(start);
        // The finish handler runs on the player's feeder thread, hence the mutex and condition
        // variable around `ended`.
        EXPECT_TRUE((*player)->play());
        {
            std::unique_lock lock(mutex);
            // Twenty seconds only bounds a hang; a 2 s file at rate 1 ends long before.
            EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return ended; }));
        }
        r.timeAfterEnd = (*player)->currentTime();
        // Waits up to 300 ms for silence, so the recording keeps the tone's tail and proves
        // nothing plays after the end.
        EXPECT_TRUE(monitor.waitForQuiet(300ms)) << "the monitor still hears the tone after the end";
        monitor.stop();
        r.samples = monitor.samples();
        return r;
    }

    // Seconds of the recording that carry the tone (10 ms windows above a level).
    static double loudSeconds(const Recording& r) {
        // One window is 10 ms, for example 480 samples at 48000 Hz; each loud window adds 0.01 s,
        // so 150 loud windows give 1.5 s.
        const auto window = static_cast<std::size_t>(r.rate / 100);
        std::size_t loud = 0;
        for (std::size_t i = 0; i + window <= r.samples.size(); i += window) {
            double energy = 0;
            for (std::size_t j = i; j < i + window; ++j) energy += r.samples[j] * r.samples[j];
            loud += std::sqrt(energy / window) > 0.15;
        }
        return loud / 100.0;
    }

    // The strongest frequency of 8192 samples from the middle of the tone.
    static double peakHz(const Recording& r) {
        constexpr std::size_t n = 8192;
        std::size_t first = 0;
        while (first < r.samples.size() && std::abs(r.samples[first]) < 0.2f) ++first;
        // Starts 0.2 s past the first sample above 0.2, clear of the onset. A recording too short
        // for 8192 samples yields 0, which fails the frequency checks.
        const std::size_t from = first + static_cast<std::size_t>(0.2 * r.rate);
        if (from + n > r.samples.size()) return 0;
        return testsupport::strongestFrequency(std::span(r.samples).subspan(from, n), r.rate);
    }

    testsupport::PulseAudioServer server;
    testsupport::TempDir dir;
    std::filesystem::path file = dir / "tone.caf";
};

TEST_F(PlayerOnPulseAudioTest, KeepsThePitchAtEveryRateAndShortensTheTime) {
    struct Case { float rate; double seconds; };
    // At 1.5× the 2 s tone should sound for about 1.33 s while its peak stays near 440 Hz, because
    // SoundTouch changes the tempo and keeps the pitch.
    for (const Case c : {Case{1.0f, 2.0}, Case{1.5f, 2.0 / 1.5}}) {
        SCOPED_TRACE(c.rate);
        const Recording r = playAndRecord(c.rate);
        EXPECT_TRUE(r.success);
        // Exactly 0 because a successful end rewinds the player to frame 0.
        EXPECT_EQ(r.timeAfterEnd, 0);
        EXPECT_NEAR(loudSeconds(r), c.seconds, 0.15);
        EXPECT_NEAR(peakHz(r), 440, 10);
    }
}

TEST_F(PlayerOnPulseAudioTest, ASeekToTheMiddlePlaysOnlyTheSecondHalf) {
    // Starting at 1.0 s of the 2 s file leaves one second of tone.
    const Recording r = playAndRecord(1.0f, 1.0);
    EXPECT_TRUE(r.success);
    EXPECT_NEAR(loudSeconds(r), 1.0, 0.15);
}

// A 24 kHz mono 16-bit WAV of a 660 Hz tone, as the on-device voice makes them.
std::vector<std::uint8_t> toneWav(double seconds) {
    // 0.5 s gives 12000 frames, which is 24000 data bytes.
    const auto frames = static_cast<std::uint32_t>(seconds * 24000);
    std::vector<std::uint8_t> wav;
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    wav.insert(wav.end(), {'R', 'I', 'F', 'F'});
    // RIFF size: 36 bytes for the WAVE tag, the fmt chunk and the data header, plus the data.
    put(36 + frames * 2, 4);
    wav.insert(wav.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // fmt chunk: a 16-byte body, PCM format 1, one channel, 24000 Hz, 48000 bytes per second
    // (24000 × 2), block align 2, 16 bits.
    put(16, 4), put(1, 2), put(1, 2), put(24000, 4), put(48000, 4), put(2, 2), put(16, 2);
    wav.insert(wav.end(), {'d', 'a', 't', 'a'});
    put(frames * 2, 4);
    for (std::uint32_t i = 0; i < frames; ++i)
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 660 * i / 24000.0))), 2);
    return wav;
}

TEST_F(PlayerOnPulseAudioTest, PlaysAWavHeldInMemoryAndReportsItsEnd) {
    // Exercises openData's virtual I/O with a half-second tone held in memory.
    const Recording r = playAndRecord(1.0f, 0, toneWav(0.5));
    EXPECT_TRUE(r.success);
    EXPECT_NEAR(loudSeconds(r), 0.5, 0.12);
    EXPECT_NEAR(peakHz(r), 660, 10);
}

TEST_F(PlayerOnPulseAudioTest, BytesThatAreNoAudioFileFailWithADescription) {
    PulseAudio pulse(server.environment());
    OutputAudioFilePlayerFactory factory(pulse);
    // Nine bytes with no RIFF header; libsndfile cannot open them, and openData must still fail
    // with a non-empty description.
    auto player = factory.openData({'n', 'o', 't', ' ', 'a', ' ', 'w', 'a', 'v'});
    ASSERT_FALSE(player);
    EXPECT_FALSE(player.error().description.empty());
}

}  // namespace

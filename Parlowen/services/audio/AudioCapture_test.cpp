/*
 * Checks AudioCapture against fakes. It first tests the static meter mapping on synthetic sines.
 * Then, through a fixture whose engine offers 48 kHz stereo float input, it tests start and stop,
 * both failure cases, delivery from a worker thread, the prewarm window and its hand-over to a
 * real start, and routing to the preferred microphone. Manual time lets the 150 ms teardown be hit
 * exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>

#include "Parlowen/services/audio/AudioCapture.h"
#include "platform/audio/AllocationProbe.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/audio/testing/FakeAudioHardware.h"
#include "platform/audio/testing/FakeAudioInputEngine.h"

using namespace parlowen;
using namespace std::chrono_literals;
using platform::PcmBuffer;
using platform::PcmFormat;

namespace {

// A sine of whole cycles whose RMS is `rms` (a constant for full scale).
PcmBuffer signal(PcmFormat format, double rms, std::uint32_t frames = 1024) {
    PcmBuffer b(format, frames);
    for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < format.channelCount; ++c) {
            // 375 Hz at 48 kHz is exactly 8 cycles in 1024 frames (375 × 1024 / 48000), so the RMS
            // over the buffer is the requested one. The sine's peak is rms × √2.
            const double v = rms >= 1 ? 1.0 : rms * std::numbers::sqrt2 * std::sin(2 * std::numbers::pi * 375 * f / 48000);
            b.setSample(c, f, static_cast<float>(c == 0 ? v : 0.9));  // other channels must not count
        }
    b.setFrameLength(frames);
    return b;
}

TEST(AudioCaptureLevel, MapsMinus50To0DbfsLinearly) {
    // Expected levels are (20·log10(rms) + 50) / 50 clamped to 0..1: 0.1 is −20 dBFS → 0.6, 0.01
    // is −40 → 0.2, 0.001 is −60 → clamped to 0, and full scale 0 dBFS → 1.
    struct Case {
        double rms;
        float level;
    } cases[] = {{0.0, 0.0f}, {0.1, 0.6f}, {0.01, 0.2f}, {0.001, 0.0f}, {1.0, 1.0f}};
    for (bool interleaved : {false, true})
        for (const auto& c : cases) {
            auto level = AudioCapture::level(signal(PcmFormat::float32(48000, 2, interleaved), c.rms));
            ASSERT_TRUE(level);
            EXPECT_NEAR(*level, c.level, 1e-3) << "rms " << c.rms << " interleaved " << interleaved;
        }
    // A float buffer with no frames gives 0, not none; only the non-float int16 buffer below gives
    // none.
    PcmBuffer empty(PcmFormat::float32(48000, 1), 1024);
    EXPECT_EQ(AudioCapture::level(empty), 0.0f);  // zero frames
    PcmBuffer ints(PcmFormat::int16(48000, 1), 1024);
    ints.setFrameLength(1024);
    EXPECT_EQ(AudioCapture::level(ints), std::nullopt);
}

struct CaptureFixture : ::testing::Test {
    platform::ManualExecutor main;
    platform::FakeAudioHardware hardware;
    platform::FakeUserDefaults defaults;
    platform::FakeAudioInputEngine* engine = nullptr;
    std::unique_ptr<AudioCapture> capture;
    platform::ScopedLogCapture logs;

    void SetUp() override {
        // The raw pointer is taken before ownership moves into AudioCapture, so tests can still
        // steer and inspect the fake engine.
        auto e = std::make_unique<platform::FakeAudioInputEngine>(PcmFormat::float32(48000, 2));
        engine = e.get();
        capture = std::make_unique<AudioCapture>(std::move(e), hardware, defaults, main);
    }
};

// Start and stop are both idempotent. The run should show one engine start, one 1024-frame tap in
// the engine's input format, one engine stop, and the tap removed afterwards.
TEST_F(CaptureFixture, StartTapsTheInputFormatAndRepeatedCallsDoNothing) {
    capture->stop();  // idle: nothing
    EXPECT_EQ(engine->stopCount(), 0);
    ASSERT_TRUE(capture->start());
    ASSERT_TRUE(capture->start());
    EXPECT_TRUE(capture->isRunning());
    EXPECT_EQ(engine->startCount(), 1);
    EXPECT_EQ(engine->tapInstallCount(), 1);
    EXPECT_EQ(engine->tapBufferFrames(), 1024u);
    EXPECT_EQ(engine->tapFormat(), PcmFormat::float32(48000, 2));
    EXPECT_TRUE(logs->contains("audio input format 48000Hz / 2ch / 1", platform::LogLevel::info));
    capture->stop();
    capture->stop();
    EXPECT_FALSE(capture->isRunning());
    EXPECT_EQ(engine->stopCount(), 1);
    EXPECT_FALSE(engine->hasTap());
}

TEST_F(CaptureFixture, NoUsableInputAndARefusingEngineFailWithTheirCases) {
    // A sample rate of 0 is how the fake signals that no input is usable.
    engine->setDefaultFormat(PcmFormat::float32(0, 0));
    auto noFormat = capture->start();
    ASSERT_FALSE(noFormat);
    EXPECT_EQ(noFormat.error().caseName, "formatUnavailable");
    EXPECT_EQ(noFormat.error().domain, kAudioCaptureErrorDomain);
    EXPECT_FALSE(engine->hasTap());

    engine->setDefaultFormat(PcmFormat::float32(44100, 1));
    // With a format available, the engine's refusal keeps the platform error as the underlying one
    // and removes the tap installed before the start.
    engine->failStartWith(platform::Error::make("audio", 5, "server", "sound server error: Connection refused"));
    auto refused = capture->start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().caseName, "engineStartFailed");
    ASSERT_TRUE(refused.error().underlying);
    EXPECT_EQ(refused.error().underlying->description, "sound server error: Connection refused");
    EXPECT_FALSE(engine->hasTap());  // the tap went again
    EXPECT_FALSE(capture->isRunning());
}

TEST_F(CaptureFixture, BuffersAndLevelsArriveFromTheAudioThread) {
    // Atomics, because the callbacks run on the fake's worker thread while the test thread reads
    // the counts after the join.
    std::atomic<int> buffers{0}, levels{0};
    std::atomic<float> lastLevel{-1};
    capture->setOnBuffer([&](const PcmBuffer& b) {
        if (b.frameLength() == 1024) ++buffers;
    });
    capture->setOnAmplitude([&](float l) {
        ++levels;
        lastLevel = l;
    });
    ASSERT_TRUE(capture->start());
    PcmBuffer ints(PcmFormat::int16(48000, 2), 1024);
    ints.setFrameLength(1024);
    engine->pushFromWorker({signal(PcmFormat::float32(48000, 2), 0.1), signal(PcmFormat::float32(48000, 2), 0.1), ints});
    engine->joinWorker();
    EXPECT_EQ(buffers.load(), 3);  // the integer buffer too
    EXPECT_EQ(levels.load(), 2);   // but it has no level
    EXPECT_NEAR(lastLevel.load(), 0.6f, 1e-3);

    // Clearing the amplitude callback while capturing stops levels but leaves buffer delivery
    // untouched.
    capture->setOnAmplitude(nullptr);
    engine->deliver(signal(PcmFormat::float32(48000, 2), 0.1));
    EXPECT_EQ(levels.load(), 2);
    EXPECT_EQ(buffers.load(), 4);
}

TEST_F(CaptureFixture, PrewarmRunsTheEngineFor150ms) {
    // Prewarm runs the engine without making capture running. A second prewarm inside the window
    // does not restart it, and the teardown fires at exactly 150 ms, also removing the tap.
    capture->prewarm();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_FALSE(capture->isRunning());
    capture->prewarm();  // within the 150 ms: nothing
    EXPECT_EQ(engine->startCount(), 1);
    main.advance(149ms);
    EXPECT_TRUE(engine->isRunning());
    main.advance(1ms);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->hasTap());
    EXPECT_EQ(logs->messages(),
              (std::vector<std::string>{"prewarm: engine started, will stop in 150ms", "prewarm: engine stopped"}));
}

// A start 100 ms into prewarm reuses the running engine (one start, no stop) and replaces the
// prewarm's tap. The teardown is cancelled, so a further second of manual time leaves the engine
// running.
TEST_F(CaptureFixture, AStartSoonAfterPrewarmKeepsTheEngineAndTheTeardownNeverRuns) {
    std::atomic<int> buffers{0};
    capture->setOnBuffer([&](const PcmBuffer&) { ++buffers; });
    capture->prewarm();
    main.advance(100ms);
    ASSERT_TRUE(capture->start());
    main.advance(1s);
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(engine->startCount(), 1);
    EXPECT_EQ(engine->stopCount(), 0);
    EXPECT_EQ(engine->tapInstallCount(), 2);  // the no-op tap was replaced
    EXPECT_TRUE(engine->deliver(signal(PcmFormat::float32(48000, 2), 0.1)));
    EXPECT_EQ(buffers.load(), 1);
    EXPECT_FALSE(logs->contains("prewarm: engine stopped"));
    capture->prewarm();  // running: nothing
    EXPECT_EQ(engine->startCount(), 1);
}

TEST_F(CaptureFixture, PrewarmFailuresStaySilentTowardsTheCaller) {
    // A failed prewarm leaves no tap and no pending timer; only an error-level log reports it.
    engine->failStartWith(platform::Error::make("audio", 5, "server", "no server"));
    capture->prewarm();
    EXPECT_FALSE(engine->hasTap());
    EXPECT_TRUE(logs->contains("prewarm failed: no server", platform::LogLevel::error));
    EXPECT_EQ(main.pendingTimers(), 0u);
    engine->setDefaultFormat(PcmFormat::float32(0, 0));
    engine->failStartWith(std::nullopt);
    capture->prewarm();
    EXPECT_FALSE(engine->isRunning());
}

TEST_F(CaptureFixture, RoutesToThePreferredMicrophoneOnlyWhenItIsAttached) {
    // The engine knows device 7 as 16 kHz mono. Routing happens only once the hardware lists a
    // device with the preferred UID, and the tap format then follows that device.
    engine->addDevice(7, PcmFormat::float32(16000, 1));
    // Absent from the hardware: the default input stays.
    defaults.set(AudioCapture::kPreferredInputDeviceKey, "usb-mic");
    ASSERT_TRUE(capture->start());
    EXPECT_EQ(engine->currentDevice(), std::nullopt);
    EXPECT_EQ(engine->tapFormat(), PcmFormat::float32(48000, 2));
    capture->stop();

    hardware.setDevices({{7, "usb-mic", "USB Mic", platform::AudioTransport::usb, 1, 0}});
    ASSERT_TRUE(capture->start());
    EXPECT_EQ(engine->currentDevice(), 7u);
    EXPECT_EQ(engine->tapFormat(), PcmFormat::float32(16000, 1));
}

TEST_F(CaptureFixture, ADeviceTheEngineRefusesIsLoggedAndCaptureGoesOn) {
    // The engine knows no device 8, so the refusal is logged as an error and start goes on with
    // the default input.
    hardware.setDevices({{8, "usb-mic", "USB Mic", platform::AudioTransport::usb, 1, 0}});
    defaults.set(AudioCapture::kPreferredInputDeviceKey, "usb-mic");
    ASSERT_TRUE(capture->start());
    EXPECT_EQ(engine->currentDevice(), std::nullopt);
    EXPECT_TRUE(logs->contains("AudioUnitSetProperty CurrentDevice failed", platform::LogLevel::error));
}

}  // namespace

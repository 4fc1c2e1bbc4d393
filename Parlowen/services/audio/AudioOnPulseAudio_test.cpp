// The catalogue and the capture on a private PulseAudio server with the null
// sink "ci_null" (device.bus=usb) and the null source "ci_mic".

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

#include "Parlowen/services/audio/AudioCapture.h"
#include "Parlowen/services/audio/AudioDeviceCatalog.h"
#include "platform/audio/PulseAudio.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/Services.h"

using namespace parlowen;
using namespace std::chrono_literals;

namespace {

// The first device in `list` with the UID, or none.
std::optional<AudioDeviceCatalog::Device> find(const std::vector<AudioDeviceCatalog::Device>& list,
                                               const std::string& uid) {
    for (const auto& d : list)
        if (d.uid == uid) return d;
    return std::nullopt;
}

TEST(AudioOnPulseAudio, CatalogueListsTheServerAndFollowsANewSink) {
    testsupport::PulseAudioServer server;
    // Skips rather than fails when no private server can be started.
    PARLOWEN_REQUIRE_OR_SKIP(server.start());
    platform::PulseAudio pulse(server.environment());
    platform::ManualExecutor main;
    AudioDeviceCatalog catalog(pulse, main);

    auto sink = find(catalog.outputDevices(), "ci_null");
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->name, "CI_Null_Sink");
    // Transport comes from the device.bus property. The sink was given usb; the source has none
    // and reads as other.
    EXPECT_EQ(sink->transport, AudioDeviceCatalog::TransportType::usb);
    auto mic = find(catalog.inputDevices(), "ci_mic");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->transport, AudioDeviceCatalog::TransportType::other);
    // Neither the null sink nor its monitor source may appear as an input.
    EXPECT_FALSE(find(catalog.inputDevices(), "ci_null"));
    EXPECT_FALSE(find(catalog.inputDevices(), "ci_null.monitor"));
    EXPECT_EQ(catalog.systemDefaultOutputUID(), "ci_null");

    auto loaded = server.run({"pactl", "load-module", "module-null-sink", "sink_name=second",
                              "sink_properties=\"device.description=Second device.bus=bluetooth\""});
    ASSERT_TRUE(loaded.ok()) << loaded.describe();
    // Nobody calls refresh: the server's event does.
    ASSERT_TRUE(main.runUntil([&] { return catalog.deviceName("second").has_value(); }, 3000ms));
    EXPECT_EQ(find(catalog.outputDevices(), "second")->transport, AudioDeviceCatalog::TransportType::bluetooth);
    // The description property becomes the listed name.
    EXPECT_EQ(catalog.deviceName("second"), "Second");
}

// Captures through AudioCapture, with `preferred` as the preferred input,
// while half a second of a half-scale tone plays into the sink "ci_null";
// the loudest captured sample.
float peakCapturedWhileATonePlays(platform::PulseAudio& pulse, const std::string& preferred) {
    platform::ManualExecutor main;
    platform::FakeUserDefaults defaults;
    defaults.set(AudioCapture::kPreferredInputDeviceKey, preferred);
    auto engine = pulse.makeInputEngine();
    // A raw pointer to the engine is kept before ownership moves, so that after stop the test can
    // check it no longer runs.
    auto* input = engine.get();
    AudioCapture capture(std::move(engine), pulse, defaults, main);
    // The buffer callback runs on the audio thread, so frames and peak are shared with the final
    // read under this mutex.
    std::mutex mutex;
    float peak = 0;
    std::size_t frames = 0;
    capture.setOnBuffer([&](const platform::PcmBuffer& b) {
        std::lock_guard lock(mutex);
        frames += b.frameLength();
        // Steps by the buffer's stride so that channel 0's sample of each frame is read.
        for (std::uint32_t i = 0; i < b.frameLength(); ++i)
            peak = std::max(peak, std::abs(b.floatChannel(0)[i * b.stride()]));
    });
    // -1 marks a setup failure; a real peak is never negative.
    if (!capture.start()) return -1;
    auto stream = pulse.openStream({std::string("ci_null"), 48000, 1});
    if (!stream) return -1;
    // 24000 frames at 48 kHz is half a second of a 1000 Hz sine with amplitude 0.5.
    platform::PcmBuffer tone(platform::PcmFormat::float32(48000, 1), 24000);
    for (std::uint32_t i = 0; i < 24000; ++i)
        tone.setSample(0, i, 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / 48000)));
    tone.setFrameLength(24000);
    std::atomic<bool> played{false};
    if (!(*stream)->schedule(std::move(tone), [&](platform::ScheduledBufferEnd) { played = true; }) ||
        !(*stream)->play())
        return -1;
    // Waits up to 5 s for the stream to report the tone's end; capture stops either way.
    main.runUntil([&] { return played.load(); }, 5000ms);
    capture.stop();
    EXPECT_FALSE(input->isRunning());
    std::lock_guard lock(mutex);
    EXPECT_GT(frames, 10000u) << "too little was captured to judge";
    return peak;
}

// The fixture's default source is the monitor of "ci_null", which hears the
// tone; "ci_mic" hears nothing; "tone_mic" hears the tone too. Routing is
// seen in what arrives, both ways round.
TEST(AudioOnPulseAudio, CaptureRoutesToThePreferredMicrophone) {
    testsupport::PulseAudioServer server;
    PARLOWEN_REQUIRE_OR_SKIP(server.start());
    auto remapped = server.run({"pactl", "load-module", "module-remap-source", "source_name=tone_mic",
                                "master=ci_null.monitor"});
    ASSERT_TRUE(remapped.ok()) << remapped.describe();
    platform::PulseAudio pulse(server.environment());

    // The default source is the monitor of ci_null. Preferring ci_mic must move capture off it, so
    // nothing of the tone arrives.
    EXPECT_EQ(peakCapturedWhileATonePlays(pulse, "ci_mic"), 0.0f);

    // With ci_mic now the default, preferring tone_mic must move capture onto the remapped
    // monitor. That source hears the tone at about its 0.5 peak.
    auto chosen = server.run({"pactl", "set-default-source", "ci_mic"});
    ASSERT_TRUE(chosen.ok()) << chosen.describe();
    EXPECT_NEAR(peakCapturedWhileATonePlays(pulse, "tone_mic"), 0.5f, 0.05f);
    // deviceID resolves the UID to a server id that maps back to the same source name.
    auto mic = AudioDeviceCatalog::deviceID(pulse, "tone_mic");
    ASSERT_TRUE(mic);
    EXPECT_EQ(pulse.sourceName(*mic), "tone_mic");
}

}  // namespace

/*
 * Exercises the catalogue against fake hardware and a manual executor. It covers filtering and
 * ordering of the lists, and stable order for names equal up to case. It checks that hardware
 * notices refresh only when the main executor runs, and how an unreadable device list and a
 * destroyed catalogue behave. It also covers a default input that names no listed input and a
 * device the engine refuses. deviceID is checked against the live hardware rather than the
 * published lists.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Parlowen/services/audio/AudioDeviceCatalog.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/audio/testing/FakeAudioHardware.h"
#include "platform/audio/testing/FakeAudioInputEngine.h"

using namespace parlowen;
using platform::AudioDeviceRecord;
using platform::AudioTransport;

namespace {

AudioDeviceRecord device(platform::AudioDeviceID id, std::string uid, std::string name, AudioTransport t,
                         std::uint32_t in, std::uint32_t out) {
    return {id, std::move(uid), std::move(name), t, in, out};
}

std::vector<std::string> names(const std::vector<AudioDeviceCatalog::Device>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.name);
    return out;
}

TEST(AudioDeviceCatalog, ListsReadableDevicesByNameWithAHeadsetInBothLists) {
    platform::ManualExecutor main;
    platform::FakeAudioHardware hw;
    // Three records must be dropped: one without a UID, one without a name (built below), and one
    // whose name is empty.
    AudioDeviceRecord noUID = device(9, "", "Ghost", AudioTransport::usb, 1, 1);
    noUID.uid.reset();
    AudioDeviceRecord noName = device(10, "nameless", "", AudioTransport::usb, 1, 0);
    noName.name.reset();
    hw.setDevices({
        device(1, "zeta-mic", "Zeta", AudioTransport::builtIn, 1, 0),
        noUID,
        device(2, "usb-headset", "Beta", AudioTransport::usb, 1, 2),
        noName,
        device(3, "alpha-out", "alpha", AudioTransport::other, 0, 2),
        device(4, "alpha-in", "alpha", AudioTransport::bluetooth, 1, 0),
        device(5, "empty-name", "", AudioTransport::other, 1, 0),
    });
    hw.setDefault(platform::AudioScope::input, "usb-headset");
    hw.setDefault(platform::AudioScope::output, "alpha-out");
    AudioDeviceCatalog catalog(hw, main);

    // Case-insensitive ordering puts alpha before Beta. The two alpha devices each appear in one
    // list only, since alpha-out has no input channels and alpha-in no output channels.
    EXPECT_EQ(names(catalog.inputDevices()), (std::vector<std::string>{"alpha", "Beta", "Zeta"}));
    EXPECT_EQ(names(catalog.outputDevices()), (std::vector<std::string>{"alpha", "Beta"}));
    // One headset, the same record in both lists.
    const AudioDeviceCatalog::Device headset{2, "usb-headset", "Beta", AudioTransport::usb};
    EXPECT_EQ(catalog.inputDevices()[1], headset);
    EXPECT_EQ(catalog.outputDevices()[1], headset);
    EXPECT_EQ(catalog.systemDefaultInputUID(), "usb-headset");
    EXPECT_EQ(catalog.systemDefaultOutputUID(), "alpha-out");

    // deviceName falls through to the outputs when no input has the UID; a dropped record is
    // unknown.
    EXPECT_EQ(catalog.deviceName("alpha-out"), "alpha");  // output only
    EXPECT_EQ(catalog.deviceName("nameless"), std::nullopt);
    EXPECT_EQ(catalog.deviceName("nope"), std::nullopt);
    EXPECT_EQ(rawValue(AudioTransport::builtIn), "builtIn");
    EXPECT_EQ(transportTypeFromRawValue("bluetooth"), AudioTransport::bluetooth);
    // Parsing is case-sensitive.
    EXPECT_EQ(transportTypeFromRawValue("Bluetooth"), std::nullopt);
}

TEST(AudioDeviceCatalog, EqualNamesKeepTheHardwareOrder) {
    platform::ManualExecutor main;
    platform::FakeAudioHardware hw;
    // Mic and mic are equal ignoring case, so the stable sort keeps the hardware order, b before
    // a, whatever the ids.
    hw.setDevices({device(7, "b", "Mic", AudioTransport::usb, 1, 0), device(3, "a", "mic", AudioTransport::usb, 1, 0)});
    AudioDeviceCatalog catalog(hw, main);
    ASSERT_EQ(catalog.inputDevices().size(), 2u);
    EXPECT_EQ(catalog.inputDevices()[0].uid, "b");
    EXPECT_EQ(catalog.inputDevices()[1].uid, "a");
}

TEST(AudioDeviceCatalog, HotPlugRefreshesOnTheMainExecutorWithoutBeingAsked) {
    platform::ManualExecutor main;
    platform::FakeAudioHardware hw;
    hw.setDevices({device(1, "builtin", "MacBook Microphone", AudioTransport::builtIn, 1, 0),
                   device(2, "usb-mic", "USB Mic", AudioTransport::usb, 1, 0)});
    hw.setDefault(platform::AudioScope::input, "usb-mic");
    AudioDeviceCatalog catalog(hw, main);
    std::vector<std::size_t> seen;
    // dropFirst skips the value current at subscription, so seen records only later refreshes.
    auto sub = catalog.inputDevices.stream().dropFirst().subscribe([&](const auto& list) { seen.push_back(list.size()); });

    // Unplugged: the fresh lookup knows at once, the published lists after the refresh.
    hw.setDevices({device(1, "builtin", "MacBook Microphone", AudioTransport::builtIn, 1, 0)});
    hw.setDefault(platform::AudioScope::input, "builtin");
    // deviceID reads the hardware directly and already sees the unplug, while the published list
    // still holds two devices.
    EXPECT_EQ(AudioDeviceCatalog::deviceID(hw, "usb-mic"), std::nullopt);
    EXPECT_EQ(AudioDeviceCatalog::deviceID(hw, "builtin"), 1u);
    EXPECT_EQ(catalog.inputDevices().size(), 2u);

    std::thread([&] { hw.announceChange(); }).join();  // from the hardware's own thread
    EXPECT_EQ(catalog.inputDevices().size(), 2u);          // nothing until the main executor runs
    // Running the main executor performs the posted refresh. It publishes the one remaining
    // microphone and the new default, and notifies the subscriber once.
    main.runUntilIdle();
    EXPECT_EQ(names(catalog.inputDevices()), std::vector<std::string>{"MacBook Microphone"});
    EXPECT_EQ(catalog.systemDefaultInputUID(), "builtin");
    EXPECT_EQ(seen, std::vector<std::size_t>{1});

    // Two notices, two refreshes.
    hw.announceChange();
    hw.announceChange();
    main.runUntilIdle();
    EXPECT_EQ(seen.size(), 3u);
}

TEST(AudioDeviceCatalog, AnUnreadableDeviceListGivesEmptyListsAndAGoneCatalogIgnoresNotices) {
    platform::ManualExecutor main;
    platform::FakeAudioHardware hw;
    // Failing hardware makes the device list unreadable.
    hw.setFailing(true);
    {
        AudioDeviceCatalog catalog(hw, main);
        EXPECT_TRUE(catalog.inputDevices().empty());
        EXPECT_EQ(AudioDeviceCatalog::deviceID(hw, "x"), std::nullopt);
        // This notice posts a refresh that is still queued when the catalogue is destroyed at the
        // end of the block.
        hw.announceChange();
    }
    const int reads = hw.deviceReads();
    main.runUntilIdle();  // the refresh posted before the catalogue went does nothing
    EXPECT_EQ(hw.deviceReads(), reads);
}

// A sound server without a microphone may name the monitor of an output as
// its default source: that must read as "no input", never as a microphone.
TEST(AudioDeviceCatalog, ADefaultThatIsNoListedInputMeansNoInput) {
    platform::ManualExecutor main;
    platform::FakeAudioHardware hw;
    hw.setDevices({device(1, "speakers", "Speakers", AudioTransport::builtIn, 0, 2)});
    // The default input names a monitor that is not among the inputs, since the only device has no
    // input channels. The catalogue therefore publishes no default input, while the output default
    // passes through.
    hw.setDefault(platform::AudioScope::input, "speakers.monitor");
    hw.setDefault(platform::AudioScope::output, "speakers");
    AudioDeviceCatalog catalog(hw, main);
    EXPECT_TRUE(catalog.inputDevices().empty());
    EXPECT_EQ(catalog.systemDefaultInputUID(), std::nullopt);
    EXPECT_EQ(catalog.systemDefaultOutputUID(), "speakers");

    // A microphone arrives and becomes the default.
    hw.setDevices({device(1, "speakers", "Speakers", AudioTransport::builtIn, 0, 2),
                   device(2, "usb-mic", "USB Mic", AudioTransport::usb, 1, 0)});
    hw.setDefault(platform::AudioScope::input, "usb-mic");
    hw.announceChange();
    main.runUntilIdle();
    EXPECT_EQ(catalog.systemDefaultInputUID(), "usb-mic");
}

TEST(AudioDeviceCatalog, ARejectedDeviceIsLoggedAndTheNodeKeepsItsDevice) {
    platform::ScopedLogCapture logs;
    platform::FakeAudioInputEngine node;
    node.addDevice(4, platform::PcmFormat::float32(44100, 1));
    // The fake node knows device 4 and accepts it. It does not know 99, so that call returns a
    // nonzero status, which is logged under the catalogue's category while the node stays on 4.
    AudioDeviceCatalog::setCurrentDevice(4, node);
    AudioDeviceCatalog::setCurrentDevice(99, node);
    EXPECT_EQ(node.currentDevice(), 4u);
    auto line = logs->find("AudioUnitSetProperty CurrentDevice failed: -10851", platform::LogLevel::error);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->category, "audio.devices");
}

}  // namespace

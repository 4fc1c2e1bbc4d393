/*
 * Checks MicSelector's pure functions against three fixed devices, one of them Bluetooth. The row
 * test runs a table of stored UIDs through rows, selection and selectedRow together. That shows
 * the three agree on which row is selected, and the test then inspects the values and device IDs
 * of single rows.
 */
#include <gtest/gtest.h>

#include "Parlowen/services/audio/MicSelector.h"

namespace parlowen {
namespace {

using Device = AudioDeviceCatalog::Device;
using platform::AudioTransport;

// The fields go device ID, UID, name, transport; the IDs come back as the rows' deviceID.
const Device kBuiltIn{1, "builtin-mic", "MacBook Microphone", AudioTransport::builtIn};
const Device kHeadset{7, "bt-headset", "Headset", AudioTransport::bluetooth};
const Device kUsb{9, "usb-mic", "Yeti", AudioTransport::usb};

// Reduces rows to their labels so a whole menu compares as one vector.
std::vector<std::string> labels(const std::vector<MicSelectorRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.label);
    return out;
}

TEST(MicSelector, DeviceLabelMarksOnlyBluetoothDevices) {
    EXPECT_EQ(MicSelector::deviceLabel(kHeadset), "Headset \u2014 Bluetooth \u2014 slower startup");
    // Every transport but Bluetooth leaves the name as it is.
    for (const auto transport : {AudioTransport::builtIn, AudioTransport::usb, AudioTransport::other})
        EXPECT_EQ(MicSelector::deviceLabel({3, "x", "Plain", transport}), "Plain");
}

TEST(MicSelector, RowsOfferSystemDefaultTheDevicesAndASavedDeviceThatIsNotConnected) {
    const std::vector<Device> devices{kBuiltIn, kHeadset, kUsb};
    struct Case {
        const char* what;
        std::optional<std::string> current;
        std::vector<std::string> labels;
        std::optional<std::size_t> selected;
    };
    // Expected selections: 0 is the system default, 3 the last device, and 4 the saved row, which
    // rows appends after all three devices.
    const std::vector<Case> cases{
        {"no choice: system default selected", std::nullopt,
         {"System default", "MacBook Microphone", "Headset \u2014 Bluetooth \u2014 slower startup", "Yeti"},
         0},
        {"a connected choice adds no row", "usb-mic",
         {"System default", "MacBook Microphone", "Headset \u2014 Bluetooth \u2014 slower startup", "Yeti"},
         3},
        {"a choice that is not connected is kept, last and selected", "old-dock-mic",
         {"System default", "MacBook Microphone", "Headset \u2014 Bluetooth \u2014 slower startup", "Yeti",
          "Saved device (not connected)"},
         4},
        {"the UID must match exactly", "USB-MIC",
         {"System default", "MacBook Microphone", "Headset \u2014 Bluetooth \u2014 slower startup", "Yeti",
          "Saved device (not connected)"},
         4},
    };
    for (const auto& c : cases) {
        // Names the failing case in the assertion output.
        SCOPED_TRACE(c.what);
        const auto rows = MicSelector::rows(c.current, devices);
        EXPECT_EQ(labels(rows), c.labels);
        EXPECT_EQ(MicSelector::selectedRow(rows, MicSelector::selection(c.current)), c.selected);
    }
    // With a disconnected choice, rows 0, 2 and 4 cover the three row kinds: the default with an
    // empty value, a device with UID and ID, and the saved row with the stored UID but no device
    // ID.
    const auto rows = MicSelector::rows("old-dock-mic", devices);
    EXPECT_EQ(rows[0].value, "");
    EXPECT_EQ(rows[2], (MicSelectorRow{"Headset \u2014 Bluetooth \u2014 slower startup", "bt-headset", 7}));
    EXPECT_EQ(rows[4].value, "old-dock-mic");
    EXPECT_EQ(rows[4].deviceID, std::nullopt);
}

TEST(MicSelector, ChoosingSystemDefaultPassesNoUID) {
    // The empty text maps to no UID; any other value passes through unchanged.
    EXPECT_EQ(MicSelector::choice(""), std::nullopt);
    EXPECT_EQ(MicSelector::choice("usb-mic"), "usb-mic");
}

// accessibilityLabel only prefixes the device name, so one case covers it.
TEST(MicSelector, SymbolAndHelpFollowTheBluetoothFlag) {
    EXPECT_EQ(MicSelector::symbolName(true), "headphones");
    EXPECT_EQ(MicSelector::helpText(true),
              "Bluetooth mics take ~1s to wake up each session. Pick a wired or built-in mic for instant startup. "
              "Change applies on the next dictation.");
    EXPECT_EQ(MicSelector::symbolName(false), "mic.fill");
    EXPECT_EQ(MicSelector::helpText(false), "Change applies on the next dictation press.");
    EXPECT_EQ(MicSelector::accessibilityLabel("Yeti"), "Select microphone. Current: Yeti");
}

}  // namespace
}  // namespace parlowen

#pragma once

// The suite's Wayland desktop (KDE Plasma, headless): KWin with its
// Xwayland for X11 programs, the desktop portals and AT-SPI, a tray as the
// desktop's panel holds it, a sound server whose microphone hears the
// "speech" sink, an unlocked keyring. One serves every Wayland road of a
// run: it is the slowest part to start. Started on first use, ended after
// the last road.

#include <linux/input-event-codes.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/Session.h"
#include "e2e/Toast.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/StatusNotifierHost.h"

namespace e2e {

struct WaylandDesktop {
    testsupport::KWinSession kwin{testsupport::KWinSession::Xwayland::on};
    testsupport::PulseAudioServer sound;
    testsupport::KeyringService keyring{kwin.bus()};
    testsupport::StatusNotifierHost tray;
    platform::Environment environment;

    platform::Status start();
    // The program's settings file on this desktop.
    std::filesystem::path settingsPath() const;

    // The user starts speaking `wav` into the microphone about a second
    // after the program with `pid` has opened it; returns once it was played.
    ::testing::AssertionResult speakTo(pid_t pid, const std::filesystem::path& wav) const;
};

// The run's desktop, started on the first call; the error when it could not start.
platform::Result<WaylandDesktop*> sharedWaylandDesktop();

// The Notepad's combination of the settings (Super+Shift+N) as the keyboard
// presses it, and the id the program binds it under.
inline const std::vector<std::uint32_t> kNotepadKeyCodes{KEY_LEFTMETA, KEY_LEFTSHIFT, KEY_N};
inline constexpr const char* kNotepadBinding = "combo-45-1179648";

// A road on the run's Wayland desktop, skipped (or failed, where services
// are required) when the desktop cannot start; the program it started ends with it.
class WaylandRoad : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the program on the desktop, with the settings file as it is,
    // and a screen reader that follows it.
    void launch();

    WaylandDesktop* desktop = nullptr;
    std::optional<ScreenReader> screenReader;
    std::optional<Program> program;
};

// Waits until the program's log says the desktop bound the gesture the
// settings store as `id` (its shortcut is live); fails when the program ends.
::testing::AssertionResult waitUntilBound(Program& program, const std::string& id);
// The program's window titled `caption` as KWin shows it now, if KWin shows one.
std::optional<testsupport::KWinSession::Window> kwinWindow(const WaylandDesktop& desktop, const std::string& caption);
// One line per window KWin shows, for failure messages.
std::string describeKWinWindows(const WaylandDesktop& desktop);

}  // namespace e2e

#pragma once

// The suite's Wayland desktop (KDE Plasma, headless): KWin with the desktop
// portals and AT-SPI, a sound server whose microphone hears the "speech"
// sink, an unlocked keyring. One serves every Wayland road of a run: it is
// the slowest part to start. Started on first use, ended after the last road.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/testsupport/Services.h"

namespace e2e {

struct WaylandDesktop {
    testsupport::KWinSession kwin;
    testsupport::PulseAudioServer sound;
    testsupport::KeyringService keyring{kwin.bus()};
    platform::Environment environment;

    platform::Status start();

    // The user starts speaking `wav` into the microphone about a second
    // after the program with `pid` has opened it; returns once it was played.
    ::testing::AssertionResult speakTo(pid_t pid, const std::filesystem::path& wav) const;
};

// The run's desktop, started on the first call; the error when it could not start.
platform::Result<WaylandDesktop*> sharedWaylandDesktop();

}  // namespace e2e

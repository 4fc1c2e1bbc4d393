#include "e2e/WaylandDesktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "e2e/Session.h"

namespace e2e {

using namespace std::chrono_literals;

platform::Status WaylandDesktop::start() {
    if (!std::filesystem::exists(PARLOWEN_E2E_PROGRAM))
        return platform::fail(platform::Error::make("e2e", 4, "missing",
                                                    std::string("the program is not built: ") + PARLOWEN_E2E_PROGRAM));
    for (testsupport::ServiceFixture* f : std::initializer_list<testsupport::ServiceFixture*>{&kwin, &sound, &keyring})
        if (auto s = f->start(); !s) return s;
    if (auto mic = setUpSpeechMicrophone(sound); !mic) return mic;
    environment = sound.joinedTo(kwin.environment()).with("LANG", "en_US.UTF-8").with("PARLOWEN_LOG_STDERR", "1");
    auto enabled = testsupport::runProcess(
        {"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
         "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled", "<true>"},
        environment, {.timeout = 10s});
    if (!enabled.ok())
        return platform::fail(platform::Error::make("e2e", 4, "missing", "assistive technology: " + enabled.describe()));
    // This process reads the fields over the accessibility bus.
    kwin.exportToProcess();
    return platform::ok();
}

::testing::AssertionResult WaylandDesktop::speakTo(pid_t pid, const std::filesystem::path& wav) const {
    if (!testsupport::waitUntil([&] { return recordingFrom(sound, pid); }, 20s))
        return ::testing::AssertionFailure() << "the microphone did not open";
    std::this_thread::sleep_for(1s);  // the user starts speaking a moment later
    auto spoken = testsupport::runProcess({"paplay", "--latency-msec=50", "--device=speech", wav.string()},
                                          environment, {.timeout = 60s});
    if (!spoken.ok()) return ::testing::AssertionFailure() << spoken.describe();
    return ::testing::AssertionSuccess();
}

namespace {

std::unique_ptr<WaylandDesktop> g_desktop;
std::optional<platform::Status> g_started;

// Ends the desktop once every road has run (daemons die with the test
// process anyway; this ends them in order).
class EndTheDesktop : public ::testing::Environment {
public:
    void TearDown() override {
        g_desktop.reset();
        g_started.reset();
    }
};
[[maybe_unused]] const auto* const kEnd = ::testing::AddGlobalTestEnvironment(new EndTheDesktop);

}  // namespace

platform::Result<WaylandDesktop*> sharedWaylandDesktop() {
    if (!g_started) {
        g_desktop = std::make_unique<WaylandDesktop>();
        g_started = g_desktop->start();
    }
    if (!*g_started) return platform::fail(g_started->error());
    return g_desktop.get();
}

}  // namespace e2e

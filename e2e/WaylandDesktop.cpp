/*
 * Starts and ends the run's one Wayland desktop and gives each road its program. `start` brings up
 * the services in a fixed order and stops at the first failure. `sharedWaylandDesktop` calls it
 * only once and keeps the result, so a failed start is reported to every later road without
 * another attempt. A global test environment destroys the desktop after the last road.
 * `WaylandRoad` takes the shared desktop in `SetUp`, and `launch` starts the program and a screen
 * reader that follows it. Each road's program is terminated in `TearDown`.
 */
#include "e2e/WaylandDesktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "e2e/Session.h"

namespace e2e {

using namespace std::chrono_literals;

platform::Status WaylandDesktop::start() {
    if (!std::filesystem::exists(programUnderTest()))
        return platform::fail(platform::Error::make("e2e", 4, "missing",
                                                    "the program is not built: " + programUnderTest().string()));
    // The services start in this order, and the first failure is returned with later services left
    // unstarted; the tray comes next because it needs KWin's bus.
    for (testsupport::ServiceFixture* f : std::initializer_list<testsupport::ServiceFixture*>{&kwin, &sound, &keyring})
        if (auto s = f->start(); !s) return s;
    // Before any program: one that finds no tray at its start shows no icon.
    if (auto s = tray.start(kwin.bus().address()); !s) return s;
    if (auto mic = setUpSpeechMicrophone(sound); !mic) return mic;
    // The program's environment joins the sound server's variables to KWin's, with a fixed English
    // UTF-8 locale.
    environment = sound.joinedTo(kwin.environment()).with("LANG", "en_US.UTF-8").with("PARLOWEN_LOG_STDERR", "1");
    // Sets the AT-SPI bus's IsEnabled property to true through gdbus, waiting up to 10 s; a
    // failure ends the start with a "missing" error.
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

std::filesystem::path WaylandDesktop::settingsPath() const {
    // The path is built from the XDG_CONFIG_HOME the program is given, not from this process's
    // own.
    return std::filesystem::path(environment.value("XDG_CONFIG_HOME")) / "com.kelvatrum.Parlowen" / "defaults.json";
}

::testing::AssertionResult WaylandDesktop::speakTo(pid_t pid, const std::filesystem::path& wav) const {
    // Waits up to 20 s for the program's process to record from the microphone, then plays the
    // file on the "speech" device with up to 60 s to finish.
    if (!testsupport::waitUntil([&] { return recordingFrom(sound, pid); }, 20s))
        return ::testing::AssertionFailure() << "the microphone did not open";
    std::this_thread::sleep_for(1s);  // the user starts speaking a moment later
    // A deep buffer, so that a busy machine cannot cut gaps into the speech.
    auto spoken = testsupport::runProcess({"paplay", "--latency-msec=1000", "--device=speech", wav.string()},
                                          environment, {.timeout = 60s});
    if (!spoken.ok()) return ::testing::AssertionFailure() << spoken.describe();
    return ::testing::AssertionSuccess();
}

namespace {

// Owns the desktop until the global teardown.
std::unique_ptr<WaylandDesktop> g_desktop;
// Empty until the first call; afterwards it holds the only start's result, success or failure.
std::optional<platform::Status> g_started;

// Ends the desktop once every road has run (daemons die with the test
// process anyway; this ends them in order).
class EndTheDesktop : public ::testing::Environment {
public:
    void TearDown() override {
        // Destroying the desktop ends its members in reverse declaration order, so the keyring,
        // which uses KWin's bus, goes before KWin.
        g_desktop.reset();
        g_started.reset();
    }
};
// Registered during static initialization; gtest takes ownership of the environment object.
[[maybe_unused]] const auto* const kEnd = ::testing::AddGlobalTestEnvironment(new EndTheDesktop);

}  // namespace

void WaylandRoad::SetUp() {
    auto started = sharedWaylandDesktop();
    PARLOWEN_REQUIRE_OR_SKIP(started ? platform::ok() : platform::fail(started.error()));
    // `desktop` is set only when the shared start succeeded.
    desktop = *started;
}

void WaylandRoad::TearDown() {
    // Only a launched program is terminated; the screen reader ends when the fixture is destroyed.
    if (program) program->terminate();
}

void WaylandRoad::launch() {
    screenReader.emplace();  // listening before the program starts
    auto launched = Program::start(desktop->environment);
    ASSERT_TRUE(launched) << launched.error().description;
    program.emplace(std::move(*launched));
    // The screen reader follows the program only once its pid is known.
    screenReader->follow(program->pid());
}

::testing::AssertionResult waitUntilBound(Program& program, const std::string& id) {
    // For example, id "combo-45-1179648" is looked for as the log text "combo-45-1179648 is bound
    // to".
    const std::string bound = id + " is bound to";
    // The wait also ends early when the program stops, and the second check then turns that case
    // into a failure.
    if (testsupport::waitUntil(
            [&] { return program.log().find(bound) != std::string::npos || !program.running(); }, 60s) &&
        program.running())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the desktop did not bind " << id << "\n" << program.log();
}

std::optional<testsupport::KWinSession::Window> kwinWindow(const WaylandDesktop& desktop, const std::string& caption) {
    auto workspace = desktop.kwin.workspace();
    if (!workspace) return std::nullopt;
    const auto* window = workspace->window(caption);
    if (!window) return std::nullopt;
    // The window is copied out, since `workspace` goes out of scope on return.
    return *window;
}

std::string describeKWinWindows(const WaylandDesktop& desktop) {
    auto workspace = desktop.kwin.workspace();
    if (!workspace) return "  (KWin did not answer: " + workspace.error().description + ")\n";
    // Each line reads like "  \"Quon Notepad\" on desktop 1, minimised".
    std::string out = "  current desktop " + std::to_string(workspace->currentDesktop) + "\n";
    for (const auto& w : workspace->windows)
        out += "  \"" + w.caption + "\" on " + (w.onAllDesktops ? std::string("every desktop") : "desktop " +
                                                 std::to_string(w.desktop)) + (w.minimized ? ", minimised" : "") + "\n";
    return out;
}

platform::Result<WaylandDesktop*> sharedWaylandDesktop() {
    // Only the first call starts the desktop.
    if (!g_started) {
        g_desktop = std::make_unique<WaylandDesktop>();
        g_started = g_desktop->start();
    }
    if (!*g_started) return platform::fail(g_started->error());
    return g_desktop.get();
}

}  // namespace e2e

#include "platform/testsupport/Services.h"

#include "platform/runtime/Resources.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

// Xlib last: its macros (Status, None, Bool) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Live processes whose command line mentions `text` (daemons name their
// sockets and scripts, which lie in the fixture's folder).
std::vector<pid_t> processesMentioning(const std::string& text) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (auto* entry = ::readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (readProcFile(pid, "cmdline").find(text) != std::string::npos && !processGone(pid)) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

Window rootWindowProperty(Display* x, const char* name) {
    Atom atom = XInternAtom(x, name, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window result = 0;
    if (XGetWindowProperty(x, DefaultRootWindow(x), atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_WINDOW && count == 1)
        result = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return result;
}

TEST(ServicesRequired, OnlyAnAffirmativeValueTurnsSkipsIntoFailures) {
    struct Case {
        std::optional<std::string> value;
        bool required;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{"0", false}, Case{"no", false},
                          Case{"1", true}, Case{"yes", true}}) {
        platform::Environment env;
        if (c.value) env = env.with("PARLOWEN_REQUIRE_SERVICES", *c.value);
        EXPECT_EQ(servicesRequired(env), c.required) << (c.value ? *c.value : "(unset)");
    }
}

TEST(XvfbDisplay, ServesAFreshScreenOfTheAgreedSize) {
    XvfbDisplay display;
    PARLOWEN_REQUIRE_OR_SKIP(display.start());
    EXPECT_THAT(display.displayName(), MatchesRegex(":[0-9]+"));
    EXPECT_EQ(display.environment().value("DISPLAY"), display.displayName());

    Display* x = XOpenDisplay(display.displayName().c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(DisplayWidth(x, DefaultScreen(x)), 1280);
    EXPECT_EQ(DisplayHeight(x, DefaultScreen(x)), 1024);
    EXPECT_EQ(DefaultDepth(x, DefaultScreen(x)), 24);
    XCloseDisplay(x);
}

// Client libraries read the variables from the process; the fixture gives
// the previous values back when it goes.
TEST(XvfbDisplay, ExportsItsVariablesToTheTestProcessUntilItGoes) {
    const auto before = platform::Environment::fromProcess();
    {
        XvfbDisplay display;
        PARLOWEN_REQUIRE_OR_SKIP(display.start());
        display.exportToProcess();
        auto now = platform::Environment::fromProcess();
        EXPECT_EQ(now.value("DISPLAY"), display.displayName());
        EXPECT_EQ(now.value("XDG_RUNTIME_DIR"), display.sandbox().runtimeDir().string());
        Display* x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
        XCloseDisplay(x);
    }
    const auto after = platform::Environment::fromProcess();
    EXPECT_EQ(after.get("DISPLAY"), before.get("DISPLAY"));
    EXPECT_EQ(after.get("XDG_RUNTIME_DIR"), before.get("XDG_RUNTIME_DIR"));
    EXPECT_EQ(after.get("DBUS_SESSION_BUS_ADDRESS"), before.get("DBUS_SESSION_BUS_ADDRESS"));
}

// A display without a bus exports no bus and forbids an autolaunched one,
// but never hides the bus that another fixture exported.
TEST(XvfbDisplay, ExportsNoBusOfItsOwnAndKeepsAnExportedOne) {
    XvfbDisplay display;
    DbusSession bus;
    PARLOWEN_REQUIRE_OR_SKIP(display.start());
    PARLOWEN_REQUIRE_OR_SKIP(bus.start());
    {
        XvfbDisplay alone;
        PARLOWEN_REQUIRE_OR_SKIP(alone.start());
        alone.exportToProcess();
        EXPECT_EQ(platform::Environment::fromProcess().value("DBUS_SESSION_BUS_ADDRESS"), kNoSessionBus);
        EXPECT_EQ(alone.environment().value("DBUS_SESSION_BUS_ADDRESS"), kNoSessionBus);
    }
    bus.exportToProcess();
    display.exportToProcess();
    EXPECT_EQ(platform::Environment::fromProcess().value("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    EXPECT_EQ(display.environment().value("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    EXPECT_EQ(bus.environment().value("DBUS_SESSION_BUS_ADDRESS"), bus.address());
}

bool canOpen(const std::string& name) {
    Display* x = XOpenDisplay(name.c_str());
    if (x) XCloseDisplay(x);
    return x != nullptr;
}

// Tests run side by side, each starting a server on a free display
// number: a stopped display's number stays taken while its fixture
// lives, so a test that stops its server and then reaches for the old name
// finds nothing there rather than another test's server.
TEST(XvfbDisplay, AStoppedDisplaysNumberIsNotHandedOnWhileItsFixtureLives) {
    XvfbDisplay first;
    PARLOWEN_REQUIRE_OR_SKIP(first.start());
    const int number = first.displayNumber();
    first.stop();
    XvfbDisplay next;
    PARLOWEN_REQUIRE_OR_SKIP(next.start());
    EXPECT_NE(next.displayNumber(), number);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(canOpen(":" + std::to_string(number)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Started again, the fixture may have its own number back.
    PARLOWEN_REQUIRE_OR_SKIP(first.start());
    EXPECT_TRUE(canOpen(first.displayName()));
}

// The live processes whose HOME is the fixture's.
std::vector<LiveProcess> runningIn(const Sandbox& sandbox) {
    return processesWithEnvironment("HOME", sandbox.home().string());
}

// libdbus gives a client with a display and no bus one of its own, started
// through X11 by a helper in the client's process group; once that group is
// gone nothing ever stops the bus. A client here finds no bus instead.
TEST(XvfbDisplay, AClientAskingForASessionBusLeavesNothingRunning) {
    XvfbDisplay display;
    PARLOWEN_REQUIRE_OR_SKIP(display.start());
    auto client = display.spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                 "org.freedesktop.DBus.ListNames"});
    ASSERT_TRUE(client) << client.error().description;
    ASSERT_TRUE(client->waitForExit(10s));
    EXPECT_NE(client->exitStatus()->code, 0) << "a bus answered: " << client->output();
    client->stop();
    display.stop();
    const bool none = waitUntil([&] { return runningIn(display.sandbox()).empty(); }, 5s);
    std::string list;
    for (const auto& p : runningIn(display.sandbox())) {
        list += "\n  " + p.commandLine;
        ::kill(p.pid, SIGKILL);
    }
    EXPECT_TRUE(none) << "still running:" << list;
}

TEST(DbusSession, AnswersOnAPrivateBusInAFreshHome) {
    DbusSession bus;
    PARLOWEN_REQUIRE_OR_SKIP(bus.start());
    auto names = bus.run({"dbus-send", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.ListNames"});
    ASSERT_TRUE(names.ok()) << names.describe();
    EXPECT_THAT(names.out, HasSubstr("\"org.freedesktop.DBus\""));

    const auto& sandbox = bus.sandbox();
    EXPECT_THAT(bus.address(), StartsWith("unix:path=" + (sandbox.runtimeDir() / "bus").string()));
    auto env = bus.environment();
    EXPECT_EQ(env.value("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    EXPECT_EQ(env.value("HOME"), sandbox.home().string());
    EXPECT_NE(env.value("HOME"), platform::Environment::fromProcess().value("HOME"));
    EXPECT_EQ(env.value("XDG_RUNTIME_DIR"), sandbox.runtimeDir().string());
    struct stat st {};
    ASSERT_EQ(::stat(sandbox.runtimeDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Whatever the machine has installed, the bus starts only what the test
// named: a call to a desktop service's name fails at once, and a named
// service starts in the bus's environment when it is first called.
TEST(DbusSession, ActivatesOnlyTheServicesTheTestNamed) {
    DbusSession bus;
    const auto marker = bus.sandbox().root() / "activated";
    ASSERT_TRUE(bus.makeActivatable("org.parlowen.Probe",
                                    {"sh", "-c", "printf '%s %s\\n' \"$HOME\" \"$0\" > '" + marker.string() + "'",
                                     "it's \\quoted"}));
    PARLOWEN_REQUIRE_OR_SKIP(bus.start());

    auto activatable = bus.run({"dbus-send", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                "org.freedesktop.DBus.ListActivatableNames"});
    ASSERT_TRUE(activatable.ok()) << activatable.describe();
    EXPECT_THAT(activatable.out, HasSubstr("\"org.parlowen.Probe\""));
    for (const char* installed : {"org.freedesktop.portal.Desktop", "org.freedesktop.Notifications",
                                  "org.freedesktop.secrets", "org.a11y.Bus", "ca.desrt.dconf"}) {
        EXPECT_THAT(activatable.out, Not(HasSubstr(std::string("\"") + installed + "\""))) << installed;
        auto call = bus.run({"dbus-send", "--print-reply", std::string("--dest=") + installed, "/",
                             "org.freedesktop.DBus.Peer.Ping"});
        EXPECT_FALSE(call.ok()) << installed;
        EXPECT_THAT(call.err, HasSubstr("ServiceUnknown")) << installed;
    }

    // Sent without waiting for an answer: the probe takes no name.
    ASSERT_TRUE(bus.run({"dbus-send", "--dest=org.parlowen.Probe", "/", "org.freedesktop.DBus.Peer.Ping"}).ok());
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(marker) && std::filesystem::file_size(marker) > 0; },
                          10s));
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, bus.sandbox().home().string() + " it's \\quoted");
}

TEST(PulseAudioServer, ServesTheNullSinkAndSourceAsDefaults) {
    PulseAudioServer pulse;
    PARLOWEN_REQUIRE_OR_SKIP(pulse.start());
    EXPECT_EQ(pulse.serverPath(), "unix:" + (pulse.sandbox().runtimeDir() / "pulse/native").string());
    EXPECT_EQ(pulse.environment().value("PULSE_SERVER"), pulse.serverPath());
    EXPECT_TRUE(std::filesystem::exists(pulse.sandbox().root() / "ci.pa"));

    auto sinks = pulse.run({"pactl", "list", "short", "sinks"});
    ASSERT_TRUE(sinks.ok()) << sinks.describe();
    EXPECT_THAT(sinks.out, HasSubstr("ci_null"));
    auto sources = pulse.run({"pactl", "list", "short", "sources"});
    EXPECT_THAT(sources.out, HasSubstr("ci_mic"));
    auto info = pulse.run({"pactl", "info"});
    EXPECT_THAT(info.out, HasSubstr("Default Sink: ci_null\n"));
    EXPECT_THAT(info.out, HasSubstr("Default Source: ci_null.monitor\n"));
    // The quoted property list must arrive whole: device code keys on these.
    auto details = pulse.run({"pactl", "list", "sinks"});
    EXPECT_THAT(details.out, HasSubstr("device.description = \"CI_Null_Sink\""));
    EXPECT_THAT(details.out, HasSubstr("device.bus = \"usb\""));
    EXPECT_THAT(details.out, HasSubstr("device.form_factor = \"headset\""));
}

TEST(KeyringService, StoresAndLooksUpASecretInItsOwnHome) {
    KeyringService keyring;
    PARLOWEN_REQUIRE_OR_SKIP(keyring.start());
    auto store = keyring.run({"secret-tool", "store", "--label=Parlowen fixture", "service", "parlowen-fixture",
                              "account", "tester"},
                             RunOptions{.input = "s3cret value"});
    ASSERT_TRUE(store.ok()) << store.describe();
    auto lookup = keyring.run({"secret-tool", "lookup", "service", "parlowen-fixture", "account", "tester"});
    ASSERT_TRUE(lookup.ok()) << lookup.describe();
    EXPECT_EQ(lookup.out, "s3cret value");
    EXPECT_TRUE(std::filesystem::exists(keyring.sandbox().home() / ".local/share/keyrings"));
}

TEST(AtspiBus, LauncherHandsOutTheAccessibilityBus) {
    AtspiBus atspi;
    PARLOWEN_REQUIRE_OR_SKIP(atspi.start());
    auto reply = atspi.run({"dbus-send", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                            "org.a11y.Bus.GetAddress"});
    ASSERT_TRUE(reply.ok()) << reply.describe();
    EXPECT_THAT(atspi.address(), StartsWith("unix:"));
    EXPECT_THAT(reply.out, HasSubstr("\"" + atspi.address() + "\""));
    // The accessibility bus itself answers.
    auto names = atspi.run({"dbus-send", "--bus=" + atspi.address(), "--print-reply", "--dest=org.freedesktop.DBus",
                            "/", "org.freedesktop.DBus.ListNames"});
    EXPECT_TRUE(names.ok()) << names.describe();
    EXPECT_EQ(atspi.environment().value("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), "1");
}

TEST(WindowManager, AnnouncesItselfOnTheRootWindow) {
    WindowManager wm;
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());
    Display* x = XOpenDisplay(wm.display().displayName().c_str());
    ASSERT_NE(x, nullptr);
    EXPECT_NE(rootWindowProperty(x, "_NET_SUPPORTING_WM_CHECK"), 0u);
    XCloseDisplay(x);
}

// The launcher and the window manager must share the display, and the
// launcher the bus, for accessibility tests of real windows.
TEST(DesktopSession, PutsEveryServiceOnOneDisplayAndBus) {
    DesktopSession desktop;
    PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
    auto env = desktop.environment();
    EXPECT_EQ(env.value("DISPLAY"), desktop.display().displayName());
    EXPECT_EQ(env.value("DBUS_SESSION_BUS_ADDRESS"), desktop.bus().address());
    auto root = desktop.run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK", "AT_SPI_BUS"});
    ASSERT_TRUE(root.ok()) << root.describe();
    EXPECT_THAT(root.out, HasSubstr("_NET_SUPPORTING_WM_CHECK(WINDOW): window id"));
    EXPECT_THAT(root.out, HasSubstr("AT_SPI_BUS(STRING) = \"" + desktop.atspi().address() + "\""));
    EXPECT_TRUE(desktop.bus().hasOwner("org.a11y.Bus"));
}

TEST(ServiceFixtures, TwoOfEachRunSideBySideWithoutSharingState) {
    XvfbDisplay displayA, displayB;
    PulseAudioServer pulseA, pulseB;
    KeyringService keyringA, keyringB;
    for (ServiceFixture* f : std::initializer_list<ServiceFixture*>{&displayA, &displayB, &pulseA, &pulseB,
                                                                    &keyringA, &keyringB}) {
        PARLOWEN_REQUIRE_OR_SKIP(f->start());
    }
    EXPECT_NE(displayA.displayName(), displayB.displayName());
    for (auto* d : {&displayA, &displayB}) {
        Display* x = XOpenDisplay(d->displayName().c_str());
        EXPECT_NE(x, nullptr) << d->displayName();
        if (x) XCloseDisplay(x);
    }
    EXPECT_NE(pulseA.serverPath(), pulseB.serverPath());
    for (auto* p : {&pulseA, &pulseB}) EXPECT_THAT(p->run({"pactl", "list", "short", "sinks"}).out, HasSubstr("ci_null"));

    EXPECT_NE(keyringA.bus().address(), keyringB.bus().address());
    ASSERT_TRUE(keyringA.run({"secret-tool", "store", "--label=a", "service", "side-by-side"}, RunOptions{.input = "a"})
                    .ok());
    EXPECT_EQ(keyringA.run({"secret-tool", "lookup", "service", "side-by-side"}).out, "a");
    EXPECT_EQ(keyringB.run({"secret-tool", "lookup", "service", "side-by-side"}).out, "");
}

TEST(ServiceFixtures, StopEndsEveryProcessTheyStarted) {
    DesktopSession desktop;
    KeyringService keyring(desktop.bus());
    PulseAudioServer pulse;
    PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
    PARLOWEN_REQUIRE_OR_SKIP(keyring.start());
    PARLOWEN_REQUIRE_OR_SKIP(pulse.start());

    std::vector<pid_t> pids = keyring.pids();  // bus and keyring
    for (pid_t pid : desktop.pids())
        if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    for (pid_t pid : pulse.pids()) pids.push_back(pid);
    // Xvfb, session bus, window manager, AT-SPI launcher and its bus, keyring, pulseaudio.
    EXPECT_EQ(pids.size(), 7u);
    // The accessibility bus the launcher started is found through its socket path.
    EXPECT_GE(processesMentioning(desktop.sandbox().root().string()).size(), 2u);

    keyring.stop();
    pulse.stop();
    desktop.stop();
    EXPECT_FALSE(desktop.running());
    EXPECT_FALSE(desktop.display().running());
    for (pid_t pid : pids) EXPECT_TRUE(processGone(pid)) << pid;
    EXPECT_THAT(processesMentioning(desktop.sandbox().root().string()), ::testing::IsEmpty());
    EXPECT_THAT(processesMentioning(pulse.sandbox().root().string()), ::testing::IsEmpty());
}

TEST(ServiceFixtures, DestructionEndsTheDaemons) {
    std::vector<pid_t> pids;
    std::string root;
    {
        AtspiBus atspi;  // owns its display and bus
        PARLOWEN_REQUIRE_OR_SKIP(atspi.start());
        pids = atspi.pids();
        root = atspi.sandbox().root().string();
        EXPECT_EQ(pids.size(), 4u);  // display, session bus, launcher, accessibility bus
    }
    for (pid_t pid : pids) EXPECT_TRUE(processGone(pid)) << pid;
    EXPECT_THAT(processesMentioning(root), ::testing::IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(root));
}

// A test process that dies without stopping its fixtures (a crash, a
// timeout): its daemons die with it, the accessibility bus that the
// launcher started included, and nothing of its session survives.
TEST(ServiceFixtures, NothingOfTheSessionSurvivesATestThatIsKilled) {
    const char* marker = "PARLOWEN_TEST_DIE_WITH_FIXTURES";
    if (platform::Environment::fromProcess().has(marker)) {
        AtspiBus atspi;
        PARLOWEN_REQUIRE_OR_SKIP(atspi.start());
        std::printf("root=%s\n", atspi.sandbox().root().c_str());
        std::fflush(stdout);
        ::raise(SIGKILL);
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto r = runProcess({platform::executablePath().string(),
                         std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                        platform::Environment::fromProcess().with(marker, "1"), RunOptions{.timeout = 60s});
    const auto at = r.out.find("root=");
    if (at == std::string::npos) {
        // The session could not start there (skipped, or failed when services are required).
        if (r.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << r.out;
        FAIL() << r.describe();
    }
    EXPECT_EQ(r.signal, SIGKILL) << r.describe();
    const std::string root = r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
    EXPECT_TRUE(waitUntil([&] { return processesMentioning(root).empty(); }, 10s))
        << ::testing::PrintToString(processesMentioning(root));
    // The killed test could not remove its temporary folder.
    const auto folder = std::filesystem::path(root).parent_path();
    if (folder.filename().string().starts_with("parlowen-test-")) std::filesystem::remove_all(folder);
}

// The Wayland session: KWin on its socket, the portals on the session's own
// bus (GlobalShortcuts and RemoteDesktop from the KDE back-end), the fake
// keyboard KWin offers the trusted test program, a back-end that crashes and
// comes back, and nothing left once it stops.
TEST(KWinSession, ServesThePortalsAndTakesKeysAndEndsWholly) {
    std::vector<pid_t> pids;
    std::string root;
    {
        KWinSession kwin;
        PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
        auto env = kwin.environment();
        EXPECT_EQ(env.value("WAYLAND_DISPLAY"), kwin.socketName());
        EXPECT_EQ(env.value("XDG_SESSION_TYPE"), "wayland");
        EXPECT_FALSE(env.has("DISPLAY"));
        EXPECT_TRUE(std::filesystem::exists(kwin.socketPath()));
        for (const char* portal : {"org.freedesktop.portal.GlobalShortcuts", "org.freedesktop.portal.RemoteDesktop"}) {
            auto version = kwin.run({"dbus-send", "--print-reply", "--dest=org.freedesktop.portal.Desktop",
                                     "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties.Get",
                                     std::string("string:") + portal, "string:version"});
            EXPECT_TRUE(version.ok()) << portal << ": " << version.describe();
            EXPECT_THAT(version.out, HasSubstr("uint32")) << portal;
        }
        EXPECT_TRUE(kwin.bus().hasOwner("org.a11y.Bus"));
        EXPECT_TRUE(kwin.chord({KEY_LEFTCTRL, KEY_A}));
        // The portal's back-end crashes and is started again; the session goes on.
        ASSERT_TRUE(kwin.crashPortalBackEnd());
        EXPECT_FALSE(kwin.bus().hasOwner(KWinSession::kPortalBackEndName));
        EXPECT_TRUE(kwin.running());
        ASSERT_TRUE(kwin.startPortalBackEnd());
        EXPECT_TRUE(kwin.bus().hasOwner(KWinSession::kPortalBackEndName));
        EXPECT_TRUE(kwin.chord({KEY_LEFTCTRL, KEY_A}));
        pids = kwin.pids();
        root = kwin.sandbox().root().string();
        // Bus, AT-SPI launcher and its bus, KWin, both portal halves.
        EXPECT_GE(pids.size(), 6u);
    }
    for (pid_t pid : pids) EXPECT_TRUE(waitUntil([pid] { return processGone(pid); }, 10s)) << pid;
    EXPECT_TRUE(waitUntil([&] { return processesMentioning(root).empty(); }, 10s))
        << ::testing::PrintToString(processesMentioning(root));
}

// With Xwayland: X11 programs show on the desktop, KWin manages them (the
// window it makes active is named on Xwayland's root), and Xwayland ends
// with the session.
TEST(KWinSession, WithXwaylandShowsX11ProgramsAndEndsXwaylandWithIt) {
    std::vector<pid_t> xwayland;
    {
        KWinSession kwin(KWinSession::Xwayland::on);
        PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
        const std::string display = kwin.environment().value("DISPLAY");
        ASSERT_FALSE(display.empty());
        // Its command line: the program, then the display.
        xwayland = processesMentioning(std::string("Xwayland\0", 9) + display + std::string(1, '\0'));
        EXPECT_EQ(xwayland.size(), 1u) << "Xwayland on " << display;
        auto xterm = kwin.spawn({"xterm", "-title", "An X11 window"});
        ASSERT_TRUE(xterm) << xterm.error().description;
        std::string active;
        EXPECT_TRUE(waitUntil(
            [&] {
                auto shown = kwin.workspace();
                return shown && (active = shown->activeCaption) == "An X11 window";
            },
            20s))
            << "KWin's active window: \"" << active << "\"\n" << xterm->output();
        auto root = kwin.run({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
        EXPECT_TRUE(root.ok()) << root.describe();
        EXPECT_THAT(root.out, Not(HasSubstr("# 0x0"))) << "no active window named on Xwayland's root";
    }
    for (pid_t pid : xwayland) EXPECT_TRUE(waitUntil([pid] { return processGone(pid); }, 10s)) << pid;
}

}  // namespace
}  // namespace testsupport

#pragma once

// Desktop services for integration tests, one private instance per test.
//
//   XvfbDisplay       Xvfb 1280x1024x24 on a display number it picks itself
//                     (-displayfd), no TCP unless asked; optionally
//                     without some extensions.         DISPLAY, QT_QPA_PLATFORM=xcb
//   DbusSession       a session dbus-daemon on <runtime>/bus that activates
//                     only the services a test names.  DBUS_SESSION_BUS_ADDRESS
//   PulseAudioServer  pulseaudio with the "ci_null" sink and "ci_mic" source,
//                     socket <runtime>/pulse/native.             PULSE_SERVER
//   KeyringService    gnome-keyring (Secret Service), unlocked, on a DbusSession.
//   AtspiBus          the AT-SPI bus launcher on a DbusSession and a display.
//                                                 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
//   WindowManager     a window manager on a display (matchbox-window-manager by default).
//   DesktopSession    display + bus + window manager + AT-SPI, together.
//   KWinSession       a headless KDE Wayland session: kwin_wayland --virtual
//                     on its own bus, with kglobalaccel, xdg-desktop-portal
//                     and its KDE back-end, and AT-SPI.  WAYLAND_DISPLAY,
//                     XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE,
//                     QT_QPA_PLATFORM=wayland, GDK_BACKEND=wayland
//                     (and DISPLAY with KWin's Xwayland, where asked for)
//
// Each fixture lives in a fresh folder under the process's temporary root
// with its own HOME (and XDG config, data and cache folders inside it) and
// XDG_RUNTIME_DIR (mode 0700). A fixture built on another one (for example
// `KeyringService keyring(desktop.bus())`) shares that one's folder and
// environment; the one it is built on must outlive it. Default constructors
// create and own what the fixture needs.
//
// Usage:
//   testsupport::PulseAudioServer pulse;
//   PARLOWEN_REQUIRE_OR_SKIP(pulse.start());
//   auto r = pulse.run({"pactl", "list", "short", "sinks"});
//
// start() starts what the fixture depends on, launches its daemons as
// children that die with the test (see Process.h: start fixtures on the
// test's main thread), and waits, bounded by kServiceStartTimeout, until each
// is ready. stop() and the destructor end the daemons by PID (SIGTERM, then
// SIGKILL) together with anything they left in their process groups.
//
// environment() is the test process's environment with the fixture's
// folders and service variables applied. Service variables that the test
// process inherited from outside (a developer's DISPLAY, session bus or
// sound server) are removed, so nothing reaches the real desktop; values
// that a fixture exported with exportToProcess() are kept. Without a
// fixture's bus, DBUS_SESSION_BUS_ADDRESS is kNoSessionBus, so no client
// autolaunches a bus of its own. REGISTRY_URL, unless set, points the model
// hub at a closed local port.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/testsupport/Process.h"
#include "platform/testsupport/SuiteProcess.h"

namespace testsupport {

// How long one service may take to become ready (generous for a loaded
// two-core machine; each is ready in well under a second).
inline constexpr std::chrono::milliseconds kServiceStartTimeout{15000};

// True when PARLOWEN_REQUIRE_SERVICES asks for a service that cannot start to
// fail the test instead of skipping it (any value but empty, "0", "false", "no").
bool servicesRequired(const platform::Environment& env);
bool servicesRequired();

// The message PARLOWEN_REQUIRE_OR_SKIP reports.
std::string serviceFailureMessage(const platform::Error& error, bool required);

// A fixture's folder: <root>/home is HOME, <root>/run is XDG_RUNTIME_DIR.
// Removed when the last fixture using it is gone.
class Sandbox {
public:
    explicit Sandbox(const std::string& name);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path runtimeDir() const { return root_ / "run"; }
    // HOME, XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME.
    std::map<std::string, std::string> variables() const;

private:
    std::filesystem::path root_;
};

class ServiceFixture {
public:
    virtual ~ServiceFixture();
    ServiceFixture(const ServiceFixture&) = delete;
    ServiceFixture& operator=(const ServiceFixture&) = delete;

    // Starts what this fixture needs (if not running) and then itself, and
    // waits until it is ready. On failure nothing of this fixture's own is
    // left running and the error says what did not start, with the end of its log.
    platform::Status start();
    // Ends this fixture's daemons and those of the fixtures it owns.
    void stop();
    bool running() const;

    const std::string& name() const { return name_; }
    const Sandbox& sandbox() const { return *sandbox_; }

    // The service variables of this fixture and of those it is built on.
    std::map<std::string, std::string> variables() const;
    // The environment for client processes (see the top of this file).
    platform::Environment environment() const;
    // Sets DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER and XDG_RUNTIME_DIR
    // (those this fixture has; the bus is kNoSessionBus when neither this
    // fixture nor an exported one has one) in the test process itself, for
    // client libraries that read them. The previous values come back when the
    // fixture is destroyed. Each CTest test runs in its own process, so only
    // service fixtures may do this.
    void exportToProcess();

    // Runs a program to completion in environment().
    RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;
    // Starts a long-running program in environment(); its output goes to a
    // log file in the fixture's folder unless `options` names one.
    platform::Result<Process> spawn(const std::vector<std::string>& argv, SpawnOptions options = {}) const;

    // PIDs of the running daemons of this fixture and of those it is built on.
    std::vector<pid_t> pids() const;

protected:
    // Shares the folder of the first dependency, or makes a fresh one.
    ServiceFixture(std::string name, std::vector<ServiceFixture*> dependencies);

    // Called by start() once every dependency runs.
    virtual platform::Status startService() = 0;
    // Called by stop() after this fixture's daemons have ended.
    virtual void serviceStopped() {}

    // Takes ownership of a dependency (already passed to the constructor).
    void own(std::unique_ptr<ServiceFixture> dependency);
    void setVariable(const std::string& name, std::string value) { variables_[name] = std::move(value); }
    // Spawns a daemon in `env` with its output in <root>/<program>.log.
    platform::Result<Process*> launch(const std::vector<std::string>& argv, const platform::Environment& env,
                                      SpawnOptions options = {});
    // Stops one of this fixture's daemons (one that died already is reaped)
    // and forgets it, so the fixture counts as running without it.
    void endDaemon(Process* daemon);
    // A process that a daemon started outside its own process group's
    // reach: stopped after the daemons, by PID, if it outlives them.
    void adopt(pid_t pid) { adopted_.push_back(pid); }
    platform::Error unavailable(const std::string& what, const Process* daemon = nullptr) const;

private:
    void stopOwn();
    void restoreExports();

    struct Saved {
        std::string name;
        std::optional<std::string> value;
        std::optional<std::string> trusted;  // what the fixture registry held before
    };

    std::string name_;
    std::shared_ptr<Sandbox> sandbox_;
    std::vector<ServiceFixture*> dependencies_;
    std::vector<std::unique_ptr<ServiceFixture>> owned_;
    std::vector<std::unique_ptr<Process>> daemons_;
    std::vector<pid_t> adopted_;
    std::map<std::string, std::string> variables_;
    std::vector<Saved> saved_;
    bool started_ = false;
};

// How a test's X server differs from the usual one.
struct XvfbOptions {
    // Extensions the server goes without, as one built or configured
    // without them does ("X-Resource").
    std::vector<std::string> withoutExtensions;
    // Also listens on TCP (port 6000 + the display number), where a
    // client connects as one from another machine does ("127.0.0.1:N").
    bool tcp = false;
};

class XvfbDisplay : public ServiceFixture {
public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 1024;
    static constexpr int kDepth = 24;

    XvfbDisplay();
    explicit XvfbDisplay(XvfbOptions options);
    ~XvfbDisplay() override;
    // ":N" once started.
    const std::string& displayName() const { return displayName_; }
    int displayNumber() const { return number_; }

protected:
    platform::Status startService() override;
    void serviceStopped() override;

private:
    bool reserveNumber(int from);
    void releaseNumber();
    void removeStandIn();

    XvfbOptions options_;
    std::string displayName_;
    int number_ = -1;
    // The fixture holds its display number from its first start until it
    // goes, stopped or not (see startService()).
    int reservation_ = -1;
    int reservedNumber_ = -1;
    bool standIn_ = false;
};

// The bus starts (activates) on demand only the services named with
// makeActivatable(): its configuration lists the fixture's own service folder
// and none of the machine's, so what happens to be installed (portals,
// notification servers, keyrings, settings daemons) never answers a test
// that did not ask for it. A call to any other name that nobody owns fails
// at once with ServiceUnknown.
class DbusSession : public ServiceFixture {
public:
    DbusSession();
    // A bus whose activated services also see `display`.
    explicit DbusSession(XvfbDisplay& display);

    const std::string& address() const { return address_; }
    // Whether `busName` has an owner, without activating it.
    bool hasOwner(const std::string& busName) const;
    // The process that owns `busName`, if one does (never activating it).
    std::optional<pid_t> ownerPid(const std::string& busName) const;
    // Lets the bus start `command` (in the bus's environment) when a client
    // calls `busName` while nobody owns it. Before or after start().
    platform::Status makeActivatable(const std::string& busName, const std::vector<std::string>& command);
    // The folder of the service files the bus reads.
    std::filesystem::path serviceFolder() const;

protected:
    platform::Status startService() override;
    void serviceStopped() override;

private:
    std::string address_;
};

class PulseAudioServer : public ServiceFixture {
public:
    static constexpr const char* kSinkName = "ci_null";
    static constexpr const char* kSourceName = "ci_mic";

    PulseAudioServer();
    // "unix:<runtime>/pulse/native", the PULSE_SERVER value.
    std::string serverPath() const { return "unix:" + socketPath().string(); }
    std::filesystem::path socketPath() const;
    // The ci.pa script the server runs.
    std::filesystem::path configPath() const;
    // `env` with this server's PULSE_* variables, so its programs play and
    // record here (another fixture's session, for instance).
    platform::Environment joinedTo(platform::Environment env) const;

protected:
    platform::Status startService() override;
};

class KeyringService : public ServiceFixture {
public:
    KeyringService();
    explicit KeyringService(DbusSession& bus);

    static constexpr const char* kPassword = "ci-pass";
    DbusSession& bus() const { return *bus_; }

protected:
    platform::Status startService() override;

private:
    explicit KeyringService(std::unique_ptr<DbusSession> bus);
    DbusSession* bus_;
};

class AtspiBus : public ServiceFixture {
public:
    AtspiBus();
    AtspiBus(XvfbDisplay& display, DbusSession& bus);
    // On a bus alone (a Wayland session): clients find the accessibility
    // bus through org.a11y.Bus on the session bus.
    explicit AtspiBus(DbusSession& bus);

    // The accessibility bus's own address (org.a11y.Bus.GetAddress).
    const std::string& address() const { return address_; }
    // The display it was built on; not for one built on a bus alone.
    XvfbDisplay& display() const { return *display_; }
    DbusSession& bus() const { return *bus_; }

protected:
    platform::Status startService() override;
    void serviceStopped() override;

private:
    struct Owned;
    explicit AtspiBus(Owned owned);
    XvfbDisplay* display_;
    DbusSession* bus_;
    std::string address_;
};

// matchbox fills the screen with every normal window (one at a time, as on
// a small device); openbox stacks windows where and as large as they ask,
// for tests of a window's own size and place. IceWM and Fluxbox stack them
// too, and give each new window the keyboard, also one that asks to be
// shown without it.
enum class WindowManagerKind { matchbox, openbox, icewm, fluxbox };

class WindowManager : public ServiceFixture {
public:
    WindowManager();
    explicit WindowManager(XvfbDisplay& display, WindowManagerKind kind = WindowManagerKind::matchbox);

    XvfbDisplay& display() const { return *display_; }

protected:
    platform::Status startService() override;

private:
    explicit WindowManager(std::unique_ptr<XvfbDisplay> display);
    XvfbDisplay* display_;
    WindowManagerKind kind_ = WindowManagerKind::matchbox;
};

class DesktopSession : public ServiceFixture {
public:
    explicit DesktopSession(WindowManagerKind windowManager = WindowManagerKind::matchbox, XvfbOptions display = {});

    XvfbDisplay& display() const { return *display_; }
    DbusSession& bus() const { return *bus_; }
    WindowManager& windowManager() const { return *windowManager_; }
    AtspiBus& atspi() const { return *atspi_; }

protected:
    platform::Status startService() override { return platform::ok(); }

private:
    struct Owned;
    explicit DesktopSession(Owned owned);
    XvfbDisplay* display_;
    DbusSession* bus_;
    WindowManager* windowManager_;
    AtspiBus* atspi_;
};

// A headless KDE Plasma Wayland session. KWin runs with its virtual back-end
// on a socket in the fixture's runtime folder; its built-in kglobalaccel
// serves the desktop's global shortcuts; xdg-desktop-portal with the KDE
// back-end serves the portals (GlobalShortcuts, RemoteDesktop, ...) on the
// fixture's bus; the AT-SPI bus runs there too. Qt and GTK clients of
// environment() are Wayland-native.
//
// Debian's kwin_wayland carries a file capability (CAP_SYS_RESOURCE), which
// a container without that capability refuses to execute; the fixture runs a
// copy of the binary without it (KWin still finds its own platform plugin).
// KWin keeps its permission checks, as on a user's desktop: it offers its
// privileged protocols (fake input among them) only to programs it trusts
// by their desktop file, so the fixture writes one for the test program,
// and the portal's back-end has its own installed.
//
// There is no X server unless asked for: with Xwayland::on, KWin also runs
// its rootless Xwayland, as a Plasma session does, and is its window
// manager; DISPLAY names it, so X11 programs (xterm) show on the desktop
// beside the Wayland-native ones.
class KWinSession : public ServiceFixture {
public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 1024;
    // The bus name of the portal's KDE back-end, which serves the global shortcuts.
    static constexpr const char* kPortalBackEndName = "org.freedesktop.impl.portal.desktop.kde";

    enum class Xwayland { off, on };
    explicit KWinSession(Xwayland xwayland = Xwayland::off);

    DbusSession& bus() const { return *bus_; }
    AtspiBus& atspi() const { return *atspi_; }
    // The WAYLAND_DISPLAY value (a socket name in the runtime folder).
    const std::string& socketName() const { return socketName_; }
    std::filesystem::path socketPath() const { return sandbox().runtimeDir() / socketName_; }

    // Presses or releases a key as the keyboard would, through KWin's fake
    // input: global shortcuts see it first, then the focused window.
    // `evdevCode` is a Linux input key code (KEY_* of <linux/input-event-codes.h>).
    // Returns once KWin has handled the request.
    platform::Status key(std::uint32_t evdevCode, bool down);
    // Each key down in order, then up in reverse order.
    platform::Status chord(const std::vector<std::uint32_t>& evdevCodes);
    // A left click at (x, y) of the screen, as the mouse would make it.
    platform::Status click(int x, int y);
    // Gives a program's global shortcut a trigger, as the user does in the
    // desktop's shortcut settings: `component` and `action` as kglobalaccel
    // names them, `qtKeys` a Qt key combination (modifiers | key).
    platform::Status assignGlobalShortcut(const std::string& component, const std::string& action, int qtKeys) const;

    // What KWin shows, as a KWin script reports it.
    struct Window {
        std::string caption;
        std::vector<int> frame;  // x, y, width, height
        int desktop = 0;         // 1-based; -1 on every desktop
        bool onAllDesktops = false;
        bool minimized = false;
        // On the current desktop (or on every one) and not minimised.
        bool shownOn(int currentDesktop) const;
    };
    struct Workspace {
        int currentDesktop = 0;  // 1-based
        std::vector<Window> windows;
        // The caption of the window KWin has made active (the one with the
        // keyboard); empty when none is.
        std::string activeCaption;
        // The first window with this caption, or null.
        const Window* window(const std::string& caption) const;
    };
    platform::Result<Workspace> workspace() const;
    // Virtual desktops, as the desktop's pager adds and switches them (KWin
    // starts with one). `desktop` is 1-based; returns once it is current.
    platform::Status setDesktopCount(int count) const;
    platform::Status switchToDesktop(int desktop) const;

    // The portal's back-end (xdg-desktop-portal-kde, the desktop's shortcut
    // service for programs) dies as in a crash: killed, and gone from the
    // bus when this returns. Until it is started again the portal's front
    // end stays and answers, but nothing serves its global shortcuts.
    platform::Status crashPortalBackEnd();
    // Starts the back-end (again); returns once it has its name on the bus.
    platform::Status startPortalBackEnd();
    // After a crash, the back-end comes back as a desktop brings it back:
    // the bus starts it, with the session's environment, when the portal
    // next calls it (D-Bus activation), so it takes its name while that call
    // waits. It is the bus's child then: startPortalBackEnd(), startPortals()
    // and stopPortals() end it and forget how to activate it.
    // `slowness`: how long it takes to come up once started (a busy machine).
    platform::Status startPortalBackEndOnDemand(std::chrono::milliseconds slowness = std::chrono::milliseconds(0));
    // The portal's front end (xdg-desktop-portal) dies as in a crash: killed,
    // and gone from the bus when this returns. The back-end keeps running,
    // with the sessions it served. startPortals() starts the front end again.
    platform::Status crashPortalFrontEnd();
    // The desktop portals (front end and back end) end, as on a desktop
    // that has none; startPortals() brings back those not running.
    platform::Status stopPortals();
    platform::Status startPortals();

protected:
    platform::Status startService() override;
    void serviceStopped() override;

private:
    struct Owned;
    KWinSession(Owned owned, Xwayland xwayland);
    DbusSession* bus_;
    AtspiBus* atspi_;
    Xwayland xwayland_;
    platform::Status trustForFakeInput() const;
    platform::Status endActivatedPortalBackEnd();

    std::string socketName_;
    std::string portalBackEnd_;    // the portal's back-end program
    std::string portalFrontEnd_;   // and its front end, xdg-desktop-portal
    Process* backEnd_ = nullptr;   // their running processes, among the daemons
    Process* frontEnd_ = nullptr;
    Process* compositor_ = nullptr;  // KWin's, among the daemons
    class FakeKeyboard;
    platform::Status fakeInput();
    std::shared_ptr<FakeKeyboard> keyboard_;  // shared: the type is complete only where it is used

public:
    ~KWinSession() override;
};

}  // namespace testsupport

// In a test body or SetUp(): continues when `status` (a platform::Status,
// usually fixture.start()) is fine; otherwise skips the test with the reason,
// or fails it when PARLOWEN_REQUIRE_SERVICES=1.
#define PARLOWEN_REQUIRE_OR_SKIP(status)                                                             \
    do {                                                                                             \
        const auto parlowenServiceStatus_ = (status);                                                \
        if (!parlowenServiceStatus_) {                                                               \
            if (::testsupport::servicesRequired())                                                   \
                FAIL() << ::testsupport::serviceFailureMessage(parlowenServiceStatus_.error(), true); \
            else                                                                                     \
                GTEST_SKIP() << ::testsupport::serviceFailureMessage(parlowenServiceStatus_.error(), \
                                                                     false);                         \
        }                                                                                            \
    } while (false)

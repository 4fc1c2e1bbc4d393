/*
 * Answers the Workspace questions from the X server through the calling thread's X11Connection.
 * frontmostApplication goes from activeWindow to windowProcess to describe, then adds the client
 * of any embedded focus window; runningApplication goes from a pid to windowOfProcess to describe.
 * activate either sends a _NET_ACTIVE_WINDOW request to the window manager or maps and focuses the
 * window itself. Xlib calls on windows that may vanish run under an X11ErrorTrap, so an X error
 * becomes an empty answer rather than a failure elsewhere. openURL hands the URL to the injected
 * opener, and selectFile falls back to opening the folder through openURL.
 */
#include "platform/workspace/X11Workspace.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/log/Log.h"
#include "platform/workspace/FileManager.h"
#include "platform/workspace/ProcessInfo.h"
#include "platform/x11/X11Connection.h"

// Xlib last: its macros must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform {

namespace {

const Logger& workspaceLog() {
    static const Logger log("com.kelvatrum.Parlowen", "workspace");
    return log;
}

// A window's attributes; none when it is gone.
std::optional<XWindowAttributes> attributesOf(X11Connection& c, Window w) {
    // A window destroyed mid-call shows up as an X error; the trap turns it, like a zero status,
    // into none.
    X11ErrorTrap trap(c);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(c.display(), w, &attributes) || trap.check()) return std::nullopt;
    return attributes;
}

// Window 0 is rejected before any round trip to the server.
bool windowExists(X11Connection& c, Window w) { return w != 0 && attributesOf(c, w); }

Window parentOf(X11Connection& c, Window w) {
    X11ErrorTrap trap(c);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Status ok = XQueryTree(c.display(), w, &root, &parent, &children, &count);
    // The children list is freed whether or not the query succeeded; only the parent is used.
    if (children) XFree(children);
    // 0 on failure ends the ancestor walks that call this.
    if (!ok || trap.check()) return 0;
    return parent;
}

bool isClientWindow(X11Connection& c, Window w) {
    // WM_STATE marks a window a manager has taken on as a client; _NET_WM_PID also catches clients
    // shown without a manager.
    return !c.longsProperty(w, "WM_STATE").empty() || c.longProperty(w, "_NET_WM_PID").has_value();
}

// The application window that holds `w`: the nearest ancestor (or `w`) that
// a window manager would call a client, else the child of the root.
Window clientWindowOf(X11Connection& c, Window w) {
    Window top = 0;
    // The walk stops at the root, or at 0 when parentOf fails; when no ancestor is a client, `top`
    // ends as the last window below the root.
    for (Window cur = w; cur != 0 && cur != c.rootWindow(); cur = parentOf(c, cur)) {
        if (isClientWindow(c, cur)) return cur;
        top = cur;
    }
    return top;
}

// The client of the window with the keyboard focus inside `top`, when
// another client made it (a program embedded there, which the keys reach);
// 0 otherwise.
std::uint64_t embeddedFocusClient(X11Connection& c, Window top) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(c.display(), &focus, &revert);
    // PointerRoot and None name no window, and a broken connection leaves `focus` unreliable.
    if (focus == None || focus == PointerRoot || c.broken()) return 0;
    const std::uint64_t client = c.clientOf(focus);
    // Focus in a window from the top window's own client is not embedding.
    if (client == c.clientOf(top)) return 0;
    // The focus counts only if `top` is among its ancestors; a focus in some other top-level
    // window gives 0.
    for (Window w = focus; w != 0 && w != c.rootWindow(); w = parentOf(c, w))
        if (w == top) return client;
    return 0;
}

// Whether the window manager (if any) acts on _NET_ACTIVE_WINDOW requests.
bool managerSupports(X11Connection& c, const char* atomName) {
    // When existingAtom gives 0 the result is false without reading _NET_SUPPORTED.
    Atom wanted = c.existingAtom(atomName);
    if (wanted == 0) return false;
    auto supported = c.longsProperty(c.rootWindow(), "_NET_SUPPORTED");
    return std::find(supported.begin(), supported.end(), wanted) != supported.end();
}

}  // namespace

X11Workspace::X11Workspace(Environment env, UrlOpener openUrl, std::shared_ptr<InstalledApplications> applications)
    : env_(std::move(env)),
      openUrl_(std::move(openUrl)),
      applications_(applications ? std::move(applications) : std::make_shared<InstalledApplications>(env_)) {}

X11Connection* X11Workspace::connection() {
    // A failure is only logged at debug level; callers take nullptr as "no answer".
    auto c = X11Connection::forThisThread(env_);
    if (!c) {
        workspaceLog().debug("no X connection: {}", c.error().description);
        return nullptr;
    }
    return *c;
}

std::uint64_t X11Workspace::activeWindow() {
    X11Connection* c = connection();
    if (!c) return 0;
    if (managerSupports(*c, "_NET_ACTIVE_WINDOW")) {
        auto active = c->longProperty(c->rootWindow(), "_NET_ACTIVE_WINDOW");
        // The manager's 0 means no window is active and is returned as such; an id whose window is
        // gone falls through to the focus check.
        if (active && (*active == 0 || windowExists(*c, *active))) return *active;
    }
    // No window manager: the window with the keyboard focus.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(c->display(), &focus, &revert);
    if (focus == PointerRoot || focus == None || c->broken()) return 0;
    // The focus often sits in a subwindow, so the walk climbs to the application window that holds
    // it.
    return clientWindowOf(*c, focus);
}

std::optional<pid_t> X11Workspace::windowProcess(std::uint64_t window) {
    X11Connection* c = connection();
    if (!c || window == 0) return std::nullopt;
    return platform::windowProcess(*c, window);
}

std::uint64_t X11Workspace::windowOfProcess(X11Connection& c, pid_t pid) {
    // The manager's list of managed clients; empty when there is no manager.
    std::vector<unsigned long> candidates = c.longsProperty(c.rootWindow(), "_NET_CLIENT_LIST");
    if (candidates.empty()) {
        // No window manager list: the root's children and their children.
        X11ErrorTrap trap(c);
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // Two levels, so that clients a manager reparented into frames one level below the root
        // are also candidates.
        if (XQueryTree(c.display(), c.rootWindow(), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                candidates.push_back(children[i]);
                Window* grand = nullptr;
                unsigned grandCount = 0;
                if (XQueryTree(c.display(), children[i], &root, &parent, &grand, &grandCount)) {
                    candidates.insert(candidates.end(), grand, grand + grandCount);
                    if (grand) XFree(grand);
                }
            }
        }
        if (children) XFree(children);
        // Clears errors from windows that vanished during the walk; the candidates gathered so far
        // are kept.
        trap.check();
    }
    // The active window wins outright; otherwise the first viewable one, e.g. for a process with
    // an unmapped A and a mapped B, neither active, B is returned.
    std::uint64_t active = activeWindow();
    std::uint64_t found = 0;
    for (unsigned long w : candidates) {
        auto owner = c.longProperty(w, "_NET_WM_PID");
        if (!owner || static_cast<pid_t>(*owner) != pid) continue;
        if (w == active) return w;
        if (!found)
            if (auto attributes = attributesOf(c, w); attributes && attributes->map_state == IsViewable) found = w;
    }
    return found;
}

RunningApplication X11Workspace::describe(X11Connection* c, pid_t pid, std::uint64_t window) {
    RunningApplication app;
    app.processIdentifier = pid;
    app.window = window;
    // No client without both a connection and a window.
    app.x11Client = c && window ? c->clientOf(window) : 0;
    app.executablePath = processExecutablePath(pid);
    const auto mapped = processMappedFiles(pid);
    // An unreadable executable is checked as an empty path, so only the mapped libraries decide.
    app.isChromiumClass = isChromiumClassProgram(app.executablePath.value_or(""), mapped);
    app.isQtWebEngine = isQtWebEngineProgram(mapped);
    WindowIdentity identity;
    if (c && window) {
        identity.gtkApplicationId = c->textProperty(window, "_GTK_APPLICATION_ID");
        auto wmClass = c->stringListProperty(window, "WM_CLASS");
        // WM_CLASS holds the instance first and the class second; either may be absent.
        if (wmClass.size() > 0) identity.wmClassInstance = wmClass[0];
        if (wmClass.size() > 1) identity.wmClassName = wmClass[1];
    }
    // `held` stays in scope so that `entries` and `entry` remain valid until describe returns.
    const auto held = applications_->entries();
    const DesktopEntries& entries = *held;
    // Without a window there is no identity to go by, so no bundle id and no terminal paste.
    app.bundleIdentifier = window ? bundleIdentifier(identity, entries) : std::nullopt;
    app.terminalPaste = window ? terminalPasteFor(identity) : TerminalPaste::none;
    const DesktopEntry* entry = app.bundleIdentifier ? entries.byId(*app.bundleIdentifier) : nullptr;
    if (entry && !entry->name.empty()) app.localizedName = entry->name;
    else if (!identity.wmClassName.empty()) app.localizedName = identity.wmClassName;
    else app.localizedName = processName(pid);
    return app;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
    X11Connection* c = connection();
    if (!c) return std::nullopt;
    std::uint64_t window = activeWindow();
    if (window == 0) return std::nullopt;
    auto pid = windowProcess(window);
    // A window whose process has ended gives no application.
    if (!pid || !processIsAlive(*pid)) return std::nullopt;
    RunningApplication app = describe(c, *pid, window);
    // Only the frontmost application gets focusX11Client; runningApplication leaves it 0.
    app.focusX11Client = embeddedFocusClient(*c, window);
    return app;
}

std::optional<RunningApplication> X11Workspace::runningApplication(pid_t pid) {
    // Without a connection the process is still described from /proc, with window 0.
    if (!processIsAlive(pid)) return std::nullopt;
    X11Connection* c = connection();
    std::uint64_t window = c ? windowOfProcess(*c, pid) : 0;
    return describe(c, pid, window);
}

bool X11Workspace::sameApplicationInstance(pid_t a, pid_t b) { return platform::sameApplicationInstance(a, b); }

bool X11Workspace::activate(pid_t pid) {
    if (!processIsAlive(pid)) return false;
    X11Connection* c = connection();
    if (!c) return false;
    Window window = windowOfProcess(*c, pid);
    if (window == 0) {
        workspaceLog().debug("activate: no window of pid={}", pid);
        return false;
    }
    Display* d = c->display();
    // One trap covers both branches, so an X error from either makes the call false.
    X11ErrorTrap trap(*c);
    if (managerSupports(*c, "_NET_ACTIVE_WINDOW")) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = c->atom("_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        // Source 2 (a pager): the user asked for it, so no focus-stealing
        // prevention applies — the activation ignores the other applications.
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        // The currently active window is sent as the requester's own active window.
        event.xclient.data.l[2] = static_cast<long>(activeWindow());
        // Sent to the root with the substructure masks, where the window manager listens for such
        // requests.
        XSendEvent(d, c->rootWindow(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        // Without a manager, the window is mapped, raised and focused directly, with the focus
        // reverting to its parent.
        XMapRaised(d, window);
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
    }
    if (auto error = trap.check()) {
        workspaceLog().debug("activate: X error {} for pid={}", error->text, pid);
        return false;
    }
    return true;
}

bool X11Workspace::openURL(const std::string& url) {
    if (!openUrl_) {
        workspaceLog().error("openURL: nothing opens URLs here");
        return false;
    }
    return openUrl_(url);
}

bool X11Workspace::selectFile(const std::string& path, const std::string& rootFolder) {
    // When the file manager cannot show the file, rootFolder is opened as a file URL through
    // openURL, so without an opener both fail.
    auto shown = showItemsInFileManager(env_, path);
    if (shown) return true;
    workspaceLog().notice("selectFile: {}; opening {} instead", shown.error().description, rootFolder);
    return openURL(fileURL(rootFolder));
}

}  // namespace platform

/*
 * Gives a Qt window's Wayland surface a role through the compositor's plasma shell protocol. The
 * shell global is bound once, lazily, on a private event queue, and every member works from that
 * shared binding. A WaylandPanelSurface holds the wl_surface it targeted and the role object made
 * for it. attach and attachUnfocused both go through attachAsNotification, which releases any
 * earlier role object first. becomeOrdinary, detach and abandon end the pairing: becomeOrdinary
 * resets the role after a round trip, detach destroys the role object and flushes, and abandon
 * only forgets it.
 */
#include "platform/ui/WaylandPanelSurface.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "plasma-shell-client-protocol.h"

namespace platform::ui {

namespace {

// The role every attachment starts with; becomeOrdinary later switches it to the normal role.
constexpr std::uint32_t kNotificationRole = ORG_KDE_PLASMA_SURFACE_ROLE_NOTIFICATION;

// The compositor's plasma shell, bound once on a queue of its own (its
// objects send nothing this program waits for).
struct PlasmaShell {
    // Null when not on Wayland or when Qt exposes no display; the other two fields then stay at
    // their defaults too.
    wl_display* display = nullptr;
    org_kde_plasma_shell* shell = nullptr;
    // The version that was bound: the lower of what the compositor advertises and what the
    // generated header knows. Optional requests are checked against it.
    std::uint32_t version = 0;
};

// Binds only the global whose interface name matches the shell. Every other global in the registry
// is ignored.
void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* found = static_cast<PlasmaShell*>(data);
    if (std::strcmp(interface, org_kde_plasma_shell_interface.name) != 0) return;
    found->version = std::min<std::uint32_t>(version, static_cast<std::uint32_t>(org_kde_plasma_shell_interface.version));
    found->shell = static_cast<org_kde_plasma_shell*>(
        wl_registry_bind(registry, name, &org_kde_plasma_shell_interface, found->version));
}
// A removed shell global is not tracked; the binding made at start is kept.
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {onGlobal, onGlobalRemove};

// Qt's Wayland platform names begin with "wayland", so any variant of the plugin counts.
bool onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

wl_display* qtDisplay() {
    auto* native = QGuiApplication::platformNativeInterface();
    return native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display")) : nullptr;
}

const PlasmaShell& plasmaShell() {
    // A function-local static, so the registry round trip runs once, on first use, and every
    // caller shares the result.
    static const PlasmaShell shell = [] {
        PlasmaShell found;
        if (!onWayland()) return found;
        found.display = qtDisplay();
        if (!found.display) return found;
        wl_event_queue* queue = wl_display_create_queue(found.display);
        // The wrapper sends the registry's events to the private queue. The round trip below then
        // dispatches only that queue and never runs Qt's own event handlers.
        auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(found.display));
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
        wl_registry* registry = wl_display_get_registry(wrapped);
        wl_registry_add_listener(registry, &kRegistry, &found);
        // Returns once the compositor has announced all its globals, so onGlobal has already bound
        // the shell if the compositor offers one.
        wl_display_roundtrip_queue(found.display, queue);
        wl_registry_destroy(registry);
        wl_proxy_wrapper_destroy(wrapped);
        // The shell stays on the queue, which is never dispatched: it sends no events.
        return found;
    }();
    return shell;
}

// Null before the window has a native handle or while Qt has no surface for it. Qt replaces the
// surface on each show.
wl_surface* surfaceOf(QWidget& panel) {
    QWindow* window = panel.windowHandle();
    auto* native = QGuiApplication::platformNativeInterface();
    if (!window || !native) return nullptr;
    return static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window));
}

}  // namespace

// Destroying the object also destroys its role object and flushes, as detach does.
WaylandPanelSurface::~WaylandPanelSurface() { detach(); }

bool WaylandPanelSurface::available() { return plasmaShell().shell != nullptr; }

// Fails without changing anything when the shell or the surface is missing. Otherwise the earlier
// role object is destroyed before a new one is made for the current surface.
bool WaylandPanelSurface::attachAsNotification(QWidget& window) {
    const PlasmaShell& shell = plasmaShell();
    if (!shell.shell) return false;
    wl_surface* surface = surfaceOf(window);
    if (!surface) return false;
    detach();
    surface_ = surface;
    plasma_ = org_kde_plasma_shell_get_surface(shell.shell, surface);
    org_kde_plasma_surface_set_role(plasma_, kNotificationRole);
    return true;
}

bool WaylandPanelSurface::attach(QWidget& panel, bool takesFocus) {
    const PlasmaShell& shell = plasmaShell();
    // A repeat call for the same surface keeps the existing role object and returns early, without
    // re-sending the focus rule or position.
    if (plasma_ && surfaceOf(panel) == surface_) return true;
    if (!attachAsNotification(panel)) return false;
    // Each optional request is sent only when the bound shell version supports it. On older
    // compositors the panel still attaches, just without that hint.
    if (shell.version >= ORG_KDE_PLASMA_SURFACE_SET_SKIP_TASKBAR_SINCE_VERSION)
        org_kde_plasma_surface_set_skip_taskbar(plasma_, 1);
    if (shell.version >= ORG_KDE_PLASMA_SURFACE_SET_SKIP_SWITCHER_SINCE_VERSION)
        org_kde_plasma_surface_set_skip_switcher(plasma_, 1);
    setTakesFocus(takesFocus);
    // Uses the widget's position as Qt knows it, because a Wayland client cannot otherwise place
    // its own window.
    setPosition(panel.pos());
    return true;
}

bool WaylandPanelSurface::attachUnfocused(QWidget& window) {
    // Without the focus rule a notification surface takes the keyboard all the same.
    if (plasmaShell().version < ORG_KDE_PLASMA_SURFACE_SET_PANEL_TAKES_FOCUS_SINCE_VERSION) return false;
    if (!attachAsNotification(window)) return false;
    setTakesFocus(false);
    return true;
}

void WaylandPanelSurface::becomeOrdinary(QWidget& window) {
    const PlasmaShell& shell = plasmaShell();
    if (!plasma_ || !shell.display) return;
    // The window was hidden and shown again since attaching, so the old role object belongs to a
    // surface that no longer exists. It is forgotten rather than sent requests.
    if (surfaceOf(window) != surface_) {
        abandon();
        return;
    }
    // The compositor handles requests in order: once it answers this, it
    // has taken the frame committed before, and with it the window.
    wl_event_queue* queue = wl_display_create_queue(shell.display);
    wl_display_roundtrip_queue(shell.display, queue);
    // The temporary queue exists only for this round trip, so no other events are dispatched while
    // the call blocks.
    wl_event_queue_destroy(queue);
    org_kde_plasma_surface_set_role(plasma_, ORG_KDE_PLASMA_SURFACE_ROLE_NORMAL);
    // Also flushes, so the role change and the destroy reach the compositor together.
    detach();
}

void WaylandPanelSurface::abandon() {
    // Nothing is sent and the role object is not destroyed; only this object stops referring to
    // it.
    plasma_ = nullptr;
    surface_ = nullptr;
}

void WaylandPanelSurface::detach() {
    if (plasma_) {
        org_kde_plasma_surface_destroy(plasma_);
        // Flushing sends the destroy request now instead of waiting for Qt's next flush of the
        // connection.
        if (auto* display = plasmaShell().display) wl_display_flush(display);
    }
    plasma_ = nullptr;
    surface_ = nullptr;
}

// Below the supporting version only the flush happens, and the compositor keeps its own focus
// rule.
void WaylandPanelSurface::setTakesFocus(bool takesFocus) {
    if (!plasma_) return;
    if (plasmaShell().version >= ORG_KDE_PLASMA_SURFACE_SET_PANEL_TAKES_FOCUS_SINCE_VERSION)
        org_kde_plasma_surface_set_panel_takes_focus(plasma_, takesFocus ? 1 : 0);
    wl_display_flush(plasmaShell().display);
}

// Coordinates go to the compositor exactly as given, and the request is flushed immediately.
void WaylandPanelSurface::setPosition(QPoint topLeft) {
    if (!plasma_) return;
    org_kde_plasma_surface_set_position(plasma_, topLeft.x(), topLeft.y());
    wl_display_flush(plasmaShell().display);
}

}  // namespace platform::ui

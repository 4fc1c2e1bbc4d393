#include "platform/ui/AllDesktops.h"

#include <QEvent>
#include <QCoreApplication>
#include <QRect>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/DesktopFollower.h"
#include "platform/ui/WaylandPanelSurface.h"

namespace platform::ui {

namespace {

constexpr const char* kJoinedProperty = "parlowenAllDesktops";
constexpr const char* kFollowedTitleProperty = "parlowenFollowedTitle";
constexpr const char* kShowWaitingProperty = "parlowenShowWaiting";

DesktopFollower* g_follower = nullptr;
// The desktop number that means every desktop.
constexpr std::uint32_t kEveryDesktop = 0xFFFFFFFF;

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }
bool onWaylandPlatform() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

// Panels (tool windows) reach every desktop through their surface's role on Wayland.
bool ordinaryWindow(const QWidget& window) { return window.windowType() == Qt::Window; }

xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

struct Atoms {
    xcb_atom_t desktop = XCB_ATOM_NONE;
    xcb_atom_t state = XCB_ATOM_NONE;
    xcb_atom_t sticky = XCB_ATOM_NONE;
    xcb_atom_t above = XCB_ATOM_NONE;
};

// Qt keeps one X connection for the program's life.
const Atoms& atoms(xcb_connection_t* connection) {
    static const Atoms known{internAtom(connection, "_NET_WM_DESKTOP"), internAtom(connection, "_NET_WM_STATE"),
                             internAtom(connection, "_NET_WM_STATE_STICKY"),
                             internAtom(connection, "_NET_WM_STATE_ABOVE")};
    return known;
}

bool isSticky(xcb_connection_t* connection, xcb_window_t window, const Atoms& a) {
    const auto cookie = xcb_get_property(connection, 0, window, a.state, XCB_ATOM_ATOM, 0, 1024);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    if (!reply || reply->format != 32 || reply->type != XCB_ATOM_ATOM) return false;
    const auto* states = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / static_cast<int>(sizeof(xcb_atom_t));
    for (int i = 0; i < count; ++i)
        if (states[i] == a.sticky) return true;
    return false;
}

// Before the window maps: the window manager reads both as it takes the window on.
void writeHints(xcb_connection_t* connection, xcb_window_t window, const Atoms& a, bool) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, a.desktop, XCB_ATOM_CARDINAL, 32, 1,
                        &kEveryDesktop);
    // Added to what is there: Qt then adds its own states (above other
    // windows, ...) to the same property as it maps the window.
    if (!isSticky(connection, window, a))
        xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, a.state, XCB_ATOM_ATOM, 32, 1, &a.sticky);
}

template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
    return {reply, &std::free};
}

xcb_window_t rootOf(xcb_connection_t* connection, xcb_window_t window) {
    auto tree = owned(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    return tree ? tree->root : xcb_window_t{XCB_WINDOW_NONE};
}

// A request about `window` to the window manager, as a client message to the root.
void sendToRoot(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                std::array<std::uint32_t, 4> values) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::copy(values.begin(), values.end(), event.data.data32);
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
}

// After the window maps: the requests a mapped window sends for the same,
// and for staying above other windows when it asks for that (Qt writes
// that state before the map too, and it is taken off with ours).
void requestHints(xcb_connection_t* connection, xcb_window_t window, const Atoms& a, bool above) {
    const xcb_window_t root = rootOf(connection, window);
    if (root == XCB_WINDOW_NONE) return;
    // Each says it comes from an application (source 1); the state request adds (1).
    sendToRoot(connection, root, window, a.desktop, {kEveryDesktop, 1, 0, 0});
    sendToRoot(connection, root, window, a.state, {1, a.sticky, above ? a.above : xcb_atom_t{XCB_ATOM_NONE}, 1});
}

class AllDesktopsHints : public QObject {
public:
    explicit AllDesktopsHints(QWidget& window) : QObject(&window), window_(window) { window.installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt sends a window its show event after making the native window and
        // before mapping it. Spontaneous ones report the window manager's own
        // maps, which come too late for hints.
        if (watched == &window_ && event->type() == QEvent::Show && !event->spontaneous() && onX11()) {
            apply(writeHints);
            // A window shown again right after it was hidden maps before the
            // window manager has finished withdrawing it, which then takes
            // the hints off: once mapped, the window asks for the same.
            QMetaObject::invokeMethod(
                this, [this] { if (window_.isVisible()) apply(requestHints); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void apply(void (*step)(xcb_connection_t*, xcb_window_t, const Atoms&, bool)) {
        xcb_connection_t* connection = x11Connection();
        if (!connection) return;
        const Atoms& a = atoms(connection);
        if (a.desktop == XCB_ATOM_NONE || a.state == XCB_ATOM_NONE || a.sticky == XCB_ATOM_NONE) return;
        step(connection, static_cast<xcb_window_t>(window_.winId()), a,
             window_.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        xcb_flush(connection);
    }

    QWidget& window_;
};

}  // namespace

void joinAllDesktops(QWidget& window) {
    if (joinsAllDesktops(window)) return;
    window.setProperty(kJoinedProperty, true);
    new AllDesktopsHints(window);
    if (!onWaylandPlatform() || !ordinaryWindow(window) || !g_follower) return;
    const std::string title = window.windowTitle().toStdString();
    if (title.empty()) return;
    window.setProperty(kFollowedTitleProperty, QString::fromStdString(title));
    g_follower->follow(title);
}

bool joinsAllDesktops(const QWidget& window) { return window.property(kJoinedProperty).toBool(); }

namespace {

// The title the follower keeps `window` on every desktop by, if it does.
std::optional<std::string> followedTitle(const QWidget& window) {
    if (!onWaylandPlatform() || !ordinaryWindow(window) || !joinsAllDesktops(window) || !g_follower) return std::nullopt;
    const std::string title = window.property(kFollowedTitleProperty).toString().toStdString();
    if (title.empty() || !g_follower->follows(title)) return std::nullopt;
    return title;
}

}  // namespace

bool followsAcrossDesktops(const QWidget& window) {
    if (!joinsAllDesktops(window)) return false;
    if (onX11()) return true;
    if (!onWaylandPlatform()) return false;
    if (!ordinaryWindow(window)) return WaylandPanelSurface::available();
    return followedTitle(window).has_value();
}

void bringToCurrentDesktop(QWidget& window) {
    if (auto title = followedTitle(window)) g_follower->bringToCurrentDesktop(*title);
}

void showOnCurrentDesktop(QWidget& window) {
    if (onWaylandPlatform() && joinsAllDesktops(window) && window.isVisible()) {
        // A busy program may still take its window for the active one after the user has
        // switched desktops; KWin knows where it is, and the script moves it only if elsewhere.
        if (followsAcrossDesktops(window))
            bringToCurrentDesktop(window);
        else if (!window.isActiveWindow())
            window.hide();
    }
    window.show();
}

namespace {

// Where `window` shows on the screen, in the root's coordinates; none unless it is viewable.
std::optional<QRect> shownFrame(xcb_connection_t* connection, xcb_window_t window, xcb_window_t root) {
    auto attributes =
        owned(xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    auto geometry = owned(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    auto at = owned(
        xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
    if (!geometry || !at) return std::nullopt;
    return QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
}

// Whether a shown window that the window manager stacks above `window`
// covers the middle of it (X11; false where the manager tells no stacking).
bool hiddenByAnotherWindow(const QWidget& window) {
    xcb_connection_t* connection = x11Connection();
    if (!connection || !window.windowHandle()) return false;
    const auto own = static_cast<xcb_window_t>(window.winId());
    const xcb_window_t root = rootOf(connection, own);
    const xcb_atom_t stackingAtom = internAtom(connection, "_NET_CLIENT_LIST_STACKING");
    if (root == XCB_WINDOW_NONE || stackingAtom == XCB_ATOM_NONE) return false;
    auto stacking = owned(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, stackingAtom, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!stacking || stacking->format != 32) return false;
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(stacking.get()));
    const int count = xcb_get_property_value_length(stacking.get()) / static_cast<int>(sizeof(xcb_window_t));
    const auto* at = std::find(windows, windows + count, own);
    const auto frame = shownFrame(connection, own, root);
    if (at == windows + count || !frame) return false;
    const QPoint middle = frame->center();
    for (const auto* above = at + 1; above < windows + count; ++above) {
        // Our floating panels (a toast, the live transcript) stay above it by design.
        if (auto* ours = QWidget::find(static_cast<WId>(*above)); ours && ours->windowType() == Qt::Tool) continue;
        if (auto other = shownFrame(connection, *above, root); other && other->contains(middle)) return true;
    }
    return false;
}

// X11: a window shown beside the user's work maps as one that takes no
// keyboard (the input hint), which the window managers honour that give
// any other new window the keyboard whatever its user time says (IceWM,
// Fluxbox, matchbox), and takes it again once the manager has it on screen,
// so that a click into it, or the user's switching to it, gives it the
// keyboard. Where the manager stacks it under another window (matchbox
// shows one window at a time), it comes in front, with the
// keyboard: a window shown to the user is in view, and one with the
// keyboard is never hidden.
class MapWithoutFocus : public QObject {
public:
    explicit MapWithoutFocus(QWidget& window) : QObject(&window), window_(window) {
        window.winId();
        QWindow* handle = window.windowHandle();
        handle->setFlags(handle->flags() | Qt::WindowDoesNotAcceptFocus);
        handle->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Expose && window_.windowHandle()->isExposed())
            finish(true);
        else if (event->type() == QEvent::Hide)
            finish(false);
        return false;
    }

private:
    void finish(bool shown) {
        if (done_) return;
        done_ = true;
        QWindow* handle = window_.windowHandle();
        handle->removeEventFilter(this);
        handle->setFlags(handle->flags() & ~Qt::WindowDoesNotAcceptFocus);
        if (shown && hiddenByAnotherWindow(window_)) bringForward(window_);
        deleteLater();
    }

    QWidget& window_;
    bool done_ = false;
};

void showUnactivated(QWidget& window) {
    window.setAttribute(Qt::WA_ShowWithoutActivating, true);
    if (onX11() && !window.isVisible()) new MapWithoutFocus(window);
    showOnCurrentDesktop(window);
    window.setAttribute(Qt::WA_ShowWithoutActivating, false);
}

// A window shown beside the user's work on KWin: mapped as a notification
// that takes no keyboard, then ordinary once its first frame is out. KWin
// would otherwise hand it the keyboard and the script hand it back: the
// user's program loses the keyboard for a moment, and a GTK program drops
// a paste it is reading then (its clipboard offer is made anew).
class UnfocusedMap : public QObject {
public:
    explicit UnfocusedMap(QWidget& window) : QObject(&window), window_(window) {
        QWindow* handle = window.windowHandle();
        if (!handle || !surface_.attachUnfocused(window)) {
            deleteLater();
            return;
        }
        handle->installEventFilter(this);
    }
    ~UnfocusedMap() override { surface_.abandon(); }

    bool eventFilter(QObject*, QEvent* event) override {
        if (done_) return false;
        if (event->type() == QEvent::Expose && window_.windowHandle()->isExposed()) {
            done_ = true;
            // Qt paints and commits the frame for this exposure as it handles it.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (window_.isVisible()) surface_.becomeOrdinary(window_);
                    deleteLater();
                },
                Qt::QueuedConnection);
        } else if (event->type() == QEvent::Hide) {
            done_ = true;
            deleteLater();
        }
        return false;
    }

private:
    QWidget& window_;
    WaylandPanelSurface surface_;
    bool done_ = false;
};

void showUnfocused(QWidget& window) {
    showUnactivated(window);
    if (onWaylandPlatform() && WaylandPanelSurface::available()) new UnfocusedMap(window);
}

}  // namespace

void showWithoutActivating(QWidget& window, std::function<void()> shown) {
    const std::string title = window.windowTitle().toStdString();
    if (window.property(kShowWaitingProperty).toBool()) return;
    if (window.isVisible()) {
        if (shown) shown();
        return;
    }
    if (!onWaylandPlatform() || !g_follower || title.empty() || !ordinaryWindow(window)) {
        showUnactivated(window);
        if (shown) shown();
        return;
    }
    window.setProperty(kShowWaitingProperty, true);
    QPointer<QWidget> guard(&window);
    g_follower->leaveKeyboardOnNextShow(title, [guard, shown = std::move(shown)]() mutable {
        // On the follower's thread: the window is the main thread's.
        auto* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [guard, shown = std::move(shown)] {
                if (!guard) return;
                guard->setProperty(kShowWaitingProperty, false);
                if (!guard->isVisible()) showUnfocused(*guard);
                if (shown) shown();
            },
            Qt::QueuedConnection);
    });
}

void bringForward(QWidget& window) {
    window.raise();
    xcb_connection_t* connection = onX11() ? x11Connection() : nullptr;
    if (!connection || !window.isVisible()) {
        window.activateWindow();
        return;
    }
    const auto own = static_cast<xcb_window_t>(window.winId());
    const xcb_window_t root = rootOf(connection, own);
    const xcb_atom_t active = internAtom(connection, "_NET_ACTIVE_WINDOW");
    if (root == XCB_WINDOW_NONE || active == XCB_ATOM_NONE) {
        window.activateWindow();
        return;
    }
    // Source 2, as a pager asks: the user asked for it, so no focus-stealing
    // prevention holds it back (the program saw none of the user's keys).
    sendToRoot(connection, root, own, active, {2, XCB_CURRENT_TIME, 0, 0});
    xcb_flush(connection);
}

void setDesktopFollower(DesktopFollower* follower) { g_follower = follower; }

}  // namespace platform::ui

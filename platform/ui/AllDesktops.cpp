#include "platform/ui/AllDesktops.h"

#include <QEvent>
#include <QCoreApplication>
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

// After the window maps: the requests a mapped window sends for the same,
// and for staying above other windows when it asks for that (Qt writes
// that state before the map too, and it is taken off with ours).
void requestHints(xcb_connection_t* connection, xcb_window_t window, const Atoms& a, bool above) {
    const auto cookie = xcb_query_tree(connection, window);
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(connection, cookie, nullptr), &std::free);
    if (!tree) return;
    auto send = [&](xcb_atom_t type, std::array<std::uint32_t, 4> values) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = type;
        std::copy(values.begin(), values.end(), event.data.data32);
        xcb_send_event(connection, 0, tree->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    };
    // Each says it comes from an application (source 1); the state request adds (1).
    send(a.desktop, {kEveryDesktop, 1, 0, 0});
    send(a.state, {1, a.sticky, above ? a.above : xcb_atom_t{XCB_ATOM_NONE}, 1});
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

void showUnactivated(QWidget& window) {
    window.setAttribute(Qt::WA_ShowWithoutActivating, true);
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

void setDesktopFollower(DesktopFollower* follower) { g_follower = follower; }

}  // namespace platform::ui

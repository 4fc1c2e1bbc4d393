#include "platform/ui/FloatingPanel.h"

#include <QApplication>
#include <QEvent>
#include <QMoveEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include "platform/ui/WaylandPanelSurface.h"

namespace platform::ui {

FloatingPanel::FloatingPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    setObjectName(QStringLiteral("floatingPanel"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
}

FloatingPanel::~FloatingPanel() = default;

void FloatingPanel::setContentSize(QSize size) { resize(size); }

void FloatingPanel::orderFrontRegardless() {
    show();
    // The surface exists now, and its first frame is still to come: the
    // compositor learns the panel's role before it would hand it the keyboard.
    if (!wayland_) wayland_ = std::make_unique<WaylandPanelSurface>();
    wayland_->attach(*this, takesFocus_);
    raise();
}

void FloatingPanel::orderOut() {
    // Before the surface goes with the window.
    if (wayland_) wayland_->detach();
    hide();
}

void FloatingPanel::stayInFrontOf(QWidget* window) {
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return;
    QWindow* parent = window && window != this ? window->windowHandle() : nullptr;
    winId();  // the native window, whose handle keeps the parent for every show
    QWindow* own = windowHandle();
    if (!own || own->transientParent() == parent) return;
    own->setTransientParent(parent);
    // Qt writes WM_TRANSIENT_FOR as it maps the window: a panel on screen
    // tells the window manager now.
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!isVisible() || !connection) return;
    const auto self = static_cast<xcb_window_t>(own->winId());
    if (parent) {
        const auto id = static_cast<xcb_window_t>(parent->winId());
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, self, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32,
                            1, &id);
    } else {
        xcb_delete_property(connection, self, XCB_ATOM_WM_TRANSIENT_FOR);
    }
    xcb_flush(connection);
}

void FloatingPanel::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Only our own moves: a Wayland window learns no position of its own,
    // and Qt's report of one (the origin) must not send the panel there.
    if (wayland_ && !event->spontaneous()) wayland_->setPosition(pos());
}

void FloatingPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // However it was hidden: its next show has a new surface, which needs its own role.
    if (wayland_) wayland_->detach();
}

void FloatingPanel::setTakesFocusOnWayland(bool takes) {
    takesFocus_ = takes;
    if (wayland_) wayland_->setTakesFocus(takes);
}

KeyablePanel::KeyablePanel(QWidget* parent) : FloatingPanel(parent) {
    setFocusPolicy(Qt::ClickFocus);
    // Clicks land on the panel's children: watch them all.
    QApplication::instance()->installEventFilter(this);
}

KeyablePanel::~KeyablePanel() { QApplication::instance()->removeEventFilter(this); }

bool KeyablePanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this && !isActiveWindow())
        takeKeyboard();
    return false;
}

void KeyablePanel::takeKeyboard() {
    setAcceptsFocus(true);
    activateWindow();
}

void KeyablePanel::hideEvent(QHideEvent* event) {
    FloatingPanel::hideEvent(event);
    setAcceptsFocus(false);
}

void KeyablePanel::setAcceptsFocus(bool accepts) {
    acceptsFocus_ = accepts;
    setAttribute(Qt::WA_X11DoNotAcceptFocus, !accepts);
    setTakesFocusOnWayland(accepts);
    // On the native window only: changing the widget's flags would hide it.
    if (QWindow* w = windowHandle()) w->setFlag(Qt::WindowDoesNotAcceptFocus, !accepts);
}

QWidget* ownWindowAbovePanels() {
    QWidget* active = nullptr;
    QWidget* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->isMinimized() || !w->windowFlags().testFlag(Qt::WindowStaysOnTopHint) ||
            dynamic_cast<FloatingPanel*>(w))
            continue;
        if (const QWindow* handle = w->windowHandle(); handle && !handle->isExposed()) return w;
        if (w->isActiveWindow()) active = w;
        if (!shown) shown = w;
    }
    return active ? active : shown;
}

QHBoxLayout* mascotRow(QWidget* content, QLabel* mascot, int mascotSize, int margin) {
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(margin, margin, margin, margin);
    row->setSpacing(14);
    mascot->setFixedSize(mascotSize, mascotSize + 2);
    mascot->setContentsMargins(0, 2, 0, 0);
    mascot->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    return row;
}

}  // namespace platform::ui

#include "platform/ui/FloatingPanel.h"

#include <QApplication>
#include <QEvent>
#include <QMoveEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QWindow>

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

/*
 * Builds a top-level window whose one content widget fills a margin-free vertical layout, and
 * centres it on the primary screen's available area only at construction. The close button, Ctrl+W
 * and orderOut all reach closeEvent. It refuses the close, emits willClose and hides, so the
 * object, its content and its position survive for the next showAndActivate. setContent swaps the
 * content and deletes the old widget later.
 */
#include "platform/ui/WindowHost.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWindow>

#include "platform/ui/AllDesktops.h"

namespace platform::ui {

WindowHost::WindowHost(const QString& title, Options options, QWidget* parent) : QWidget(parent, Qt::Window) {
    Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (options.minimizable) flags |= Qt::WindowMinimizeButtonHint;
    if (options.resizable) flags |= Qt::WindowMaximizeButtonHint;
    if (options.stayOnTop) flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setWindowTitle(title);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    resize(options.size);
    if (!options.resizable) setFixedSize(options.size);
    if (auto* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), options.size);
        // With an available area of 1920x1040 at the origin and a 400x300 size, the centre is
        // (959,519) and the top-left lands at (760,370).
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    auto* closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    // WindowShortcut lets Ctrl+W fire while focus is inside the content, not only when it is on
    // the host itself.
    closeKey->setContext(Qt::WindowShortcut);
    connect(closeKey, &QShortcut::activated, this, [this] { close(); });
}

void WindowHost::setContent(QWidget* content) {
    // Without this check, setting the current content again would delete the widget it means to
    // keep.
    if (content_ == content) return;
    if (content_) {
        layout()->removeWidget(content_);
        content_->hide();
        content_->setParent(nullptr);
        // The widget is detached first so the window no longer owns it, and its deletion waits for
        // the event loop.
        content_->deleteLater();
    }
    content_ = content;
    if (content_) layout()->addWidget(content_);
}

void WindowHost::showAndActivate() {
    showOnCurrentDesktop(*this);
    raise();
    activateWindow();
}

void WindowHost::orderOut() { close(); }

void WindowHost::closeEvent(QCloseEvent* event) {
    // Closing only hides: the window, its content and its place are kept.
    event->ignore();
    emit willClose();
    hide();
}

void WindowHost::mousePressEvent(QMouseEvent* event) {
    // A press that no control took lands here: the background moves the window.
    if (event->button() == Qt::LeftButton && windowHandle()) {
        windowHandle()->startSystemMove();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

}  // namespace platform::ui

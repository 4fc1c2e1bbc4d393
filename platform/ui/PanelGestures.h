#pragma once

// What the frameless floating panels do in place of a title bar: dragging
// their background moves the window, and a close request from the window
// manager takes the panel's own close path.

#include <functional>
#include <optional>
#include <utility>

#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QWidget>

namespace platform::ui {

// Moves `widget`'s window while the left button drags its background; the
// widget forwards its mouse events.
class BackgroundDrag {
public:
    void press(QWidget* widget, QMouseEvent* event) {
        if (event->button() == Qt::LeftButton)
            offset_ = event->globalPosition().toPoint() - widget->window()->frameGeometry().topLeft();
    }
    void move(QWidget* widget, QMouseEvent* event) {
        if (offset_ && (event->buttons() & Qt::LeftButton))
            widget->window()->move(event->globalPosition().toPoint() - *offset_);
    }
    void release() { offset_.reset(); }

private:
    std::optional<QPoint> offset_;
};

// Installed on a window: its close events are refused and `onClose` runs
// instead.
class CloseInterceptor : public QObject {
public:
    CloseInterceptor(QWidget* window, std::function<void()> onClose) : window_(window), onClose_(std::move(onClose)) {
        window_->installEventFilter(this);
    }
    ~CloseInterceptor() override { window_->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close || watched != window_) return false;
        event->ignore();
        if (onClose_) onClose_();
        return true;
    }

private:
    QWidget* window_;
    std::function<void()> onClose_;
};

}  // namespace platform::ui

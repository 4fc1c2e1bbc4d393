#pragma once

#include <QWidget>

namespace platform::ui {

// A borderless panel that floats above ordinary windows and is shown
// without taking focus: the application the user works in stays active and
// its window keeps the keyboard. It still takes mouse clicks. Hidden when
// created; kept (not destroyed) when hidden.
class FloatingPanel : public QWidget {
public:
    explicit FloatingPanel(QWidget* parent = nullptr);

    // Resizes the panel's content area (the whole panel; it has no frame).
    void setContentSize(QSize size);
    // Shows the panel at the front without activating it or the application.
    void orderFrontRegardless();
    void orderOut();
    bool isOnScreen() const { return isVisible(); }
};

// A floating panel that can take the keyboard: shown without activating,
// like its base, but a click into it makes it the active window, so its
// keyboard shortcuts work. It never becomes the application's main window.
class KeyablePanel : public FloatingPanel {
public:
    explicit KeyablePanel(QWidget* parent = nullptr);
};

}  // namespace platform::ui

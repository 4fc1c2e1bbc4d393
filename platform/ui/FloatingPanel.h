#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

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
// like its base (window managers focus a newly mapped window unless it
// refuses input), but a click into it lets it take the focus and activates
// it, so its keyboard shortcuts work. Hiding it makes it refuse the focus
// again for its next appearance.
class KeyablePanel : public FloatingPanel {
public:
    explicit KeyablePanel(QWidget* parent = nullptr);
    ~KeyablePanel() override;

    // Accepts the focus and asks for it (what a click into the panel does).
    void takeKeyboard();
    bool acceptsFocus() const { return acceptsFocus_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setAcceptsFocus(bool accepts);
    bool acceptsFocus_ = false;
};

// The row a floating panel's content is laid out in, `margin` from every
// edge: the mascot first, `mascotSize` square and set 2 points lower than the
// column that follows it.
QHBoxLayout* mascotRow(QWidget* content, QLabel* mascot, int mascotSize, int margin);

}  // namespace platform::ui

#pragma once

#include <QWidget>

#include <memory>

class QHBoxLayout;
class QLabel;

namespace platform::ui {

// A borderless panel that floats above ordinary windows and is shown
// without taking focus: the application the user works in stays active and
// its window keeps the keyboard. It still takes mouse clicks. Hidden when
// created; kept (not destroyed) when hidden.
class WaylandPanelSurface;

// On Wayland, a window cannot refuse the keyboard nor place itself: where
// the compositor speaks KDE's plasma-shell protocol the panel's surface says
// both through it (WaylandPanelSurface.h); elsewhere the compositor decides.
class FloatingPanel : public QWidget {
public:
    explicit FloatingPanel(QWidget* parent = nullptr);
    ~FloatingPanel() override;

    // Resizes the panel's content area (the whole panel; it has no frame).
    void setContentSize(QSize size);
    // Shows the panel at the front without activating it or the application.
    void orderFrontRegardless();
    void orderOut();
    bool isOnScreen() const { return isVisible(); }

    // Keeps the panel in front of `window`, a top-level window of this
    // program (none: of no window in particular), from now on, also when the
    // window is raised or activated after the panel. On X11 the panel is
    // transient for the window: window managers keep a transient above its
    // parent, whereas they raise a window they activate above every other of
    // its layer (a panel is in the layer of windows kept above others, and
    // Qt asks for a newly shown window's activation only once it is mapped).
    // On Wayland nothing changes: where the panel has its plasma-shell role,
    // KWin keeps notifications above windows kept above others.
    void stayInFrontOf(QWidget* window);

protected:
    void moveEvent(QMoveEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Whether the panel takes the keyboard on the next show (and now).
    void setTakesFocusOnWayland(bool takes);

private:
    std::unique_ptr<WaylandPanelSurface> wayland_;
    bool takesFocus_ = false;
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

// The window of this program that a panel shown now must stay in front of
// (`FloatingPanel::stayInFrontOf`), if any: a shown top-level window kept
// above others, the only kind that can cover a panel (minimised ones and
// other panels left out). First one just shown, which the window system has
// not put on screen yet: the window manager raises it, and Qt asks for its
// activation, only once it is mapped, after a panel shown in the same turn.
// Then the active one, then any.
QWidget* ownWindowAbovePanels();

// The row a floating panel's content is laid out in, `margin` from every
// edge: the mascot first, `mascotSize` square and set 2 points lower than the
// column that follows it.
QHBoxLayout* mascotRow(QWidget* content, QLabel* mascot, int mascotSize, int margin);

}  // namespace platform::ui

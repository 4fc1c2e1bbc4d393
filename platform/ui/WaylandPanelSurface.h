#pragma once

// A floating panel's surface on a Wayland compositor that speaks KDE's
// plasma-shell protocol (KWin): a notification surface, kept above ordinary
// windows, out of the task bar and the window switcher, given the keyboard
// only while it asks for it, and placed where the panel says. A Wayland
// client cannot refuse the focus or place its window otherwise: elsewhere
// (X11, compositors without the protocol) nothing happens here.
//
// Qt makes a new surface each time a window is shown: attach() after each
// show, detach() before each hide.

#include <QPoint>

class QWidget;
struct wl_surface;
struct org_kde_plasma_surface;

namespace platform::ui {

class WaylandPanelSurface {
public:
    WaylandPanelSurface() = default;
    ~WaylandPanelSurface();
    WaylandPanelSurface(const WaylandPanelSurface&) = delete;
    WaylandPanelSurface& operator=(const WaylandPanelSurface&) = delete;

    // Gives the panel's current surface its role, position and focus rule,
    // before the panel's first frame reaches the compositor. True when the
    // compositor took them (now or for an earlier show of the same surface).
    bool attach(QWidget& panel, bool takesFocus);
    void detach();
    void setTakesFocus(bool takesFocus);
    void setPosition(QPoint topLeft);
    bool attached() const { return plasma_ != nullptr; }

    // Whether this program's Wayland compositor offers the protocol.
    static bool available();

    // For an ordinary window shown beside the user's work: KWin hands every
    // new ordinary window the keyboard as it maps it, and a plain toplevel
    // cannot ask otherwise. Mapped as a notification that takes no
    // keyboard, the window is left alone; once KWin has it
    // (becomeOrdinary()), it is an ordinary window again, which a click
    // gives the keyboard. Call right after the show, as attach().
    bool attachUnfocused(QWidget& window);
    // Once the window's first frame is out: waits until the compositor has
    // taken it (a round trip on a queue of its own), then gives the surface
    // back its ordinary role and lets it go. A window on a new surface by
    // now (hidden and shown again) is left as it is.
    void becomeOrdinary(QWidget& window);
    // Lets the surface's role object go without a word to the compositor,
    // for a window whose surface may be gone already (hidden or deleted
    // before its first frame).
    void abandon();

private:
    // The window's current surface, as a notification in place of any earlier one.
    bool attachAsNotification(QWidget& window);

    wl_surface* surface_ = nullptr;
    org_kde_plasma_surface* plasma_ = nullptr;
};

}  // namespace platform::ui

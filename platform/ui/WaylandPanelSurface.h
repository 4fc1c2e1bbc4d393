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

private:
    wl_surface* surface_ = nullptr;
    org_kde_plasma_surface* plasma_ = nullptr;
};

}  // namespace platform::ui

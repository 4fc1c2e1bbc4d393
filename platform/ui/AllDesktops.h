#pragma once

// Windows that follow the user to whichever virtual desktop is current.
//
// X11: the window carries the window manager's standard hints, "on every
// desktop" (_NET_WM_DESKTOP 0xFFFFFFFF) and the sticky state, written each
// time just before the window maps. Window managers read them when they
// take the window on and drop both when it is withdrawn, so a window hidden
// and shown again needs them again; once mapped, it also asks for them the
// way a mapped window does, as a withdrawal still under way when it maps
// again takes them off.
//
// Wayland: a client cannot put a window on every desktop. On KDE's
// compositor a floating panel gets there through its notification role
// (WaylandPanelSurface.h), and an ordinary window through the follower the
// program installs (DesktopFollower.h; KWin's scripting), by its title.
// Elsewhere an ordinary window stays on the desktop it was mapped on when
// the user switches; each show of a hidden window maps it on the current
// desktop, and `showOnCurrentDesktop` maps again one that is still shown
// elsewhere.

#include <functional>
#include <string>

class QWidget;

namespace platform::ui {

class DesktopFollower;

// Puts the top-level `window` on every desktop, from its next show on. An
// ordinary window keeps the title it has now.
void joinAllDesktops(QWidget& window);
bool joinsAllDesktops(const QWidget& window);

// Whether `window` is put on every desktop wherever the user switches to
// (it joined, and this desktop keeps windows of its kind there). Where it
// is not, showing it again is what brings it to the user's desktop. Where
// the compositor keeps it there for the program, the user may still have
// taken it off every desktop: `bringToCurrentDesktop` brings it back.
bool followsAcrossDesktops(const QWidget& window);

// For a window the compositor keeps on every desktop for the program (see
// DesktopFollower.h): if the user took it off every desktop and it is not
// on the current one, the compositor brings it over, in front. Returns at
// once. Nothing for other windows.
void bringToCurrentDesktop(QWidget& window);

// Shows `window`. On Wayland a window that joined all desktops and is shown
// without the keyboard may be on another desktop (the compositor lets no
// window take the keyboard by itself): one that cannot follow the user is
// first hidden, so that it comes up again on the desktop the user is on;
// one the compositor keeps on every desktop is brought over by it.
void showOnCurrentDesktop(QWidget& window);

// Shows the hidden `window` (as showOnCurrentDesktop) leaving the keyboard
// with the window that has it, then calls `shown`. Under X11 the window maps
// as one that takes no keyboard, and takes it again once on screen; where
// the window manager stacks it under another window all the
// same (matchbox fills the screen with each), it is brought forward (see
// bringForward): shown, it is in view. KWin on Wayland activates every
// new ordinary window: the window maps as one that takes no keyboard and is
// ordinary once KWin has it, and the follower has KWin hand the keyboard
// back should it take it all the same; the window is shown once KWin has
// taken that script (the event loop runs meanwhile; nothing is
// shown, nor `shown` called, if the window is gone by then; one shown
// another way meanwhile stays as it is). A window already shown is left as
// it is, `shown` called at once; a call while a show waits adds nothing.
void showWithoutActivating(QWidget& window, std::function<void()> shown);

// Raises the shown `window` above other windows and gives it the keyboard,
// as the user asks the window manager for a window from a pager (on X11 no
// focus-stealing prevention holds it back); elsewhere as Qt activates it.
void bringForward(QWidget& window);

// The follower that ordinary windows joining all desktops ask on Wayland,
// for the whole program (none: the windows are mapped on the current
// desktop instead). Set before the windows join; null before it ends.
void setDesktopFollower(DesktopFollower* follower);

}  // namespace platform::ui

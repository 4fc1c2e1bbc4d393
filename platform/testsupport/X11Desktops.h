#pragma once

// The virtual desktops of an EWMH window manager on an X display, driven and
// read as a pager does: requests to the root window, and the properties the
// window manager keeps on the root and on each window. Each call opens its
// own connection to `display` (":N").

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Error.h"

namespace testsupport {

// _NET_WM_DESKTOP's value for a window on every desktop.
inline constexpr std::uint32_t kX11EveryDesktop = 0xFFFFFFFF;

// Where one window is.
struct X11WindowPlace {
    // _NET_WM_DESKTOP (0-based, or kX11EveryDesktop); empty when unset.
    std::optional<std::uint32_t> desktop;
    // The atom names in _NET_WM_STATE.
    std::vector<std::string> states;
    // Mapped together with all its ancestors (the window manager's frame):
    // on the screen unless covered.
    bool viewable = false;

    bool hasState(const std::string& name) const;
};

// Asks for `count` desktops and waits until the window manager has them.
platform::Status x11SetDesktopCount(const std::string& display, int count);
// Switches to `desktop` (0-based) and waits until the window manager says it is current.
platform::Status x11SwitchToDesktop(const std::string& display, int desktop);
X11WindowPlace x11WindowPlace(const std::string& display, unsigned long window);
// Removes _NET_WM_DESKTOP and _NET_WM_STATE from a hidden window, as a
// window manager does when a window is withdrawn.
void x11WithdrawPlace(const std::string& display, unsigned long window);
// The window the window manager says is active (_NET_ACTIVE_WINDOW); 0 for none.
unsigned long x11ActiveWindow(const std::string& display);
// The managed windows as the window manager stacks them, bottom first
// (_NET_CLIENT_LIST_STACKING).
std::vector<unsigned long> x11Stacking(const std::string& display);
// Asks the window manager to activate `window` as a pager does for the user.
void x11Activate(const std::string& display, unsigned long window);

}  // namespace testsupport

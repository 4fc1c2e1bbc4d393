#pragma once

// Xlib stays out of the other sources: its macros (Status, None, Bool) clash
// with ours.

#include <string>

namespace testsupport::detail {

// True when a window manager on `display` has announced itself the EWMH way:
// the root's _NET_SUPPORTING_WM_CHECK names a window that names itself. A
// stale root property left by a window manager that has gone does not count.
bool x11HasWindowManager(const std::string& display);

// True once the window manager on `display` has set up its virtual desktops
// (the root's _NET_CURRENT_DESKTOP is set). openbox announces itself before
// it loads its theme and sets them up, and only then reads its requests.
bool x11HasDesktops(const std::string& display);

}  // namespace testsupport::detail

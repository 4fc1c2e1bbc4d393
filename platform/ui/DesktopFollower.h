#pragma once

// Where a window cannot put itself on every virtual desktop (an ordinary
// window on Wayland), the compositor may keep it there for the program. A
// follower asks it to, for the program's windows with a given title.
// Qt-free: made with the desktop's other services.

#include <string>

namespace platform::ui {

class DesktopFollower {
public:
    virtual ~DesktopFollower() = default;
    // The program's windows titled `title` are to be on every desktop from
    // now on. Returns at once: the compositor is asked in the background,
    // once per title.
    virtual void follow(const std::string& title) = 0;
    // Whether the compositor keeps the windows titled `title` on every
    // desktop (it took the request).
    virtual bool follows(const std::string& title) const = 0;
};

}  // namespace platform::ui

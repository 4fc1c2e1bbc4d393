#pragma once

// Where a window cannot put itself on every virtual desktop (an ordinary
// window on Wayland), the compositor may keep it there for the program. A
// follower asks it to, for the program's windows with a given title.
// Qt-free: made with the desktop's other services.

#include <functional>
#include <string>

namespace platform::ui {

class DesktopFollower {
public:
    virtual ~DesktopFollower() = default;
    // The program's windows titled `title` are to be on every desktop from
    // now on. Returns at once: the compositor is asked in the background,
    // once per title.
    virtual void follow(const std::string& title) = 0;
    // Whether the compositor took the request for the windows titled
    // `title`. The user may still take such a window off every desktop
    // (from its window menu): whether it is in view is the compositor's to say.
    virtual bool follows(const std::string& title) const = 0;
    // Brings the program's windows titled `title` that the user took off
    // every desktop over to the desktop the user is on, if they are not on
    // it; those in view stay as they are. Returns at once: the compositor
    // looks and moves them in the background. Nothing for a title not followed.
    virtual void bringToCurrentDesktop(const std::string& title) = 0;
    // The program's next window titled `title` to appear is to leave the
    // keyboard with the window that has it (a compositor may activate each
    // new window whatever it asks for). Returns at once; `ready` runs on the
    // follower's thread once the compositor will do so, or as soon as it
    // is known that it will not: the window is to be shown only then. Only
    // that one window: one already shown when the compositor takes the
    // request, or the window shown after it, keeps what it gets.
    virtual void leaveKeyboardOnNextShow(const std::string& title, std::function<void()> ready) = 0;
};

}  // namespace platform::ui

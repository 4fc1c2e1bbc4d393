#pragma once

// The platform services that differ between an X11 and a Wayland session,
// made for the session the environment names: the one place that tells the
// two apart.
//
//                    X11                    Wayland
//   key source       XRecord and XGrabKey   the GlobalShortcuts portal
//   keystrokes       XTest                  the RemoteDesktop portal
//   workspace        X11 windows            the accessibility bus, over the
//                                           X11 workspace's process facts
//   pasteboard       Qt's clipboard         the compositor's data-control
//                                           clipboard where offered, else Qt's
//   primary          the PRIMARY selection  the focused element's selection
//   windows on       (hints the windows     KWin's scripts, where KWin runs
//   every desktop     carry themselves)
//
// Both workspaces read the same desktop entries.

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/runtime/Environment.h"

namespace platform {

class Accessibility;
class AtspiAccessibility;
class InstalledApplications;
class KeyEventSource;
class KeystrokePoster;
class Pasteboard;
class PrimarySelection;
class Workspace;
namespace ui {
class DesktopFollower;
}

// What the desktop's services stand on, made elsewhere.
struct DesktopParts {
    // The system's accessibility view, which the Wayland workspace asks for
    // the active application.
    AtspiAccessibility& accessibility;
    // The view whose focused element's selection stands for the primary
    // selection on Wayland (the compositor lends that only to the program
    // with the keyboard focus).
    Accessibility& selectionSource;
    // Whether one of this program's windows has the keyboard focus.
    std::function<bool()> ownWindowActive;
    // Where the remote-desktop portal's restore token is kept, so the user
    // allows synthetic keys once.
    std::filesystem::path restoreTokenFile;
};

struct Desktop {
    DesktopSessionKind session = DesktopSessionKind::x11;
    // The session's installed applications, and on Wayland the X11
    // workspace that tells process facts under the accessibility one.
    std::shared_ptr<InstalledApplications> applications;
    std::unique_ptr<Workspace> processes;

    std::unique_ptr<KeyEventSource> keySource;
    std::unique_ptr<KeystrokePoster> keystrokes;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<Pasteboard> pasteboard;
    std::unique_ptr<PrimarySelection> primarySelection;
    // What keeps ordinary windows on every desktop for them (Wayland only;
    // see platform/ui/AllDesktops.h).
    std::unique_ptr<ui::DesktopFollower> windowFollower;

    Desktop();
    ~Desktop();
    Desktop(Desktop&&) noexcept;
    Desktop& operator=(Desktop&&) noexcept;
};

Desktop makeDesktop(const Environment& env, DesktopParts parts);

}  // namespace platform

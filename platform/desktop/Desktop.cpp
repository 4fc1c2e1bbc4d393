/*
 * Builds the set of platform services for the session kind the environment names. The shared
 * installed-applications list is created once and handed to each workspace. On Wayland,
 * portal-based key handling and an accessibility-based workspace are layered over an X11 workspace
 * kept for process facts. On X11, the X11 services are used directly and no window follower is
 * made.
 */
#include "platform/desktop/Desktop.h"

#include "platform/accessibility/AccessibleSelection.h"
#include "platform/keyevents/KeyEventSource.h"
#include "platform/keystrokes/PortalKeystrokePoster.h"
#include "platform/keystrokes/XTestKeystrokePoster.h"
#include "platform/pasteboard/QtPasteboard.h"
#include "platform/ui/KWinDesktopFollower.h"
#include "platform/workspace/AtspiWorkspace.h"
#include "platform/workspace/DesktopEntries.h"
#include "platform/workspace/QtUrlOpener.h"
#include "platform/workspace/X11Workspace.h"
#include "platform/x11/X11Selection.h"

namespace platform {

// The special members are defined here, where the forward-declared service types are complete, so
// the unique_ptr members can be destroyed and moved.
Desktop::Desktop() = default;
Desktop::~Desktop() = default;
Desktop::Desktop(Desktop&&) noexcept = default;
Desktop& Desktop::operator=(Desktop&&) noexcept = default;

Desktop makeDesktop(const Environment& env, DesktopParts parts) {
    Desktop d;
    d.session = desktopSessionKind(env);
    d.applications = std::make_shared<InstalledApplications>(env);
    // The X11 workspace is built for both sessions. On Wayland, the accessibility workspace takes
    // a reference to it before the pointer moves into `processes`; moving the pointer does not
    // move the object, so that reference stays valid while `processes` lives.
    auto x11 = std::make_unique<X11Workspace>(env, openURLOnDesktop, d.applications);
    if (d.session == DesktopSessionKind::wayland) {
        d.keySource = makePortalKeyEventSource(env);
        auto poster = std::make_unique<PortalKeystrokePoster>(
            env, PortalKeystrokePoster::Options{.restoreTokenFile = parts.restoreTokenFile});
        // With a token kept, the session starts at once, without a question,
        // so the first paste does not wait for it.
        if (poster->hasRestoreToken()) poster->prepare();
        d.keystrokes = std::move(poster);
        d.workspace = std::make_unique<AtspiWorkspace>(env, parts.accessibility, *x11,
                                                       std::move(parts.ownWindowActive), d.applications);
        d.processes = std::move(x11);
        d.pasteboard = waylandPasteboard(env);
        d.primarySelection = std::make_unique<AccessibleSelection>(parts.selectionSource);
        d.windowFollower = ui::makeKWinDesktopFollower(env);
    } else {
        d.keySource = makeX11KeyEventSource(env);
        d.keystrokes = std::make_unique<XTestKeystrokePoster>(env);
        d.workspace = std::move(x11);
        d.pasteboard = std::make_unique<QtPasteboard>(env);
        d.primarySelection = std::make_unique<X11PrimarySelection>(env);
    }
    return d;
}

}  // namespace platform

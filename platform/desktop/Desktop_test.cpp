/*
 * Checks that makeDesktop picks each session's services from the environment alone, with nothing
 * running. Four environments are tried, and for each the concrete type behind every service
 * pointer is inspected with dynamic_cast. The count of holders of the shared applications list is
 * also checked.
 */
#include "platform/desktop/Desktop.h"

#include <gtest/gtest.h>

#include "platform/accessibility/AccessibleSelection.h"
#include "platform/accessibility/AtspiAccessibility.h"
#include "platform/accessibility/testing/FakeAccessibility.h"
#include "platform/keyevents/KeyEventSource.h"
#include "platform/keystrokes/PortalKeystrokePoster.h"
#include "platform/keystrokes/XTestKeystrokePoster.h"
#include "platform/pasteboard/QtPasteboard.h"
#include "platform/testsupport/TempHome.h"
#include "platform/workspace/AtspiWorkspace.h"
#include "platform/workspace/DesktopEntries.h"
#include "platform/workspace/X11Workspace.h"
#include "platform/x11/X11Selection.h"

namespace {

using namespace platform;

template <class T, class Base>
bool is(const std::unique_ptr<Base>& p) {
    // dynamic_cast yields null both for a different concrete type and for an empty pointer.
    return dynamic_cast<const T*>(p.get()) != nullptr;
}

// What each session gets; no display, bus or compositor runs, so nothing is
// opened, and the Wayland clipboard falls back to Qt's.
TEST(Desktop, EachSessionGetsItsOwnServicesFromTheOneFactory) {
    struct Case {
        const char* what;
        Environment env;
        DesktopSessionKind session;
        bool portals;
    };
    testsupport::TempDir home;
    // Only HOME is set, so the first case has no session variable at all and must fall back to
    // X11.
    const Environment base({{"HOME", home.path().string()}});
    const Case cases[] = {
        {"no session type", base, DesktopSessionKind::x11, false},
        {"X11", base.with("XDG_SESSION_TYPE", "x11"), DesktopSessionKind::x11, false},
        {"Wayland by its type", base.with("XDG_SESSION_TYPE", "wayland"), DesktopSessionKind::wayland, true},
        {"Wayland by its display", base.with("WAYLAND_DISPLAY", "wayland-99"), DesktopSessionKind::wayland, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The process-id source reports none, so the accessibility view has no active application
        // to ask about.
        AtspiAccessibility system(c.env, []() -> std::optional<pid_t> { return std::nullopt; });
        FakeAccessibility focused;
        auto d = makeDesktop(c.env, {.accessibility = system,
                                     .selectionSource = focused,
                                     .ownWindowActive = [] { return false; },
                                     .restoreTokenFile = home.path() / "token"});
        EXPECT_EQ(d.session, c.session);
        ASSERT_TRUE(d.keySource && d.keystrokes && d.workspace && d.pasteboard && d.primarySelection);
        // Only the portal key source leaves key bindings to the desktop.
        EXPECT_EQ(d.keySource->desktopOwnsBindings(), c.portals);
        EXPECT_EQ(is<PortalKeystrokePoster>(d.keystrokes), c.portals);
        EXPECT_EQ(is<XTestKeystrokePoster>(d.keystrokes), !c.portals);
        EXPECT_EQ(is<AtspiWorkspace>(d.workspace), c.portals);
        EXPECT_EQ(is<X11Workspace>(d.workspace), !c.portals);
        EXPECT_EQ(is<AccessibleSelection>(d.primarySelection), c.portals);
        EXPECT_EQ(is<X11PrimarySelection>(d.primarySelection), !c.portals);
        // Qt's clipboard is used in both cases, because no compositor offers a data-control
        // clipboard here.
        EXPECT_TRUE(is<QtPasteboard>(d.pasteboard));
        // On Wayland the X11 workspace still tells process facts, from the
        // same desktop entries as the accessibility one: read once.
        EXPECT_EQ(is<X11Workspace>(d.processes), c.portals);
        // On X11 the holders are d.applications and the X11 workspace (2); on Wayland the
        // accessibility workspace adds a third.
        EXPECT_EQ(d.applications.use_count(), c.portals ? 3 : 2);
    }
}

}  // namespace

// Windows that follow the user from one virtual desktop to the next: the
// Listen Later queue and the Notepad, opened on one desktop, are in view on
// the desktop the user switches to, and again when the user comes back.

#include <gtest/gtest.h>

#include "e2e/Session.h"
#include "e2e/TrayMenu.h"
#include "platform/testsupport/X11Desktops.h"

namespace e2e {
namespace {

class Desktops : public TrayRoad {
protected:
    void SetUp() override {
        TrayRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto counted = testsupport::x11SetDesktopCount(display(), 2);
        ASSERT_TRUE(counted) << counted.error().description;
    }

    std::string display() const { return session.desktop.display().displayName(); }
    // On screen, and on every desktop as the window manager has it.
    bool inView(const WindowInfo& window) const {
        const auto place = testsupport::x11WindowPlace(display(), window.id);
        return place.viewable && place.desktop == testsupport::kX11EveryDesktop;
    }
};

TEST_F(Desktops, TheQueueAndTheNotepadStayInViewWhenTheUserSwitchesDesktops) {
    ASSERT_TRUE(menu->choose("Open Listen Later queue\u2026"));
    const auto queue = waitForWindow(session, program->pid(), "Listen Later", 15s);
    ASSERT_TRUE(queue) << describeWindows(session, program->pid()) << program->log();
    session.x().chord(gestures::kNotepadKeys);
    const auto notepad = waitForWindow(session, program->pid(), "Quon Notepad", 20s);
    ASSERT_TRUE(notepad) << describeWindows(session, program->pid()) << program->log();

    for (int desktop : {1, 0}) {
        const auto switched = testsupport::x11SwitchToDesktop(display(), desktop);
        ASSERT_TRUE(switched) << switched.error().description;
        for (const auto* window : {&*queue, &*notepad})
            EXPECT_TRUE(testsupport::waitUntil([&] { return inView(*window); }, 10s))
                << "\"" << window->name << "\" is not in view on desktop " << desktop + 1 << "\n"
                << describeWindows(session, program->pid());
        session.screenshot("desktop-" + std::to_string(desktop + 1));
    }
}

}  // namespace
}  // namespace e2e

// Windows that follow the user from one virtual desktop to the next on a
// Wayland desktop (KDE Plasma, headless, KWin with its permission checks on
// as on a user's desktop): the Listen Later queue, opened from the tray, and
// the Notepad, opened with its gesture, are in view on the desktop the user
// switches to, and again when the user comes back.

#include <gtest/gtest.h>

#include "e2e/Session.h"
#include "e2e/WaylandDesktop.h"

namespace e2e {
namespace {

class WaylandDesktops : public WaylandRoad {
protected:
    void SetUp() override {
        WaylandRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(SettingsFile::afterFirstRun().flag("enableListenLater", true).write(desktop->settingsPath()));
        launch();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitUntilBound(*program, kNotepadBinding));
    }
    void TearDown() override {
        WaylandRoad::TearDown();
        // The next road starts where a user's session does.
        if (desktop) (void)desktop->kwin.switchToDesktop(1);
    }

    // The window titled `caption` is shown on the desktop the user is on.
    bool inView(const std::string& caption) {
        auto workspace = desktop->kwin.workspace();
        const auto* window = workspace ? workspace->window(caption) : nullptr;
        return window && window->shownOn(workspace->currentDesktop);
    }
};

TEST_F(WaylandDesktops, TheQueueAndTheNotepadFollowTheUserToEachDesktop) {
    auto& kwin = desktop->kwin;
    ASSERT_TRUE(kwin.setDesktopCount(2));
    std::optional<testsupport::StatusNotifierHost::Item> icon;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (icon = desktop->tray.itemOf(program->pid())).has_value(); }, 30s))
        << "the program's icon did not come to the tray\n" << program->log();
    auto chosen = desktop->tray.choose(*icon, "Open Listen Later queue\u2026");
    ASSERT_TRUE(chosen) << chosen.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return inView("Listen Later"); }, 20s))
        << describeKWinWindows(*desktop) << program->log();
    ASSERT_TRUE(kwin.chord(kNotepadKeyCodes));
    ASSERT_TRUE(testsupport::waitUntil([&] { return inView("Quon Notepad"); }, 20s))
        << describeKWinWindows(*desktop) << program->log();

    for (int number : {2, 1}) {
        ASSERT_TRUE(kwin.switchToDesktop(number));
        for (const char* caption : {"Listen Later", "Quon Notepad"})
            EXPECT_TRUE(testsupport::waitUntil([&] { return inView(caption); }, 10s))
                << "\"" << caption << "\" is not in view on desktop " << number << "\n"
                << describeKWinWindows(*desktop);
    }
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace e2e

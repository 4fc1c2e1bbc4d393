// Windows that follow the user from one virtual desktop to the next on a
// Wayland desktop (KDE Plasma, headless, KWin with its permission checks on
// as on a user's desktop): the Listen Later queue, opened from the tray, and
// the Notepad, opened with its gesture, are in view on the desktop the user
// switches to, and again when the user comes back; a Notepad the user took
// off every desktop comes to the user's desktop with its gesture.

#include <gtest/gtest.h>

#include "e2e/Figures.h"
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

// KWin's "Keep Window on All Desktops", on a key the user gave it in the
// desktop's shortcut settings: Meta+Alt+A.
const std::vector<std::uint32_t> kAllDesktopsKeyCodes{KEY_LEFTMETA, KEY_LEFTALT, KEY_A};
constexpr int kAllDesktopsQtKeys = 0x10000000 | 0x08000000 | 0x41;  // Qt::META | Qt::ALT | Qt::Key_A

TEST_F(WaylandDesktops, TheNotepadTakenOffEveryDesktopComesToTheUsersDesktopWithItsGesture) {
    auto& kwin = desktop->kwin;
    ASSERT_TRUE(kwin.setDesktopCount(2));
    ASSERT_TRUE(kwin.assignGlobalShortcut("kwin", "Window On All Desktops", kAllDesktopsQtKeys));
    ASSERT_TRUE(kwin.chord(kNotepadKeyCodes));
    ASSERT_TRUE(testsupport::waitUntil([&] { return inView("Quon Notepad"); }, 20s))
        << describeKWinWindows(*desktop) << program->log();

    // The user keeps the Notepad on this desktop only, then goes to the other one.
    const auto onlyHere = [&] {
        auto window = kwinWindow(*desktop, "Quon Notepad");
        return window && !window->onAllDesktops && window->desktop == 1;
    };
    ASSERT_TRUE(kwin.chord(kAllDesktopsKeyCodes));
    ASSERT_TRUE(testsupport::waitUntil(onlyHere, 10s)) << "the Notepad is still on every desktop\n"
                                                        << describeKWinWindows(*desktop);
    ASSERT_TRUE(kwin.switchToDesktop(2));
    ASSERT_FALSE(inView("Quon Notepad")) << describeKWinWindows(*desktop);

    const auto pressed = Clock::now();
    ASSERT_TRUE(kwin.chord(kNotepadKeyCodes));
    ASSERT_TRUE(testsupport::waitUntil([&] { return inView("Quon Notepad"); }, 10s))
        << "the Notepad's gesture did not bring it to desktop 2\n" << describeKWinWindows(*desktop) << program->log();
    recordFigure("wayland.notepad_gesture_to_desktop", {secondsBetween(pressed, Clock::now())});
    // It stays where the user put it: on one desktop, now this one.
    const auto window = kwinWindow(*desktop, "Quon Notepad");
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->onAllDesktops) << describeKWinWindows(*desktop);
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace e2e

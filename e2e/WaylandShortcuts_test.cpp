// The gestures on a Wayland desktop (KDE Plasma, headless) when the desktop
// cannot pass them on. The desktop's shortcut service for programs (the
// portal's back-end) crashes while the gestures are bound: the program says
// so, and once the service is back the gestures work again without a
// restart. A desktop without the GlobalShortcuts portal at all: the first
// run's walkthrough says what the desktop lacks where it would ask for keys,
// and is walked to its end.

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/Session.h"
#include "e2e/WaylandDesktop.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

constexpr const char* kGesturesOff = "Gestures are off: your desktop's shortcut service didn't answer.";
// What the walkthrough says where it would ask for keys.
constexpr const char* kLacksPortal = "has no GlobalShortcuts portal";

class WaylandShortcuts : public WaylandRoad {
protected:
    void TearDown() override {
        WaylandRoad::TearDown();
        // The next road has the desktop's portals, whatever this one did to them.
        if (desktop) {
            EXPECT_TRUE(desktop->kwin.startPortals());
        }
    }
    // Whether the program shows an element whose name holds `words`.
    bool shows(const std::string& words) {
        shown = testsupport::shownElements(program->pid());
        return std::any_of(shown.begin(), shown.end(),
                           [&](const auto& e) { return e.name.find(words) != std::string::npos; });
    }

    std::vector<testsupport::AccessibleElement> shown;
};

TEST_F(WaylandShortcuts, AShortcutServiceThatCrashesIsReportedAndTheGesturesWorkAgainOnceItIsBack) {
    ASSERT_TRUE(SettingsFile::afterFirstRun().write(desktop->settingsPath()));
    launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntilBound(*program, kNotepadBinding));

    ASSERT_TRUE(desktop->kwin.crashPortalBackEnd());
    EXPECT_TRUE(testsupport::waitUntil([&] { return shows(kGesturesOff); }, 20s))
        << "the program said nothing; shown:\n" << testsupport::describeShown(shown) << program->log();

    ASSERT_TRUE(desktop->kwin.startPortalBackEnd());
    // The user tries the Notepad's gesture until it answers, as one does
    // after the desktop's service came back.
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        ASSERT_TRUE(desktop->kwin.chord(kNotepadKeyCodes));
        opened = testsupport::waitUntil([&] { return kwinWindow(*desktop, "Quon Notepad").has_value(); }, 2s);
    }
    EXPECT_TRUE(opened) << "the gesture stayed dead\n" << describeKWinWindows(*desktop) << program->log();
    EXPECT_TRUE(program->running()) << program->log();
}

TEST_F(WaylandShortcuts, WithoutTheShortcutsPortalTheWalkthroughSaysSoAndReachesItsEnd) {
    ASSERT_TRUE(desktop->kwin.stopPortals());
    // A brand-new profile: the walkthrough opens by itself.
    std::error_code ec;
    std::filesystem::remove(desktop->settingsPath(), ec);
    launch();
    if (HasFatalFailure()) return;
    auto reach = [&](int number) {
        const std::string caption = "Step " + std::to_string(number) + " of 10";
        return testsupport::waitUntil([&] { return shows(caption); }, 30s);
    };
    auto press = [&](const std::string& button) {
        auto pressed = pressButton(program->pid(), button);
        return pressed ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << pressed.error().description;
    };
    auto where = [&] { return testsupport::describeShown(shown) + program->log(); };

    ASSERT_TRUE(reach(1)) << where();
    ASSERT_TRUE(press("Get started"));
    ASSERT_TRUE(reach(2)) << where();
    EXPECT_TRUE(shows("Not available on this desktop")) << "the overview still says key monitoring will be asked\n"
                                                        << where();
    ASSERT_TRUE(press("Got it \u2014 let's set things up"));
    // This desktop has the microphone and the speech model: the accessibility step follows.
    ASSERT_TRUE(reach(4)) << where();
    EXPECT_TRUE(shows(kLacksPortal)) << where();
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::findShown(shown, "Continue", "push button"); }, 10s))
        << "no way on from the accessibility step\n" << where();
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(reach(5)) << where();
    ASSERT_TRUE(press("Continue"));

    // "Try it now" and the Notepad and read-aloud tours ask for no key.
    for (int number : {6, 7, 8}) {
        ASSERT_TRUE(reach(number)) << where();
        EXPECT_TRUE(shows(kLacksPortal)) << "step " << number << "\n" << where();
        EXPECT_FALSE(shows("Try the shortcut")) << "step " << number;
        ASSERT_TRUE(press("Continue")) << "step " << number;
    }
    ASSERT_TRUE(reach(9)) << where();
    ASSERT_TRUE(press("Continue"));
    ASSERT_TRUE(reach(10)) << where();
    ASSERT_TRUE(press("Finish"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !kwinWindow(*desktop, "Welcome to Parlowen").has_value(); }, 10s))
        << "the walkthrough stayed open\n" << describeKWinWindows(*desktop);

    // Finishing is remembered.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return SettingsFile::stored(desktop->settingsPath(), "hasCompletedFirstRun") == "true"; }, 10s))
        << "not remembered in " << desktop->settingsPath();
    EXPECT_TRUE(program->running()) << program->log();
}

}  // namespace
}  // namespace e2e

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <linux/input-event-codes.h>

#include "platform/accessibility/AtspiAccessibility.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/testsupport/HelperOutput.h"
#include "platform/testsupport/Services.h"
#include "platform/ui/testing/ScreenshotDir.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;

using testsupport::kShots;

using testsupport::commaNumbers;
using testsupport::outputField;
using testsupport::trimmedOutput;

// The helper prints a line starting "shown " once its panel is on screen.
bool waitUntilShown(const testsupport::Process& helper) {
    return testsupport::waitUntil(
        [&] { return helper.output().find("\nshown ") != std::string::npos || helper.output().rfind("shown ", 0) == 0; },
        30s);
}

// Another application's window has the keyboard; our process shows the
// panel the way a dictation does.
TEST(LivePartialHUDDesktop, ShowsInFrontWithoutTakingTheFocusAndItsCloseButtonCancels) {
    testsupport::DesktopSession desktop;
    PARLOWEN_REQUIRE_OR_SKIP(desktop.start());

    auto editor = testsupport::openFocusedTestTextWindow(desktop, "editor", {"--focus", "line"});
    ASSERT_TRUE(editor) << editor.error().description;
    const auto activeBefore = trimmedOutput(desktop.run({"xdotool", "getactivewindow"}).out);
    const auto focusBefore = trimmedOutput(desktop.run({"xdotool", "getwindowfocus"}).out);
    ASSERT_EQ(activeBefore, std::to_string(editor->window));

    auto helper = desktop.spawn({LIVE_HUD_HELPER, kShots.string()},
                                {.outputFile = desktop.sandbox().root() / "live_hud_helper.log"});
    ASSERT_TRUE(helper) << helper.error().description;
    ASSERT_TRUE(waitUntilShown(*helper)) << helper->output();
    const std::string out = helper->output();
    const std::string panelWindow = outputField(out, "shown", "window");

    // Top-right corner 24 px inside the primary screen's available area, as the X server sees it.
    const auto area = commaNumbers(outputField(out, "shown", "area"));
    ASSERT_EQ(area.size(), 4u) << out;
    const auto geometry = desktop.run({"xdotool", "getwindowgeometry", "--shell", panelWindow});
    ASSERT_TRUE(geometry.ok()) << geometry.describe();
    auto value = [&](const std::string& key) { return testsupport::shellNumber(geometry.out, key); };
    EXPECT_EQ(value("X") + value("WIDTH"), area[0] + area[2] - 24) << geometry.out;
    EXPECT_EQ(value("Y"), area[1] + 24) << geometry.out;
    EXPECT_EQ(value("WIDTH"), 540);
    EXPECT_EQ(value("HEIGHT"), 200);
    EXPECT_EQ(outputField(out, "shown", "key"), "0") << out;

    // The other application keeps the keyboard: typing still lands in its field.
    EXPECT_EQ(trimmedOutput(desktop.run({"xdotool", "getactivewindow"}).out), activeBefore);
    EXPECT_EQ(trimmedOutput(desktop.run({"xdotool", "getwindowfocus"}).out), focusBefore);
    ASSERT_TRUE(desktop.run({"xdotool", "type", "--delay", "20", "abc"}).ok());
    EXPECT_TRUE(editor->waitForLine("line=abc", 10s)) << editor->process.output();

    // A click on the close button (the panel is in front of the editor,
    // which fills the screen) cancels, and the next show brings back the same window.
    const auto close = commaNumbers(outputField(out, "shown", "close"));
    ASSERT_EQ(close.size(), 2u) << out;
    ASSERT_TRUE(desktop
                    .run({"xdotool", "mousemove", "--sync", std::to_string(close[0]), std::to_string(close[1]),
                          "click", "1"})
                    .ok());
    EXPECT_TRUE(testsupport::waitUntil([&] { return helper->output().find("\ncancel\n") != std::string::npos; }, 10s))
        << helper->output();
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return helper->output().find("reshown window=") != std::string::npos; }, 10s))
        << helper->output();
    EXPECT_EQ(outputField(helper->output(), "reshown", "window"), panelWindow);
    EXPECT_EQ(outputField(helper->output(), "reshown", "visible"), "1");

    for (const char* shot : {"panel.png", "picker-chip.png", "picker-button.png"})
        EXPECT_TRUE(std::filesystem::exists(kShots / shot)) << shot;
}

// The same on a Wayland desktop (the headless KWin session): the panel
// shows while a Wayland-native editor keeps the keyboard, so the keys the
// user types still land in the editor. Where the panel goes is the
// compositor's business.
TEST(LivePartialHUDDesktop, OnWaylandShowsWithoutTakingTheKeyboardFromTheEditor) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    kwin.exportToProcess();
    auto editor = testsupport::openTestTextWindow(kwin, "editor", {"--focus", "line"});
    ASSERT_TRUE(editor) << editor.error().description;
    ASSERT_TRUE(editor->waitForLine("focused", 20s)) << editor->process.output();
    platform::AtspiAccessibility ax(kwin.environment());
    ASSERT_TRUE(ax.requestTrust());
    auto frontIsEditor = [&] {
        auto active = ax.activeApplication();
        return active && *active && (*active)->processIdentifier == editor->process.pid();
    };
    ASSERT_TRUE(testsupport::waitUntil(frontIsEditor, 20s));

    auto helper = kwin.spawn({LIVE_HUD_HELPER, (kShots / "wayland").string()},
                             {.outputFile = kwin.sandbox().root() / "live_hud_helper.log"});
    ASSERT_TRUE(helper) << helper.error().description;
    ASSERT_TRUE(waitUntilShown(*helper)) << helper->output();
    const std::string out = helper->output();
    EXPECT_EQ(outputField(out, "shown", "key"), "0") << out;
    EXPECT_EQ(outputField(out, "shown", "appActive"), "0") << out;
    EXPECT_TRUE(frontIsEditor()) << "the editor's window is still the active one";

    // Where KWin put it: top right, 24 px inside the screen, as on X11.
    const auto workspace = kwin.workspace();
    ASSERT_TRUE(workspace) << workspace.error().description;
    const auto* panel = workspace->window("Parlowen");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->frame, (std::vector<int>{testsupport::KWinSession::kWidth - 24 - 540, 24, 540, 200}));

    for (std::uint32_t key : {KEY_A, KEY_B, KEY_C}) ASSERT_TRUE(kwin.chord({key}));
    EXPECT_TRUE(editor->waitForLine("line=abc", 10s)) << editor->process.output();
}

}  // namespace
}  // namespace parlowen

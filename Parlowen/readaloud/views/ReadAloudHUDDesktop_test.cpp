#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "Parlowen/readaloud/views/ReadAloudHUDWindow.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/accessibility/AccessibilityTraffic.h"
#include "platform/accessibility/AtspiAccessibility.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/testsupport/HelperOutput.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/testsupport/Services.h"
#include "platform/ui/testing/FakeAnnouncer.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/ui/testing/ScreenshotDir.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;

using testsupport::kShots;

using testsupport::commaNumbers;
using testsupport::outputField;
using testsupport::trimmedOutput;

std::size_t occurrences(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Another application's window has the keyboard while a reading shows the panel.
TEST(ReadAloudHUDDesktop, ShowsWithoutTheFocusThenTakesKeysMarksAndCloseWhenClickedInto) {
    testsupport::DesktopSession desktop;
    PARLOWEN_REQUIRE_OR_SKIP(desktop.start());

    auto editor = testsupport::openFocusedTestTextWindow(desktop, "editor", {"--focus", "line"});
    ASSERT_TRUE(editor) << editor.error().description;
    const auto activeBefore = trimmedOutput(desktop.run({"xdotool", "getactivewindow"}).out);
    ASSERT_EQ(activeBefore, std::to_string(editor->window));

    auto helper = desktop.spawn({READ_ALOUD_HUD_HELPER, kShots.string()},
                                {.outputFile = desktop.sandbox().root() / "read_aloud_hud_helper.log"});
    ASSERT_TRUE(helper) << helper.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return outputField(helper->output(), "shown", "window") != "?"; }, 30s))
        << helper->output();
    const std::string out = helper->output();
    const std::string panelWindow = outputField(out, "shown", "window");

    // Bottom-right corner 24 px inside the primary screen's available area, as the X server sees it.
    const auto area = commaNumbers(outputField(out, "shown", "area"));
    ASSERT_EQ(area.size(), 4u) << out;
    const auto geometry = desktop.run({"xdotool", "getwindowgeometry", "--shell", panelWindow});
    ASSERT_TRUE(geometry.ok()) << geometry.describe();
    auto value = [&](const std::string& key) { return testsupport::shellNumber(geometry.out, key); };
    EXPECT_EQ(value("WIDTH"), 520);
    EXPECT_EQ(value("HEIGHT"), 272);
    EXPECT_EQ(value("X") + value("WIDTH"), area[0] + area[2] - 24) << geometry.out;
    EXPECT_EQ(value("Y") + value("HEIGHT"), area[1] + area[3] - 24) << geometry.out;
    EXPECT_EQ(outputField(out, "shown", "key"), "0") << out;

    // The other application keeps the keyboard: typing still lands in its field.
    EXPECT_EQ(trimmedOutput(desktop.run({"xdotool", "getactivewindow"}).out), activeBefore);
    ASSERT_TRUE(desktop.run({"xdotool", "type", "--delay", "20", "abc"}).ok());
    EXPECT_TRUE(editor->waitForLine("line=abc", 10s)) << editor->process.output();

    auto click = [&](const std::string& what) {
        const auto at = commaNumbers(outputField(out, "shown", what));
        ASSERT_EQ(at.size(), 2u) << out;
        ASSERT_TRUE(desktop
                        .run({"xdotool", "mousemove", "--sync", std::to_string(at[0]), std::to_string(at[1]), "click",
                              "1"})
                        .ok());
    };
    auto waitFor = [&](const std::string& line) {
        return testsupport::waitUntil([&] { return helper->output().find(line + "\n") != std::string::npos; }, 10s);
    };

    // A click into the panel gives it the keyboard; its keys then act.
    click("body");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return trimmedOutput(desktop.run({"xdotool", "getactivewindow"}).out) == panelWindow; }, 10s))
        << "the panel did not take the focus when clicked into";
    ASSERT_TRUE(desktop.run({"xdotool", "key", "Right"}).ok());
    EXPECT_TRUE(waitFor("action skipForwardSentence")) << helper->output();
    ASSERT_TRUE(desktop.run({"xdotool", "key", "shift+Right"}).ok());
    EXPECT_TRUE(waitFor("action skipForwardParagraph")) << helper->output();
    ASSERT_TRUE(desktop.run({"xdotool", "key", "space"}).ok());
    EXPECT_TRUE(waitFor("action togglePause")) << helper->output();
    EXPECT_EQ(occurrences(helper->output(), "action skipForwardSentence\n"), 1u) << helper->output();

    // A mark chip puts its literal on the X clipboard.
    click("chip");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return desktop.run({"xclip", "-selection", "clipboard", "-o"}).out == "https://example.com/write-up?id=42";
        },
        10s));

    // Over 1,234 words the panel offers "1,000 words!"; a click on it opens
    // the weekly report, stamps its opening, and the next snapshot has no chip.
    const auto engagement = commaNumbers(outputField(out, "shown", "engagement"));
    ASSERT_EQ(engagement.size(), 2u) << out;
    EXPECT_GT(engagement[0], 0) << "no engagement chip on the panel\n" << out;
    click("engagement");
    EXPECT_TRUE(waitFor("action openQuonReport")) << helper->output();
    EXPECT_TRUE(waitFor("report visible=1 stamped=1 chip=0")) << helper->output();

    // The close button stops the reading once; the coordinator's hidden snapshot finds it closed.
    click("close");
    EXPECT_TRUE(waitFor("hidden visible=0")) << helper->output();
    EXPECT_EQ(occurrences(helper->output(), "action stop\n"), 1u) << helper->output();

    for (const char* shot : {"mode-summarizing.png", "mode-loading.png", "mode-paused.png", "mode-speaking.png"})
        EXPECT_TRUE(std::filesystem::exists(kShots / shot)) << shot;
}

// A reading shows the panel while another program, a GTK entry, is typed
// into and this process's accessibility layer reads its field (as
// read-aloud and dictation do), meeting the program for the first time:
// the main loop keeps turning all the while.
TEST(ReadAloudHUDDesktop, TheMainLoopKeepsTurningWhileAGtkProgramBesideThePanelIsBusy) {
    if (!testsupport::onDisplayChild()) {
        testsupport::DesktopSession desktop;
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        PARLOWEN_REQUIRE_OR_SKIP(testsupport::gtkEntryAvailable(desktop.environment()));
        ASSERT_TRUE(platform::AtspiAccessibility(desktop.environment()).requestTrust());
        return testsupport::runCurrentTestOnDisplay(desktop.environment(), 120s);
    }
    const platform::Environment env = platform::Environment::fromProcess();
    testsupport::MainLoopWatchdog loop(10s);
    platform::QtMainExecutor main;
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences(defaults, PreferencesStore::Dependencies{});
    platform::FakePasteboard pasteboard;
    platform::ui::FakeAlertPresenter alerts{0};
    platform::ui::FakeAnnouncer announcer;
    ReadAloudHUD hud(ReadAloudHUD::Actions{}, preferences, main, announcer,
                     qtReadAloudHUDPanel({pasteboard, main, alerts, {}, {}}));

    testsupport::TempDir dir;
    auto entry = testsupport::openGtkEntry(env, dir / "zenity.log", "Read");
    ASSERT_TRUE(entry) << entry.error().description;
    const pid_t pid = entry->pid();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return testsupport::onAccessibilityBus(pid, env); }, 30s))
        << entry->output();

    ReadAloudUIState speaking;
    speaking.mode = ReadAloudUIState::Mode::speaking;
    speaking.totalSentences = 3;
    speaking.currentText = "The library opens at nine in the morning.";
    hud.update(speaking);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return hud.panel().isVisible(); }, 10s));
    loop.resetLongestGap();

    // The first question this process asks about the accessibility tree.
    platform::AtspiAccessibility ax(env);
    testsupport::FocusedFieldReader reader(ax);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return reader.valueOf(pid) == "Read"; }, 30s))
        << "the GTK entry's field was never read";
    auto typing = testsupport::Process::spawn(
        {"xdotool", "key", "End", "type", "--delay", "15", " aloud beside the panel"}, env);
    ASSERT_TRUE(typing) << typing.error().description;
    EXPECT_TRUE(testsupport::pumpUntil([&] { return reader.valueOf(pid) == "Read aloud beside the panel"; }, 60s))
        << reader.valueOf(pid).value_or("<nothing read>");
    EXPECT_TRUE(hud.panel().isVisible());
    // A frozen loop never comes back; a loaded machine may hold it a little.
    EXPECT_LT(loop.longestGap(), 2s);
}

}  // namespace
}  // namespace parlowen

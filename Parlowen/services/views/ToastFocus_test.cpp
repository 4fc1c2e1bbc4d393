#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <fmt/format.h>

#include "platform/accessibility/AccessibilityTraffic.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/Services.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;

std::string field(const std::string& text, const std::string& line, const std::string& key) {
    std::smatch m;
    const std::regex pattern(line + "[^\n]*\\b" + key + "=([0-9a-fx]+)");
    return std::regex_search(text, m, pattern) ? m[1].str() : std::string("?");
}

// Another application's window is active with a focused text field; the
// toast is shown by a second process (our application) on the same display.
TEST(ToastFocus, ShowingTheToastLeavesAnotherApplicationActiveAndFocused) {
    testsupport::WindowManager wm;
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());

    auto editor = testsupport::openFocusedTestTextWindow(wm, "editor", {"--focus", "line"});
    ASSERT_TRUE(editor) << editor.error().description;
    const std::string editorWindow = fmt::format("{:x}", editor->window);

    const auto result = wm.run({TOAST_FOCUS_HELPER, "toast", editorWindow}, {.timeout = 30s});
    ASSERT_TRUE(result.ok()) << result.describe();
    const std::string& out = result.out;
    EXPECT_EQ(field(out, "before", "active"), editorWindow) << out;
    EXPECT_EQ(field(out, "after", "active"), editorWindow) << "the other application stays active\n" << out;
    EXPECT_EQ(field(out, "after", "focus"), field(out, "before", "focus")) << "its window keeps the keyboard\n" << out;
    EXPECT_NE(field(out, "after", "toast"), editorWindow);
    EXPECT_EQ(field(out, "after", "mapped"), "1") << "the toast is on screen\n" << out;
    EXPECT_EQ(field(out, "after", "above"), "1") << "stacked above the active window\n" << out;
    EXPECT_EQ(field(out, "after", "qtActive"), "0") << "our application did not become active\n" << out;
}

// A window of ours kept above others (the Notepad) comes up with the toast
// telling about it, as when a dictation could not be inserted: in the same
// turn, or while the toast is up with an earlier message. Once the window
// manager has mapped, raised and activated the window, the toast is still in
// front of it, and the window has the keyboard (the toast never takes it).
struct BesideOurWindow {
    testsupport::WindowManagerKind windowManager;
    const char* when;  // the helper's argument
};

std::string caseName(const BesideOurWindow& c) {
    return std::string(c.windowManager == testsupport::WindowManagerKind::openbox ? "openbox_" : "matchbox_") +
           (std::string_view(c.when) == "together" ? "shownTogether" : "shownWhileTheToastIsUp");
}
void PrintTo(const BesideOurWindow& c, std::ostream* out) { *out << caseName(c); }

class ToastBesideOurWindow : public ::testing::TestWithParam<BesideOurWindow> {};

TEST_P(ToastBesideOurWindow, TheToastStaysInFrontOfTheWindowWhichKeepsTheKeyboard) {
    testsupport::XvfbDisplay display;
    testsupport::WindowManager wm(display, GetParam().windowManager);
    PARLOWEN_REQUIRE_OR_SKIP(wm.start());

    const auto result = wm.run({TOAST_FOCUS_HELPER, "window", GetParam().when}, {.timeout = 45s});
    ASSERT_TRUE(result.ok()) << result.describe();
    const std::string& out = result.out;
    EXPECT_EQ(field(out, "after", "mapped"), "1") << "the toast is on screen\n" << out;
    EXPECT_EQ(field(out, "after", "above"), "1") << "the toast is stacked above the window it tells about\n" << out;
    EXPECT_EQ(field(out, "after", "active"), field(out, "after", "window")) << "the window is active\n" << out;
    EXPECT_EQ(field(out, "after", "focus"), field(out, "after", "window")) << "the window has the keyboard\n" << out;
    if (GetParam().windowManager == testsupport::WindowManagerKind::openbox) {
        EXPECT_EQ(field(out, "after", "caughtUp"), "1") << "openbox answered after the program's requests\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, ToastBesideOurWindow,
    ::testing::Values(BesideOurWindow{testsupport::WindowManagerKind::openbox, "together"},
                      BesideOurWindow{testsupport::WindowManagerKind::openbox, "after-toast"},
                      BesideOurWindow{testsupport::WindowManagerKind::matchbox, "together"},
                      BesideOurWindow{testsupport::WindowManagerKind::matchbox, "after-toast"}),
    [](const auto& info) { return caseName(info.param); });

// A screen reader (Orca on Debian 12's AT-SPI) speaks a notification as it
// starts showing, reading its name then: it hears each message of the toast
// so, also one that replaces another still on screen.
TEST(ToastHeard, AScreenReaderHearsEachMessageAlsoOneThatReplacesAnotherOnScreen) {
    testsupport::DesktopSession desktop;
    PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
    desktop.exportToProcess();
    testsupport::NotificationListener listener;  // before the program starts

    int commands[2];
    ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    auto helper = desktop.spawn({TOAST_FOCUS_HELPER, "messages"},
                                {.outputFile = desktop.sandbox().root() / "messages.log", .extraFds = {commands[0]}});
    ::close(commands[0]);
    ASSERT_TRUE(helper) << helper.error().description;
    listener.follow(helper->pid());
    const auto send = [&] { return ::write(commands[1], "show\n", 5) == 5; };

    const std::string first = "Select some text first, then try again.";
    const std::string second = "The paste could not be confirmed \u2014 your text is in the Notepad.";
    // Once the program is on the accessibility bus, as a screen reader meets it.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::onAccessibilityBus(helper->pid(), desktop.environment()); }, 30s))
        << helper->output();
    ASSERT_TRUE(send());
    EXPECT_TRUE(listener.waitFor(first, 30s)) << helper->output();
    // Read as the reader heard it: the next message comes once it has.
    ASSERT_TRUE(send());
    EXPECT_TRUE(listener.waitFor(second, 30s)) << helper->output();
    ::close(commands[1]);
    std::vector<std::string> names;
    for (const auto& notice : listener.heard()) names.push_back(notice.name);
    EXPECT_EQ(names, (std::vector<std::string>{first, second}));
}

}  // namespace
}  // namespace parlowen

/*
 * Tests the Wayland workspace and the accessible selection. Two table-driven tests run against
 * fakes and fixed desktop entries: one for completing a record from a bus name, one for reading
 * the focused element's selection. Two tests run against a live headless KWin session and skip
 * when it cannot start. Those poll frontmostApplication() until the expected process is in front,
 * because windows appear and take focus asynchronously.
 */
#include "platform/workspace/AtspiWorkspace.h"

#include <gtest/gtest.h>

#include "platform/accessibility/AccessibleSelection.h"
#include "platform/accessibility/testing/FakeAccessibility.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/testsupport/Services.h"
#include "platform/workspace/X11Workspace.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(AtspiWorkspace, TheNameAnApplicationGivesItselfStandsForTheWindowClass) {
    // Kate can be matched only through StartupWMClass, and gedit only through its id.
    DesktopEntries entries({
        DesktopEntry{.id = "org.kde.kate", .name = "Kate", .startupWMClass = "kate"},
        DesktopEntry{.id = "org.gnome.gedit", .name = "Text Editor"},
    });
    struct Case {
        const char* busName;
        std::optional<std::string> bundle;
        std::string name;
        TerminalPaste terminal;
    };
    // "konsole" has no entry here, so the bus name itself becomes the identifier and the process
    // name stays. The terminal table still gives it Ctrl+Shift+V. The empty name changes nothing.
    const Case cases[] = {
        {"kate", "org.kde.kate", "Kate", TerminalPaste::none},
        {"org.gnome.gedit", "org.gnome.gedit", "Text Editor", TerminalPaste::none},
        {"konsole", "konsole", "proc-name", TerminalPaste::clipboardCtrlShiftV},
        {"", std::nullopt, "proc-name", TerminalPaste::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.busName);
        RunningApplication app{.processIdentifier = 42, .localizedName = "proc-name"};
        auto done = AtspiWorkspace::completed(app, c.busName, entries);
        EXPECT_EQ(done.bundleIdentifier, c.bundle);
        EXPECT_EQ(done.localizedName, c.name);
        EXPECT_EQ(done.terminalPaste, c.terminal);
    }
    // What the window system told (an XWayland window's class) stays.
    RunningApplication told{.processIdentifier = 42, .bundleIdentifier = "xterm", .localizedName = "xterm",
                            .terminalPaste = TerminalPaste::primaryShiftInsert};
    // The whole record compares equal, so completed() leaves even a terminalPaste the window
    // system set untouched.
    EXPECT_EQ(AtspiWorkspace::completed(told, "kate", entries), told);
}

TEST(AccessibleSelection, TheFocusedElementsSelectionIsTheSelectionAndItsProcessHoldsIt) {
    auto element = std::make_shared<FakeAccessibleElement>();
    element->pid = 77;
    element->text = "read this aloud";
    FakeAccessibility ax;
    ax.focused = std::shared_ptr<AccessibleElement>(element);
    AccessibleSelection selection(ax);

    struct Case {
        const char* name;
        AccessibleTextRange range;
        std::string role;
        bool trusted;
        std::optional<pid_t> owner;
        std::optional<std::string> text;
    };
    // The range {5, 10} of "read this aloud" covers characters 5 to 9, "this ". A caret alone has
    // neither owner nor text, and a password field names its owner but hides its text.
    const Case cases[] = {
        {"a selection", {5, 10}, "text", true, 77, "this "},
        {"only the caret", {3, 3}, "text", true, std::nullopt, std::nullopt},
        {"a password field", {0, 4}, kPasswordTextRole, true, 77, std::nullopt},
        {"accessibility off", {5, 10}, "text", false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        element->selection = c.range;
        element->role = c.role;
        ax.trusted = c.trusted;
        EXPECT_EQ(selection.ownerProcess(), c.owner);
        EXPECT_EQ(selection.text(250ms), c.text);
    }
    // With trust restored, the missing focused element alone is what makes the owner vanish.
    ax.trusted = true;
    ax.focused = std::shared_ptr<AccessibleElement>();
    EXPECT_EQ(selection.ownerProcess(), std::nullopt);
}

// A Wayland-native Qt program on the headless KWin session: it is in front,
// as the accessibility bus tells, and its selection is read from there.
TEST(AtspiWorkspaceOnKWin, TheActiveWaylandWindowsApplicationIsFrontmostAndItsSelectionIsRead) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    kwin.exportToProcess();
    AtspiAccessibility ax(kwin.environment());
    // Reading the bus requires trust, so the test stops here if it is refused.
    ASSERT_TRUE(ax.requestTrust());
    X11Workspace processes(kwin.environment());
    AtspiWorkspace workspace(kwin.environment(), ax, processes);

    auto window = testsupport::openTestTextWindow(kwin, "wayland-window",
                                                  {"--text", "read me aloud", "--select", "all", "--title", "Editor"});
    ASSERT_TRUE(window) << window.error().description;
    const pid_t pid = window->process.pid();

    std::optional<RunningApplication> front;
    // The window takes up to 20s to appear and take focus, so the query is retried and its process
    // output is shown on timeout.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            front = workspace.frontmostApplication();
            return front && front->processIdentifier == pid;
        },
        20s))
        << window->process.output();
    ASSERT_TRUE(front);
    // The identifier comes from the name the test program gives itself on the bus, since no window
    // class is visible to this program.
    EXPECT_EQ(front->bundleIdentifier, std::optional<std::string>("parlowen_test_text_window"));
    EXPECT_EQ(front->window, 0u) << "no program sees another's window on Wayland";
    EXPECT_EQ(workspace.runningApplication(pid)->bundleIdentifier, front->bundleIdentifier);
    // activate() refuses for every pid on Wayland.
    EXPECT_FALSE(workspace.activate(pid));

    AccessibleSelection selection(ax);
    std::optional<pid_t> owner;
    // The selection owner is polled as well, because the bus may report the focused element later
    // than the active application.
    EXPECT_TRUE(testsupport::waitUntil([&] { return (owner = selection.ownerProcess()) == pid; }, 20s));
    EXPECT_EQ(selection.text(500ms), std::optional<std::string>("read me aloud"));

    // Once the window has gone, nothing is in front.
    window->process.stop();
    // Passes both when nothing is in front and when another process is.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        auto now = workspace.frontmostApplication();
        return !now || now->processIdentifier != pid;
    }, 20s));
}

// An X11 program under KWin's Xwayland that is not on the accessibility bus
// (xterm): its window in front is known all the same, as a terminal that
// pastes PRIMARY; a Wayland window in front of it takes its place, and once
// that has gone xterm is in front again.
TEST(AtspiWorkspaceOnKWin, AnXwaylandWindowInFrontIsKnownThoughItsProgramIsNotOnTheAccessibilityBus) {
    // Xwayland is turned on so that xterm, an X11 program, can run in this session.
    testsupport::KWinSession kwin(testsupport::KWinSession::Xwayland::on);
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    kwin.exportToProcess();
    AtspiAccessibility ax(kwin.environment());
    ASSERT_TRUE(ax.requestTrust());
    X11Workspace processes(kwin.environment());
    AtspiWorkspace workspace(kwin.environment(), ax, processes);

    auto xterm = kwin.spawn({"xterm", "-title", "xterm"});
    ASSERT_TRUE(xterm) << xterm.error().description;
    const pid_t xtermPid = xterm->pid();
    std::optional<RunningApplication> front;
    // The helper keeps its last answer in `front`, so the failure messages below can say what was
    // in front instead.
    const auto frontmostIs = [&](pid_t pid) {
        return testsupport::waitUntil(
            [&] {
                front = workspace.frontmostApplication();
                return front && front->processIdentifier == pid;
            },
            20s);
    };
    ASSERT_TRUE(frontmostIs(xtermPid)) << (front ? "in front: pid " + std::to_string(front->processIdentifier)
                                                 : std::string("nothing in front"))
                                       << "\n" << xterm->output();
    // These facts come from the X11 side: xterm pastes PRIMARY, and its window id is visible.
    EXPECT_EQ(front->terminalPaste, TerminalPaste::primaryShiftInsert);
    EXPECT_TRUE(front->bundleIdentifier);
    EXPECT_NE(front->window, 0u) << "an Xwayland window is seen";
    auto onTheBus = ax.activeApplication();
    ASSERT_TRUE(onTheBus) << onTheBus.error().description;
    // The bus naming nothing in front shows that xterm was found through `processes` alone.
    EXPECT_FALSE(onTheBus->has_value()) << "the accessibility bus names " << (*onTheBus)->name << " in front";

    auto window = testsupport::openTestTextWindow(kwin, "wayland-window", {"--text", "words", "--title", "Editor"});
    ASSERT_TRUE(window) << window.error().description;
    ASSERT_TRUE(frontmostIs(window->process.pid()))
        << "the Wayland window did not come in front of xterm; in front: "
        << (front ? "pid " + std::to_string(front->processIdentifier) : std::string("nothing")) << "\n"
        << window->process.output();
    EXPECT_EQ(front->window, 0u);
    // The Wayland window's record carries no window id and no terminal paste, so no facts from
    // xterm remain.
    EXPECT_EQ(front->terminalPaste, TerminalPaste::none);

    window->process.stop();
    // Once the Wayland window closes, the compositor marks xterm's window active again on
    // XWayland's root.
    EXPECT_TRUE(frontmostIs(xtermPid)) << "xterm did not get the keyboard back";
}

}  // namespace
}  // namespace platform

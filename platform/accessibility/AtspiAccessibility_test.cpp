#include "platform/accessibility/AtspiAccessibility.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <fmt/format.h>
#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/accessibility/AccessibilityPermissionSource.h"
#include "platform/accessibility/AccessibilityTraffic.h"
#include "platform/accessibility/TestTextWindow.h"
#include "platform/log/CaptureSink.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/TempHome.h"

// Last: Xlib's macros would rename words of the headers above.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace platform {
namespace {

using namespace std::chrono_literals;

// What a query logs when it has no focus event to answer from.
constexpr const char* kSearchLine = "searching the applications";

// A desktop with the accessibility bus, assistive technology switched on,
// and the test window with the focus in the field that `focus` names.
class AtspiAccessibilityTest : public ::testing::Test {
protected:
    void startDesktop() {
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        // libatspi finds the buses from the process's own variables.
        desktop.exportToProcess();
        ax = std::make_unique<AtspiAccessibility>(desktop.environment());
        ASSERT_TRUE(ax->requestTrust());
    }

    // The focused element once the window's field has the focus.
    std::shared_ptr<AccessibleElement> waitForFocus(pid_t pid) {
        std::shared_ptr<AccessibleElement> found;
        testsupport::waitUntil(
            [&] {
                auto e = ax->focusedElement();
                if (!e || !*e) return false;
                auto owner = (*e)->processIdentifier();
                if (!owner || *owner != pid) return false;
                found = *e;
                return true;
            },
            20s);
        return found;
    }

    testsupport::DesktopSession desktop;
    std::unique_ptr<AtspiAccessibility> ax;
};

TEST_F(AtspiAccessibilityTest, TrustFollowsTheAssistiveTechnologySwitch) {
    PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
    AtspiAccessibility accessibility(desktop.environment());
    AccessibilityPermissionSource source(accessibility);
    EXPECT_FALSE(accessibility.isTrusted()) << "off in a fresh session";
    EXPECT_EQ(source.rawStatus(), 0);
    ManualExecutor main;
    auto h = spawn(main, source.request());
    main.runUntilIdle();
    EXPECT_TRUE(h.done());
    EXPECT_TRUE(accessibility.isTrusted());
    EXPECT_EQ(source.rawStatus(), 1);
}

TEST(AtspiAccessibilityWithoutBus, IsNotTrustedAndFindsNothing) {
    AtspiAccessibility accessibility{Environment()};
    EXPECT_FALSE(accessibility.isTrusted());
    EXPECT_FALSE(accessibility.requestTrust());
    auto focused = accessibility.focusedElement();
    ASSERT_FALSE(focused);
    EXPECT_EQ(focused.error().code, static_cast<int>(AccessibilityErrorCode::apiDisabled));
}

TEST_F(AtspiAccessibilityTest, FindsTheFocusedLineEditReadsItAndInsertsAtTheCaret) {
    startDesktop();
    auto window = testsupport::openTestTextWindow(desktop, "line", {"--focus", "line", "--text", "hello"});
    ASSERT_TRUE(window) << window.error().description;
    auto element = waitForFocus(window->process.pid());
    ASSERT_TRUE(element) << "no focused element of the test window";

    EXPECT_EQ(element->roleName(), "text");
    EXPECT_EQ(element->isSelectedTextSettable(), true);
    EXPECT_EQ(element->isEditable(), true);
    EXPECT_EQ(element->value(), "hello");
    EXPECT_EQ(element->selectionRange(), (AccessibleTextRange{5, 5}));
    EXPECT_EQ(element->selectedText(), "");

    ASSERT_TRUE(element->setSelectedText(" wörld"));
    EXPECT_TRUE(window->waitForLine("line=hello wörld")) << window->process.output();
    EXPECT_EQ(element->value(), "hello wörld");
}

// A focused button is an element, but no place to type: it neither says it
// is editable nor offers editable text.
TEST_F(AtspiAccessibilityTest, AFocusedButtonTakesNoText) {
    startDesktop();
    auto window = testsupport::openTestTextWindow(desktop, "button", {"--focus", "button"});
    ASSERT_TRUE(window) << window.error().description;
    auto element = waitForFocus(window->process.pid());
    ASSERT_TRUE(element) << "no focused element of the test window";
    EXPECT_EQ(element->roleName(), "push button");
    EXPECT_EQ(element->isEditable(), false);
    EXPECT_EQ(element->isSelectedTextSettable(), false);
}

// Qt counts in UTF-16 units, our offsets are code points: every kind of
// non-ASCII text arrives whole, with no NUL after it, and the caret ends
// right after it. The window's own counts are read, not its text (which a
// NUL would cut short).
TEST_F(AtspiAccessibilityTest, InsertsNonAsciiTextWholeIntoAQtField) {
    startDesktop();
    auto window = testsupport::openTestTextWindow(desktop, "unicode", {"--focus", "line"});
    ASSERT_TRUE(window) << window.error().description;
    auto element = waitForFocus(window->process.pid());
    ASSERT_TRUE(element) << "no focused element of the test window";
    struct Case {
        const char* text;
        int codePoints, utf16;
    };
    const Case cases[] = {{"é", 1, 1}, {"€", 1, 1}, {"😀", 1, 2}, {"e\u0301", 2, 2}};
    std::string expected;
    int codePoints = 0, utf16 = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(element->setSelectedText(c.text));
        expected += c.text;
        codePoints += c.codePoints;
        utf16 += c.utf16;
        EXPECT_TRUE(window->waitForLine("line=" + expected)) << window->process.output();
        EXPECT_TRUE(window->waitForLine(fmt::format("line-utf16={} caret={}", utf16, utf16)))
            << window->process.output();
        EXPECT_EQ(element->value(), expected);
        EXPECT_EQ(element->selectionRange(), (AccessibleTextRange{codePoints, codePoints}));
    }
    // Offsets are code points also when reading back a part.
    EXPECT_EQ(element->selectedText(), "");
}

TEST_F(AtspiAccessibilityTest, TellsAPlainWindowFromAModalOrModelessDialog) {
    startDesktop();
    struct Case {
        std::vector<std::string> arguments;
        const char* subrole;
    };
    // Qt does not publish a dialog's modal state: the dialog role alone
    // tells a modal dialog here.
    const Case cases[] = {
        {{"--focus", "line"}, kStandardWindowSubrole},
        {{"--dialog", "modal"}, kDialogSubrole},
        {{"--dialog", "modeless"}, kDialogSubrole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        auto window = testsupport::openTestTextWindow(desktop, "window-" + c.arguments.back(), c.arguments);
        ASSERT_TRUE(window) << window.error().description;
        // The program may focus its main window's field for a moment before
        // the dialog takes the focus (and the focus events say so): wait for
        // the focus to settle where it belongs.
        const pid_t pid = window->process.pid();
        std::optional<AccessibleWindow> around;
        const bool settled = testsupport::waitUntil(
            [&] {
                around.reset();
                auto e = ax->focusedElement();
                if (!e || !*e || (*e)->processIdentifier() != pid) return false;
                if (auto w = (*e)->window()) around = *w;
                return around && around->subrole == c.subrole;
            },
            20s);
        ASSERT_TRUE(around) << "no focused element of the test window";
        EXPECT_TRUE(settled) << around->subrole.value_or("no subrole");
        EXPECT_FALSE(around->modal);
        window->process.stop();
    }
}

TEST_F(AtspiAccessibilityTest, APasswordFieldHasThePasswordRole) {
    startDesktop();
    auto window = testsupport::openTestTextWindow(desktop, "password", {"--focus", "password"});
    ASSERT_TRUE(window) << window.error().description;
    auto element = waitForFocus(window->process.pid());
    ASSERT_TRUE(element);
    EXPECT_EQ(element->roleName(), kPasswordTextRole);
    EXPECT_EQ(element->isSelectedTextSettable(), true);
}

// The window has the focus before this process listens for focus events,
// so the query searches the applications; the frozen one is skipped.
TEST_F(AtspiAccessibilityTest, AnApplicationThatDoesNotAnswerCostsAtMostTheTimeoutPerQuery) {
    startDesktop();
    auto window = testsupport::openFocusedTestTextWindow(desktop, "frozen", {"--focus", "line"});
    ASSERT_TRUE(window) << window.error().description;

    ax->setMessagingTimeout(200ms);
    ::kill(window->process.pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    auto focused = ax->focusedElement();
    auto took = std::chrono::steady_clock::now() - start;
    ::kill(window->process.pid(), SIGCONT);
    // The frozen application is skipped: no element, and no long wait.
    ASSERT_TRUE(focused) << focused.error().description;
    EXPECT_EQ(*focused, nullptr);
    EXPECT_LT(took, 2s);
}

// No focus event was seen (the window had the focus before this process
// listened): the search still finds the field.
TEST_F(AtspiAccessibilityTest, SearchesTheApplicationsWhenNoFocusEventWasSeen) {
    startDesktop();
    auto window = testsupport::openFocusedTestTextWindow(desktop, "before", {"--focus", "password"});
    ASSERT_TRUE(window) << window.error().description;
    ScopedLogCapture logs;
    auto focused = ax->focusedElement();
    ASSERT_TRUE(focused) << focused.error().description;
    ASSERT_TRUE(*focused);
    EXPECT_EQ((*focused)->processIdentifier(), window->process.pid());
    EXPECT_EQ((*focused)->roleName(), kPasswordTextRole);
    EXPECT_TRUE(logs->contains(kSearchLine));
}

// Found by a search, the focused element is the text field that has the
// keyboard, not the frame around it that says it has the focus too (its
// focus goes to the field, as in the view around the text of KDE's editor
// component, which comes first in the window).
TEST_F(AtspiAccessibilityTest, ASearchFindsTheFieldInsideAFrameThatSaysItHasTheFocusToo) {
    startDesktop();
    auto window = testsupport::openFocusedTestTextWindow(desktop, "in-frame", {"--focus", "line", "--in-frame", "yes"});
    ASSERT_TRUE(window) << window.error().description;
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::focusedOn(window->process.pid(), "text"); }, 20s));
    ScopedLogCapture logs;
    auto focused = ax->focusedElement();
    ASSERT_TRUE(focused) << focused.error().description;
    ASSERT_TRUE(*focused);
    EXPECT_TRUE(logs->contains(kSearchLine));
    EXPECT_EQ((*focused)->processIdentifier(), window->process.pid());
    EXPECT_EQ((*focused)->roleName().value_or("no role"), "text");
    EXPECT_EQ((*focused)->value().value_or(""), "");
    auto again = ax->searchFocusedElement();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->roleName().value_or("no role"), "text");
}

// A container that has the focus stands for a view of items where it is a
// frame around the view, frames within frames as Dolphin's around its table
// of files: the list there.
TEST_F(AtspiAccessibilityTest, AFrameAroundAListStandsForTheList) {
    startDesktop();
    auto window = testsupport::openFocusedTestTextWindow(
        desktop, "frames", {"--focus", "items", "--items", "first.txt,second.txt,third.txt"});
    ASSERT_TRUE(window) << window.error().description;
    const pid_t pid = window->process.pid();
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::focusedOn(pid, "list"); }, 20s));
    // The first element the search meets that says it has the focus: the outer frame.
    auto frame = ax->searchFocusedElement();
    ASSERT_TRUE(frame) << frame.error().description;
    ASSERT_TRUE(*frame);
    EXPECT_EQ((*frame)->processIdentifier(), pid);
    EXPECT_EQ((*frame)->roleName().value_or("no role"), "frame");
    auto view = (*frame)->focusedView();
    ASSERT_TRUE(view) << view.error().description;
    ASSERT_TRUE(*view);
    EXPECT_EQ((*view)->roleName().value_or("no role"), "list");
}

// The focus events name the focused field as the focus moves between the
// window's two fields; a query answers from them at once, without asking
// any application: even a frozen one, whose answer would take the timeout.
TEST_F(AtspiAccessibilityTest, FollowsTheFocusFromFieldToFieldThroughItsEvents) {
    startDesktop();
    ASSERT_TRUE(ax->focusedElement());  // listening before the window opens
    auto window = testsupport::openFocusedTestTextWindow(desktop, "follow", {"--focus", "line"});
    ASSERT_TRUE(window) << window.error().description;
    const pid_t pid = window->process.pid();
    auto focusedRole = [&]() -> std::string {
        auto e = ax->focusedElement();
        if (!e || !*e || (*e)->processIdentifier() != pid) return "";
        return (*e)->roleName().value_or("");
    };
    ASSERT_TRUE(testsupport::waitUntil([&] { return focusedRole() == "text"; }, 20s));

    struct Step {
        const char* key;
        const char* role;
    };
    for (const Step& step : {Step{"Tab", kPasswordTextRole}, Step{"shift+Tab", "text"}}) {
        SCOPED_TRACE(step.key);
        auto typed = desktop.run({"xdotool", "key", step.key});
        ASSERT_TRUE(typed.ok()) << typed.describe();
        ASSERT_TRUE(testsupport::waitUntil([&] { return focusedRole() == step.role; }, 20s));

        constexpr auto kTimeout = 2s;
        ax->setMessagingTimeout(kTimeout);
        ScopedLogCapture logs;
        ::kill(pid, SIGSTOP);
        auto start = std::chrono::steady_clock::now();
        auto focused = ax->focusedElement();
        auto took = std::chrono::steady_clock::now() - start;
        const auto owner = focused && *focused ? (*focused)->processIdentifier() : Result<pid_t>(0);
        ::kill(pid, SIGCONT);
        ASSERT_TRUE(focused) << focused.error().description;
        EXPECT_EQ(owner, pid);
        EXPECT_LT(took, kTimeout / 2);
        EXPECT_FALSE(logs->contains(kSearchLine));
        ax->setMessagingTimeout(500ms);
    }
}

// A line edit offers completions in a pop-up list as the user types. Moving
// through the list names its items as focused, and the line edit as having
// lost the focus, though the keyboard stays in the line edit (the list takes
// no keys of its own) and the list goes with the next key: the focused
// element is the line edit all along, while the list shows and once it has
// gone.
TEST_F(AtspiAccessibilityTest, AnItemOfAFieldsCompletionListNeverTakesTheFocusFromTheField) {
    startDesktop();
    ASSERT_TRUE(ax->focusedElement());  // listening before the window opens
    testsupport::FocusFollower follower;
    auto window = testsupport::openFocusedTestTextWindow(
        desktop, "completions", {"--focus", "line", "--completions", "information,informal,inform"});
    ASSERT_TRUE(window) << window.error().description;
    const pid_t pid = window->process.pid();
    follower.follow(pid);
    auto focusedRole = [&]() -> std::string {
        auto e = ax->focusedElement();
        if (!e || !*e || (*e)->processIdentifier() != pid) return "";
        return (*e)->roleName().value_or("");
    };
    ASSERT_TRUE(testsupport::waitUntil([&] { return focusedRole() == "text"; }, 20s));
    auto typed = desktop.run({"xdotool", "type", "--delay", "50", "inf"});
    ASSERT_TRUE(typed.ok()) << typed.describe();
    ASSERT_TRUE(window->waitForLine("line=inf")) << window->process.output();

    for (const char* key : {"Down", "Down", "Escape"}) {
        SCOPED_TRACE(key);
        auto pressed = desktop.run({"xdotool", "key", key});
        ASSERT_TRUE(pressed.ok()) << pressed.describe();
        if (std::string_view(key) != "Escape") {
            // Each key moves to the next item, whose focus event comes.
            bool itemNamed = false;
            for (auto until = std::chrono::steady_clock::now() + 20s; !itemNamed;) {
                const auto left = until - std::chrono::steady_clock::now();
                if (left <= 0s) break;
                auto next = follower.waitForFocus(std::chrono::duration_cast<std::chrono::milliseconds>(left));
                if (!next) break;
                itemNamed = next->role == "list item";
            }
            ASSERT_TRUE(itemNamed) << "no item of the list was named as focused";
        }
        // Every event that came before has been followed once a job on the
        // AT-SPI thread has run after it.
        ASSERT_TRUE(AtspiAccessibility::runOnAtspiThread(desktop.environment(), [] {}, 10s));
        auto focused = ax->focusedElement();
        ASSERT_TRUE(focused) << focused.error().description;
        ASSERT_TRUE(*focused);
        EXPECT_EQ((*focused)->processIdentifier(), pid);
        EXPECT_EQ((*focused)->roleName().value_or("no role"), "text");
        EXPECT_EQ((*focused)->isEditable().value_or(false), true);
    }
}

// A sandboxed program owns the window in front, while the focus events name
// the proxy through which it reaches the bus: one instance of an
// application. A query still answers from the events at once, without asking
// any application; with another program's window in front it searches.
TEST_F(AtspiAccessibilityTest, AnswersFromTheFocusEventsWhileAProcessOfTheSameApplicationIsInFront) {
    startDesktop();
    std::optional<pid_t> front;
    pid_t named = 0;
    // Stands for the sandboxed program; the window's process for its proxy.
    constexpr pid_t kProgram = 4000001, kOther = 4000002;
    ax = std::make_unique<AtspiAccessibility>(
        desktop.environment(), [&] { return front; },
        [&](pid_t a, pid_t b) { return a == b || (named && std::set<pid_t>{a, b} == std::set<pid_t>{named, kProgram}); });
    ASSERT_TRUE(ax->requestTrust());
    ASSERT_TRUE(ax->focusedElement());  // listening before the window opens
    auto window = testsupport::openFocusedTestTextWindow(desktop, "sandboxed", {"--focus", "line"});
    ASSERT_TRUE(window) << window.error().description;
    named = window->process.pid();
    front = named;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            auto e = ax->focusedElement();
            return e && *e && (*e)->processIdentifier() == named;
        },
        20s));

    constexpr auto kTimeout = 2s;
    ax->setMessagingTimeout(kTimeout);
    for (pid_t inFront : {kProgram, kOther}) {
        SCOPED_TRACE(inFront == kProgram ? "the program in front" : "another program in front");
        front = inFront;
        ScopedLogCapture logs;
        if (inFront == kProgram) ::kill(named, SIGSTOP);
        auto start = std::chrono::steady_clock::now();
        auto focused = ax->focusedElement();
        auto took = std::chrono::steady_clock::now() - start;
        ::kill(named, SIGCONT);
        ASSERT_TRUE(focused) << focused.error().description;
        if (inFront == kProgram) {
            ASSERT_TRUE(*focused);
            EXPECT_EQ((*focused)->processIdentifier(), named);
            EXPECT_LT(took, kTimeout / 2);
            EXPECT_FALSE(logs->contains(kSearchLine));
        } else {
            EXPECT_TRUE(logs->contains(kSearchLine));
        }
    }
    ax->setMessagingTimeout(500ms);
}

// A GTK program that was up before this process first asked: the first
// search meets it, and libatspi then opens its direct connection to the
// program and takes in the tree the program sends over it, on the AT-SPI
// thread. That thread never ends up waiting for itself: every later query
// still answers.
TEST_F(AtspiAccessibilityTest, KeepsAnsweringAfterItsFirstSearchMeetsAGtkProgram) {
    startDesktop();
    PARLOWEN_REQUIRE_OR_SKIP(testsupport::gtkEntryAvailable(desktop.environment()));
    auto entry = testsupport::openGtkEntry(desktop.environment(), desktop.sandbox().root() / "zenity.log", "Met");
    ASSERT_TRUE(entry) << entry.error().description;
    // On the accessibility bus before this process connects to it.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::onAccessibilityBus(entry->pid(), desktop.environment()); }, 30s))
        << entry->output();

    const pid_t pid = entry->pid();
    ASSERT_TRUE(waitForFocus(pid)) << "the search never found the GTK entry's field";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto focused = ax->focusedElement();
        ASSERT_TRUE(focused) << focused.error().description;
        ASSERT_TRUE(*focused);
        EXPECT_EQ((*focused)->processIdentifier(), pid);
        auto value = (*focused)->value();
        ASSERT_TRUE(value) << value.error().description;
        EXPECT_EQ(*value, "Met");
    }
}

// The gesture's keys are grabbed while they are down, and a GTK window
// counts that as losing the focus: its field reports that it lost the focus,
// though its window stays in front. Asked then, the field is still the
// focused element; once another window is in front, it is not.
TEST_F(AtspiAccessibilityTest, AKeyboardGrabLeavesTheFieldTheFocusedElementWhileItsWindowStaysInFront) {
    startDesktop();
    PARLOWEN_REQUIRE_OR_SKIP(testsupport::gtkEntryAvailable(desktop.environment()));
    auto entry = testsupport::openGtkEntry(desktop.environment(), desktop.sandbox().root() / "zenity.log", "Met");
    ASSERT_TRUE(entry) << entry.error().description;
    const pid_t pid = entry->pid();
    std::atomic<pid_t> front = pid;
    AtspiAccessibility inFront(desktop.environment(), [&] { return std::optional<pid_t>(front.load()); });
    auto fieldHasFocus = [&] {
        for (const auto& e : testsupport::shownElements(pid))
            if (e.role == "text" && e.focused) return true;
        return false;
    };
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            auto e = inFront.focusedElement();
            return e && *e && (*e)->processIdentifier() == pid;
        },
        30s)) << entry->output();

    Display* display = XOpenDisplay(desktop.environment().value("DISPLAY").c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(display, False);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !fieldHasFocus(); }, 10s)) << "the grab took no focus";
    auto focused = inFront.focusedElement();
    front = 1;  // another window in front
    auto elsewhere = inFront.focusedElement();
    XUngrabKeyboard(display, CurrentTime);
    XCloseDisplay(display);

    ASSERT_TRUE(focused) << focused.error().description;
    ASSERT_TRUE(*focused) << "no focused element during the grab";
    EXPECT_EQ((*focused)->processIdentifier(), pid);
    EXPECT_EQ((*focused)->value(), "Met");
    ASSERT_TRUE(elsewhere) << elsewhere.error().description;
    EXPECT_FALSE(*elsewhere && (*elsewhere)->processIdentifier() == pid);
}

// Our own program with its accessibility bridge on the bus, registered
// before the application that has the focus: a focus query never asks our
// own bridge (which answers on the thread that is asking, so it could only
// time out) and returns far below the messaging timeout.
TEST(AtspiAccessibilityOwnBridge, AFocusQueryNeverWaitsForOurOwnBridge) {
    if (!testsupport::onDisplayChild()) {
        testsupport::DesktopSession desktop;
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        ASSERT_TRUE(AtspiAccessibility(desktop.environment()).requestTrust());
        return testsupport::runCurrentTestOnDisplay(desktop.environment(), 90s);
    }
    // The test main made the application; the fixture switched its bridge on.
    QWidget own;
    own.setAttribute(Qt::WA_ShowWithoutActivating);
    own.show();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return own.isVisible(); }));

    testsupport::TempDir dir;
    auto other = testsupport::Process::spawn({PARLOWEN_TEST_TEXT_WINDOW, "--focus", "line"},
                                             Environment::fromProcess(), {.outputFile = dir / "window.log"});
    ASSERT_TRUE(other) << other.error().description;
    ASSERT_TRUE(testsupport::pumpUntil([&] { return other->output().find("ready window=") != std::string::npos; },
                                       20s))
        << other->output();

    constexpr auto kTimeout = 2s;
    AtspiAccessibility ax(Environment::fromProcess());
    ax.setMessagingTimeout(kTimeout);
    auto focusedInOther = [&] {
        auto e = ax.focusedElement();
        return e && *e && (*e)->processIdentifier() == other->pid();
    };
    ASSERT_TRUE(testsupport::pumpUntil(focusedInOther, 30s));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(focusedInOther());
    auto took = std::chrono::steady_clock::now() - start;
    // Far below: asking our own bridge costs the whole timeout each time.
    EXPECT_LT(took, kTimeout / 2);
}

// The socket path of the accessibility bus that this process's session bus
// hands out; empty when it does not answer.
std::string accessibilityBusPath() {
    auto r = testsupport::runProcess(
        {"dbus-send", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
        Environment::fromProcess());
    for (const std::string key : {"unix:path=", "unix:abstract="}) {
        auto at = r.out.find(key);
        if (at == std::string::npos) continue;
        at += key.size();
        const auto end = r.out.find_first_of(",\"", at);
        return (key == "unix:abstract=" ? "@" : "") + r.out.substr(at, end - at);
    }
    return "";
}

// Records every socket that the default GLib main context polls, the one
// the main thread's loop runs, whose far end is the accessibility bus or the
// application `app` (its direct connection): any such socket is served by
// the main thread, where libatspi's handlers must never run.
class MainLoopAtspiSockets {
public:
    explicit MainLoopAtspiSockets(std::string busPath) : busPath_(std::move(busPath)) {
        original_ = g_main_context_get_poll_func(g_main_context_default());
        current_ = this;
        g_main_context_set_poll_func(g_main_context_default(), &MainLoopAtspiSockets::poll);
    }
    ~MainLoopAtspiSockets() {
        g_main_context_set_poll_func(g_main_context_default(), original_);
        current_ = nullptr;
    }
    MainLoopAtspiSockets(const MainLoopAtspiSockets&) = delete;
    MainLoopAtspiSockets& operator=(const MainLoopAtspiSockets&) = delete;

    void watchApplication(pid_t app) {
        std::lock_guard lock(mutex_);
        app_ = app;
    }
    std::set<std::string> found() const {
        std::lock_guard lock(mutex_);
        return found_;
    }

private:
    static gint poll(GPollFD* fds, guint count, gint timeout) {
        MainLoopAtspiSockets* self = current_;
        if (self)
            for (guint i = 0; i < count; ++i) self->check(fds[i].fd);
        return (self ? self->original_ : g_poll)(fds, count, timeout);
    }

    void check(int fd) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX) return;
        const std::size_t pathBytes = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        std::string path(peer.sun_path, ::strnlen(peer.sun_path, pathBytes));
        if (pathBytes > 0 && peer.sun_path[0] == '\0') path = "@" + std::string(peer.sun_path + 1, pathBytes - 1);
        ucred credentials{};
        socklen_t credentialsLength = sizeof credentials;
        const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) == 0;
        std::lock_guard lock(mutex_);
        if (!busPath_.empty() && path == busPath_)
            found_.insert("the accessibility bus");
        else if (known && app_ > 0 && credentials.pid == app_)
            found_.insert("the application's direct connection");
    }

    static inline MainLoopAtspiSockets* current_ = nullptr;
    const std::string busPath_;
    GPollFunc original_ = nullptr;
    mutable std::mutex mutex_;
    pid_t app_ = 0;
    std::set<std::string> found_;
};

// A GTK program sends events and answers queries while the Qt main loop
// runs: libatspi's connections (the accessibility bus, opened when this
// process first asks, and the direct connection it opens to the program)
// are served on the AT-SPI thread only, never by the main thread's loop,
// and the loop never stops turning.
TEST(AtspiAccessibilityMainLoop, ServesNoneOfLibatspisConnections) {
    if (!testsupport::onDisplayChild()) {
        testsupport::DesktopSession desktop;
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        PARLOWEN_REQUIRE_OR_SKIP(testsupport::gtkEntryAvailable(desktop.environment()));
        ASSERT_TRUE(AtspiAccessibility(desktop.environment()).requestTrust());
        return testsupport::runCurrentTestOnDisplay(desktop.environment(), 120s);
    }
    const Environment env = Environment::fromProcess();
    const std::string busPath = accessibilityBusPath();
    ASSERT_FALSE(busPath.empty()) << "the session bus names no accessibility bus";
    // Watching before libatspi opens anything.
    MainLoopAtspiSockets sockets(busPath);
    testsupport::MainLoopWatchdog watchdog(10s);
    AtspiAccessibility ax(env);
    testsupport::FocusedFieldReader reader(ax);

    testsupport::TempDir dir;
    auto entry = testsupport::openGtkEntry(env, dir / "zenity.log", "Typed");
    ASSERT_TRUE(entry) << entry.error().description;
    sockets.watchApplication(entry->pid());
    ASSERT_TRUE(testsupport::pumpUntil([&] { return reader.valueOf(entry->pid()) == "Typed"; }, 30s))
        << "the GTK entry's field was never read\n"
        << entry->output();

    // Each key sends text, caret and selection events while the field is
    // read (GTK selects the whole text when the entry takes the focus).
    auto typing = testsupport::Process::spawn(
        {"xdotool", "key", "End", "type", "--delay", "15", " while it was read"}, env);
    ASSERT_TRUE(typing) << typing.error().description;
    EXPECT_TRUE(testsupport::pumpUntil(
        [&] { return reader.valueOf(entry->pid()) == "Typed while it was read"; }, 60s))
        << reader.valueOf(entry->pid()).value_or("<nothing read>");

    const auto served = sockets.found();
    std::string list;
    for (const auto& s : served) list += "\n  " + s;
    EXPECT_TRUE(served.empty()) << "the main thread's loop served libatspi's connections:" << list;
}

}  // namespace
}  // namespace platform

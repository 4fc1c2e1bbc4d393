// Windows on every virtual desktop, on real desktops: the hints on a bare X
// display, then the user switching desktops under openbox and under KDE's
// compositor (KWin on Wayland, with and without its scripts), with
// all_desktops_helper's windows.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/Environment.h"
#include "platform/testsupport/HelperOutput.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/testsupport/Services.h"
#include "platform/testsupport/X11Desktops.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/FloatingPanel.h"
#include "platform/ui/KWinDesktopFollower.h"

namespace platform::ui {
namespace {

using namespace std::chrono_literals;
using testsupport::kX11EveryDesktop;
using testsupport::outputField;
using testsupport::X11WindowPlace;

constexpr const char* kSticky = "_NET_WM_STATE_STICKY";
constexpr const char* kAbove = "_NET_WM_STATE_ABOVE";

// The helper's windows: those on every desktop, and the one that is not.
const std::vector<std::string> kJoined{"panel", "keyable", "window", "plain"};
const std::vector<std::string> kOrdinary{"window", "plain"};
const std::vector<std::string> kPanels{"panel", "keyable"};
const std::vector<std::string> kAboveOthers{"panel", "keyable", "plain"};
const std::map<std::string, std::string> kTitles{{"panel", "Panel"},         {"keyable", "Keyable panel"},
                                                 {"window", "Window"},       {"plain", "Plain window"},
                                                 {"left", "Left behind"}};

// No window manager: what the program writes is what the window carries.
TEST(AllDesktopsOnX11, EveryShowCarriesTheHintsBesideQtsOwnStates) {
    if (!testsupport::onDisplayChild()) {
        testsupport::XvfbDisplay display;
        PARLOWEN_REQUIRE_OR_SKIP(display.start());
        return testsupport::runCurrentTestOnDisplay(display.environment());
    }
    const std::string display = Environment::fromProcess().value("DISPLAY");
    FloatingPanel panel;  // kept above other windows: Qt states that in the same property
    QWidget plain(nullptr, Qt::Window);
    QWidget other(nullptr, Qt::Window);
    joinAllDesktops(panel);
    joinAllDesktops(plain);
    joinAllDesktops(plain);  // twice is once
    EXPECT_TRUE(joinsAllDesktops(panel));
    EXPECT_FALSE(joinsAllDesktops(other));

    auto placeOf = [&](QWidget& w) { return testsupport::x11WindowPlace(display, w.winId()); };
    auto expectJoined = [&](QWidget& w, std::vector<std::string> states) {
        X11WindowPlace place = placeOf(w);
        EXPECT_EQ(place.desktop, kX11EveryDesktop) << w.windowTitle().toStdString();
        std::sort(place.states.begin(), place.states.end());
        std::sort(states.begin(), states.end());
        EXPECT_EQ(place.states, states) << w.windowTitle().toStdString();
    };
    const std::vector<std::string> panelStates{kAbove, "_NET_WM_STATE_STAYS_ON_TOP", kSticky};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first show" : "shown again");
        panel.orderFrontRegardless();
        plain.show();
        other.show();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return placeOf(panel).viewable && placeOf(plain).viewable; }));
        expectJoined(panel, panelStates);
        expectJoined(plain, {kSticky});
        EXPECT_EQ(placeOf(other).desktop, std::nullopt);
        EXPECT_FALSE(placeOf(other).hasState(kSticky));

        panel.orderOut();
        plain.hide();
        other.hide();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return !placeOf(panel).viewable && !placeOf(plain).viewable; }));
        for (QWidget* w : {static_cast<QWidget*>(&panel), &plain}) testsupport::x11WithdrawPlace(display, w->winId());
    }
}

// all_desktops_helper, its commands on a pipe.
class Helper {
public:
    explicit Helper(const testsupport::ServiceFixture& session, std::vector<std::string> arguments = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        commands_ = fds[1];
        arguments.insert(arguments.begin(), ALL_DESKTOPS_HELPER);
        auto started = session.spawn(arguments, {.outputFile = session.sandbox().root() / "helper.log",
                                                 .extraFds = {fds[0]}});
        ::close(fds[0]);
        if (started) process_ = std::move(*started);
    }
    ~Helper() {
        if (commands_ >= 0) ::close(commands_);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    std::string output() const { return process_.output(); }
    // Waits for the `nth` line (1-based) that starts with `word`.
    bool waitFor(const std::string& word, int nth = 1) const {
        return testsupport::waitUntil([&] { return count(word) >= nth; }, 30s);
    }
    // Sends "cycle", "present", "bring" or "follows" and waits for its answer.
    bool send(const std::string& command) { return sendAfter(command, {}); }
    // The same, with the helper held still while `meanwhile` runs and the
    // command is sent, as a busy program is: it then hears of what happened
    // meanwhile only together with the command.
    bool sendAfter(const std::string& command, const std::function<bool()>& meanwhile) {
        const std::string answer = command == "cycle"     ? "cycled"
                                   : command == "present" ? "presented"
                                   : command == "bring"   ? "brought"
                                                          : command;
        const int before = count(answer);
        const std::string line = command + "\n";
        if (meanwhile) {
            if (::kill(process_.pid(), SIGSTOP) != 0) return false;
            const bool done = meanwhile();
            const bool written = ::write(commands_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::kill(process_.pid(), SIGCONT);
            if (!done || !written) return false;
        } else if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        return waitFor(answer, before + 1);
    }
    // Whether the window `key` follows the user, as the helper last answered "follows".
    std::optional<bool> follows(const std::string& key) {
        if (!send("follows")) return std::nullopt;
        std::istringstream lines(output());
        std::string last;
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("follows ")) last = line;
        return outputField(last, "follows", key) == "1";
    }
    // Ends its input, as the program quits; true once it has exited.
    bool end() {
        if (commands_ >= 0) ::close(commands_);
        commands_ = -1;
        return process_.waitForExit(std::chrono::milliseconds(20000));
    }
    // The window `key` as the last answer names it: closing a window ends
    // its native window, and showing it again makes a new one.
    unsigned long window(const std::string& key) const {
        std::istringstream lines(output());
        std::string last;
        for (std::string line; std::getline(lines, line);) {
            const std::string word = line.substr(0, line.find(' '));
            if (word == "shown" || word == "cycled" || word == "presented" || word == "brought") last = line;
        }
        return std::stoul(outputField(last, last.substr(0, last.find(' ')), key));
    }

private:
    int count(const std::string& word) const {
        const std::string out = "\n" + output();
        int n = 0;
        for (auto at = out.find("\n" + word + " "); at != std::string::npos; at = out.find("\n" + word + " ", at + 1))
            ++n;
        return n;
    }

    int commands_ = -1;
    testsupport::Process process_;
};

// openbox keeps a window that is on every desktop on screen through a
// switch and unmaps the others; it writes the window's desktop itself.
TEST(AllDesktopsOnX11, TheWindowsFollowTheUserToEachDesktopUnderOpenbox) {
    testsupport::DesktopSession desktop(testsupport::WindowManagerKind::openbox);
    PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
    const std::string display = desktop.display().displayName();
    const auto counted = testsupport::x11SetDesktopCount(display, 3);
    ASSERT_TRUE(counted) << counted.error().description;
    Helper helper(desktop);
    ASSERT_TRUE(helper.waitFor("shown")) << helper.output();

    auto place = [&](const std::string& key) { return testsupport::x11WindowPlace(display, helper.window(key)); };
    auto viewable = [&](const std::string& key) { return place(key).viewable; };
    auto expectOnEveryDesktop = [&](const std::string& when) {
        for (const auto& key : kJoined) {
            testsupport::waitUntil([&] { return viewable(key) && place(key).desktop == kX11EveryDesktop; }, 10s);
            EXPECT_TRUE(viewable(key)) << key << ", " << when;
            EXPECT_EQ(place(key).desktop, kX11EveryDesktop) << key << ", " << when;
        }
    };
    expectOnEveryDesktop("first shown");
    ASSERT_TRUE(testsupport::waitUntil([&] { return viewable("left"); }, 10s));
    EXPECT_EQ(place("left").desktop, 0u);

    const auto second = testsupport::x11SwitchToDesktop(display, 1);
    ASSERT_TRUE(second) << second.error().description;
    EXPECT_TRUE(testsupport::waitUntil([&] { return !viewable("left"); }, 10s)) << "the control stayed on screen";
    expectOnEveryDesktop("after the switch to desktop 2");

    // Hidden and shown again at once, on the new desktop: the window manager
    // finishes withdrawing each window, taking its hints off, after the
    // window has mapped again. Those kept above others stay so.
    ASSERT_TRUE(helper.send("cycle")) << helper.output();
    expectOnEveryDesktop("shown again");
    for (const auto& key : kAboveOthers)
        EXPECT_TRUE(testsupport::waitUntil([&] { return place(key).hasState(kAbove); }, 10s)) << key;

    const auto third = testsupport::x11SwitchToDesktop(display, 2);
    ASSERT_TRUE(third) << third.error().description;
    EXPECT_TRUE(testsupport::waitUntil([&] { return !viewable("left"); }, 10s));
    expectOnEveryDesktop("after the switch to desktop 3");
}

// A window shown without the keyboard, under window managers that do not
// leave the keyboard where it is by its user time alone: IceWM and Fluxbox
// give every new window the keyboard, matchbox too while it stacks the
// window under the full-screen one the user is in. Where the manager
// stacks windows, the keyboard stays with the user's window and "Quiet"
// comes up in front of it; where it shows one window at a time, "Quiet"
// comes in front with the keyboard. Either way it is in view, never given
// the keyboard while hidden, and a click into it, or the user's switching
// to it, then gives it the keyboard.
struct ShownUnder {
    const char* name;
    testsupport::WindowManagerKind kind;
    bool keyboardStays;
};
void PrintTo(const ShownUnder& c, std::ostream* out) { *out << c.name; }

class AWindowShownWithoutTheKeyboard : public ::testing::TestWithParam<ShownUnder> {};

TEST_P(AWindowShownWithoutTheKeyboard, IsInViewAndLeavesTheKeyboardWithTheUserWhereTheWindowManagerStacksWindows) {
    testsupport::DesktopSession desktop(GetParam().kind);
    PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
    const std::string display = desktop.display().displayName();
    Helper helper(desktop);
    ASSERT_TRUE(helper.waitFor("shown")) << helper.output();
    const auto windowNamed = [&](const std::string& name) {
        unsigned long found = 0;
        testsupport::waitUntil(
            [&] {
                auto listed = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
                found = listed.ok() && !listed.out.empty() ? std::stoul(listed.out) : 0;
                return found != 0;
            },
            10s);
        return found;
    };
    // The user works in another program.
    auto terminal = desktop.spawn({"xterm", "-title", "The user's terminal"});
    ASSERT_TRUE(terminal) << terminal.error().description;
    const unsigned long user = windowNamed("The user's terminal");
    ASSERT_NE(user, 0u) << "the terminal did not show";
    testsupport::x11Activate(display, user);
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::x11ActiveWindow(display) == user; }, 10s));

    ASSERT_TRUE(helper.send("quiet")) << helper.output();
    const unsigned long quiet = windowNamed("Quiet");
    ASSERT_NE(quiet, 0u) << helper.output();
    const auto stackedAboveTheUser = [&] {
        const auto stacking = testsupport::x11Stacking(display);
        const auto at = std::find(stacking.begin(), stacking.end(), quiet);
        return at != stacking.end() && std::find(at, stacking.end(), user) == stacking.end();
    };
    const auto nameOf = [&](unsigned long window) {
        auto named = desktop.run({"xdotool", "getwindowname", std::to_string(window)});
        return "\"" + named.out.substr(0, named.out.find('\n')) + "\" (" + std::to_string(window) + ")";
    };
    const unsigned long expected = GetParam().keyboardStays ? user : quiet;
    const bool settled = testsupport::waitUntil(
        [&] { return stackedAboveTheUser() && testsupport::x11ActiveWindow(display) == expected; }, 10s);
    EXPECT_TRUE(stackedAboveTheUser()) << "\"Quiet\" is hidden under the user's window";
    EXPECT_EQ(testsupport::x11ActiveWindow(display), expected)
        << (GetParam().keyboardStays ? "the user's window lost the keyboard" : "\"Quiet\" is not in front with it")
        << " to " << nameOf(testsupport::x11ActiveWindow(display));
    if (!settled) return;

    // The user goes to it: it takes the keyboard.
    if (GetParam().keyboardStays) {
        auto clicked = desktop.run({"xdotool", "mousemove", "--window", std::to_string(quiet), "20", "20", "click", "1"});
        ASSERT_TRUE(clicked.ok()) << clicked.describe();
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::x11ActiveWindow(display) == quiet; }, 10s))
            << "a click into \"Quiet\" did not give it the keyboard";
    }
    testsupport::x11Activate(display, user);
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::x11ActiveWindow(display) == user; }, 10s));
    testsupport::x11Activate(display, quiet);
    EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::x11ActiveWindow(display) == quiet; }, 10s))
        << "switching to \"Quiet\" did not give it the keyboard";
}

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, AWindowShownWithoutTheKeyboard,
    ::testing::Values(ShownUnder{"icewm", testsupport::WindowManagerKind::icewm, true},
                      ShownUnder{"fluxbox", testsupport::WindowManagerKind::fluxbox, true},
                      ShownUnder{"openbox", testsupport::WindowManagerKind::openbox, true},
                      ShownUnder{"matchbox", testsupport::WindowManagerKind::matchbox, false}),
    [](const auto& info) { return std::string(info.param.name); });

using Workspace = testsupport::KWinSession::Workspace;

// Whether each of `keys` is on the current desktop.
bool shownOnCurrent(const Workspace& w, const std::vector<std::string>& keys) {
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
        const auto* window = w.window(kTitles.at(key));
        return window && window->shownOn(w.currentDesktop);
    });
}

// Whether every window that joined is on every desktop.
bool allJoined(const Workspace& w) {
    return std::all_of(kJoined.begin(), kJoined.end(), [&](const std::string& key) {
        const auto* window = w.window(kTitles.at(key));
        return window && window->onAllDesktops;
    });
}

// The workspace once every window of the helper is managed and `settled`
// holds, or the last one seen.
Workspace settledWorkspace(const testsupport::KWinSession& kwin, const std::function<bool(const Workspace&)>& settled) {
    Workspace found;
    testsupport::waitUntil(
        [&] {
            auto now = kwin.workspace();
            if (!now) return false;
            found = *now;
            for (const auto& [key, title] : kTitles)
                if (!found.window(title)) return false;
            return settled(found);
        },
        20s);
    return found;
}

std::string describe(const Workspace& w) {
    std::string text = "current desktop " + std::to_string(w.currentDesktop) + ":";
    for (const auto& window : w.windows)
        text += " [" + window.caption + " on " + std::to_string(window.desktop) +
                (window.onAllDesktops ? ", every desktop" : "") + "]";
    return text;
}

// Whether KWin has the script of the windows titled `title` loaded.
bool scriptLoaded(const testsupport::KWinSession& kwin, const std::string& title) {
    auto reply = kwin.run({"gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
                           "--method", "org.kde.kwin.Scripting.isScriptLoaded", kwinFollowScriptName(title)});
    return reply.ok() && reply.out.find("true") != std::string::npos;
}

// KWin, with its permission checks on as on a user's desktop, takes the
// helper's scripts: its ordinary windows are on every desktop like its
// panels, from their first show and again each time they are shown; the
// window that did not join stays behind. Once the helper quits its scripts
// are gone from KWin.
TEST(AllDesktopsOnWayland, KWinKeepsEveryWindowThatJoinedOnEveryDesktop) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    ASSERT_TRUE(kwin.setDesktopCount(2));
    Helper helper(kwin);
    ASSERT_TRUE(helper.waitFor("shown")) << helper.output();

    auto first = settledWorkspace(kwin, allJoined);
    EXPECT_TRUE(allJoined(first)) << describe(first);
    EXPECT_FALSE(first.window("Left behind")->onAllDesktops) << describe(first);
    for (const auto& key : kJoined) EXPECT_EQ(helper.follows(key), true) << key << "\n" << helper.output();
    EXPECT_EQ(helper.follows("left"), false);
    for (const auto& key : kOrdinary) EXPECT_TRUE(scriptLoaded(kwin, kTitles.at(key))) << key;

    ASSERT_TRUE(kwin.switchToDesktop(2));
    auto switched = settledWorkspace(kwin, [](const Workspace& w) { return w.currentDesktop == 2; });
    ASSERT_EQ(switched.currentDesktop, 2);
    EXPECT_TRUE(shownOnCurrent(switched, kJoined)) << describe(switched);
    EXPECT_FALSE(shownOnCurrent(switched, {"left"})) << describe(switched);

    // Hidden and shown again: new windows to KWin, on every desktop as well.
    ASSERT_TRUE(helper.send("cycle")) << helper.output();
    auto cycled = settledWorkspace(kwin, [&](const Workspace& w) { return allJoined(w) && shownOnCurrent(w, kJoined); });
    EXPECT_TRUE(allJoined(cycled)) << describe(cycled);
    ASSERT_TRUE(kwin.switchToDesktop(1));
    auto back = settledWorkspace(kwin, [](const Workspace& w) { return w.currentDesktop == 1; });
    EXPECT_TRUE(shownOnCurrent(back, kJoined)) << describe(back);

    ASSERT_TRUE(helper.end()) << helper.output();
    for (const auto& key : kOrdinary) EXPECT_FALSE(scriptLoaded(kwin, kTitles.at(key))) << key << " stayed loaded";
}

// Runs `text` as KWin's script `name`, as the desktop's own tools do.
::testing::AssertionResult runKWinScript(const testsupport::KWinSession& kwin, const std::string& name,
                                         const std::string& text) {
    const auto script = kwin.sandbox().root() / (name + ".js");
    std::ofstream(script) << text;
    auto call = [&](const std::string& method, std::vector<std::string> arguments) {
        std::vector<std::string> argv{"gdbus",         "call",   "--session", "--dest", "org.kde.KWin",
                                      "--object-path", "/Scripting", "--method", "org.kde.kwin.Scripting." + method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return kwin.run(argv);
    };
    (void)call("unloadScript", {name});
    auto loaded = call("loadScript", {script.string(), name});
    if (!loaded.ok()) return ::testing::AssertionFailure() << "KWin did not load the script: " << loaded.describe();
    auto started = call("start", {});
    if (!started.ok()) return ::testing::AssertionFailure() << "KWin did not start the script: " << started.describe();
    return ::testing::AssertionSuccess();
}

// The user takes windows off every desktop as from their window menu: a
// script sets what that menu sets, as KWin's own pager would.
::testing::AssertionResult takeOffEveryDesktop(const testsupport::KWinSession& kwin,
                                               const std::vector<std::string>& titles) {
    std::string list;
    for (const auto& title : titles) list += (list.empty() ? "\"" : ", \"") + title + "\"";
    return runKWinScript(kwin, "parlowen-test-take-off",
                         "var titles = [" + list + "];\n"
                         "workspace.clientList().forEach(function (c) {\n"
                         "    if (titles.indexOf(String(c.caption)) >= 0) c.onAllDesktops = false; });\n");
}

// The user clicks into the window titled `title`; true once KWin has it active.
::testing::AssertionResult clickInto(const testsupport::KWinSession& kwin, const std::string& title) {
    auto ran = runKWinScript(kwin, "parlowen-test-click",
                             "workspace.clientList().forEach(function (c) {\n"
                             "    if (String(c.caption) === \"" + title + "\") workspace.activeClient = c; });\n");
    if (!ran) return ran;
    std::string active;
    if (testsupport::waitUntil([&] {
            auto w = kwin.workspace();
            return w && (active = w->activeCaption) == title;
        }, 10s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "KWin's active window is \"" << active << "\", not \"" << title << "\"";
}

// The user takes two windows KWin keeps on every desktop off them and
// switches desktops: they stay behind, until the program asks for them
// (bringToCurrentDesktop, or showing them again), when KWin brings them over
// and they stay off every desktop, as the user chose. Those in view stay put.
// The program is busy as the user switches: it learns that its window is no
// longer the active one only as it is asked to show it.
TEST(AllDesktopsOnWayland, WindowsTheUserTookOffEveryDesktopComeOverWhenTheProgramAsksForThem) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    ASSERT_TRUE(kwin.setDesktopCount(2));
    Helper helper(kwin);
    ASSERT_TRUE(helper.waitFor("shown")) << helper.output();
    auto first = settledWorkspace(kwin, allJoined);
    ASSERT_TRUE(allJoined(first)) << describe(first);

    std::vector<std::string> titles;
    for (const auto& key : kOrdinary) titles.push_back(kTitles.at(key));
    ASSERT_TRUE(takeOffEveryDesktop(kwin, titles));
    auto takenOff = settledWorkspace(kwin, [&](const Workspace& w) {
        return std::none_of(titles.begin(), titles.end(), [&](const auto& t) { return w.window(t)->onAllDesktops; });
    });
    for (const auto& title : titles) ASSERT_EQ(takenOff.window(title)->desktop, 1) << describe(takenOff);

    struct Step {
        const char* command;
        int desktop;
    };
    for (const Step step : {Step{"bring", 2}, Step{"present", 1}}) {
        SCOPED_TRACE(step.command);
        Workspace switched;
        ASSERT_TRUE(helper.sendAfter(step.command, [&] {
            if (!kwin.switchToDesktop(step.desktop)) return false;
            switched = settledWorkspace(kwin, [&](const Workspace& w) { return w.currentDesktop == step.desktop; });
            return switched.currentDesktop == step.desktop;
        })) << describe(switched) << "\n" << helper.output();
        EXPECT_FALSE(shownOnCurrent(switched, kOrdinary)) << describe(switched);

        auto brought = settledWorkspace(kwin, [&](const Workspace& w) { return shownOnCurrent(w, kJoined); });
        EXPECT_TRUE(shownOnCurrent(brought, kJoined)) << describe(brought);
        for (const auto& title : titles) EXPECT_FALSE(brought.window(title)->onAllDesktops) << describe(brought);
        EXPECT_EQ(brought.window("Left behind")->desktop, 1) << describe(brought);
        for (const auto& key : kPanels) EXPECT_TRUE(brought.window(kTitles.at(key))->onAllDesktops) << describe(brought);
    }
}

// Without a follower (a compositor that takes no scripts) KWin puts a
// panel's notification surface on every desktop, and an ordinary window
// stays where it was mapped and comes over when it is shown again.
TEST(AllDesktopsOnWayland, WithoutAFollowerPanelsAreOnEveryDesktopAndWindowsComeOverWhenShown) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    ASSERT_TRUE(kwin.setDesktopCount(2));
    Helper helper(kwin, {"--no-follower"});
    ASSERT_TRUE(helper.waitFor("shown")) << helper.output();
    for (const auto& key : kPanels) EXPECT_EQ(helper.follows(key), true) << key;
    for (const auto& key : kOrdinary) EXPECT_EQ(helper.follows(key), false) << key;

    auto shown = shownOnCurrent;
    auto workspace = [&](const std::function<bool(const Workspace&)>& settled) {
        return settledWorkspace(kwin, settled);
    };

    auto first = workspace([&](const Workspace& w) { return shown(w, kJoined); });
    EXPECT_TRUE(shown(first, kJoined)) << describe(first);
    for (const auto& key : kPanels) EXPECT_TRUE(first.window(kTitles.at(key))->onAllDesktops) << describe(first);

    ASSERT_TRUE(kwin.switchToDesktop(2));
    auto switched = workspace([](const Workspace& w) { return w.currentDesktop == 2; });
    ASSERT_EQ(switched.currentDesktop, 2);
    EXPECT_TRUE(shown(switched, kPanels)) << describe(switched);
    // What a client cannot change: its ordinary windows stay behind.
    for (const auto& key : kOrdinary) EXPECT_EQ(switched.window(kTitles.at(key))->desktop, 1) << describe(switched);

    // Shown again while still shown on the other desktop: they come over,
    // and a window that is not on every desktop stays where it is.
    ASSERT_TRUE(helper.send("present")) << helper.output();
    auto presented = workspace([&](const Workspace& w) { return shown(w, kJoined); });
    EXPECT_TRUE(shown(presented, kJoined)) << describe(presented);
    EXPECT_EQ(presented.window("Left behind")->desktop, 1) << describe(presented);

    // Hidden, then shown again on another desktop.
    ASSERT_TRUE(kwin.switchToDesktop(1));
    ASSERT_TRUE(helper.send("cycle")) << helper.output();
    auto cycled = workspace([&](const Workspace& w) { return w.currentDesktop == 1 && shown(w, kJoined); });
    EXPECT_TRUE(shown(cycled, kJoined)) << describe(cycled);
    for (const auto& key : kPanels) EXPECT_TRUE(cycled.window(kTitles.at(key))->onAllDesktops) << describe(cycled);
}

// KWin makes every new window the active one. A window the program shows
// without the keyboard leaves it with the window the user is in, each time
// it is shown; once the user has clicked into it, or opens it as usual,
// it has the keyboard: only the one show is handed back.
TEST(AllDesktopsOnWayland, AWindowShownWithoutTheKeyboardLeavesItWithTheWindowTheUserIsIn) {
    testsupport::KWinSession kwin;
    PARLOWEN_REQUIRE_OR_SKIP(kwin.start());
    Helper helper(kwin);
    ASSERT_TRUE(helper.waitFor("shown")) << helper.output();
    auto first = settledWorkspace(kwin, allJoined);
    ASSERT_TRUE(allJoined(first)) << describe(first);

    // Once KWin has the window: the active window then.
    auto activeOnceShown = [&] {
        Workspace now = settledWorkspace(kwin, [](const Workspace& w) { return w.window("Quiet") != nullptr; });
        EXPECT_TRUE(now.window("Quiet")) << describe(now);
        return now.activeCaption;
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("shown without the keyboard, round " + std::to_string(round));
        ASSERT_TRUE(clickInto(kwin, "Window"));
        ASSERT_TRUE(helper.send("quiet")) << helper.output();
        EXPECT_EQ(activeOnceShown(), "Window");
        ASSERT_TRUE(clickInto(kwin, "Quiet"));
        ASSERT_TRUE(helper.send("hidequiet")) << helper.output();
        ASSERT_TRUE(testsupport::waitUntil([&] {
            auto w = kwin.workspace();
            return w && !w->window("Quiet");
        }, 10s));
    }
    ASSERT_TRUE(clickInto(kwin, "Window"));
    ASSERT_TRUE(helper.send("showquiet")) << helper.output();
    EXPECT_EQ(activeOnceShown(), "Quiet") << "a show with the keyboard was handed back";
}

}  // namespace
}  // namespace platform::ui

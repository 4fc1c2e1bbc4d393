// The Preferences window and the permission pre-screen through the whole
// program on a real desktop: the program runs in a child process with its
// menu-bar icon hidden, keys go through XTest, windows are read back from
// the window manager and their contents over the accessibility bus, the way
// a screen reader reads them. The assistive-technology switch starts off,
// so Accessibility is the one permission missing.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "Parlowen/shell/ProgramDesktop.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/FileManagerRecorder.h"
#include "platform/testsupport/LoopbackServer.h"


namespace parlowen {
namespace {

using namespace std::chrono_literals;
using programtest::ProgramDesktopTest;

using Element = testsupport::AccessibleElement;
using testsupport::countShown;
using testsupport::findShown;
using testsupport::focusShown;
using testsupport::shownElements;

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

class PreferencesDesktopTest : public ProgramDesktopTest {
protected:
    PreferencesDesktopTest() : ProgramDesktopTest(testsupport::WindowManagerKind::openbox) {}

    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        PARLOWEN_REQUIRE_OR_SKIP(sound.start());
        PARLOWEN_REQUIRE_OR_SKIP(keyring.start());
        environment = desktop.environment().with("PULSE_SERVER", sound.serverPath()).with("PARLOWEN_LOG_STDERR", "1");
        // This process reads the program's windows over the desktop's accessibility bus.
        readAccessibilityOfTheDesktop();
                platform::JsonFileUserDefaults defaults(settingsFile());
        PreferencesStore preferences(defaults, {});
        preferences.hasCompletedFirstRun.set(true);
        preferences.hideMenuBarIcon.set(true);
    }

    bool accessibilityOn() {
        auto r = desktop.run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                              "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"});
        return r.out.find("true") != std::string::npos;
    }
    void setAccessibility(bool on) {
        auto r = desktop.run({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                              "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                              on ? "<true>" : "<false>"});
        ASSERT_TRUE(r.ok()) << r.describe();
    }

    // The visible top-level window titled `title`, if any.
    std::optional<std::string> window(const std::string& title) {
        auto r = desktop.run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        if (!r.ok() || r.out.empty()) return std::nullopt;
        return r.out.substr(0, r.out.find('\n'));
    }
    std::optional<Geometry> geometry(const std::string& id) {
        auto r = desktop.run({"xdotool", "getwindowgeometry", "--shell", id});
        if (!r.ok()) return std::nullopt;
        std::map<std::string, int> v;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos && line.substr(0, eq) != "SCREEN")
                v[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        return Geometry{v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]};
    }
    // Waits until what the program shows satisfies `condition`; the last read stays in `shown`.
    bool waitForShown(pid_t pid, const std::function<bool(const std::vector<Element>&)>& condition,
                      std::chrono::milliseconds timeout = 20s) {
        return testsupport::waitUntil([&] { return condition(shown = shownElements(pid)); }, timeout);
    }
    // A second start hands the running program a reopen request and ends.
    void startAgain() {
        auto again = testsupport::runProcess({PARLOWEN_PROGRAM_UNDER_TEST}, environment, {.timeout = 20s});
        ASSERT_EQ(again.exitCode, 0) << again.describe();
        ASSERT_NE(again.err.find("another instance is running"), std::string::npos) << again.describe();
    }

    // Tab until the element named `name` has the focus (the sidebar's list
    // takes no focus over the accessibility bus).
    bool tabUntilFocused(pid_t pid, const std::string& name) {
        for (int i = 0; i < 60; ++i) {
            if (waitForShown(pid, [&](const auto& e) {
                    return std::any_of(e.begin(), e.end(), [&](const Element& x) { return x.name == name && x.focused; });
                }, 1s))
                return true;
            xdotool({"key", "Tab"});
        }
        return false;
    }

    // Starts the program; a second start opens its Preferences window.
    void launchIntoPreferences(std::optional<testsupport::Process>& program) {
        auto started = startProgram();
        ASSERT_TRUE(started) << started.error().description;
        program.emplace(std::move(*started));
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return program->output().find("event tap started") != std::string::npos || !program->running(); },
            30s))
            << program->output();
        startAgain();
        ASSERT_TRUE(testsupport::waitUntil([&] { return window("Parlowen").has_value(); }, 20s)) << program->output();
    }

    testsupport::KeyringService keyring{desktop.bus()};
    std::vector<Element> shown;
};

TEST_F(PreferencesDesktopTest, PermissionsTabGrantsAccessibilityTheWindowKeepsItsPlaceAndTheGestureShowsThePreScreen) {
    ASSERT_FALSE(accessibilityOn());
    auto program = startProgram();
    ASSERT_TRUE(program) << program.error().description;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return program->output().find("event tap started") != std::string::npos || !program->running(); }, 30s))
        << program->output();
    ASSERT_TRUE(program->running()) << program->output();
    const pid_t pid = program->pid();

    // A second start opens Preferences on General, 820 × 560, centred.
    startAgain();
    std::optional<std::string> id;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (id = window("Parlowen")).has_value(); }, 20s))
        << program->output();
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        auto* general = findShown(e, "General", "list item");
        return general && general->selected;
    })) << testsupport::describeShown(shown);
    auto opened = geometry(*id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->width, 820);
    EXPECT_EQ(opened->height, 560);
    {
        auto display = desktop.run({"xdotool", "getdisplaygeometry"});
        std::istringstream in(display.out);
        int width = 0, height = 0;
        in >> width >> height;
        // The window manager's frame may shift the client a little.
        EXPECT_NEAR(opened->x + opened->width / 2, width / 2, 40) << display.out;
        EXPECT_NEAR(opened->y + opened->height / 2, height / 2, 40) << display.out;
    }
    screenshot("PreferencesOnGeneral");

    // Down ×8 in the sidebar reaches Permissions: Accessibility offers
    // Open Settings, the other three are granted.
    xdotool({"key", "--delay", "60", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        auto* permissions = findShown(e, "Permissions", "list item");
        return permissions && permissions->selected && countShown(e, "Accessibility: denied") == 1;
    })) << testsupport::describeShown(shown);
    for (const char* granted : {"Microphone: granted", "Speech Recognition: granted", "Input Monitoring: granted"})
        EXPECT_EQ(countShown(shown, granted), 1u) << granted << "\n" << testsupport::describeShown(shown);
    EXPECT_EQ(countShown(shown, "Granted", "label"), 3u) << testsupport::describeShown(shown);
    EXPECT_EQ(countShown(shown, "Open Settings", "push button"), 1u) << testsupport::describeShown(shown);
    EXPECT_EQ(countShown(shown, "Request", "push button"), 0u) << testsupport::describeShown(shown);
    screenshot("PreferencesPermissionsAccessibilityOff");

    // Tab to Open Settings; Space turns assistive technologies on and the row green.
    for (int i = 0; i < 12; ++i) {
        xdotool({"key", "Tab"});
        if (waitForShown(pid, [](const auto& e) {
                auto* button = findShown(e, "Open Settings", "push button");
                return button && button->focused;
            }, 2s))
            break;
    }
    auto* button = findShown(shown, "Open Settings", "push button");
    ASSERT_TRUE(button && button->focused) << testsupport::describeShown(shown);
    xdotool({"key", "space"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return accessibilityOn(); }, 20s)) << program->output();
    EXPECT_TRUE(waitForShown(pid, [](const auto& e) {
        return countShown(e, "Accessibility: granted") == 1 && countShown(e, "Granted", "label") == 4;
    })) << testsupport::describeShown(shown);
    screenshot("PreferencesPermissionsAccessibilityOn");

    // Moved, then closed with Ctrl+W: a third start shows it where it was.
    xdotool({"windowmove", *id, "60", "50"});
    std::optional<Geometry> moved;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        moved = geometry(*id);
        return moved && moved->x != opened->x && moved->y != opened->y;
    }, 10s));
    xdotool({"key", "ctrl+w"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window("Parlowen"); }, 10s)) << program->output();
    startAgain();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window("Parlowen").has_value(); }, 20s)) << program->output();
    EXPECT_EQ(geometry(*window("Parlowen")), moved);
    screenshot("PreferencesShownAgainWhereItWas");
    xdotool({"key", "ctrl+w"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return !window("Parlowen"); }, 10s)) << program->output();

    // Accessibility off again: the dictation gesture shows the floating
    // pre-screen, and Escape closes it without turning anything on.
    setAccessibility(false);
    xdotool({"key", "super+shift+d"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return window("Permission needed").has_value(); }, 20s))
        << program->output();
    EXPECT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Accessibility — heads up") == 1; }))
        << testsupport::describeShown(shown);
    {
        auto state = desktop.run({"xprop", "-id", *window("Permission needed"), "_NET_WM_STATE"});
        EXPECT_NE(state.out.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state.out;
    }
    screenshot("AccessibilityPreScreenFromTheGesture");
    xdotool({"key", "Escape"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return !window("Permission needed"); }, 10s)) << program->output();
    EXPECT_FALSE(accessibilityOn()) << "Escape is Not now: nothing was requested";
    EXPECT_NE(program->output().find("; presenting pre-screen"), std::string::npos)
        << "the gesture stopped at the pre-screen\n" << program->output();

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(program->waitForExit(20s)) << program->output();
}

// The Dictation, Per-App and General tabs by keyboard: a recognition hint
// typed and stored; the Cloud (Groq) card chosen, its consent accepted and
// a Groq key taken from the clipboard into the keyring; an installed
// application picked by its name in the chooser, and hints typed into its
// rule; the floating HUD chosen.
TEST_F(PreferencesDesktopTest, DictationGroqPerAppAndGeneralSettingsAreMadeByKeyboard) {
    const auto apps = desktop.sandbox().root() / "fixture/applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "org.example.Editor.desktop") << "[Desktop Entry]\nType=Application\nName=Editor\nExec=true\n";
    environment = environment.with("XDG_DATA_DIRS", (desktop.sandbox().root() / "fixture").string() + ":/usr/share");
    {
        platform::JsonFileUserDefaults defaults(settingsFile());
        PreferencesStore preferences(defaults, {});
        preferences.liveDisplayMode.set(LiveDisplayMode::off);
    }
    const std::string groqKey = "gsk_e2e0123456789abcdefghij";
    ASSERT_TRUE(desktop.run({"xclip", "-selection", "clipboard"}, {.input = groqKey}).ok());
    setAccessibility(true);
    std::optional<testsupport::Process> program;
    ASSERT_NO_FATAL_FAILURE(launchIntoPreferences(program));
    const pid_t pid = program->pid();
    auto isFocused = [&](const std::string& name) {
        return [name](const std::vector<Element>& e) {
            return std::any_of(e.begin(), e.end(), [&](const Element& x) { return x.name == name && x.focused; });
        };
    };
    // Moves the focus to `name` once it is shown, as a screen reader would.
    auto focus = [&](const std::string& name) {
        return testsupport::waitUntil([&] { return focusShown(pid, name); }, 20s) && waitForShown(pid, isFocused(name));
    };
    // Lists and combo boxes take no focus over the bus: Tab reaches them.
    auto tabTo = [&](const std::string& name) { return tabUntilFocused(pid, name); };
    auto selectTab = [&](const std::string& tab, std::vector<std::string> keys) {
        if (!tabTo("Settings sections")) return false;
        keys.insert(keys.begin(), {"key", "--delay", "80"});
        xdotool(keys);
        return waitForShown(pid, [&](const auto& e) {
            auto* item = findShown(e, tab, "list item");
            return item && item->selected;
        });
    };
    // What the settings file stores under `key`, as its JSON text.
    auto stored = [&](const std::string& key) -> std::string {
        platform::JsonFileUserDefaults defaults(settingsFile());
        auto value = defaults.object(key);
        if (!value || !value->get<platform::Bytes>()) return {};
        return platform::toString(*value->get<platform::Bytes>());
    };

    // General → Tips → Dictation; the hint field; "Kubernetes" and Return.
    ASSERT_TRUE(selectTab("Dictation", {"Down", "Down"})) << testsupport::describeShown(shown);
    ASSERT_TRUE(focus("Add a name, term, or phrase…")) << testsupport::describeShown(shown);
    xdotool({"type", "--delay", "40", "Kubernetes"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(testsupport::waitUntil([&] { return settingsText().find("Kubernetes") != std::string::npos; }, 10s))
        << settingsText();
    screenshot("PreferencesDictationHintAdded");

    // The Cloud (Groq) card by keyboard brings up the consent; Return accepts
    // and the Groq section appears, its key field filled from the clipboard.
    ASSERT_TRUE(focus("Cloud (Groq)")) << testsupport::describeShown(shown);
    xdotool({"key", "space"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        return countShown(e, "Cloud dictation (Groq) — heads up", "alert") == 1 && countShown(e, "I understand, continue") == 1;
    })) << testsupport::describeShown(shown) << program->output();
    screenshot("PreferencesDictationGroqConsent");
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        return countShown(e, "Groq API key", "password text") == 1 && countShown(e, "I understand, continue") == 0;
    })) << testsupport::describeShown(shown);
    EXPECT_TRUE(testsupport::waitUntil([&] { return stored("dictationEngineMode") == "\"groq\""; }, 10s))
        << settingsText();
    EXPECT_NE(settingsText().find("dictation-groq"), std::string::npos) << settingsText();
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        return countShown(e, "Pasted from your clipboard — review the value above and click Save.") == 1;
    })) << testsupport::describeShown(shown);
    screenshot("PreferencesDictationGroqKeyPasted");
    ASSERT_TRUE(focus("Groq API key")) << testsupport::describeShown(shown);
    xdotool({"key", "Return"});
    auto keyInKeyring = [&] {
        return desktop.run({"secret-tool", "lookup", "account", "Parlowen", "service", "groq"}).out;
    };
    EXPECT_TRUE(testsupport::waitUntil([&] { return keyInKeyring() == groqKey; }, 20s)) << keyInKeyring();
    EXPECT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Groq API key", "password text") == 0; }))
        << testsupport::describeShown(shown);
    screenshot("PreferencesDictationGroq");

    // Per-App: Add App… opens the chooser of installed applications; their
    // name typed narrows the list to it and Return adds it.
    ASSERT_TRUE(selectTab("Per-App Rules", {"Down", "Down", "Down", "Down"})) << testsupport::describeShown(shown);
    ASSERT_TRUE(focus("Add App…")) << testsupport::describeShown(shown);
    xdotool({"key", "space"});
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return window("Choose an app to add a per-app rule for.").has_value(); }, 20s))
        << program->output();
    screenshot("PreferencesApplicationChooser");
    xdotool({"type", "--delay", "40", "Editor"});
    xdotool({"key", "Return"});
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return settingsText().find("\"org.example.Editor\"") != std::string::npos; }, 10s))
        << settingsText();
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        return countShown(e, "Editor") >= 1 && countShown(e, "No overrides yet — expand to configure") == 1;
    })) << testsupport::describeShown(shown);
    screenshot("PreferencesPerAppRuleAdded");

    // Expanded, its hints editor takes "alpha", Return, "beta": both are
    // stored and the caret stays in the editor.
    ASSERT_TRUE(focus("Editor")) << testsupport::describeShown(shown);
    xdotool({"key", "space"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Extra recognition hints", "text") == 1; }))
        << testsupport::describeShown(shown);
    ASSERT_TRUE(focus("Extra recognition hints")) << testsupport::describeShown(shown);
    xdotool({"type", "--delay", "40", "alpha"});
    xdotool({"key", "Return"});
    xdotool({"type", "--delay", "40", "beta"});
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return stored("perAppRules").find("[\"alpha\",\"beta\"]") != std::string::npos; }, 10s))
        << stored("perAppRules");
    EXPECT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "2 extra hints") == 1; }))
        << testsupport::describeShown(shown);
    EXPECT_TRUE(isFocused("Extra recognition hints")(shown)) << testsupport::describeShown(shown);
    screenshot("PreferencesPerAppHintsTyped");

    // General: "Floating HUD" from the keyboard shows its footer and is stored.
    ASSERT_TRUE(selectTab("General", {"Home"})) << testsupport::describeShown(shown);
    EXPECT_EQ(countShown(shown, "Cleanest. No live feedback."), 1u) << testsupport::describeShown(shown);
    // A combo box reads as its current choice and, like the sidebar, is reached by Tab.
    ASSERT_TRUE(tabTo("Off — final text on release")) << testsupport::describeShown(shown);
    xdotool({"key", "Down"});
    EXPECT_TRUE(waitForShown(pid, [](const auto& e) {
        return countShown(e, "Floating HUD", "combo box") == 1 &&
               countShown(e, "Live partial text in a floating window. Final text inserted on release.") == 1;
    })) << testsupport::describeShown(shown);
    EXPECT_TRUE(testsupport::waitUntil([&] { return stored("liveDisplayMode") == "\"hud\""; }, 10s))
        << stored("liveDisplayMode");
    screenshot("PreferencesGeneralFloatingHud");

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(program->waitForExit(20s)) << program->output();
}

}  // namespace
}  // namespace parlowen

namespace parlowen {
namespace {

// The Read-Aloud tab as a user reaches it with the keyboard: the cloud
// consent on the first Cartesia choice, a voice ID typed with a trailing
// space, a key taken from the clipboard and tested against a loopback
// Cartesia host.
TEST_F(PreferencesDesktopTest, ReadAloudTabChoosesCartesiaAfterTheConsentStoresAVoiceIdAndTestsTheKey) {
    {
        platform::JsonFileUserDefaults defaults(settingsFile());
        PreferencesStore preferences(defaults, {});
        preferences.readAloudEngine.set(ReadAloudEngineKind::appleSpeech);
    }
    testsupport::LoopbackServer cartesia;
    std::atomic<int> status{200};
    cartesia.route("GET", "/voices", [&](const testsupport::LoopbackRequest&) {
        return testsupport::LoopbackReply::text(status.load(), "[]");
    });
    environment = environment.with("PARLOWEN_CARTESIA_BASE_URL", cartesia.baseUrl());
    const std::string key = "sk_car_e2e0123456789abcdef";
    ASSERT_TRUE(desktop.run({"xclip", "-selection", "clipboard"}, {.input = key}).ok());
    std::optional<testsupport::Process> program;
    ASSERT_NO_FATAL_FAILURE(launchIntoPreferences(program));
    const pid_t pid = program->pid();
    // Down ×3 in the sidebar reaches Read-Aloud.
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return findShown(e, "General", "list item") != nullptr; }))
        << testsupport::describeShown(shown);
    xdotool({"key", "--delay", "60", "Down", "Down", "Down"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        auto* tab = findShown(e, "Read-Aloud", "list item");
        return tab && tab->selected && countShown(e, "System voice, Free · On-device") == 1;
    })) << testsupport::describeShown(shown);
    EXPECT_EQ(countShown(shown, "Pronunciations"), 1u) << testsupport::describeShown(shown);
    screenshot("PreferencesReadAloud");

    // Preview voice reaches the read-aloud coordinator with the system voice.
    ASSERT_TRUE(focusShown(pid, "Preview voice"));
    xdotool({"key", "space"});
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return program->output().find("read-aloud preview via appleSpeech") != std::string::npos; }, 20s))
        << program->output();

    // "Advanced" opens from the keyboard; Space on the Cartesia card asks first.
    ASSERT_TRUE(focusShown(pid, "Advanced — third-party cloud voices (BYOK)")) << testsupport::describeShown(shown);
    xdotool({"key", "space"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Cartesia, BYOK · ~$0.30/1K") == 1; }))
        << testsupport::describeShown(shown);
    ASSERT_TRUE(focusShown(pid, "Cartesia, BYOK · ~$0.30/1K"));
    xdotool({"key", "space"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "I understand, continue") == 1; }))
        << testsupport::describeShown(shown);
    screenshot("PreferencesReadAloudCartesiaConsent");
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Voice ID", "text") == 1; }))
        << testsupport::describeShown(shown);
    EXPECT_NE(settingsText().find("\"cartesia\""), std::string::npos) << settingsText();

    ASSERT_TRUE(focusShown(pid, "Voice ID"));
    xdotool({"type", "--delay", "40", "abc "});
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Current: abc") == 1; }))
        << testsupport::describeShown(shown);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return settingsText().find("\"cartesiaVoiceId\"") != std::string::npos; }, 10s))
        << settingsText();
    screenshot("PreferencesReadAloudCartesia");

    // The key field took the clipboard's key; Save stores it, Test connection asks the host.
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        return countShown(e, "Pasted from your clipboard — review the value above and click Save.") == 1;
    })) << testsupport::describeShown(shown);
    ASSERT_TRUE(focusShown(pid, "Cartesia API key"));
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Test connection", "push button") == 1; }))
        << testsupport::describeShown(shown);
    ASSERT_TRUE(focusShown(pid, "Test connection"));
    xdotool({"key", "space"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Connected — key works.") == 1; }))
        << testsupport::describeShown(shown) << program->output();
    ASSERT_EQ(cartesia.requestCount(), 1u);
    EXPECT_EQ(cartesia.requests()[0].header("Authorization").value_or(""), "Bearer " + key);
    screenshot("PreferencesReadAloudCartesiaKeyWorks");
    status = 401;
    ASSERT_TRUE(focusShown(pid, "Test connection"));
    xdotool({"key", "space"});
    EXPECT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Invalid API key (HTTP 401)") == 1; }))
        << testsupport::describeShown(shown);
    EXPECT_TRUE(testsupport::waitUntil([&] { return settingsText().find("\"abc\"") != std::string::npos; }, 10s))
        << settingsText();

    // Privacy (Down ×6 from Read-Aloud) lists the stored Cartesia key.
    ASSERT_TRUE(tabUntilFocused(pid, "Settings sections")) << testsupport::describeShown(shown);
    xdotool({"key", "--delay", "60", "Down", "Down", "Down", "Down", "Down", "Down"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        auto* tab = findShown(e, "Privacy", "list item");
        return tab && tab->selected && countShown(e, "API keys: Cartesia") == 1;
    })) << testsupport::describeShown(shown);
    screenshot("PreferencesPrivacy");

    // About: the uninstall asks, removes, reports, and its button shows the
    // installed program in the file manager and quits.
    testsupport::FileManagerRecorder fileManager;
    ASSERT_TRUE(fileManager.start(desktop.environment().value("DBUS_SESSION_BUS_ADDRESS")));
    ASSERT_TRUE(tabUntilFocused(pid, "Settings sections")) << testsupport::describeShown(shown);
    xdotool({"key", "Down"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        auto* tab = findShown(e, "About", "list item");
        return tab && tab->selected && countShown(e, "Uninstall Parlowen…", "push button") == 1;
    })) << testsupport::describeShown(shown);
    screenshot("PreferencesAbout");
    ASSERT_TRUE(focusShown(pid, "Uninstall Parlowen…"));
    xdotool({"key", "space"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Uninstall", "push button") == 1; }))
        << testsupport::describeShown(shown);
    screenshot("PreferencesUninstallConfirmation");
    ASSERT_TRUE(focusShown(pid, "Uninstall"));
    xdotool({"key", "space"});
    const auto hasText = [](const std::vector<Element>& e, const std::string& part) {
        return std::any_of(e.begin(), e.end(), [&](const Element& x) { return x.name.find(part) != std::string::npos; });
    };
    ASSERT_TRUE(waitForShown(pid, [&](const auto& e) {
        return countShown(e, "Show program folder + quit", "push button") == 1 && hasText(e, "• 1 keyring entry");
    })) << testsupport::describeShown(shown) << program->output();
    screenshot("PreferencesUninstallReport");
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));
    ASSERT_TRUE(focusShown(pid, "Show program folder + quit"));
    xdotool({"key", "space"});
    ASSERT_TRUE(program->waitForExit(20s)) << program->output();
    ASSERT_TRUE(program->exitStatus());
    EXPECT_EQ(program->exitStatus()->code, 0) << program->output();
    EXPECT_EQ(fileManager.shownItems(), (std::vector<std::vector<std::string>>{
                                            {"file://" + std::string(PARLOWEN_INSTALLED_PROGRAM)}}));
    EXPECT_FALSE(std::filesystem::exists(settingsFile())) << settingsText();
}

// The AI Refinement tab by keyboard: the switch, a custom tone made and
// edited in the editor sheet, a Claude model and its key from the clipboard.
TEST_F(PreferencesDesktopTest, AIRefinementSwitchesAIMakesAndEditsAToneAndTakesAClaudeModelWithItsKey) {
    {
        platform::JsonFileUserDefaults defaults(settingsFile());
        PreferencesStore preferences(defaults, {});
        preferences.aiRefinementEnabled.set(false);
        preferences.polishPunctuationEnabled.set(false);
        preferences.cleanUpModel.set(CleanUpModel::sonnet46);
    }
    const std::string key = "sk-ant-api03-e2e" + std::string(40, 'k');
    ASSERT_TRUE(desktop.run({"xclip", "-selection", "clipboard"}, {.input = key}).ok());
    std::optional<testsupport::Process> program;
    ASSERT_NO_FATAL_FAILURE(launchIntoPreferences(program));
    const pid_t pid = program->pid();
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return findShown(e, "General", "list item") != nullptr; }))
        << testsupport::describeShown(shown);
    ASSERT_TRUE(tabUntilFocused(pid, "Settings sections")) << testsupport::describeShown(shown);
    // On the way, Subscriptions shows its publishers.
    xdotool({"key", "--delay", "60", "Down", "Down", "Down", "Down"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        auto* tab = findShown(e, "Subscriptions", "list item");
        return tab && tab->selected && countShown(e, "Add a publisher") >= 1;
    })) << testsupport::describeShown(shown);
    xdotool({"key", "Down"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        auto* tab = findShown(e, "AI Refinement", "list item");
        return tab && tab->selected && countShown(e, "Enable AI features") >= 1;
    })) << testsupport::describeShown(shown);
    EXPECT_EQ(countShown(shown, "Add tone…", "push button"), 0u) << "the library is hidden while AI is off";
    screenshot("PreferencesAIRefinementOff");

    // The switch turns AI and polish on and shows the library.
    ASSERT_TRUE(focusShown(pid, "Enable AI features"));
    xdotool({"key", "space"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Add tone…", "push button") == 1; }))
        << testsupport::describeShown(shown);
    const auto storedTrue = [&](const std::string& key) {
        return std::regex_search(settingsText(), std::regex("\"" + key + "\":\\s*\\{\\s*\"bool\":\\s*true"));
    };
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return storedTrue("aiRefinementEnabled") && storedTrue("polishPunctuationEnabled"); }, 10s))
        << settingsText();

    // A new tone: name and prompt typed, Return saves.
    ASSERT_TRUE(focusShown(pid, "Add tone…"));
    xdotool({"key", "space"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "New custom tone") == 1; }))
        << testsupport::describeShown(shown);
    ASSERT_TRUE(focusShown(pid, "System prompt"));
    xdotool({"type", "--delay", "30", "Talk like a pirate."});
    ASSERT_TRUE(focusShown(pid, "Name"));
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "30", "Pirate"});
    screenshot("PreferencesToneEditor");
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Edit Pirate", "push button") == 1; }))
        << testsupport::describeShown(shown);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return settingsText().find("Talk like a pirate.") != std::string::npos; }, 10s))
        << settingsText();

    // Edited: renamed in place.
    ASSERT_TRUE(focusShown(pid, "Edit Pirate"));
    xdotool({"key", "space"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Edit tone") == 1; }))
        << testsupport::describeShown(shown);
    ASSERT_TRUE(focusShown(pid, "Name"));
    xdotool({"key", "ctrl+a"});
    xdotool({"type", "--delay", "30", "Sea shanty"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Edit Sea shanty", "push button") == 1; }))
        << testsupport::describeShown(shown);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        const auto text = settingsText();
        return text.find("Sea shanty") != std::string::npos && text.find("\"Pirate\"") == std::string::npos;
    }, 10s)) << settingsText();

    // The stored cloud model opened "Advanced"; Down in the picker takes Opus.
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Anthropic API key", "password text") == 1; }))
        << testsupport::describeShown(shown);
    // A combo box is read by the choice it shows.
    ASSERT_TRUE(tabUntilFocused(pid, "Claude Sonnet 4.6 — Cloud · balanced · BYOK")) << testsupport::describeShown(shown);
    xdotool({"key", "Down"});
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return settingsText().find("claude-opus-4-7") != std::string::npos; }, 10s))
        << settingsText();

    // The key came from the clipboard; Return in its field stores it.
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) {
        return countShown(e, "Pasted from your clipboard — review the value above and click Save.") == 1;
    })) << testsupport::describeShown(shown);
    ASSERT_TRUE(focusShown(pid, "Anthropic API key"));
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitForShown(pid, [](const auto& e) { return countShown(e, "Anthropic key — Configured") == 1; }))
        << testsupport::describeShown(shown) << program->output();
    screenshot("PreferencesAIRefinementCloud");
    auto stored = desktop.run({"secret-tool", "lookup", "account", "Parlowen", "service", "anthropic"});
    EXPECT_EQ(stored.out, key) << stored.describe();

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(program->waitForExit(20s)) << program->output();
}

}  // namespace
}  // namespace parlowen

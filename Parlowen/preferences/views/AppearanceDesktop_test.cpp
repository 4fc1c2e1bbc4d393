// The Appearance tab and the engine card on a real desktop: keys go through
// XTest as a user's would, the picture comes from the display, and the card
// is read back over the accessibility bus the way a screen reader reads it.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "Parlowen/brand/AppearanceTab.h"
#include "Parlowen/brand/EngineCard.h"
#include "Parlowen/preferences/views/PreferencesWindow.h"
#include "Parlowen/services/LookoutClient.h"
#include "Parlowen/services/PermissionsManager.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/permissions/PermissionSource.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/ThemeScope.h"
#include "platform/ui/WindowHost.h"
#include "platform/workspace/Workspace.h"
#include "platform/permissions/testing/FakePermissionSource.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/crashreporter/testing/FakeCrashReporter.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace parlowen {
namespace {

using namespace std::chrono_literals;

// Opens the display named by the session's DISPLAY and sends synthetic key presses through the
// XTest extension. The display may be null; the test asserts it is not before tapping.
struct XKeys {
    Display* display = XOpenDisplay(nullptr);
    ~XKeys() {
        if (display) XCloseDisplay(display);
    }
    void tap(KeySym sym) {
        // Maps the keysym to the keycode the current keyboard mapping uses for it.
        const KeyCode code = XKeysymToKeycode(display, sym);
        XTestFakeKeyEvent(display, code, True, 0);
        XTestFakeKeyEvent(display, code, False, 0);
        // Flushes so the press and release reach the server at once, instead of waiting in Xlib's
        // output buffer.
        XFlush(display);
    }
};

// The mean relative luminance of `widget` as the display shows it.
double shownLuminance(QWidget* widget) {
    // Grabs the widget's rectangle from the root window in global coordinates. The result is
    // therefore what is really on screen, including anything drawn over the widget.
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, origin.x(), origin.y(), widget->width(), widget->height())
                            .toImage();
    // Returns -1 when nothing could be grabbed.
    if (shot.isNull() || shot.width() == 0) return -1;
    double sum = 0;
    int n = 0;
    // Samples every fourth pixel in each direction. For example, a 400×300 widget gives 100×75 =
    // 7500 samples, whose luminances are averaged.
    for (int y = 0; y < shot.height(); y += 4)
        for (int x = 0; x < shot.width(); x += 4, ++n)
            sum += platform::ui::relativeLuminance(platform::ui::fromQColor(shot.pixelColor(x, y)));
    return n ? sum / n : -1;
}

// The Preferences window as the program composes it, over a settings file.
struct PreferencesOnDisplay {
    // Members are built in declaration order before this body runs, so defaults exists before
    // preferences reads it. The executor and the fake sources exist before the permissions manager
    // and the controller use them.
    explicit PreferencesOnDisplay(const std::filesystem::path& file) : defaults(file) {
        auto table = std::make_shared<PreferencesPages>();
        // Only the appearance page is registered. Its factory builds an AppearanceTab over the
        // store and the lookout client when the controller asks for the page.
        table->setPage(PreferencesTab::appearance, [this](const PreferencesContext& c) -> QWidget* {
            return new AppearanceTab(c.preferences, lookout);
        });
        pages = table;
        controller = std::make_unique<PreferencesWindowController>(
            PreferencesContext{.preferences = preferences, .permissions = permissions, .workspace = workspace,
                               .main = main},
            pages, PreferencesTab::appearance);
        // Showing and activating here gives each test a window that can take key focus.
        controller->showAndActivate();
    }
    // Searches the whole window by object name and returns the first match, or null if there is
    // none.
    QWidget* named(const char* name) const { return controller->window()->findChild<QWidget*>(name); }

    platform::JsonFileUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::QtMainExecutor main;
    platform::FakePermissionSource mic{3}, speech{3}, ax{1}, input{0};
    PermissionsManager permissions{PermissionSources{mic, speech, ax, input}, main};
    platform::FakeWorkspace workspace;
    platform::FakeCrashReporter reporter;
    LookoutClient lookout{reporter, BundleInfo{}, ""};
    std::shared_ptr<const PreferencesPages> pages;
    std::unique_ptr<PreferencesWindowController> controller;
};

TEST(AppearanceDesktop, TabAndSpaceOnDuskTurnTheWindowDarkAndItStaysDarkAfterARestart) {
    if (!testsupport::onDisplayChild()) {
        testsupport::DesktopSession desktop;
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        return testsupport::runCurrentTestOnDisplay(desktop.environment(), 90s);
    }
    const auto env = platform::Environment::fromProcess();
    // value() assumes the desktop session sets XDG_CONFIG_HOME; the settings file is placed under
    // it.
    const auto file = std::filesystem::path(env.get("XDG_CONFIG_HOME").value()) / "appearance.json";
    XKeys keys;
    ASSERT_NE(keys.display, nullptr);
    {
        PreferencesOnDisplay prefs(file);
        auto* window = prefs.controller->window();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return window->isActiveWindow(); }, 20s));
        auto* dusk = prefs.named("themeRow_dusk");
        ASSERT_NE(dusk, nullptr) << "the window opens on Appearance";
        // Waits until the detail pane is light (mean luminance above 0.5) before any key is
        // pressed.
        ASSERT_TRUE(testsupport::pumpUntil([&] { return shownLuminance(prefs.named("detail")) > 0.5; }, 10s))
            << "hearth is light";

        // Presses Tab up to 40 times, waiting up to 300 ms after each press, until the Dusk row
        // has focus. The test does not depend on the exact focus order.
        for (int i = 0; i < 40 && !dusk->hasFocus(); ++i) {
            keys.tap(XK_Tab);
            testsupport::pumpUntil([&] { return dusk->hasFocus(); }, 300ms);
        }
        ASSERT_TRUE(dusk->hasFocus()) << "Tab reaches the Dusk row";
        // Space on the focused row selects it; the store must then report dusk.
        keys.tap(XK_space);
        ASSERT_TRUE(testsupport::pumpUntil([&] { return prefs.preferences.selectedTheme() == Theme::dusk; }, 10s));
        // Both the sidebar and the detail pane must read dark, below 0.2.
        for (const char* part : {"sidebar", "detail"}) {
            EXPECT_TRUE(testsupport::pumpUntil([&] { return shownLuminance(prefs.named(part)) < 0.2; }, 10s))
                << part << " luminance " << shownLuminance(prefs.named(part));
        }
        // For people to look at: the window as the display shows it.
        const QPoint origin = window->mapToGlobal(QPoint(0, 0));
        // PARLOWEN_SCREENSHOT_DIR is a macro supplied by the build. The directory is created first
        // so the save can succeed.
        std::filesystem::create_directories(PARLOWEN_SCREENSHOT_DIR);
        QGuiApplication::primaryScreen()
            ->grabWindow(0, origin.x(), origin.y(), window->width(), window->height())
            .save(QString::fromStdString(std::string(PARLOWEN_SCREENSHOT_DIR) + "/preferences-appearance-dusk.png"));
    }
    // The file holds the theme as a JSON string, and a new window opens dark.
    EXPECT_EQ(PreferencesStore(*std::make_unique<platform::JsonFileUserDefaults>(file), {}).selectedTheme(),
              Theme::dusk);
    {
        std::ifstream in(file);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        // The raw file must contain the selectedTheme key.
        EXPECT_NE(text.find("selectedTheme"), std::string::npos) << text;
    }
    // A second window over the same file stands for a restart; its detail pane must come up dark.
    PreferencesOnDisplay restarted(file);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return restarted.controller->window()->isVisible(); }, 20s));
    EXPECT_TRUE(testsupport::pumpUntil([&] { return shownLuminance(restarted.named("detail")) < 0.2; }, 10s));
}

TEST(AppearanceDesktop, TheSelectedKokoroCardIsOneSelectedElementOverAtspi) {
    if (!testsupport::onDisplayChild()) {
        testsupport::DesktopSession desktop;
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        // QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 makes the child's Qt expose its widgets on the
        // accessibility bus without a screen reader running.
        return testsupport::runCurrentTestOnDisplay(desktop.environment().with("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"),
                                                    90s);
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("Engines"));
    auto* box = new QVBoxLayout(&window);
    // A card for the kokoro engine, created as selected, with "92 MB" as the size shown in its
    // accessible name.
    box->addWidget(new EngineCard(ReadAloudEngineKind::kokoro, true, [] {}, [] {}, "92 MB"));
    window.show();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return window.isVisible(); }, 10s));

    const std::string name = "Quon voices, Free · On-device · 92 MB";
    // libatspi waits for answers our own main thread gives: ask from another thread.
    std::optional<testsupport::AccessibleElement> found;
    // Up to 20 attempts. A reader thread walks the accessible elements shown by this process,
    // while the main thread keeps pumping events so Qt can answer the bus's queries. found is only
    // read by the main thread after join. A miss waits 250 ms before the next attempt.
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
        std::atomic<bool> done{false};
        std::thread reader([&] {
            for (const auto& e : testsupport::shownElements(::getpid()))
                if (!found && e.name == name) found = e;
            done = true;
        });
        testsupport::pumpUntil([&] { return done.load(); }, 30s);
        reader.join();
        if (!found) testsupport::pumpUntil([] { return false; }, 250ms);
    }
    ASSERT_TRUE(found) << "no element named " << name;
    // The card must be one selected element with no children and the push button role. A screen
    // reader then hears it as a single selectable control instead of separate labels.
    EXPECT_TRUE(found->selected);
    EXPECT_EQ(found->children, 0);
    EXPECT_EQ(found->role, "push button");
}

}  // namespace
}  // namespace parlowen

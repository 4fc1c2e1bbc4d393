/*
 * Tests the Preferences window through the same path the application coordinator takes: `open`
 * builds the controller on its first call and afterwards only calls `setTab`, then shows,
 * activates and settles. The fixture keeps one page table shared with the controller, so a test
 * registers fake pages or sections in it before opening the tab they belong to. The context routes
 * the replay action into a `FakeOnboarding`, so the Tips test can watch onboarding reset. The
 * tests cover kept geometry across hiding, keyboard selection in the sidebar, pages discarded on
 * leaving a tab, theme palettes and their eased change, the Groq section following the engine
 * mode, and per-theme screenshots.
 */
#include "Parlowen/preferences/views/PreferencesWindow.h"

#include <set>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVariantAnimation>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/preferences/views/PermissionsTab.h"
#include "Parlowen/preferences/views/testing/PreferencesFixture.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Animations.h"
#include "platform/ui/PageHost.h"
#include "platform/ui/ThemeScope.h"
#include "platform/ui/WindowHost.h"

namespace parlowen {
namespace {

using namespace preferencestest;
using platform::ui::findNamed;
using Tab = PreferencesTab;

// Stands in for the onboarding window's controller.
struct FakeOnboarding {
    // Starts partway through onboarding, with two steps acknowledged and the step past welcome, so
    // the replay test can tell that every field was reset and was not already at its reset value.
    std::set<std::string> acknowledgedSteps{"welcome", "permissions"};
    std::string step = "practice";
    int shown = 0;
};

class PreferencesWindowTest : public PreferencesViewTest {
protected:
    // What a test checks is on screen at once, unless it turns them back on.
    platform::ui::AnimationsOff noAnimations;
    FakeOnboarding onboarding;
    // Shared with the controller; the pages and sections a test sets here are the ones the window
    // builds when their tab is shown.
    std::shared_ptr<PreferencesPages> pages = std::make_shared<PreferencesPages>();
    std::unique_ptr<PreferencesWindowController> controller;

    // `previewVoice` is left empty because no test in this file uses it.
    PreferencesContext context() {
        return {.preferences = preferences, .permissions = permissions, .workspace = workspace, .main = main,
                .replayOnboarding = [this] {
                    onboarding.acknowledgedSteps.clear();
                    onboarding.step = "welcome";
                    ++onboarding.shown;
                },
                .previewVoice = {}};
    }
    void open(Tab tab) {
        // As the application coordinator does: build once, then select and bring forward.
        if (!controller) controller = std::make_unique<PreferencesWindowController>(context(), pages, tab);
        else controller->setTab(tab);
        controller->showAndActivate();
        // Lets queued work, such as the page swap and deferred redraws, run before the test checks
        // anything.
        settle();
    }
    platform::ui::WindowHost* window() { return controller->window(); }
    // The key of the page now shown, such as "readAloud" or "permissions".
    std::string page() { return controller->view()->pageHost()->currentKey(); }
};

TEST_F(PreferencesWindowTest, OpensOnceCentredAndSwitchesTabsInPlace) {
    open(Tab::readAloud);
    EXPECT_EQ(window()->windowTitle(), "Parlowen");
    EXPECT_EQ(window()->size(), QSize(820, 560));
    EXPECT_EQ(page(), "readAloud");
    // Read-Aloud is the fourth sidebar row, so its index is 3.
    EXPECT_EQ(controller->view()->tabList()->currentRow(), 3);
    // Moves the window 30 right and 20 down and resizes it to 900 × 600, so a later re-centring or
    // a return to 820 × 560 would show as a changed geometry.
    window()->move(window()->pos() + QPoint(30, 20));
    window()->resize(900, 600);
    const QRect where = window()->geometry();

    open(Tab::permissions);
    EXPECT_EQ(page(), "permissions");
    EXPECT_NE(findNamed<PermissionsTab>(window(), "permissionsTab"), nullptr);
    EXPECT_EQ(window()->geometry(), where) << "not moved, not resized";

    // Closing only hides; reopening shows it where it was, not re-centred.
    window()->close();
    settle();
    EXPECT_FALSE(window()->isVisible());
    // A second `open` after hiding reuses the same controller and keeps the window's geometry.
    open(Tab::general);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(window()->geometry(), where);
    EXPECT_EQ(page(), "general");

    // Ctrl+W hides it too.
    pressKey(controller->view()->tabList(), Qt::Key_W, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(window()->isVisible());
}

TEST_F(PreferencesWindowTest, TheSidebarSelectsWithTheKeyboard) {
    open(Tab::general);
    auto* list = controller->view()->tabList();
    list->setFocus();
    // Eight Down presses from General, row 0, land on row 8, which is Permissions; the selection
    // and the shown page both follow the keyboard.
    for (int i = 0; i < 8; ++i) pressKey(list, Qt::Key_Down);
    settle();
    EXPECT_EQ(controller->tabSelection().current.get(), Tab::permissions);
    EXPECT_EQ(page(), "permissions");
    std::vector<std::string> titles;
    for (int i = 0; i < list->count(); ++i) titles.push_back(list->item(i)->text().toStdString());
    EXPECT_EQ(titles.size(), 11u);
    EXPECT_EQ(titles[10], "About");
}

// Only the selected page exists, so the entry is destroyed when General is shown and is built
// again, empty, on the return to Read-Aloud.
TEST_F(PreferencesWindowTest, ATypedKeyEntryIsGoneAfterATabRoundTrip) {
    pages->setSection(PreferencesSection::readAloud, [](const PreferencesContext&) {
        auto* entry = new QLineEdit;
        entry->setObjectName("keyEntry");
        return entry;
    });
    open(Tab::readAloud);
    findNamed<QLineEdit>(window(), "keyEntry")->setText("sk-half-typed");
    open(Tab::general);
    EXPECT_EQ(findNamed<QLineEdit>(window(), "keyEntry"), nullptr);
    open(Tab::readAloud);
    EXPECT_EQ(findNamed<QLineEdit>(window(), "keyEntry")->text(), "");
}

// Across all five themes only dusk resolves to a dark palette. The sidebar highlight stays brand
// amber whatever the theme, while the page's accent follows the theme's own palette.
TEST_F(PreferencesWindowTest, DuskIsDarkTheOthersLightAndTheSidebarStaysAmber) {
    open(Tab::permissions);
    for (auto theme : {Theme::hearth, Theme::summit, Theme::alpineDawn, Theme::dusk, Theme::chestnut}) {
        preferences.selectedTheme.set(theme);
        settle();
        auto palette = platform::ui::ThemeScope::paletteFor(findNamed<QWidget>(window(), "permissionsTab"));
        ASSERT_TRUE(palette);
        EXPECT_EQ(palette->isDark, theme == Theme::dusk) << rawValue(theme);
        EXPECT_EQ(controller->view()->tabList()->palette().color(QPalette::Highlight),
                  platform::ui::toQColor(brandAmber()));
        EXPECT_EQ(platform::ui::toQColor(palette->accent), platform::ui::toQColor(parlowen::palette(theme).accent));
    }
}

TEST_F(PreferencesWindowTest, ChoosingDuskEasesTheWholeWindowDarkWithinAQuarterSecond) {
    // The fixture turns animations off; this test turns them on so the transition can be stepped
    // by hand.
    platform::ui::setAnimationsEnabled(true);
    open(Tab::permissions);
    auto* tab = findNamed<QWidget>(window(), "permissionsTab");
    const auto light = parlowen::palette(Theme::hearth);
    const auto dark = parlowen::palette(Theme::dusk);
    ASSERT_EQ(platform::ui::ThemeScope::paletteFor(tab), light);

    preferences.selectedTheme.set(Theme::dusk);
    auto* animation = controller->view()->findChild<QVariantAnimation*>("themeTransition");
    ASSERT_NE(animation, nullptr) << "the change eases in";
    EXPECT_EQ(animation->duration(), 250);
    EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::InOutQuad);
    // Halfway through, at 125 of 250 ms, the background luminance must lie strictly between the
    // light and the dark palette's, which shows the colours are interpolated and not swapped.
    animation->setCurrentTime(125);
    auto half = platform::ui::ThemeScope::paletteFor(tab);
    ASSERT_TRUE(half);
    const double l = half->surfaceBackground.luminance();
    EXPECT_LT(l, light.surfaceBackground.luminance());
    EXPECT_GT(l, dark.surfaceBackground.luminance());
    animation->setCurrentTime(250);
    EXPECT_EQ(platform::ui::ThemeScope::paletteFor(tab), dark);
    EXPECT_EQ(controller->view()->tabList()->palette().color(QPalette::Highlight),
              platform::ui::toQColor(brandAmber()));

    // Off, the next change is there at once.
    platform::ui::setAnimationsEnabled(false);
    // With animations off there is no `settle` call, yet the new palette must already be in place.
    preferences.selectedTheme.set(Theme::summit);
    EXPECT_EQ(platform::ui::ThemeScope::paletteFor(tab), parlowen::palette(Theme::summit));
}

// The Groq section exists only while the engine mode is groq, and it sits below the engine-mode
// section. Switching back to speed removes it, and the page key stays "dictation".
TEST_F(PreferencesWindowTest, TheGroqSectionFollowsTheEngineMode) {
    pages->setSection(PreferencesSection::dictationEngineMode, [](const PreferencesContext&) {
        auto* w = new QLabel("engine mode");
        w->setObjectName("engineModeSection");
        return w;
    });
    pages->setSection(PreferencesSection::groq, [](const PreferencesContext&) {
        auto* w = new QLabel("groq");
        w->setObjectName("fakeGroqSection");
        return w;
    });
    preferences.dictationEngineMode.set(DictationEngineMode::speed);
    open(Tab::dictation);
    EXPECT_EQ(findNamed<QWidget>(window(), "fakeGroqSection"), nullptr);
    preferences.dictationEngineMode.set(DictationEngineMode::groq);
    settle();
    auto* groq = findNamed<QWidget>(window(), "fakeGroqSection");
    ASSERT_NE(groq, nullptr);
    EXPECT_TRUE(groq->isVisible());
    EXPECT_GT(groq->mapTo(window(), QPoint()).y(), findNamed<QWidget>(window(), "engineModeSection")->mapTo(window(), QPoint()).y());
    preferences.dictationEngineMode.set(DictationEngineMode::speed);
    settle();
    EXPECT_EQ(findNamed<QWidget>(window(), "fakeGroqSection"), nullptr);
    EXPECT_EQ(page(), "dictation");
}

TEST_F(PreferencesWindowTest, ReplayResetsOnboardingToWelcomeAndPreferencesStaysOpen) {
    // The Tips page is a bare button that calls the context's replay action, the same route a real
    // Tips page takes.
    pages->setPage(Tab::tips, [](const PreferencesContext& c) {
        auto* restart = new QPushButton("Restart tutorial");
        restart->setObjectName("restartTutorial");
        QObject::connect(restart, &QPushButton::clicked, restart, [replay = c.replayOnboarding] { replay(); });
        return restart;
    });
    open(Tab::tips);
    findNamed<QPushButton>(window(), "restartTutorial")->click();
    settle();
    EXPECT_EQ(onboarding.step, "welcome");
    EXPECT_TRUE(onboarding.acknowledgedSteps.empty());
    EXPECT_EQ(onboarding.shown, 1);
    // Replaying onboarding leaves Preferences visible.
    EXPECT_TRUE(window()->isVisible());
}

TEST_F(PreferencesWindowTest, ScreenshotsOfThePermissionsTabInEveryTheme) {
    // Sets the microphone fixture's status before the Permissions page is built, so each
    // screenshot shows that state.
    mic.setRawStatus(3);
    open(Tab::permissions);
    for (auto theme : {Theme::hearth, Theme::summit, Theme::alpineDawn, Theme::dusk, Theme::chestnut}) {
        preferences.selectedTheme.set(theme);
        settle();
        // Compares the window with a reference image named after each theme under `kShots`.
        platform::ui::testing::expectScreenshot(
            window(), kShots / ("preferences-" + std::string(rawValue(theme)) + ".png"),
            {"sidebar/mascot", "sidebar/product", "sidebar/tabs", "company", "permissionsTab/intro",
             "microphone/granted", "refresh"});
    }
}

}  // namespace
}  // namespace parlowen

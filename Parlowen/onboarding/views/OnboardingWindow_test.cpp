/*
 * Tests the onboarding window through its controller, built fresh by the fixture with animations
 * off unless a test turns them on. Each test drives the state or presses buttons and keys, then
 * settles the executor and Qt's events before checking the window, the strip, the current page or
 * the preferences. The table test traces the strip's markers, connectors and caption for chosen
 * steps. Two screenshot tests render pages in every theme and run the readable-text check on named
 * widgets. The last test turns animations on and waits for the mascot's grow-in and the caption
 * fade to finish.
 */
#include "Parlowen/onboarding/views/OnboardingWindow.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "Parlowen/onboarding/views/testing/OnboardingViewsFixture.h"
#include <QEventLoop>
#include <QPointer>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVariantAnimation>
#include "Parlowen/services/look/QuonHero.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using onboardingtest::OnboardingViewsTest;
using S = OnboardingStep;
using M = ProgressStrip::Marker;

TEST_F(OnboardingViewsTest, TheWindowIsAFloatingFixedSizeWindowCentredOnce) {
    make();
    auto* window = controller->window();
    EXPECT_EQ(window->windowTitle(), "Welcome to Parlowen");
    EXPECT_EQ(window->size(), QSize(660, 700));
    // A window whose minimum and maximum sizes are equal cannot be resized.
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(window->geometry().center(), QRect(window->pos(), QSize(660, 700)).center());
    // Only the horizontal centre is checked against the screen's available area, within one pixel.
    EXPECT_NEAR(window->geometry().center().x(), screen.center().x(), 1);

    // Shown, moved, closed and shown again: the same window, where it was left.
    controller->showAndActivate();
    // The window is moved, closed and shown again. The same window comes back at (40, 30), because
    // closing hides it rather than rebuilding it.
    window->move(40, 30);
    window->close();
    EXPECT_FALSE(window->isVisible());
    controller->showAndActivate();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->pos(), QPoint(40, 30));
}

TEST_F(OnboardingViewsTest, FinishRecordsTheFirstRunAndHidesTheWindowKeepingTheStep) {
    make();
    controller->showAndActivate();
    // aiRefinement is the last strip step; its primary button reads "Finish", and pressing it
    // reaches finish through the state's callback.
    state().step.set(S::aiRefinement);
    settle();
    EXPECT_EQ(page()->primaryButton()->text(), "Finish");
    pressPrimary();
    EXPECT_TRUE(preferences.hasCompletedFirstRun());
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_EQ(state().step.get(), S::aiRefinement);
    EXPECT_TRUE(logs->contains("onboarding finished"));
}

TEST_F(OnboardingViewsTest, ClosingNeitherFinishesNorResetsAndAReplayStartsAtWelcome) {
    make();
    controller->showAndActivate();
    // Pressing the primary button on welcome advances to permissionsOverview and acknowledges
    // welcome, hence one acknowledged step below.
    pressPrimary();  // welcome
    EXPECT_EQ(state().step.get(), S::permissionsOverview);
    pressKey(controller->window(), Qt::Key_W, Qt::ControlModifier);  // as the close button
    settle();
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_FALSE(preferences.hasCompletedFirstRun());
    EXPECT_EQ(state().step.get(), S::permissionsOverview);
    EXPECT_EQ(state().acknowledgedSteps.get().size(), 1u);

    // After the close, replay resets the step to welcome and clears the acknowledged steps;
    // showing again brings up the welcome page.
    pressKey(controller->window(), Qt::Key_Escape);
    controller->replay();
    controller->showAndActivate();
    settle();
    EXPECT_EQ(state().step.get(), S::welcome);
    EXPECT_TRUE(state().acknowledgedSteps.get().empty());
    EXPECT_EQ(page()->objectName(), "welcomeStep");
}

TEST_F(OnboardingViewsTest, ReturnRunsThePrimaryButtonAndEscapeDoesNothing) {
    make();
    controller->showAndActivate();
    settle();
    // Escape neither hides the window nor changes the step.
    pressKey(controller->window(), Qt::Key_Escape);
    settle();
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(state().step.get(), S::welcome);
    // Return sent to the primary button advances just as a click does.
    pressKey(page()->primaryButton(), Qt::Key_Return);
    settle();
    EXPECT_EQ(state().step.get(), S::permissionsOverview);
}

TEST_F(OnboardingViewsTest, ADarkThemeDarkensTheWindowAtItsNextRedraw) {
    make();
    controller->showAndActivate();
    settle();
    EXPECT_FALSE(platform::ui::ThemeScope::resolve(controller->view()).isDark);
    // Dusk is set, but the view keeps following only the state's streams, so its palette stays
    // light until something redraws.
    preferences.selectedTheme.set(Theme::dusk);
    settle();
    EXPECT_FALSE(platform::ui::ThemeScope::resolve(controller->view()).isDark) << "not on the theme's own stream";
    // Advancing the step runs redraw, which reads the theme again. Because the shown theme
    // differs, it moves to the dusk palette, which the settled view and the new page both resolve
    // to.
    pressPrimary();
    EXPECT_EQ(platform::ui::ThemeScope::resolve(controller->view()), duskPalette());
    EXPECT_EQ(platform::ui::ThemeScope::resolve(page()), duskPalette()) << "the new page draws in it";
}

TEST_F(OnboardingViewsTest, ProgressStripTable) {
    struct Case {
        S step;
        std::string count, label;
        int passed;
        // current is the index of the current marker; markers below passed are passed, and the
        // rest are ahead.
        int current;  // -1: none
    };
    const std::vector<Case> cases = {
        {S::welcome, "Step 1 of 10", "Welcome", 0, 0},
        {S::microphone, "Step 3 of 10", "Microphone", 2, 2},
        {S::aiRefinement, "Step 10 of 10", "Privacy", 9, 9},
        {S::done, "Step 1 of 10", "Done", 10, -1},
    };
    make();
    controller->showAndActivate();
    for (const auto& c : cases) {
        state().step.set(c.step);
        settle();
        auto* strip = controller->view()->progressStrip();
        EXPECT_EQ(platform::ui::findNamed<QLabel>(strip, "stepCount")->text().toStdString(), c.count);
        EXPECT_EQ(platform::ui::findNamed<QLabel>(strip, "dot")->text(), QStringLiteral("·"));
        EXPECT_EQ(platform::ui::findNamed<QLabel>(strip, "stepLabel")->text().toStdString(), c.label);
        for (int i = 0; i < 10; ++i) {
            const M expected = i == c.current ? M::current : i < c.passed ? M::passed : M::ahead;
            EXPECT_EQ(strip->marker(i), expected) << c.label << " marker " << i;
            if (i < 9) {
                EXPECT_EQ(strip->connectorIsAccent(i), i < c.passed) << c.label << " connector " << i;
            }
        }
        // With ten markers there are nine connectors, connector0 to connector8.
        EXPECT_EQ(platform::ui::findNamed(strip, "connector9"), nullptr) << "none after the last marker";
    }
    EXPECT_EQ(controller->view()->pageHost()->currentPage()->objectName(), "doneStep");
    // At done the page host shows the doneStep page, which is not a StepFrame, so the fixture's
    // page() returns null.
    EXPECT_EQ(page(), nullptr) << "an empty page at done";
}

// Every page in every theme, with the readable-text check; hearth and dusk kept as PNGs.
TEST_F(OnboardingViewsTest, ScreenshotsOfEveryStepInEveryTheme) {
    make();
    controller->showAndActivate();
    // Microphone and speech are granted before the loop.
    grant({PermissionKind::microphone, PermissionKind::speech});
    for (Theme theme : allCases<Theme>()) {
        preferences.selectedTheme.set(theme);
        for (S step : allOnboardingSteps()) {
            // done is skipped here.
            if (step == S::done) continue;
            state().step.set(step);
            settle();
            const std::string name = std::string(rawValue(theme)) + "-" + std::to_string(rawValue(step)) + "-" +
                                     std::string(label(step)) + ".png";
            // Only the hearth and dusk shots are written to the screenshot directory; the other
            // themes go to a temporary folder.
            const bool keep = theme == Theme::hearth || theme == Theme::dusk;
            const auto file = keep ? onboardingtest::kShots / name
                                   : std::filesystem::temp_directory_path() / "onboarding-shots" / name;
            // The object names listed are the widgets the readable-text check looks at.
            platform::ui::testing::expectScreenshot(controller->window(), file,
                                                    {"progressStrip", "title", "subtitle", "primaryButton"});
        }
    }
}

// The two permission pages, ready and not, in every theme, with the readable-text check.
TEST_F(OnboardingViewsTest, ScreenshotsOfThePermissionPagesReadyAndNot) {
    make();
    controller->showAndActivate();
    for (Theme theme : allCases<Theme>()) {
        preferences.selectedTheme.set(theme);
        for (bool ready : {false, true}) {
            for (S step : {S::microphone, S::accessibility}) {
                // Every permission kind is set to granted or not determined, then the manager is
                // refreshed.
                for (auto kind : allPermissionKinds)
                    setState(kind, ready ? PermissionState::granted : PermissionState::notDetermined);
                permissions.refresh();
                // Each case first goes back to welcome with no acknowledged steps, then jumps to
                // the page under test.
                state().step.set(S::welcome);
                state().acknowledgedSteps.set({});
                state().step.set(step);
                settle();
                const std::string name = std::string(rawValue(theme)) + "-" + std::string(label(step)) +
                                         (ready ? "-ready" : "-needed") + ".png";
                const bool keep = theme == Theme::hearth || theme == Theme::dusk;
                const auto file = keep ? onboardingtest::kShots / name
                                       : std::filesystem::temp_directory_path() / "onboarding-shots" / name;
                std::vector<std::string> texts = {"title", "subtitle", "primaryButton", "secondaryButton", "name"};
                // Which widgets are checked depends on the page and on readiness: the level text
                // only on a ready microphone page, the settings button only on an accessibility
                // page that is not ready.
                if (step == S::microphone) texts.push_back("status");
                if (step == S::microphone && ready) texts.push_back("levelText");
                if (step == S::accessibility)
                    for (const char* n : ready ? std::vector<const char*>{"status", "readyTitle", "readyText"}
                                               : std::vector<const char*>{"openSettings"})
                        texts.push_back(n);
                platform::ui::testing::expectScreenshot(controller->window(), file, texts);
            }
        }
    }
}

// Runs Qt's event loop until `animation` has finished (or a generous guard passes).
bool waitForFinished(QAbstractAnimation* animation) {
    // A null animation counts as not finished.
    if (!animation) return false;
    // QPointer becomes null if the animation is deleted, as a DeleteWhenStopped animation is when
    // it ends.
    QPointer<QAbstractAnimation> watched(animation);
    QEventLoop loop;
    QObject::connect(animation, &QAbstractAnimation::finished, &loop, &QEventLoop::quit);
    QObject::connect(animation, &QObject::destroyed, &loop, &QEventLoop::quit);
    // The loop quits on finish, on deletion, or after the 10-second guard.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // The loop runs only while the animation is still running, so an animation that has already
    // ended returns at once.
    if (watched && watched->state() == QAbstractAnimation::Running) loop.exec();
    // The result is true if the animation was deleted or has stopped, and false if the guard fired
    // while it was still running.
    return !watched || watched->state() == QAbstractAnimation::Stopped;
}

TEST_F(OnboardingViewsTest, WithAnimationsTheMascotGrowsInWithItsGlowAndTheStripSprings) {
    // This overrides the fixture's AnimationsOff for this test; animations are turned off again at
    // its end.
    platform::ui::setAnimationsEnabled(true);
    make();
    controller->showAndActivate();
    // Only the executor, as below: a slow machine would see the 0.5 s grow-in over and gone.
    main.runUntilIdle();
    auto* hero = page()->findChild<QuonHero*>("hero");
    ASSERT_NE(hero, nullptr);
    auto* grow = hero->findChild<QVariantAnimation*>("heroGrowIn");
    ASSERT_NE(grow, nullptr) << "the fade-and-grow plays when the page appears";
    // Right after the page appears, the mascot is still below full size.
    EXPECT_LT(hero->appearanceScale(), 1.0);
    ASSERT_TRUE(waitForFinished(grow));
    EXPECT_EQ(hero->appearanceOpacity(), 1.0);
    EXPECT_EQ(hero->appearanceScale(), 1.0);
    EXPECT_NE(hero->graphicsEffect(), nullptr) << "the glow and shadow stay after the animation";

    auto* strip = controller->view()->progressStrip();
    // Acknowledging welcome moves marker 0 from current to passed and marker 1 from ahead to
    // current, so both spring. Marker 5 stays ahead, so setKind returns early for it and it does
    // not spring.
    state().acknowledgeAndAdvance(OnboardingStep::welcome);
    // Only the executor: Qt's loop must not turn before the looks, or a slow machine sees the
    // 0.18 s fade already over and gone.
    main.runUntilIdle();
    EXPECT_TRUE(strip->markerIsAnimating(0)) << "the passed marker springs";
    EXPECT_TRUE(strip->markerIsAnimating(1)) << "the new current marker springs";
    EXPECT_FALSE(strip->markerIsAnimating(5));
    auto* caption = strip->findChild<QWidget*>("caption");
    ASSERT_NE(caption, nullptr);
    auto* fade = caption->findChild<QPropertyAnimation*>();
    ASSERT_NE(fade, nullptr) << "the caption eases in";
    ASSERT_TRUE(waitForFinished(fade));
    // The fade's finished handler has removed the caption's effect.
    EXPECT_EQ(caption->graphicsEffect(), nullptr);
    platform::ui::setAnimationsEnabled(false);
}

}  // namespace
}  // namespace parlowen

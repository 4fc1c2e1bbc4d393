/*
 * Tests the window controller that explains a permission before acting on it. Each test presents a
 * kind through the controller, then drives the window's buttons or keys, and uses settle() to run
 * queued work. It then checks the window, how many times the completion callback ran, the system
 * requests made and the settings URLs opened. Permission states, request counts and obstacles come
 * from the fixture's fakes. The tests rely on two behaviours: the window is freed once a flow
 * finishes, and it is reused when a second present arrives while it is open.
 */
#include "Parlowen/preferences/views/PermissionPreScreen.h"

#include <QGuiApplication>
#include <QScreen>

#include "Parlowen/preferences/PermissionTexts.h"
#include "Parlowen/preferences/views/testing/PreferencesFixture.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using namespace preferencestest;
using platform::ui::findNamed;
using K = PermissionKind;
using S = PermissionState;

// Fixture whose controller shares the fixture's permissions manager, workspace, main executor and
// preferences; its completion callback only counts calls.
class PreScreenTest : public PreferencesViewTest {
protected:
    PermissionPreScreenWindowController controller{permissions, workspace, main, &preferences};
    int completions = 0;
    // Settling after present lets the window show and the view read the system state before any
    // assertion.
    void present(K kind) {
        controller.present(kind, [this] { ++completions; });
        settle();
    }
    platform::ui::PushButton* button(const char* name) {
        return findNamed<platform::ui::PushButton>(controller.window(), name);
    }
};

TEST_F(PreScreenTest, KindTimesStateGivesTextLabelAndConfirmEffect) {
    for (auto kind : allPermissionKinds) {
        for (auto state : {S::granted, S::denied, S::notDetermined}) {
            // The grid covers three states for each kind except accessibility, which gets two.
            if (kind == K::accessibility && state == S::notDetermined) continue;  // trust is yes or no
            SCOPED_TRACE(rawValue(kind) + " " + text(state));
            setState(kind, state);
            const int requestsBefore = requests();
            const auto urlsBefore = workspace.openedURLs().size();
            present(kind);
            ASSERT_NE(controller.window(), nullptr);
            EXPECT_TRUE(controller.window()->isVisible());
            EXPECT_EQ(controller.window()->windowTitle(), "Permission needed");
            auto* view = controller.view();
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(view->currentState(), state) << "read from the system";
            EXPECT_EQ(textOf(view, "expectation/body"), PermissionPreScreen::expectationText(kind, state));
            EXPECT_EQ(button("primary")->text().toStdString(), PermissionPreScreenText::primaryLabel(state));

            // The click hides the window at once, but the window is freed only after settle runs
            // the queued flow.
            button("primary")->click();
            EXPECT_FALSE(controller.window() && controller.window()->isVisible()) << "hidden at once";
            settle();
            EXPECT_EQ(controller.window(), nullptr) << "closed once the flow finished";
            EXPECT_EQ(completions, 1);
            completions = 0;
            // The expected effect per cell. Microphone denied opens its pane and makes no request.
            // Accessibility denied makes one request and opens no URL. Any notDetermined state
            // makes one request.
            const bool opensPane = state == S::denied && kind != K::accessibility;
            const bool requests_ = state == S::notDetermined || (state == S::denied && kind == K::accessibility);
            EXPECT_EQ(workspace.openedURLs().size() - urlsBefore, opensPane ? 1u : 0u);
            if (opensPane) {
                EXPECT_EQ(workspace.openedURLs().back(), PermissionsManager::settingsURL(kind));
            }
            EXPECT_EQ(requests() - requestsBefore, requests_ ? 1 : 0);
        }
    }
}

// A gesture's pre-screen where the desktop itself lacks what key monitoring
// needs: it says so, and its button only does what can help.
TEST_F(PreScreenTest, AnObstacleIsExplainedAndTheButtonDoesOnlyWhatHelps) {
    // The raw obstacle fed to the input fake, the primary label it should produce and the number
    // of requests one click should make.
    struct Case {
        std::int64_t obstacle;
        const char* label;
        int requests;
    };
    // Raw 1 should give noGlobalShortcutsPortal with "Got it" and no request; raw 2 gives
    // shortcutServiceRefused with "Try Again" and one request.
    for (const Case& c : {Case{1, "Got it", 0}, Case{2, "Try Again", 1}}) {
        SCOPED_TRACE(c.label);
        setState(K::inputMonitoring, S::denied);
        input.setRawObstacle(c.obstacle);
        const int requestsBefore = input.requestCount();
        present(K::inputMonitoring);
        auto* view = controller.view();
        ASSERT_NE(view, nullptr);
        const auto obstacle = c.obstacle == 1 ? PermissionObstacle::noGlobalShortcutsPortal
                                              : PermissionObstacle::shortcutServiceRefused;
        EXPECT_EQ(view->obstacle(), obstacle);
        EXPECT_EQ(textOf(view, "expectation/body"), obstacleText(obstacle)->note);
        EXPECT_EQ(button("primary")->text().toStdString(), c.label);
        button("primary")->click();
        settle();
        EXPECT_EQ(controller.window(), nullptr);
        EXPECT_TRUE(workspace.openedURLs().empty()) << "no settings pane grants it";
        EXPECT_EQ(input.requestCount() - requestsBefore, c.requests);
    }
}

TEST_F(PreScreenTest, TheStateComesFromTheSystemNotThePublishedMap) {
    // The published map and the fake system disagree on purpose; the view must report the system's
    // value.
    permissions.states.set({{K::microphone, S::granted}});
    setState(K::microphone, S::notDetermined);
    present(K::microphone);
    EXPECT_EQ(controller.view()->currentState(), S::notDetermined);
}

// Presenting while the window is open swaps the kind in place: same window, a fresh heading, and
// still one view named permissionPreScreen.
TEST_F(PreScreenTest, ASecondPresentReusesTheWindow) {
    present(K::microphone);
    auto* first = controller.window();
    present(K::inputMonitoring);
    EXPECT_EQ(controller.window(), first);
    EXPECT_EQ(controller.view()->kind(), K::inputMonitoring);
    EXPECT_EQ(textOf(controller.window(), "heading"), "Input Monitoring — heads up");
    EXPECT_EQ(platform::ui::findAllNamed(controller.window(), "permissionPreScreen").size(), 1u);
}

TEST_F(PreScreenTest, TheCloseButtonRunsNoFlowAndTheNextPresentIsFreshAndCentred) {
    present(K::microphone);
    auto* window = controller.window();
    // The centred spot is recorded, then the window is dragged away and closed through the window
    // itself, not through a button.
    const QPoint centred = window->pos();
    window->move(centred + QPoint(60, 40));
    window->close();
    settle();
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(requests(), 0);
    present(K::microphone);
    ASSERT_NE(controller.window(), nullptr);
    // The next present builds a new window, so it starts at the centred spot again.
    EXPECT_EQ(controller.window()->pos(), centred);
}

TEST_F(PreScreenTest, EscapeIsNotNowAndReturnIsThePrimary) {
    present(K::speech);
    // Escape finishes the flow, so the completion runs once, but it requests nothing.
    pressKey(controller.view(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(requests(), 0);

    present(K::speech);
    // Return acts as the primary button, which here makes one speech request.
    pressKey(controller.view(), Qt::Key_Return);
    settle();
    EXPECT_EQ(controller.window(), nullptr);
    EXPECT_EQ(speech.requestCount(), 1);
}

// A confirm that finishes after a later presentation reused the window
// leaves that window open; its own completion still runs once.
TEST_F(PreScreenTest, AStaleConfirmLeavesAReusedWindowAlone) {
    present(K::microphone);
    button("primary")->click();  // the request is pending until main runs
    int laterCompletions = 0;
    // Presenting again before settle means the pending confirm completes after the window has been
    // reused for speech.
    controller.present(K::speech, [&] { ++laterCompletions; });
    settle();
    EXPECT_EQ(mic.requestCount(), 1);
    EXPECT_EQ(completions, 1);
    ASSERT_NE(controller.window(), nullptr);
    EXPECT_TRUE(controller.window()->isVisible());
    EXPECT_EQ(controller.view()->kind(), K::speech);
    EXPECT_EQ(laterCompletions, 0);
}

TEST_F(PreScreenTest, ScreenshotsInEveryTheme) {
    for (auto theme : {Theme::hearth, Theme::summit, Theme::alpineDawn, Theme::dusk, Theme::chestnut}) {
        // Each theme presents accessibility as denied, checks that the window's palette follows
        // the selected theme and compares a screenshot of the named children.
        setState(K::accessibility, S::denied);
        preferences.selectedTheme.set(theme);
        present(K::accessibility);
        auto* window = controller.window();
        EXPECT_EQ(platform::ui::ThemeScope::paletteFor(window), palette(theme)) << "follows the selected theme";
        const auto name = "prescreen-" + std::string(rawValue(theme)) + ".png";
        platform::ui::testing::expectScreenshot(window, kShots / name,
                                                {"headerSymbol", "heading", "subtitle", "expectation/body",
                                                 "why/body", "doesnt/body", "notNow", "primary"});
        // Closing and settling frees the window, so the next theme's present builds a new one.
        window->close();
        settle();
    }
}

}  // namespace
}  // namespace parlowen

/*
 * Tests the Permissions tab inside a themed window. Each test sets the fixture's fake states,
 * builds and shows the tab with make(), and calls settle() so queued work such as the on-appear
 * refresh runs. Assertions then read which named child of each card is visible or what text it
 * shows. The tests cover the empty start, published updates, settings versus the pre-screen sheet,
 * desktop obstacles and a screenshot per theme.
 */
#include "Parlowen/preferences/views/PermissionsTab.h"

#include <QVBoxLayout>

#include "Parlowen/preferences/PermissionTexts.h"
#include "Parlowen/preferences/views/PermissionPreScreen.h"
#include "Parlowen/preferences/views/testing/PreferencesFixture.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using namespace preferencestest;
using platform::ui::findNamed;
using K = PermissionKind;
using S = PermissionState;

class PermissionsTabTest : public PreferencesViewTest {
protected:
    // The window owns the tab through its layout, and the tab's palette follows the window.
    platform::ui::ThemedBackground window;
    PermissionsTab* tab = nullptr;

    // Call make() after setState. Showing the window triggers the tab's showEvent, which schedules
    // a refresh that reads those fake states.
    void make() {
        window.resize(600, 560);
        auto* box = new QVBoxLayout(&window);
        box->setContentsMargins(0, 0, 0, 0);
        tab = new PermissionsTab(permissions, workspace, main);
        box->addWidget(tab);
        window.show();
        platform::ui::testing::settle();
    }
    platform::ui::PushButton* button(K kind, const char* name) {
        return findNamed<platform::ui::PushButton>(tab->row(kind), name);
    }
    // isVisible is true only if the child and every ancestor up to the window are shown.
    bool shows(K kind, const char* name) { return findNamed<QWidget>(tab->row(kind), name)->isVisible(); }
    void refreshNow() {
        tab->refresh();
        settle();
    }
};

TEST_F(PermissionsTabTest, AnEmptyMapGivesFourOrangeRequestRowsInOrder) {
    make();  // the on-appear refresh has not run yet
    int lastY = -1;
    for (auto kind : allPermissionKinds) {
        auto* row = tab->row(kind);
        // Each card's y must exceed the one before, so the layout keeps allPermissionKinds order.
        EXPECT_GT(row->y(), lastY) << "rows in the fixed order";
        lastY = row->y();
        EXPECT_EQ(row->state(), S::unknown);
        EXPECT_TRUE(shows(kind, "request"));
        EXPECT_FALSE(shows(kind, "granted"));
        EXPECT_FALSE(shows(kind, "openSettings"));
        auto* status = findNamed<platform::ui::SymbolLabel>(row, "status");
        EXPECT_EQ(status->symbol(), "questionmark.circle.fill");
        // The expected orange is the hearth palette's, the theme these tests start in.
        EXPECT_EQ(status->tintColor(), platform::ui::toQColor(platform::ui::systemColors(hearthPalette()).orange));
    }
    EXPECT_EQ(textOf(tab->row(K::speech), "title"), "Speech Recognition");
    EXPECT_EQ(textOf(tab->row(K::inputMonitoring), "explanation"),
              "Detect the hold-to-talk hotkey from anywhere in the system.");
}

TEST_F(PermissionsTabTest, TheOnAppearRefreshAndPublishedChangesUpdateTheRows) {
    setState(K::microphone, S::granted);
    setState(K::speech, S::denied);
    make();
    // make() settles once, and this second settle lets the refresh publish before the checks.
    settle();
    EXPECT_TRUE(shows(K::microphone, "granted"));
    EXPECT_TRUE(shows(K::speech, "openSettings"));
    EXPECT_TRUE(shows(K::accessibility, "openSettings")) << "accessibility is trusted or not";
    EXPECT_TRUE(shows(K::inputMonitoring, "request"));

    // A change the manager publishes reaches the rows without Refresh.
    permissions.states.set({{K::inputMonitoring, S::granted}});
    EXPECT_TRUE(shows(K::inputMonitoring, "granted"));
    EXPECT_TRUE(shows(K::microphone, "request")) << "every row is made again from the map";
}

TEST_F(PermissionsTabTest, DeniedOpensSettingsWithoutTheSheet) {
    setState(K::speech, S::denied);
    make();
    settle();
    button(K::speech, "openSettings")->click();
    settle();
    // Exactly one URL, the speech pane, and no sheet or request on the way.
    EXPECT_EQ(workspace.openedURLs(), std::vector<std::string>{PermissionsManager::settingsURL(K::speech)});
    EXPECT_FALSE(tab->row(K::speech)->showingPreScreen());
    EXPECT_EQ(requests(), 0);

    // Accessibility has no pane: its button turns the switch on through the request.
    button(K::accessibility, "openSettings")->click();
    settle();
    EXPECT_EQ(ax.requestCount(), 1);
    EXPECT_EQ(workspace.openedURLs().size(), 1u);
}

TEST_F(PermissionsTabTest, OnlyTheSheetsConfirmRequests) {
    make();
    settle();
    auto* row = tab->row(K::microphone);
    button(K::microphone, "request")->click();
    settle();
    ASSERT_TRUE(row->showingPreScreen());
    // A notDetermined-like unknown state shows the prompting label on the sheet's primary button.
    EXPECT_EQ(row->preScreen()->primaryButton()->text(), "Show me the prompt");
    EXPECT_EQ(requests(), 0);
    row->preScreen()->notNowButton()->click();
    settle();
    EXPECT_FALSE(row->showingPreScreen());
    EXPECT_EQ(requests(), 0);

    // Escape on the sheet requests nothing either.
    button(K::microphone, "request")->click();
    settle();
    pressKey(row->preScreen(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(row->showingPreScreen());
    EXPECT_EQ(requests(), 0);

    // The fake's answer is set before the click, so the whole request resolves within the next
    // settle.
    mic.answerRequestWith(3);
    button(K::microphone, "request")->click();
    settle();
    row->preScreen()->primaryButton()->click();
    // Checked before settle: the sheet closes synchronously on confirm, ahead of the request.
    EXPECT_FALSE(row->showingPreScreen()) << "closed before the system prompt";
    settle();
    EXPECT_EQ(mic.requestCount(), 1);
    EXPECT_TRUE(shows(K::microphone, "granted")) << "the published state turns the row green";
}

// On a Wayland desktop without the GlobalShortcuts portal no setting grants
// key monitoring: the row says what the desktop lacks and offers nothing
// that does nothing. Where the desktop's shortcut service refused, the one
// action asks it again.
TEST_F(PermissionsTabTest, WhatTheDesktopLacksIsSaidAndOnlyActionsThatHelpAreOffered) {
    setState(K::inputMonitoring, S::denied);
    // Raw 1 is the obstacle the next assertion names, noGlobalShortcutsPortal.
    input.setRawObstacle(1);
    make();
    settle();
    EXPECT_TRUE(shows(K::inputMonitoring, "obstacle"));
    EXPECT_EQ(textOf(tab->row(K::inputMonitoring), "obstacle"),
              obstacleText(PermissionObstacle::noGlobalShortcutsPortal)->note);
    for (const char* action : {"openSettings", "request", "retry"})
        EXPECT_FALSE(shows(K::inputMonitoring, action)) << action;
    EXPECT_FALSE(shows(K::microphone, "obstacle"));

    // The desktop has the portal but its service refused: the next read shows "Try Again".
    input.setRawObstacle(2);
    // The refresh publishes a map, and the subscription re-reads each kind's obstacle from the
    // manager.
    refreshNow();
    EXPECT_EQ(textOf(tab->row(K::inputMonitoring), "obstacle"),
              obstacleText(PermissionObstacle::shortcutServiceRefused)->note);
    ASSERT_TRUE(shows(K::inputMonitoring, "retry"));
    EXPECT_EQ(button(K::inputMonitoring, "retry")->text(), "Try Again");
    EXPECT_FALSE(shows(K::inputMonitoring, "openSettings"));
    button(K::inputMonitoring, "retry")->click();
    settle();
    // Retry calls the request callback directly, with no sheet and no settings pane.
    EXPECT_EQ(input.requestCount(), 1) << "asked again at once, without a pre-screen";
    EXPECT_FALSE(tab->row(K::inputMonitoring)->showingPreScreen());
    EXPECT_TRUE(workspace.openedURLs().empty());

    // Bound again: granted, and nothing more is said.
    setState(K::inputMonitoring, S::granted);
    // Raw 0 clears the obstacle. Being granted alone would already hide the note and retry.
    input.setRawObstacle(0);
    refreshNow();
    EXPECT_TRUE(shows(K::inputMonitoring, "granted"));
    EXPECT_FALSE(shows(K::inputMonitoring, "obstacle"));
    EXPECT_FALSE(shows(K::inputMonitoring, "retry"));
}

TEST_F(PermissionsTabTest, ScreenshotsInEveryTheme) {
    setState(K::microphone, S::granted);
    setState(K::speech, S::denied);
    make();
    settle();
    for (auto theme : {Theme::hearth, Theme::summit, Theme::alpineDawn, Theme::dusk, Theme::chestnut}) {
        // Only the palette changes between shots; the tab is not rebuilt.
        setThemePalette(&window, palette(theme));
        platform::ui::testing::expectScreenshot(
            &window, kShots / ("permissions-tab-" + std::string(rawValue(theme)) + ".png"),
            {"intro", "microphone/granted", "speech/openSettings", "inputMonitoring/request", "refresh"});
    }
}

}  // namespace
}  // namespace parlowen

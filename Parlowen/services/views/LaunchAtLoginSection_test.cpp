/*
 * Tests the Startup section with a fake login item service and a fake workspace in a themed
 * window. The cases check that the switch reflects and changes registration, and that an
 * approval-required answer turns the switch back off and shows the notice with its folder button.
 * Clicking the button creates and opens the folder, a later show picks up an approval made
 * elsewhere, and with no folder the button stays hidden. Two cases compare screenshots in light
 * and dark palettes, and one checks that every control has a name.
 */
#include "Parlowen/services/views/LaunchAtLoginSection.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>

#include "Parlowen/services/look/ThemePalette.h"
#include "platform/log/CaptureSink.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Finders.h"
#include "platform/ui/Forms.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/Surfaces.h"
#include "platform/workspace/Workspace.h"
#include "platform/loginitems/testing/FakeLoginItemService.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/runtime/Environment.h"
#include "platform/testsupport/OtherPlatformWords.h"
#include "platform/ui/testing/ShownTexts.h"
#include "platform/ui/testing/UnnamedControls.h"
#include "platform/values/Url.h"
#include "platform/values/XdgDirs.h"

namespace parlowen {
namespace {

using platform::LoginItemStatus;
using platform::ui::findNamed;

using testsupport::kShots;

class LaunchAtLoginSectionTest : public ::testing::Test {
protected:
    platform::ScopedLogCapture logs;
    platform::FakeLoginItemService service;
    platform::FakeWorkspace workspace;
    platform::ui::ThemedBackground window;

    // Where the user's autostart entries live (the test's home is a temporary folder).
    const std::filesystem::path autostart =
        platform::XdgDirs(platform::Environment::fromProcess()).configHome() / "autostart";

    // Sets a fresh layout on the window, so each test calls this once; the trailing stretch keeps
    // the section at the top. The window owns the section through the layout.
    LaunchAtLoginSection* make(bool withFolder = true) {
        window.resize(520, 320);
        auto* box = new QVBoxLayout(&window);
        // withFolder false passes an empty string, which the section reads as having no folder to
        // open.
        auto* section = new LaunchAtLoginSection(service, workspace, withFolder ? autostart.string() : std::string());
        box->addWidget(section);
        box->addStretch();
        return section;
    }
    // Lookups use slash-separated object names, e.g. the "toggle" switch inside the
    // "launchAtLogin" row.
    platform::ui::Switch* toggle() { return findNamed<platform::ui::Switch>(&window, "launchAtLogin/toggle"); }
    bool noticeShown() { return findNamed<QWidget>(&window, "approvalNotice")->isVisible(); }
    bool buttonShown() { return findNamed<QWidget>(&window, "openAutostartFolder")->isVisible(); }
};

TEST_F(LaunchAtLoginSectionTest, ShowsTheRegistrationAndTheSwitchRegisters) {
    // Starting enabled, the switch comes up on with no notice; one click turns it off and
    // unregisters exactly once.
    service.setStatus(LoginItemStatus::enabled);
    make();
    window.show();
    // settle lets queued events run, so visibility reflects the delivered status before the
    // checks.
    platform::ui::testing::settle();
    EXPECT_EQ(findNamed<QLabel>(&window, "startup/header")->text(), "Startup");
    EXPECT_EQ(findNamed<QLabel>(&window, "launchAtLogin/title")->text(), "Launch Parlowen at login");
    EXPECT_TRUE(toggle()->isChecked());
    EXPECT_FALSE(noticeShown());
    EXPECT_FALSE(buttonShown());
    toggle()->click();
    EXPECT_FALSE(toggle()->isChecked());
    EXPECT_EQ(service.unregistrations(), 1);
}

// A screen reader names the switch by its title, and every control the
// section shows, the notice's button included, by its own name.
TEST_F(LaunchAtLoginSectionTest, TheSwitchAndEveryControlCarryTheirNames) {
    // The click ends in requires approval, which brings up the notice's button, so the naming
    // check covers that button too.
    service.setRequiresApproval(true);
    make();
    window.show();
    platform::ui::testing::settle();
    toggle()->click();
    platform::ui::testing::settle();
    ASSERT_TRUE(buttonShown());
    EXPECT_EQ(toggle()->accessibleName().toStdString(), "Launch Parlowen at login");
    EXPECT_TRUE(testsupport::everyControlIsNamed(&window));
}

TEST_F(LaunchAtLoginSectionTest, ApprovalRequiredTurnsTheSwitchBackOffAndOffersTheAutostartFolder) {
    // The light palette, so the screenshot below is taken in the default look.
    setThemePalette(&window, hearthPalette());
    service.setRequiresApproval(true);
    auto* section = make();
    window.show();
    platform::ui::testing::settle();
    toggle()->click();
    // The switch registered once, but the service answered that approval is required, and the
    // status stream put the switch back off.
    EXPECT_EQ(service.registrations(), 1);
    EXPECT_FALSE(toggle()->isChecked());
    EXPECT_EQ(section->manager().status(), LoginItemStatus::requiresApproval);
    EXPECT_TRUE(noticeShown());
    EXPECT_TRUE(buttonShown());
    EXPECT_EQ(findNamed<QLabel>(&window, "approvalTitle")->text(), "Approval required");
    platform::ui::testing::expectScreenshot(&window, kShots / "launch-at-login-approval.png",
                                            {"startup/header", "launchAtLogin/toggle", "approvalSymbol",
                                             "approvalTitle", "approvalText", "openAutostartFolder", "startup/footer"});

    // The desktop's own place for what starts at login, made when the user has none yet.
    auto* open = findNamed<platform::ui::PushButton>(&window, "openAutostartFolder");
    EXPECT_EQ(open->text(), "Open Autostart Folder…");
    // The texts on screen must not use another platform's wording.
    EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(testsupport::shownTexts(&window)));
    // The test's home starts without the folder, so the folder that exists afterwards was made by
    // the click.
    ASSERT_FALSE(std::filesystem::exists(autostart));
    open->click();
    // Exactly one URL is opened: the folder's file URL.
    EXPECT_EQ(workspace.openedURLs(), std::vector<std::string>{platform::Url::fromFilePath(autostart).absoluteString()});
    EXPECT_TRUE(std::filesystem::is_directory(autostart));

    // Approved in the system settings; the section is shown again.
    service.setStatus(LoginItemStatus::enabled);
    // Hiding and showing runs showEvent again, which refreshes the manager; registrations staying
    // at 1 shows the refresh only reads.
    section->hide();
    section->show();
    platform::ui::testing::settle();
    EXPECT_TRUE(toggle()->isChecked());
    EXPECT_FALSE(noticeShown());
    EXPECT_EQ(service.registrations(), 1) << "showing the new state registers nothing";
}

TEST_F(LaunchAtLoginSectionTest, ScreenshotInTheDarkTheme) {
    setThemePalette(&window, duskPalette());
    // The same approval-required state as above, shot against the dark palette.
    service.setStatus(LoginItemStatus::requiresApproval);
    make();
    platform::ui::testing::expectScreenshot(&window, kShots / "launch-at-login-dark.png",
                                            {"launchAtLogin/toggle", "approvalText", "openAutostartFolder"});
}

TEST_F(LaunchAtLoginSectionTest, WithoutAFolderToOpenTheNoticeOffersNoButton) {
    service.setStatus(LoginItemStatus::requiresApproval);
    // make(false) gives the section an empty folder, so the notice shows but offers no button.
    make(false);
    window.show();
    platform::ui::testing::settle();
    EXPECT_TRUE(noticeShown());
    EXPECT_FALSE(buttonShown());
}

}  // namespace
}  // namespace parlowen

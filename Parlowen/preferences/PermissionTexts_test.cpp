#include "Parlowen/preferences/PermissionTexts.h"

#include <gtest/gtest.h>

#include "Parlowen/model/PreferencesTab.h"

namespace parlowen {
namespace {

TEST(PreferencesTab, SidebarOrderTitlesAndRawValues) {
    std::vector<std::string> titles;
    for (const auto& t : preferencesTabs) {
        titles.emplace_back(t.title);
        EXPECT_EQ(preferencesTabFromRawValue(t.rawValue), t.tab);
        EXPECT_EQ(info(t.tab).tab, t.tab) << "the table is in enumeration order";
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"General", "Tips", "Dictation", "Read-Aloud", "Subscriptions",
                                                "AI Refinement", "Per-App Rules", "Appearance", "Permissions",
                                                "Privacy", "About"}));
    EXPECT_EQ(rawValue(PreferencesTab::readAloud), "readAloud");
    EXPECT_EQ(systemSymbol(PreferencesTab::permissions), "lock.shield");
    for (auto raw : {"", "General", "read-aloud", "permissions "})
        EXPECT_EQ(preferencesTabFromRawValue(raw), std::nullopt) << raw;
}

// The pre-screen over kind × state: what this desktop does (no sheet, no
// settings pane that does not exist here) and the primary label.
TEST(PermissionPreScreenText, ExpectationAndLabelOverKindAndState) {
    using K = PermissionKind;
    using S = PermissionState;
    const std::string ax =
        "Parlowen switches on your desktop's assistive technologies (Settings → Accessibility). Nothing else to flip.";
    const std::map<K, std::string> notDenied{
        {K::microphone, "Your desktop may ask whether Parlowen can use the microphone. Click Allow."},
        {K::speech, "No prompt here: Parlowen checks that its speech model is installed and loads it. Nothing to click."},
        {K::accessibility, ax},
        {K::inputMonitoring,
         "No prompt here: Parlowen checks that it can watch for the keys you bind. Nothing to click."}};
    const std::map<K, std::string> denied{
        {K::microphone, "Your desktop's Settings open at Privacy → Microphone. Flip the switch on. Parlowen will detect "
                        "the change automatically."},
        {K::speech, "Install the speech model (the pocketsphinx-en-us package). Parlowen will detect the change "
                    "automatically."},
        {K::accessibility, ax},
        {K::inputMonitoring, "Parlowen can't watch for your keys on this display (an X11 session lets it). Parlowen "
                             "will detect the change automatically."}};
    for (auto kind : allPermissionKinds) {
        for (auto state : {S::unknown, S::granted, S::notDetermined})
            EXPECT_EQ(PermissionPreScreenText::expectationText(kind, state), notDenied.at(kind));
        EXPECT_EQ(PermissionPreScreenText::expectationText(kind, S::denied), denied.at(kind));
        for (auto state : {S::unknown, S::granted, S::notDetermined, S::denied})
            for (const char* elsewhere : {"macOS", "System Settings", "Privacy & Security"})
                EXPECT_EQ(PermissionPreScreenText::expectationText(kind, state).find(elsewhere), std::string::npos)
                    << title(kind) << " names " << elsewhere;
    }
    EXPECT_EQ(PermissionPreScreenText::subtitle(), "Your desktop may ask for permission. Here's what's coming.");
    EXPECT_EQ(PermissionPreScreenText::primaryLabel(S::granted), "Got it");
    EXPECT_EQ(PermissionPreScreenText::primaryLabel(S::denied), "Open Settings");
    EXPECT_EQ(PermissionPreScreenText::primaryLabel(S::unknown), "Show me the prompt");
    EXPECT_EQ(PermissionPreScreenText::primaryLabel(S::notDetermined), "Show me the prompt");
    EXPECT_EQ(PermissionPreScreenText::heading(K::speech), "Speech Recognition — heads up");
    EXPECT_EQ(PermissionPreScreenText::headerSymbol(K::inputMonitoring), "keyboard");
}

// Where the desktop itself stands in the way, no text sends the user to a
// setting that does not exist, and the button does what it says.
TEST(PermissionPreScreenText, ObstaclesSayWhatTheDesktopLacksAndOfferOnlyWhatHelps) {
    using S = PermissionState;
    const auto noPortal = obstacleText(PermissionObstacle::noGlobalShortcutsPortal);
    ASSERT_TRUE(noPortal);
    EXPECT_NE(noPortal->note.find("GlobalShortcuts portal"), std::string::npos);
    EXPECT_NE(noPortal->note.find("KDE Plasma 5.27 and GNOME 48 and later"), std::string::npos);
    EXPECT_EQ(noPortal->actionLabel, std::nullopt) << "nothing Parlowen can do helps";
    const auto refused = obstacleText(PermissionObstacle::shortcutServiceRefused);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->note.find("isn't answering"), std::string::npos);
    EXPECT_EQ(refused->actionLabel, "Try Again");
    EXPECT_EQ(obstacleText(PermissionObstacle::none), std::nullopt);

    for (const auto& [obstacle, blocked] : {std::pair{PermissionObstacle::noGlobalShortcutsPortal, *noPortal},
                                            std::pair{PermissionObstacle::shortcutServiceRefused, *refused}}) {
        EXPECT_EQ(PermissionPreScreenText::expectationText(PermissionKind::inputMonitoring, S::denied, obstacle),
                  blocked.note);
        EXPECT_EQ(PermissionPreScreenText::primaryLabel(S::denied, obstacle), blocked.actionLabel.value_or("Got it"));
        for (const char* elsewhere : {"Settings", "X11"})
            EXPECT_EQ(blocked.note.find(elsewhere), std::string::npos) << elsewhere;
    }
}

}  // namespace
}  // namespace parlowen

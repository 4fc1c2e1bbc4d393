// The program's icon in the tray and its menu: the icon docks and shows
// something, a click opens the menu with its entries, and each entry does
// what it names.

#include <gtest/gtest.h>

#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "e2e/TrayMenu.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {
namespace {

// The entries of a fresh start with Listen Later on, in order (separators,
// "Install Update" and "Last dictation" stay hidden).
const std::vector<std::string> kEntries{
    "Add selection to Listen Later",
    "Add URL to Listen Later\u2026",
    "Open Listen Later queue\u2026",
    "Quon Report",
    "Add Recognition Hint\u2026",
    "Microphone \u00B7 *",
    "Preferences\u2026",
    "Check for Updates\u2026",
    "Quit Parlowen",
};

// The helpers forward to the fixture's `menu`, so each test reads as the user's steps; `shows`
// asks the program's accessibility tree instead.
class Tray : public TrayRoad {
protected:
    std::optional<TrayIcon> settledIcon() { return menu->settledIcon(); }
    ::testing::AssertionResult openMenu() { return menu->open(); }
    ::testing::AssertionResult moveTo(const std::string& pattern) { return menu->moveTo(pattern); }
    ::testing::AssertionResult choose(const std::string& pattern) { return menu->choose(pattern); }
    // The result is passed through unchanged; the Microphone test treats an empty one as a submenu
    // that never opened.
    std::optional<testsupport::AccessibleElement> nextEntry(const std::string& current,
                                                            std::chrono::milliseconds timeout) {
        return menu->nextEntry(current, timeout);
    }

    bool shows(const std::string& name, const std::string& role) {
        // True when any element the program's process shows has both this name and this role, in
        // any of its windows.
        return testsupport::countShown(testsupport::shownElements(program->pid()), name, role) > 0;
    }
};

TEST_F(Tray, TheIconDocksShowsItsPictureAndTheMenuHoldsItsEntries) {
    auto icon = settledIcon();
    // This is an ASSERT because the lines below dereference `icon`.
    ASSERT_TRUE(icon) << "the icon did not settle in the tray";
    EXPECT_TRUE(icon->docked);
    EXPECT_GE(icon->frame.width, 16);
    EXPECT_GE(icon->frame.height, 16);
    // A frame of only one colour counts as blank; the check is polled for up to 10 s because the
    // picture can arrive after the icon docks.
    EXPECT_TRUE(testsupport::waitUntil([&] { return session.x().distinctColours(icon->frame) > 1; }, 10s))
        << "the icon stays blank";
    session.screenshot("tray");

    ASSERT_TRUE(openMenu());
    session.screenshot("menu");
    std::vector<std::string> names;
    // Separators are dropped because `kEntries` lists none, so both lists line up index by index.
    for (const auto& e : menu->focus().siblingsOfFocused())
        if (e.role != "separator") names.push_back(e.name);
    // The size is asserted before indexing, and the names read are printed when it differs.
    ASSERT_EQ(names.size(), kEntries.size()) << ::testing::PrintToString(names);
    // Entries are compared in order through `entryMatches`, with `kEntries[i]` as the expected
    // side.
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(entryMatches(kEntries[i], names[i])) << "entry " << i << ": \"" << names[i] << "\", expected \""
                                                    << kEntries[i] << "\"";
    // Escape closes the menu, so it is not left open after the test.
    session.x().chord({"Escape"});
}

TEST_F(Tray, AddSelectionToListenLaterQueuesTheSelectedTextAndRendersIt) {
    auto target = Target::start(session, TargetKind::gtk, "A short note for later listening.");
    ASSERT_TRUE(target) << target.error().description;
    session.x().chord({"Control_L", "a"});
    // The entry is chosen only once the whole text is selected, since it adds the selection.
    ASSERT_TRUE(testsupport::waitUntil([&] { return (*target)->allSelected(); }, 10s));
    // The tests choose entries by their index in `kEntries`, so reordering that list changes which
    // entry each test picks.
    ASSERT_TRUE(choose(kEntries[0]));
    // Its audio is rendered into the cache.
    const auto rendered = [&] { return session.hasRenderedAudio(1000); };
    // This waits up to 60 s because rendering takes longer than the dialog checks; the program's
    // log is printed on failure.
    EXPECT_TRUE(testsupport::waitUntil(rendered, 60s)) << "no audio rendered for the selection\n" << program->log();
}

TEST_F(Tray, AddURLToListenLaterAsksForTheLink) {
    ASSERT_TRUE(choose(kEntries[1]));
    // A shown "Queue" push button is taken as the sign that the link dialog opened; the Escape
    // below dismisses it.
    EXPECT_TRUE(testsupport::waitUntil([&] { return shows("Queue", "push button"); }, 15s))
        << testsupport::describeShown(testsupport::shownElements(program->pid())) << program->log();
    session.x().chord({"Escape"});
}

TEST_F(Tray, OpenListenLaterQueueOpensTheQueue) {
    ASSERT_TRUE(choose(kEntries[2]));
    // The program's windows and its log are printed when no window titled "Listen Later" appears
    // within 15 s.
    EXPECT_TRUE(waitForWindow(session, program->pid(), "Listen Later", 15s))
        << describeWindows(session, program->pid()) << program->log();
}

TEST_F(Tray, QuonReportOpensTheReport) {
    ASSERT_TRUE(choose(kEntries[3]));
    EXPECT_TRUE(waitForWindow(session, program->pid(), "Your week with Quon", 15s))
        << describeWindows(session, program->pid()) << program->log();
}

TEST_F(Tray, AddRecognitionHintAsksForTheWord) {
    ASSERT_TRUE(choose(kEntries[4]));
    EXPECT_TRUE(waitForWindow(session, program->pid(), "Teach Quon a Word", 15s))
        << describeWindows(session, program->pid()) << program->log();
    session.x().chord({"Escape"});
}

TEST_F(Tray, MicrophoneListsTheSystemDefaultAndTheDevices) {
    ASSERT_TRUE(openMenu());
    ASSERT_TRUE(moveTo(kEntries[5]));
    // Right opens the focused entry's submenu; the first entry after it is taken as the submenu's
    // top one.
    session.x().chord({"Right"});
    auto first = nextEntry(menu->focusedEntry(), 5s);
    ASSERT_TRUE(first) << "the microphone entry opened nothing";
    EXPECT_EQ(first->name, "System default");
    std::vector<std::string> names;
    for (const auto& e : menu->focus().siblingsOfFocused())
        if (e.role != "separator") names.push_back(e.name);
    // There must be at least two: "System default" plus one device.
    EXPECT_GE(names.size(), 2u) << "no device listed: " << ::testing::PrintToString(names);
    session.x().chord({"Escape"});
}

TEST_F(Tray, PreferencesOpensThePreferences) {
    ASSERT_TRUE(choose(kEntries[6]));
    EXPECT_TRUE(testsupport::waitUntil([&] { return shows("Settings sections", "list"); }, 15s))
        << describeWindows(session, program->pid())
        << testsupport::describeShown(testsupport::shownElements(program->pid()));
}

TEST_F(Tray, CheckForUpdatesSaysWhereUpdatesComeFrom) {
    ASSERT_TRUE(choose(kEntries[7]));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return shows("Parlowen is updated through your system's package manager.", "label"); }, 15s))
        << describeWindows(session, program->pid())
        << testsupport::describeShown(testsupport::shownElements(program->pid()));
    // Return dismisses the dialog.
    session.x().chord({"Return"});
}

TEST_F(Tray, QuitParlowenQuits) {
    ASSERT_TRUE(choose(kEntries[8]));
    // Exit is asserted first because `exitStatus()` is dereferenced next; a clean quit must give
    // code 0.
    ASSERT_TRUE(program->process().waitForExit(10s)) << "still running 10 s after Quit\n" << program->log();
    EXPECT_EQ(program->process().exitStatus()->code, 0) << program->log();
}

}  // namespace
}  // namespace e2e

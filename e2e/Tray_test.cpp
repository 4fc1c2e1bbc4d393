// The program's icon in the tray and its menu: the icon docks and shows
// something, a click opens the menu with its entries, and each entry does
// what it names. The menu is walked with the keyboard and read as a screen
// reader reads it (Qt keeps pop-up menus out of the accessibility tree, but
// its focus events name each entry as the keys reach it).

#include <gtest/gtest.h>

#include <fnmatch.h>

#include "e2e/Session.h"
#include "e2e/Targets.h"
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

bool matches(const std::string& pattern, const std::string& name) {
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(SettingsFile::afterFirstRun().flag("enableListenLater", true).write(session.settingsPath()));
        // Listening before the program starts: a Qt program learns of
        // listeners at its start and from their later announcements, and
        // misses those made while it starts.
        focus.emplace();
        ASSERT_TRUE(launchReady(session, program));
        focus->follow(program->pid());
    }
    void TearDown() override { endRoad(session, program, HasFailure()); }

    // The icon, once the tray has stopped moving it about to make room.
    std::optional<TrayIcon> settledIcon() {
        std::optional<TrayIcon> icon, last;
        int same = 0;
        testsupport::waitUntil(
            [&] {
                icon = session.x().trayIconOf(kProgramClass);
                same = icon && last && icon->frame == last->frame ? same + 1 : 0;
                last = icon;
                return same >= 3;
            },
            20s);
        return same >= 3 ? icon : std::nullopt;
    }

    // The next entry that takes the focus other than `current` (an entry
    // says so more than once: focused, selected).
    std::optional<testsupport::AccessibleElement> nextEntry(const std::string& current,
                                                            std::chrono::milliseconds timeout) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            auto e = focus->waitForFocus(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (e && e->name != current) return e;
        }
        return std::nullopt;
    }

    // Clicks the icon and moves into the menu that opens: its first entry
    // takes the focus. A loaded machine may lose a click (the tray still busy
    // with the icon) or a key (before the menu holds the keyboard): both are
    // given again, and a click that opened something else is undone.
    ::testing::AssertionResult openMenu() {
        // What took the focus before the menu is no news.
        while (focus->waitForFocus(0ms)) {
        }
        std::string clicked;
        for (int click = 0; click < 3; ++click) {
            auto icon = settledIcon();
            if (!icon) return ::testing::AssertionFailure() << "no settled tray icon";
            clicked += " " + std::to_string(icon->frame.width) + "x" + std::to_string(icon->frame.height) + "+" +
                       std::to_string(icon->frame.x) + "+" + std::to_string(icon->frame.y);
            const auto before = session.x().windowsOf(program->pid()).size();
            session.x().click(icon->frame.x + icon->frame.width / 2, icon->frame.y + icon->frame.height / 2);
            if (!testsupport::waitUntil([&] { return session.x().windowsOf(program->pid()).size() > before; }, 8s))
                continue;
            for (int key = 0; key < 3; ++key) {
                session.x().chord({"Down"});
                if (auto entry = nextEntry("", 2s)) {
                    focusedEntry = entry->name;
                    return ::testing::AssertionSuccess();
                }
            }
            session.x().chord({"Escape"});
        }
        return ::testing::AssertionFailure() << "clicks on the icon at" << clicked << " opened no menu\n"
                                             << describeWindows(session, program->pid());
    }

    // Moves down the open menu until the entry matching `pattern` has the
    // focus; the menu wraps at its end.
    ::testing::AssertionResult moveTo(const std::string& pattern) {
        std::string seen = " \"" + focusedEntry + "\"";
        for (int i = 0; i < 30 && !matches(pattern, focusedEntry); ++i) {
            session.x().chord({"Down"});
            auto entry = nextEntry(focusedEntry, 5s);
            if (!entry) return ::testing::AssertionFailure() << "Down moved nowhere after" << seen;
            focusedEntry = entry->name;
            seen += " \"" + focusedEntry + "\"";
        }
        if (matches(pattern, focusedEntry)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no entry \"" << pattern << "\"; seen:" << seen;
    }

    // Opens the menu and chooses the entry.
    ::testing::AssertionResult choose(const std::string& pattern) {
        if (auto opened = openMenu(); !opened) return opened;
        if (auto found = moveTo(pattern); !found) return found;
        session.x().chord({"Return"});
        return ::testing::AssertionSuccess();
    }

    bool shows(const std::string& name, const std::string& role) {
        return testsupport::countShown(testsupport::shownElements(program->pid()), name, role) > 0;
    }

    Session session;
    std::optional<Program> program;
    std::optional<testsupport::FocusFollower> focus;
    std::string focusedEntry;  // the menu entry moveTo left the focus on
};

TEST_F(Tray, TheIconDocksShowsItsPictureAndTheMenuHoldsItsEntries) {
    auto icon = settledIcon();
    ASSERT_TRUE(icon) << "the icon did not settle in the tray";
    EXPECT_TRUE(icon->docked);
    EXPECT_GE(icon->frame.width, 16);
    EXPECT_GE(icon->frame.height, 16);
    EXPECT_TRUE(testsupport::waitUntil([&] { return session.x().distinctColours(icon->frame) > 1; }, 10s))
        << "the icon stays blank";
    session.screenshot("tray");

    ASSERT_TRUE(openMenu());
    session.screenshot("menu");
    std::vector<std::string> names;
    for (const auto& e : focus->siblingsOfFocused())
        if (e.role != "separator") names.push_back(e.name);
    ASSERT_EQ(names.size(), kEntries.size()) << ::testing::PrintToString(names);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(matches(kEntries[i], names[i])) << "entry " << i << ": \"" << names[i] << "\", expected \""
                                                    << kEntries[i] << "\"";
    session.x().chord({"Escape"});
}

TEST_F(Tray, AddSelectionToListenLaterQueuesTheSelectedTextAndRendersIt) {
    auto target = Target::start(session, TargetKind::gtk, "A short note for later listening.");
    ASSERT_TRUE(target) << target.error().description;
    session.x().chord({"Control_L", "a"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return (*target)->allSelected(); }, 10s));
    ASSERT_TRUE(choose(kEntries[0]));
    // Its audio is rendered into the cache.
    const auto cache = std::filesystem::path(session.environment().value("XDG_CACHE_HOME"));
    const auto rendered = [&] {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(cache, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->path().extension() == ".caf" && it->is_regular_file() && it->file_size() > 1000) return true;
        return false;
    };
    EXPECT_TRUE(testsupport::waitUntil(rendered, 60s)) << "no audio rendered for the selection\n" << program->log();
}

TEST_F(Tray, AddURLToListenLaterAsksForTheLink) {
    ASSERT_TRUE(choose(kEntries[1]));
    EXPECT_TRUE(testsupport::waitUntil([&] { return shows("Queue", "push button"); }, 15s))
        << testsupport::describeShown(testsupport::shownElements(program->pid())) << program->log();
    session.x().chord({"Escape"});
}

TEST_F(Tray, OpenListenLaterQueueOpensTheQueue) {
    ASSERT_TRUE(choose(kEntries[2]));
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
    session.x().chord({"Right"});
    auto first = nextEntry(focusedEntry, 5s);
    ASSERT_TRUE(first) << "the microphone entry opened nothing";
    EXPECT_EQ(first->name, "System default");
    std::vector<std::string> names;
    for (const auto& e : focus->siblingsOfFocused())
        if (e.role != "separator") names.push_back(e.name);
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
    session.x().chord({"Return"});
}

TEST_F(Tray, QuitParlowenQuits) {
    ASSERT_TRUE(choose(kEntries[8]));
    ASSERT_TRUE(program->process().waitForExit(10s)) << "still running 10 s after Quit\n" << program->log();
    EXPECT_EQ(program->process().exitStatus()->code, 0) << program->log();
}

}  // namespace
}  // namespace e2e

#pragma once

// The program's tray icon and its menu, as a user works them: a click on the
// icon opens the menu, the keyboard walks it, Return chooses an entry. The
// menu is read as a screen reader reads it (Qt keeps pop-up menus out of the
// accessibility tree, but its focus events name each entry as the keys
// reach it).

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "e2e/Session.h"
#include "platform/testsupport/AccessibilityTree.h"

namespace e2e {

// Whether a menu entry's name matches a shell pattern ("Microphone · *").
bool entryMatches(const std::string& pattern, const std::string& name);

class TrayMenu {
public:
    // Listening starts here, before the program starts: a Qt program learns
    // of listeners at its start and from their later announcements, and
    // misses those made while it starts.
    explicit TrayMenu(const Session& session);

    // Follows the started program (again after a restart).
    void follow(pid_t pid);

    // The icon, once the tray has stopped moving it about to make room.
    std::optional<TrayIcon> settledIcon();
    // Clicks the icon and moves into the menu that opens: its first entry
    // takes the focus.
    ::testing::AssertionResult open();
    // Moves down the open menu until the entry matching `pattern` has the
    // focus and keeps it; the menu wraps at its end.
    ::testing::AssertionResult moveTo(const std::string& pattern);
    // Opens the menu and chooses the entry.
    ::testing::AssertionResult choose(const std::string& pattern);

    // The next entry that takes the focus other than `current`.
    std::optional<testsupport::AccessibleElement> nextEntry(const std::string& current,
                                                            std::chrono::milliseconds timeout);
    const std::string& focusedEntry() const { return focusedEntry_; }
    testsupport::FocusFollower& focus() { return focus_; }

private:
    // Takes the focus events still on their way, until the focus rests.
    void settle();

    const Session& session_;
    pid_t pid_ = 0;
    testsupport::FocusFollower focus_;
    std::string focusedEntry_;  // the entry moveTo left the focus on
};

// Gives the Preferences window's sidebar the keyboard focus unless it has
// it, once the window shows it; the failure tells what was last read of
// the window.
::testing::AssertionResult focusSidebar(pid_t pid, std::chrono::milliseconds timeout);

// Chooses "Preferences…" in the menu and moves the window's sidebar with the
// keyboard to the tab `below` entries under the first (Dictation is 2,
// Read-Aloud 3).
::testing::AssertionResult openPreferencesTab(TrayMenu& menu, const Session& session, pid_t pid, int below);

// A road that starts with the program ready in the tray, Listen Later's
// entries on, and its menu followed.
class TrayRoad : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Session session;
    std::optional<Program> program;
    std::optional<TrayMenu> menu;
};

}  // namespace e2e

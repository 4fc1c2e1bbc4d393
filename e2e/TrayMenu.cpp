#include "e2e/TrayMenu.h"

#include <fnmatch.h>

namespace e2e {

bool entryMatches(const std::string& pattern, const std::string& name) {
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

TrayMenu::TrayMenu(const Session& session) : session_(session) {}

void TrayMenu::follow(pid_t pid) {
    pid_ = pid;
    focus_.follow(pid);
}

std::optional<TrayIcon> TrayMenu::settledIcon() {
    std::optional<TrayIcon> icon, last;
    int same = 0;
    testsupport::waitUntil(
        [&] {
            icon = session_.x().trayIconOf(kProgramClass);
            same = icon && last && icon->frame == last->frame ? same + 1 : 0;
            last = icon;
            return same >= 3;
        },
        20s);
    return same >= 3 ? icon : std::nullopt;
}

std::optional<testsupport::AccessibleElement> TrayMenu::nextEntry(const std::string& current,
                                                                  std::chrono::milliseconds timeout) {
    // An entry says so more than once: focused, selected.
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        auto e = focus_.waitForFocus(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (e && e->name != current) return e;
    }
    return std::nullopt;
}

// A loaded machine may pass on a Down key's focus late, after the driver
// gave the key again: the focus then lies past the entry last heard of. The
// entries still on their way are taken until the focus has been quiet a while.
void TrayMenu::settle() {
    while (auto entry = nextEntry(focusedEntry_, 500ms)) focusedEntry_ = entry->name;
}

// A loaded machine may lose a click (the tray still busy with the icon) or a
// key (before the menu holds the keyboard): both are given again, and a
// click that opened something else is undone.
::testing::AssertionResult TrayMenu::open() {
    // What took the focus before the menu is no news.
    while (focus_.waitForFocus(0ms)) {
    }
    std::string clicked;
    for (int click = 0; click < 3; ++click) {
        auto icon = settledIcon();
        if (!icon) return ::testing::AssertionFailure() << "no settled tray icon";
        clicked += " " + std::to_string(icon->frame.width) + "x" + std::to_string(icon->frame.height) + "+" +
                   std::to_string(icon->frame.x) + "+" + std::to_string(icon->frame.y);
        const auto before = session_.x().windowsOf(pid_).size();
        session_.x().click(icon->frame.x + icon->frame.width / 2, icon->frame.y + icon->frame.height / 2);
        if (!testsupport::waitUntil([&] { return session_.x().windowsOf(pid_).size() > before; }, 8s)) continue;
        for (int key = 0; key < 3; ++key) {
            session_.x().chord({"Down"});
            if (auto entry = nextEntry("", 2s)) {
                focusedEntry_ = entry->name;
                settle();
                return ::testing::AssertionSuccess();
            }
        }
        session_.x().chord({"Escape"});
    }
    return ::testing::AssertionFailure() << "clicks on the icon at" << clicked << " opened no menu\n"
                                         << describeWindows(session_, pid_);
}

::testing::AssertionResult TrayMenu::moveTo(const std::string& pattern) {
    std::string seen = " \"" + focusedEntry_ + "\"";
    for (int i = 0; i < 30; ++i) {
        if (entryMatches(pattern, focusedEntry_)) {
            // Chosen only where the focus rests.
            settle();
            if (entryMatches(pattern, focusedEntry_)) return ::testing::AssertionSuccess();
            seen += " \"" + focusedEntry_ + "\"";
            continue;
        }
        session_.x().chord({"Down"});
        auto entry = nextEntry(focusedEntry_, 5s);
        if (!entry) return ::testing::AssertionFailure() << "Down moved nowhere after" << seen;
        focusedEntry_ = entry->name;
        seen += " \"" + focusedEntry_ + "\"";
    }
    return ::testing::AssertionFailure() << "no entry \"" << pattern << "\"; seen:" << seen;
}

::testing::AssertionResult TrayMenu::choose(const std::string& pattern) {
    if (auto opened = open(); !opened) return opened;
    if (auto found = moveTo(pattern); !found) return found;
    session_.x().chord({"Return"});
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult focusSidebar(pid_t pid, std::chrono::milliseconds timeout) {
    testsupport::ShownElements seen;
    const auto focused = [&] {
        auto now = testsupport::shownElements(pid);
        const auto* list = testsupport::findShown(now, "Settings sections", "list");
        const bool done = list && (list->focused || testsupport::focusShown(pid, "Settings sections"));
        testsupport::noteReading(seen, std::move(now));
        return done;
    };
    if (testsupport::waitUntil(focused, timeout)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the sidebar took no focus\n" << testsupport::describeShown(seen);
}

::testing::AssertionResult openPreferencesTab(TrayMenu& menu, const Session& session, pid_t pid, int below) {
    if (auto chosen = menu.choose("Preferences\u2026"); !chosen) return chosen;
    if (auto focused = focusSidebar(pid, 15s); !focused) return focused;
    session.x().chord({"Home"});
    for (int i = 0; i < below; ++i) session.x().chord({"Down"});
    return ::testing::AssertionSuccess();
}

void TrayRoad::SetUp() {
    PARLOWEN_REQUIRE_OR_SKIP(session.start());
    ASSERT_TRUE(SettingsFile::afterFirstRun().flag("enableListenLater", true).write(session.settingsPath()));
    menu.emplace(session);  // listening before the program starts
    ASSERT_TRUE(launchReady(session, program));
    menu->follow(program->pid());
}

void TrayRoad::TearDown() { endRoad(session, program, HasFailure()); }

}  // namespace e2e

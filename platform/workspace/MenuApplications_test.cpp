#include "platform/workspace/DesktopEntries.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The fixture's folders: the user's own entries, then two system folders.
Environment menuFixture(const std::string& desktop, const std::string& locale) {
    const fs::path root = PARLOWEN_MENU_FIXTURE;
    return Environment()
        .with("HOME", (root / "home").string())
        .with("XDG_DATA_HOME", (root / "data").string())
        .with("XDG_DATA_DIRS", (root / "local").string() + ":" + (root / "system").string())
        .with("XDG_CURRENT_DESKTOP", desktop)
        .with("LANG", locale)
        .with("PATH", "/usr/local/bin:/usr/bin:/bin");
}

std::vector<std::string> names(const std::vector<MenuApplication>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
}

// The applications a menu would show, by name: entries hidden from menus
// (NoDisplay, Hidden, OnlyShowIn and NotShowIn for another desktop, a
// TryExec program not installed) and non-applications left out; the user's
// own entry in place of the system's of the same id, also when it hides it.
TEST(MenuApplications, ListsWhatTheMenuShowsByNameOnEachDesktop) {
    using Names = std::vector<std::string>;
    const struct {
        std::string desktop;
        std::string locale;
        Names names;
    } cases[] = {
        {"GNOME", "de_DE.UTF-8", {"Alpha", "My Editor", "Shell", "Werkzeug", "zebra"}},
        {"KDE", "C", {"Alpha", "KDE Settings", "My Editor", "Not In GNOME", "Shell", "Tool", "zebra"}},
        {"ubuntu:GNOME", "en_GB", {"Alpha", "My Editor", "Shell", "Tool", "zebra"}},
        {"", "", {"Alpha", "My Editor", "Not In GNOME", "Shell", "Tool", "zebra"}},
    };
    for (const auto& c : cases) {
        const auto env = menuFixture(c.desktop, c.locale);
        EXPECT_EQ(names(menuApplications(DesktopEntries::scan(env), MenuContext::of(env))), c.names)
            << "desktop \"" << c.desktop << "\", locale " << c.locale;
    }
}

// Each keeps the desktop-file id its windows are known by, and its icon.
TEST(MenuApplications, KeepTheDesktopFileIdWindowsAreKnownByAndTheIcon) {
    const auto env = menuFixture("GNOME", "C");
    const auto entries = DesktopEntries::scan(env);
    const auto menu = menuApplications(entries, MenuContext::of(env));
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[1], (MenuApplication{"org.example.Editor", "My Editor", "my-editor"}));
    EXPECT_EQ(menu[2], (MenuApplication{"shell", "Shell", "/usr/share/pixmaps/shell.png"}));
    EXPECT_EQ(menu[3].id, "vendor-tool");
    EXPECT_EQ(bundleIdentifier({std::nullopt, "tool", "VTool"}, entries), menu[3].id);
    EXPECT_EQ(bundleIdentifier({std::nullopt, "org.example.Editor", "org.example.Editor"}, entries), menu[1].id);
}

TEST(MenuApplications, TheContextComesFromTheEnvironment) {
    const auto context = MenuContext::of(Environment()
                                             .with("LANG", "en_US.UTF-8")
                                             .with("LC_MESSAGES", "de_AT.UTF-8")
                                             .with("XDG_CURRENT_DESKTOP", "ubuntu:GNOME")
                                             .with("PATH", "/usr/bin::/bin"));
    EXPECT_EQ(context.locale, "de_AT.UTF-8");
    EXPECT_EQ(context.desktops, (std::vector<std::string>{"ubuntu", "GNOME"}));
    EXPECT_EQ(context.path, (std::vector<fs::path>{"/usr/bin", "/bin"}));
}

}  // namespace
}  // namespace platform

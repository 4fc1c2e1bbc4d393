/*
 * Tests the desktop-entry code against folders written into a temporary directory and against
 * entries built in memory. The fixture points XDG_DATA_HOME and XDG_DATA_DIRS into that directory,
 * so a scan reads only what a test writes there. The ids a scan gives then feed byId,
 * menuApplications and bundleIdentifier, which must agree on one id per application. Table-driven
 * cases run each window identity through bundleIdentifier or the terminal checks and tag a failure
 * with its case.
 */
#include "platform/workspace/DesktopEntries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/testsupport/TempHome.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The parent folders are created first because the temporary directory starts empty; the stream
// writes the text and is closed at the end of the statement.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A minimal application entry followed by an action group whose Name must not be taken for the
// entry's; `extra` lands inside the [Desktop Entry] group, e.g. "Hidden=true".
std::string entry(const std::string& name, const std::string& extra = {}) {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/usr/bin/x\n" + extra +
           "\n[Desktop Action New]\nName=Not the entry's name\n";
}

class DesktopEntriesTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    // "relative" sits between the two system folders; the expected folder list below holds only
    // the three absolute ones.
    Environment env = Environment()
                          .with("HOME", (dir / "home").string())
                          .with("XDG_DATA_HOME", (dir / "data").string())
                          .with("XDG_DATA_DIRS", (dir / "sys1").string() + ":relative:" + (dir / "sys2").string());
};

TEST_F(DesktopEntriesTest, ScansUserThenSystemFoldersAndEarlierIdsWin) {
    writeFile(dir / "data/applications/org.example.Editor.desktop", entry("User Editor"));
    writeFile(dir / "sys1/applications/org.example.Editor.desktop", entry("System Editor"));
    writeFile(dir / "sys1/applications/vendor/tool.desktop", entry("Vendor Tool", "StartupWMClass=VTool"));
    // The user's entry of the same id carries Hidden=true, so it hides this one and is dropped
    // itself: byId("gone") finds nothing.
    writeFile(dir / "sys1/applications/gone.desktop", entry("Gone"));
    writeFile(dir / "data/applications/gone.desktop", entry("Gone", "Hidden=true"));
    // Type=Link is not an application, and readme.txt lacks the ".desktop" suffix, so neither
    // shows up among the ids.
    writeFile(dir / "sys2/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\n");
    // NoDisplay keeps the entry in the scan; only a menu leaves it out.
    writeFile(dir / "sys2/applications/hidden-menu.desktop", entry("Quiet", "NoDisplay=true"));
    writeFile(dir / "sys2/applications/readme.txt", "not an entry");

    EXPECT_THAT(DesktopEntries::applicationFolders(env),
                ::testing::ElementsAre(dir / "data/applications", dir / "sys1/applications",
                                       dir / "sys2/applications"));
    auto entries = DesktopEntries::scan(env);
    std::vector<std::string> ids;
    for (const auto& e : entries.all()) ids.push_back(e.id);
    // The subfolder path "vendor/tool.desktop" becomes the id "vendor-tool".
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("org.example.Editor", "vendor-tool", "hidden-menu"));
    // The data home is read before sys1, so the user's "User Editor" wins over the system's.
    EXPECT_EQ(entries.byId("org.example.Editor")->name, "User Editor");
    EXPECT_EQ(entries.byId("vendor-tool")->startupWMClass, "VTool");
    EXPECT_TRUE(entries.byId("hidden-menu")->noDisplay);
    EXPECT_EQ(entries.byId("gone"), nullptr);
}

TEST(BundleIdentifier, NamesAnApplicationByItsDesktopFileId) {
    DesktopEntries entries({
        {.id = "org.gnome.TextEditor", .name = "Text Editor"},
        {.id = "code", .name = "Visual Studio Code", .startupWMClass = "Code"},
        {.id = "firefox-esr", .name = "Firefox ESR"},
        {.id = "org.example.Mixed", .name = "Mixed"},
    });
    struct Case {
        const char* what;
        WindowIdentity window;
        std::optional<std::string> expected;
    };
    // Order of precedence traced: a non-empty GTK id, then StartupWMClass, then an id equal to the
    // instance or class, then the class, then the instance.
    const Case cases[] = {
        {"GTK application id wins", {"org.gnome.TextEditor", "gnome-text-editor", "Gnome-text-editor"},
         "org.gnome.TextEditor"},
        {"GTK id with no entry is still the id", {"org.example.Unlisted", "x", "X"}, "org.example.Unlisted"},
        {"StartupWMClass matches the class", {std::nullopt, "code", "Code"}, "code"},
        {"instance equals an id", {std::nullopt, "firefox-esr", "Firefox-esr"}, "firefox-esr"},
        {"id matched ignoring case", {std::nullopt, "mixed", "ORG.EXAMPLE.MIXED"}, "org.example.Mixed"},
        {"no entry: the class itself", {std::nullopt, "xterm", "XTerm"}, "XTerm"},
        {"no class: the instance", {std::nullopt, "lonely", ""}, "lonely"},
        {"empty GTK id is ignored", {std::string(), "xterm", "XTerm"}, "XTerm"},
        {"nothing known", {std::nullopt, "", ""}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bundleIdentifier(c.window, entries), c.expected) << c.what;
}

// Each case also checks that isTerminalWindowClass is true exactly when the paste is not none.
TEST(TerminalWindowClass, CommonTerminalsByClassInstanceOrApplicationIdWithTheirPaste) {
    // How each pastes was tried on the real programs: Shift+Insert reads
    // PRIMARY in xterm and urxvt, where Ctrl+Shift+V sends ^V to the program.
    constexpr auto primary = TerminalPaste::primaryShiftInsert;
    constexpr auto clipboard = TerminalPaste::clipboardCtrlShiftV;
    struct Case {
        WindowIdentity window;
        TerminalPaste paste;
    };
    // The "URxvt" case with an empty instance shows that the class alone is enough.
    const Case cases[] = {
        {{std::nullopt, "xterm", "XTerm"}, primary},
        {{std::nullopt, "xterm", "UXTerm"}, primary},
        {{std::nullopt, "urxvt", "URxvt"}, primary},
        {{std::nullopt, "", "URxvt"}, primary},
        {{std::nullopt, "st-256color", "st-256color"}, clipboard},
        {{std::nullopt, "lxterminal", "Lxterminal"}, clipboard},
        {{std::nullopt, "gnome-terminal-server", "Gnome-terminal"}, clipboard},
        {{"org.gnome.Console", "kgx", "Kgx"}, clipboard},
        {{std::nullopt, "konsole", "konsole"}, clipboard},
        {{std::nullopt, "Alacritty", "Alacritty"}, clipboard},
        {{std::nullopt, "kitty", "kitty"}, clipboard},
        {{"org.gnome.TextEditor", "gnome-text-editor", "Gnome-text-editor"}, TerminalPaste::none},
        {{std::nullopt, "parlowen_test_text_window", "parlowen_test_text_window"}, TerminalPaste::none},
        {{std::nullopt, "", ""}, TerminalPaste::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminalPasteFor(c.window), c.paste) << c.window.wmClassName;
        EXPECT_EQ(isTerminalWindowClass(c.window), c.paste != TerminalPaste::none) << c.window.wmClassName;
    }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Entries reached through symbolic links: flatpak exports each application
// as a link into its installation, and a user may link an entry by hand.
// The id is the link's own path below its "applications" folder, whatever
// the link points at, so a window matches the same id the picker gives.
TEST_F(DesktopEntriesTest, LinkedEntriesAreNamedByTheLinkNotByItsTarget) {
    // Laid out as flatpak installs: per user under the data home, for the
    // system under /var/lib, each export a relative link through the
    // "current" and "active" links to the deployed entry.
    const fs::path userFlatpak = dir / "data/flatpak";
    const fs::path systemFlatpak = dir / "var/lib/flatpak";
    // Builds a deployment as flatpak lays it out: the entry under a commit folder, "active"
    // linking to that folder, "current" linking to "x86_64/stable", and an export link in
    // exports/share/applications.
    const auto deploy = [](const fs::path& root, const std::string& app, const std::string& text) {
        const fs::path appDir = root / "app" / app;
        writeFile(appDir / "x86_64/stable/0123abcd/export/share/applications" / (app + ".desktop"), text);
        fs::create_directory_symlink("0123abcd", appDir / "x86_64/stable/active");
        fs::create_directory_symlink("x86_64/stable", appDir / "current");
        fs::create_directories(root / "exports/share/applications");
        // Resolved from exports/share/applications, the three ".." reach `root`, and the path then
        // runs through "current" and "active" to the deployed entry.
        fs::create_symlink("../../../app/" + app + "/current/active/export/share/applications/" + app + ".desktop",
                           root / "exports/share/applications" / (app + ".desktop"));
    };
    deploy(userFlatpak, "org.gnome.Maps", entry("Maps", "StartupWMClass=gnome-maps"));
    deploy(systemFlatpak, "org.gnome.Calculator", entry("Calculator", "StartupWMClass=gnome-calculator"));
    // Links by hand in the user's own folder: one whose target's name is
    // shorter than ".desktop", one whose target is gone, one into a subfolder.
    writeFile(dir / "data/applications/b", entry("Short Target"));
    // The link "a.desktop" points at "b", a target name shorter than ".desktop"; the id still
    // comes from the link, giving "a".
    fs::create_symlink("b", dir / "data/applications/a.desktop");
    // A dangling link: the scan must skip it without throwing, and "gone" is absent from the ids.
    fs::create_symlink("missing", dir / "data/applications/gone.desktop");
    writeFile(dir / "elsewhere/tool.desktop", entry("Tool", "StartupWMClass=ToolWindow"));
    fs::create_directories(dir / "data/applications/vendor");
    // An absolute link in a subfolder; its id is "vendor-tool" from the link's own place, not
    // "tool" from the target.
    fs::create_symlink(dir / "elsewhere/tool.desktop", dir / "data/applications/vendor/tool.desktop");

    // Both flatpak export folders come before sys1, so their links are scanned as system folders.
    const Environment flatpakEnv =
        env.with("XDG_DATA_DIRS", (userFlatpak / "exports/share").string() + ":" +
                                      (systemFlatpak / "exports/share").string() + ":" + (dir / "sys1").string());
    DesktopEntries entries;
    ASSERT_NO_THROW(entries = DesktopEntries::scan(flatpakEnv));
    std::vector<std::string> ids;
    for (const auto& e : entries.all()) ids.push_back(e.id);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre("a", "vendor-tool", "org.gnome.Maps", "org.gnome.Calculator"));

    struct Case {
        WindowIdentity window;
        std::string chosen;  // the application a user picks by name for a per-application rule
    };
    const Case cases[] = {
        {{std::nullopt, "gnome-maps", "gnome-maps"}, "Maps"},
        {{std::nullopt, "gnome-calculator", "gnome-calculator"}, "Calculator"},
        {{std::nullopt, "tool", "ToolWindow"}, "Tool"},
    };
    // A default context, so no desktop or TryExec rule filters the menu.
    const auto menu = menuApplications(entries, {});
    for (const auto& c : cases) {
        // Picks the application by its shown name, as a user would, then requires the window's
        // bundle identifier to equal that menu item's id.
        const auto picked = std::find_if(menu.begin(), menu.end(), [&](const auto& a) { return a.name == c.chosen; });
        ASSERT_NE(picked, menu.end()) << c.chosen;
        EXPECT_EQ(bundleIdentifier(c.window, entries), picked->id) << c.chosen;
    }
    // The name is read through the link from its target "b".
    EXPECT_EQ(entries.byId("a")->name, "Short Target");

    // The scan the workspaces share survives the same folders.
    InstalledApplications installed(flatpakEnv);
    // The first call scans; the size check then reads the same folders through the shared object.
    ASSERT_NO_THROW(installed.entries());
    EXPECT_EQ(installed.entries()->all().size(), 4u);
}

}  // namespace
}  // namespace platform

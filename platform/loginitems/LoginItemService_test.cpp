/*
 * Tests the XDG autostart login item on a sandboxed HOME: switching on and off, a hidden entry,
 * XDG_CONFIG_HOME, and failures to write. Also covers the two-layer escaping of Exec and reading
 * it back, updating older entries, and the FakeLoginItemService double's scripted approval and
 * failures.
 */
#include "platform/loginitems/LoginItemService.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/testsupport/Services.h"
#include "platform/values/Files.h"
#include "platform/loginitems/testing/FakeLoginItemService.h"

namespace platform {
namespace {

// Returns an empty string when the file cannot be opened.
std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// On a fixture's own HOME, as the desktop session would read it at login.
TEST(XdgAutostartLoginItem, SwitchingOnWritesTheEntryAHiddenEntryIsOffSwitchingOffRemovesIt) {
    testsupport::Sandbox sandbox("autostart");
    Environment env(sandbox.variables());
    // The program path is fixed per item; each test builds its own item on its own sandbox.
    XdgAutostartLoginItem item(env, "/usr/bin/Parlowen");
    EXPECT_EQ(item.entryPath(),
              sandbox.home() / ".config" / "autostart" / "com.kelvatrum.Parlowen.desktop");
    // The sandbox starts with no entry.
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    const std::string text = readText(item.entryPath());
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    // A plain path needs neither quotes nor escapes in Exec.
    EXPECT_NE(text.find("\nExec=/usr/bin/Parlowen\n"), std::string::npos);
    // Once the program is removed, the session finds no TryExec program and skips the entry.
    EXPECT_NE(text.find("\nTryExec=/usr/bin/Parlowen\n"), std::string::npos);
    EXPECT_NE(text.find("\nComment=Starts Parlowen in the system tray when you log in\n"), std::string::npos);

    // The user hid it (as desktop settings tools do): not registered; registering again replaces it.
    ASSERT_TRUE(writeFileAtomically(item.entryPath(), text + "Hidden=true\n"));
    // A hidden entry counts as not registered even though the file is there.
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // registerItem() overwrites the whole file, so the Hidden line is gone afterwards.
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);

    ASSERT_TRUE(item.unregisterItem());
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    // Removing an entry that is not there still succeeds.
    EXPECT_TRUE(item.unregisterItem()) << "nothing left to remove";
}

TEST(XdgAutostartLoginItem, HonoursXdgConfigHomeAndFailsWithoutAUsableProgramPathOrFolder) {
    testsupport::Sandbox sandbox("autostart-config");
    auto vars = sandbox.variables();
    // The entry follows XDG_CONFIG_HOME instead of HOME/.config.
    vars["XDG_CONFIG_HOME"] = (sandbox.root() / "cfg").string();
    // An empty program path, which registerItem() refuses.
    XdgAutostartLoginItem item(Environment(vars), "");
    EXPECT_EQ(item.entryPath(), sandbox.root() / "cfg" / "autostart" / "com.kelvatrum.Parlowen.desktop");
    auto unknown = item.registerItem();
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().description, "the program's own path is unknown");
    // The failed registration wrote nothing.
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    // A file where the autostart folder should be: the write fails and says so.
    ASSERT_TRUE(writeFileAtomically(sandbox.root() / "cfg" / "autostart", "not a folder"));
    // Only the path differs from `item`: the refusal above came from the empty path, and this
    // failure comes from the file blocking the folder.
    XdgAutostartLoginItem blocked(Environment(vars), "/usr/bin/Parlowen");
    auto failed = blocked.registerItem();
    ASSERT_FALSE(failed);
    // Only that some description is given is checked, not its words.
    EXPECT_FALSE(failed.error().description.empty());
}

TEST(XdgAutostartLoginItem, ExecArgumentsAreQuotedAndEscapedForBothLayersOfTheFormat) {
    struct Case {
        std::string path, exec;
    };
    // Expected values are C++ literals: "a$b" becomes a\$b inside quotes for Exec, and that
    // backslash is doubled for the string layer, giving a\\$b. A path backslash ends as four. '%'
    // is doubled whether quoted or not, and alone it does not force quotes.
    for (const Case& c : std::vector<Case>{
             {"/usr/bin/Parlowen", "/usr/bin/Parlowen"},
             {"/opt/My Apps/Parlowen", "\"/opt/My Apps/Parlowen\""},
             {"/opt/a$b/Parlowen", "\"/opt/a\\\\$b/Parlowen\""},
             {"/opt/back\\slash/P", "\"/opt/back\\\\\\\\slash/P\""},
             {"/opt/q\"uote/P", "\"/opt/q\\\\\"uote/P\""},
             {"/opt/100%/P", "/opt/100%%/P"},
             {"/opt/100% sure/P", "\"/opt/100%% sure/P\""},
         })
        EXPECT_EQ(XdgAutostartLoginItem::execArgument(c.path), c.exec) << c.path;
}

// The program an Exec value starts is what TryExec names: reading an Exec
// argument back gives the path it was written for.
TEST(XdgAutostartLoginItem, ExecProgramReadsBackEveryWrittenPathAndStopsAtTheFirstArgument) {
    // Each path from the escaping cases goes through execArgument() and back through execProgram()
    // unchanged.
    for (const std::string path : {"/usr/bin/Parlowen", "/opt/My Apps/Parlowen", "/opt/a$b/Parlowen",
                                   "/opt/back\\slash/P", "/opt/q\"uote/P", "/opt/100%/P", "/opt/100% sure/P"})
        EXPECT_EQ(XdgAutostartLoginItem::execProgram(XdgAutostartLoginItem::execArgument(path)), path) << path;
    // Only the first argument is the program; options and field codes after it are dropped.
    EXPECT_EQ(XdgAutostartLoginItem::execProgram("/usr/bin/Parlowen --hidden %U"), "/usr/bin/Parlowen");
    EXPECT_EQ(XdgAutostartLoginItem::execProgram("\"/opt/x y/P\" --flag"), "/opt/x y/P");
    // A value of blanks names no program.
    EXPECT_EQ(XdgAutostartLoginItem::execProgram("   "), std::nullopt);
    // An opening quote with no closing one gives nothing.
    EXPECT_EQ(XdgAutostartLoginItem::execProgram("\"/opt/unclosed"), std::nullopt);
}

// Entries written before TryExec get it (and today's comment) without
// losing what the user or the desktop put in them.
TEST(XdgAutostartLoginItem, AnOlderEntryGetsTryExecAndTheNewCommentAndKeepsEverythingElse) {
    // Laid out like today's entry except for the old comment and the missing TryExec, so updating
    // it gives exactly entryText() for the same path.
    const std::string older =
        "[Desktop Entry]\nType=Application\nName=Parlowen\nComment=Starts Parlowen in the menu bar when you log in\n"
        "Exec=/usr/bin/Parlowen\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> updated;
    };
    // TryExec is inserted right after the main group's Exec line. It names the unquoted program
    // with single percent signs. A user's comment, blanks around "=", and extra keys are kept. An
    // existing TryExec, or an Exec found only in an action group, leaves the text as it is.
    for (const Case& c : std::vector<Case>{
             {"as older versions wrote it", older, XdgAutostartLoginItem::entryText("/usr/bin/Parlowen")},
             {"up to date already", XdgAutostartLoginItem::entryText("/opt/My Apps/P"), std::nullopt},
             {"a quoted program",
              "[Desktop Entry]\nType=Application\nExec=\"/opt/My Apps/100%% P\"\nComment=Mine\n",
              "[Desktop Entry]\nType=Application\nExec=\"/opt/My Apps/100%% P\"\nTryExec=/opt/My Apps/100% P\n"
              "Comment=Mine\n"},
             {"the user's keys and comment",
              "[Desktop Entry]\nType=Application\nComment=My dictation\nExec = /usr/bin/Parlowen\n"
              "X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-Delay=5\n",
              "[Desktop Entry]\nType=Application\nComment=My dictation\nExec = /usr/bin/Parlowen\n"
              "TryExec=/usr/bin/Parlowen\nX-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-Delay=5\n"},
             {"a TryExec of the user's", "[Desktop Entry]\nExec=/usr/bin/Parlowen\nTryExec=/usr/bin/env\n",
              std::nullopt},
             {"an action's Exec is not the entry's",
              "[Desktop Entry]\nType=Application\n[Desktop Action quit]\nExec=/usr/bin/Parlowen --quit\n",
              std::nullopt},
         })
        EXPECT_EQ(XdgAutostartLoginItem::updatedEntryText(c.text), c.updated) << c.what;
}

TEST(XdgAutostartLoginItem, BringingUpToDateRewritesOnlyARegisteredOlderEntry) {
    testsupport::Sandbox sandbox("autostart-update");
    XdgAutostartLoginItem item(Environment(sandbox.variables()), "/opt/new/Parlowen");
    // Without an entry nothing is created.
    EXPECT_TRUE(item.bringUpToDate()) << "no entry: nothing to do";
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));

    const std::string older = "[Desktop Entry]\nType=Application\nName=Parlowen\n"
                              "Comment=Starts Parlowen in the menu bar when you log in\nExec=/usr/bin/Parlowen\n";
    // Hidden, so status() is not enabled and bringUpToDate() leaves the file alone.
    ASSERT_TRUE(writeFileAtomically(item.entryPath(), older + "Hidden=true\n"));
    ASSERT_TRUE(item.bringUpToDate());
    EXPECT_EQ(readText(item.entryPath()), older + "Hidden=true\n") << "switched off by the user: left alone";

    ASSERT_TRUE(writeFileAtomically(item.entryPath(), older));
    // The item's program is /opt/new/Parlowen, but TryExec follows the entry's Exec,
    // /usr/bin/Parlowen.
    ASSERT_TRUE(item.bringUpToDate());
    // Still the program the user registered, not the copy that happens to run now.
    EXPECT_EQ(readText(item.entryPath()),
              "[Desktop Entry]\nType=Application\nName=Parlowen\n"
              "Comment=Starts Parlowen in the system tray when you log in\nExec=/usr/bin/Parlowen\n"
              "TryExec=/usr/bin/Parlowen\n");
    // The updated entry still reads as registered.
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
}

TEST(FakeLoginItemService, ScriptsApprovalAndFailures) {
    FakeLoginItemService service;
    // Approval is scripted before registering, so a successful register reports requiresApproval.
    service.setRequiresApproval(true);
    ASSERT_TRUE(service.registerItem());
    EXPECT_EQ(service.status(), LoginItemStatus::requiresApproval);
    // Only the next unregistration fails, and the status stays as it was; the one after succeeds.
    service.failNextUnregistration(Error::make("LoginItem", 2, "denied", "denied"));
    EXPECT_FALSE(service.unregisterItem());
    EXPECT_EQ(service.status(), LoginItemStatus::requiresApproval);
    EXPECT_TRUE(service.unregisterItem());
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
    EXPECT_EQ(toString(LoginItemStatus::notFound), "notFound");
}

}  // namespace
}  // namespace platform

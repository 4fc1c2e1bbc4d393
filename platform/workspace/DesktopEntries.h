#pragma once

// Installed applications as desktop entries, and the one rule that names
// another application: its "bundle identifier" is its desktop-file id.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Environment.h"
#include "platform/workspace/Workspace.h"

namespace platform {

struct DesktopEntry {
    // The desktop-file id: the path below an "applications" folder with "/"
    // turned into "-" and without ".desktop" ("org.gnome.TextEditor").
    std::string id;
    std::string name;                        // Name=
    std::map<std::string, std::string> localizedNames;  // Name[<locale>]=, by locale
    std::optional<std::string> startupWMClass;  // StartupWMClass=
    std::string exec;                        // Exec=
    bool noDisplay = false;                  // NoDisplay=true
    std::string icon;                        // Icon=: a theme icon's name or a file
    std::vector<std::string> onlyShowIn;     // OnlyShowIn=, the desktops' names
    std::vector<std::string> notShowIn;      // NotShowIn=
    std::string tryExec;                     // TryExec=
    std::filesystem::path path;

    // The name for `locale` ("de_DE.UTF-8"): Name[de_DE], then Name[de];
    // none when the entry has neither.
    std::optional<std::string> localizedName(std::string_view locale) const;
};

// The application entries of the XDG data folders ($XDG_DATA_HOME, then each
// of $XDG_DATA_DIRS), read once. An id found in an earlier folder hides the
// same id in later ones; an entry with Hidden=true hides it and is dropped.
class DesktopEntries {
public:
    DesktopEntries() = default;
    explicit DesktopEntries(std::vector<DesktopEntry> entries) : entries_(std::move(entries)) {}

    static DesktopEntries scan(const Environment& env);
    // The folders scan() reads, in order.
    static std::vector<std::filesystem::path> applicationFolders(const Environment& env);
    // The desktop-file id of a file anywhere: its path below the nearest
    // enclosing "applications" folder, else its file name, without ".desktop".
    static std::string desktopFileId(const std::filesystem::path& file);
    // One file; none when it is not an application entry.
    static std::optional<DesktopEntry> read(const std::filesystem::path& file, std::string id);

    const std::vector<DesktopEntry>& all() const { return entries_; }
    const DesktopEntry* byId(std::string_view id) const;
    // The entry that a window of this WM_CLASS belongs to: StartupWMClass
    // equal to the class (then the instance), else an id equal to the class or
    // the instance (exactly, then ignoring case).
    const DesktopEntry* byWindowClass(std::string_view instance, std::string_view windowClass) const;

private:
    std::vector<DesktopEntry> entries_;
};

// The installed applications' entries for every workspace of the session:
// scanned on first use and again when one of the folders changes (an
// application was installed). Any thread.
class InstalledApplications {
public:
    explicit InstalledApplications(Environment env) : env_(std::move(env)) {}
    std::shared_ptr<const DesktopEntries> entries();

private:
    Environment env_;
    std::mutex mutex_;
    std::shared_ptr<const DesktopEntries> entries_;
    std::string stamp_;
};

// Where a menu is shown: the locale its names are read for ("de_DE.UTF-8",
// from LC_ALL, LC_MESSAGES, LANG), the desktops it runs on (the names in
// $XDG_CURRENT_DESKTOP) and the folders of $PATH a TryExec is looked up in.
struct MenuContext {
    std::string locale;
    std::vector<std::string> desktops;
    std::vector<std::filesystem::path> path;
    static MenuContext of(const Environment& env);
};

// An installed application as the desktop's menu shows it.
struct MenuApplication {
    std::string id;    // the desktop-file id, as bundleIdentifier() names its windows
    std::string name;  // the localised name, else Name, else the id
    std::string icon;  // Icon=
    friend bool operator==(const MenuApplication&, const MenuApplication&) = default;
};

// Whether a menu shows the entry: not NoDisplay, shown on one of the
// context's desktops by OnlyShowIn and NotShowIn, and its TryExec program
// installed. (Hidden entries never get this far.)
bool shownInMenu(const DesktopEntry& entry, const MenuContext& context);
// The applications a menu shows, by name (ignoring case), then by id.
std::vector<MenuApplication> menuApplications(const DesktopEntries& entries, const MenuContext& context);

// What identifies another application's window.
struct WindowIdentity {
    std::optional<std::string> gtkApplicationId;  // _GTK_APPLICATION_ID
    std::string wmClassInstance;                  // WM_CLASS, first string
    std::string wmClassName;                      // WM_CLASS, second string
};

// The bundle identifier of another application, the one function that
// dictation, read-aloud, per-application rules and the application picker
// all use: _GTK_APPLICATION_ID when the window has one, else the id of the
// desktop entry matched by WM_CLASS, else the WM_CLASS class itself (its
// instance when the class is empty); none when the window says nothing.
std::optional<std::string> bundleIdentifier(const WindowIdentity& window, const DesktopEntries& entries);

// Whether the window belongs to a terminal emulator, and how that terminal
// pastes: its WM_CLASS class or instance, or its GTK application id, is one
// of the common terminals' (compared ignoring case).
TerminalPaste terminalPasteFor(const WindowIdentity& window);
bool isTerminalWindowClass(const WindowIdentity& window);

}  // namespace platform

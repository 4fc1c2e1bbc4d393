/*
 * Reads desktop entry files from the XDG application folders and answers questions from them:
 * which entry a window class, instance or application id names, which entries a menu shows and in
 * what order, and how a terminal pastes. scan walks the data home before XDG_DATA_DIRS, so an id
 * found in an earlier folder hides the same id in a later one, even when the earlier file is
 * hidden or no application. InstalledApplications keeps one scan and rescans only when a folder's
 * modification time changes.
 */
#include "platform/workspace/DesktopEntries.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "platform/values/XdgDirs.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Folds only ASCII A–Z, so any other byte, non-ASCII included, must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string trim(std::string s) {
    // Carriage returns count as space, so files with CRLF line ends read like LF ones; getline has
    // already removed the '\n'.
    auto notSpace = [](unsigned char c) { return c != ' ' && c != '\t' && c != '\r'; };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

// The id of `file` below `folder`: its path there as written, symbolic links
// left unresolved (a flatpak export is a link into the app's installation,
// yet named by the link), "/" turned into "-", without ".desktop".
std::string idBelow(const fs::path& folder, const fs::path& file) {
    // For example, /usr/share/applications/kde4/kate.desktop below /usr/share/applications gives
    // "kde4-kate".
    std::string id = file.lexically_relative(folder).string();
    std::replace(id.begin(), id.end(), '/', '-');
    if (id.ends_with(".desktop")) id.resize(id.size() - std::string_view(".desktop").size());
    return id;
}

// A list value's items ("GNOME;Unity;"): split at unescaped ';', empty ones dropped.
std::vector<std::string> listValue(std::string_view value) {
    std::vector<std::string> items;
    std::string item;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash takes the next character literally, so "a\;b;c" gives "a;b" and "c". A lone
        // trailing backslash is kept as an ordinary character.
        if (value[i] == '\\' && i + 1 < value.size()) {
            item += value[++i];
        } else if (value[i] == ';') {
            if (!item.empty()) items.push_back(std::move(item));
            item.clear();
        } else {
            item += value[i];
        }
    }
    if (!item.empty()) items.push_back(std::move(item));
    return items;
}

// Empty parts are dropped, so "a::b:" gives "a" and "b". Using <= lets the last part, after the
// final separator, be read too.
std::vector<std::string> splitAt(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool lessIgnoringCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) < lower(y);
    });
}

// The status follows symbolic links. Any execute bit for owner, group or others counts, and a path
// that cannot be examined counts as not executable.
bool isExecutableFile(const fs::path& file) {
    std::error_code ec;
    const auto status = fs::status(file, ec);
    return !ec && fs::is_regular_file(status) && (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                                                          fs::perms::others_exec)) != fs::perms::none;
}

}  // namespace

std::vector<fs::path> DesktopEntries::applicationFolders(const Environment& env) {
    std::vector<fs::path> folders;
    // The data home comes first, so its entries take precedence in scan over the system folders
    // that follow.
    folders.push_back(XdgDirs(env).dataHome() / "applications");
    std::string dirs = env.value("XDG_DATA_DIRS");
    // The unset or empty variable falls back to the usual two system folders.
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path dir = dirs.substr(start, end - start);
        // Empty and relative pieces are skipped. For example, "/opt/share::rel" adds only
        // /opt/share/applications.
        if (dir.is_absolute()) folders.push_back(dir / "applications");
        start = end + 1;
    }
    return folders;
}

std::optional<DesktopEntry> DesktopEntries::read(const fs::path& file, std::string id) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    DesktopEntry entry;
    entry.id = std::move(id);
    entry.path = file;
    bool inMainGroup = false;
    bool isApplication = false;
    bool hidden = false;
    std::string line;
    // Only keys in the [Desktop Entry] group are read, so action groups and other groups cannot
    // override them. A repeated key keeps its last value.
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        if (key == "Type") isApplication = value == "Application";
        else if (key == "Name") entry.name = value;
        else if (key.starts_with("Name[") && key.ends_with("]"))
            entry.localizedNames[key.substr(5, key.size() - 6)] = value;
        else if (key == "StartupWMClass") entry.startupWMClass = value;
        else if (key == "Exec") entry.exec = value;
        else if (key == "NoDisplay") entry.noDisplay = value == "true";
        else if (key == "Icon") entry.icon = value;
        else if (key == "OnlyShowIn") entry.onlyShowIn = listValue(value);
        else if (key == "NotShowIn") entry.notShowIn = listValue(value);
        else if (key == "TryExec") entry.tryExec = value;
        else if (key == "Hidden") hidden = value == "true";
    }
    // A file without any Type line also counts as not an application.
    if (hidden || !isApplication) return std::nullopt;
    return entry;
}

std::optional<std::string> DesktopEntry::localizedName(std::string_view locale) const {
    // The encoding and modifier are cut off first. For example, "de_DE.UTF-8@euro" tries "de_DE",
    // then "de". An empty locale finds nothing.
    std::string tag(locale.substr(0, locale.find_first_of(".@")));
    for (std::string candidate : {tag, tag.substr(0, tag.find('_'))}) {
        if (candidate.empty()) continue;
        if (auto it = localizedNames.find(candidate); it != localizedNames.end()) return it->second;
    }
    return std::nullopt;
}

std::string DesktopEntries::desktopFileId(const fs::path& file) {
    // Climbs to the nearest ancestor named "applications" and stops at the root, whose relative
    // path is empty. Without such an ancestor, the id is the bare file name without ".desktop".
    for (fs::path dir = file.parent_path(); dir.has_relative_path(); dir = dir.parent_path())
        if (dir.filename() == "applications") return idBelow(dir, file);
    return idBelow(file.parent_path(), file);
}

DesktopEntries DesktopEntries::scan(const Environment& env) {
    std::vector<DesktopEntry> entries;
    std::set<std::string> seen;  // ids taken (or hidden) by an earlier folder
    for (const fs::path& folder : applicationFolders(env)) {
        std::error_code ec;
        // A missing or unreadable folder is skipped, and walking continues with the next one.
        if (!fs::is_directory(folder, ec)) continue;
        std::vector<std::pair<std::string, fs::path>> files;
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
            files.emplace_back(idBelow(folder, p), p);
        }
        // Sorting by id, then path, makes the order within a folder fixed, so the lowest path wins
        // when two files in one folder map to the same id.
        std::sort(files.begin(), files.end());
        for (auto& [id, path] : files) {
            // The id is marked as taken before reading. A Hidden or non-application file therefore
            // still hides that id in every later folder.
            if (!seen.insert(id).second) continue;
            if (auto entry = read(path, id)) entries.push_back(std::move(*entry));
        }
    }
    return DesktopEntries(std::move(entries));
}

const DesktopEntry* DesktopEntries::byId(std::string_view id) const {
    for (const auto& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

// Runs three passes, each trying the class before the instance: exact StartupWMClass, then exact
// id, then id ignoring ASCII case. For example, class "Kate" with instance "kate" first matches an
// entry whose StartupWMClass is "kate". The pointer is valid only while this DesktopEntries lives.
const DesktopEntry* DesktopEntries::byWindowClass(std::string_view instance, std::string_view windowClass) const {
    for (std::string_view key : {windowClass, instance}) {
        if (key.empty()) continue;
        for (const auto& e : entries_)
            if (e.startupWMClass && *e.startupWMClass == key) return &e;
    }
    for (std::string_view key : {windowClass, instance}) {
        if (key.empty()) continue;
        if (const auto* e = byId(key)) return e;
    }
    for (std::string_view key : {windowClass, instance}) {
        if (key.empty()) continue;
        for (const auto& e : entries_)
            if (equalsIgnoringCase(e.id, key)) return &e;
    }
    return nullptr;
}

MenuContext MenuContext::of(const Environment& env) {
    MenuContext context;
    // The first non-empty variable in this order wins, which is the order in which they override
    // each other for messages.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (auto locale = env.value(name); !locale.empty()) {
            context.locale = locale;
            break;
        }
    context.desktops = splitAt(env.value("XDG_CURRENT_DESKTOP"), ':');
    for (const auto& folder : splitAt(env.value("PATH"), ':')) context.path.emplace_back(folder);
    return context;
}

bool shownInMenu(const DesktopEntry& entry, const MenuContext& context) {
    if (entry.noDisplay) return false;
    auto onThisDesktop = [&](const std::vector<std::string>& desktops) {
        return std::any_of(desktops.begin(), desktops.end(), [&](const std::string& d) {
            return std::find(context.desktops.begin(), context.desktops.end(), d) != context.desktops.end();
        });
    };
    // OnlyShowIn needs one listed desktop to be current, and NotShowIn hides the entry when any
    // listed desktop is current. An empty XDG_CURRENT_DESKTOP therefore hides every entry that has
    // an OnlyShowIn list.
    if (!entry.onlyShowIn.empty() && !onThisDesktop(entry.onlyShowIn)) return false;
    if (onThisDesktop(entry.notShowIn)) return false;
    if (!entry.tryExec.empty()) {
        const fs::path program(entry.tryExec);
        if (program.is_absolute()) return isExecutableFile(program);
        // A relative TryExec is searched in the PATH folders, so an empty PATH hides the entry.
        return std::any_of(context.path.begin(), context.path.end(),
                           [&](const fs::path& folder) { return isExecutableFile(folder / program); });
    }
    return true;
}

std::vector<MenuApplication> menuApplications(const DesktopEntries& entries, const MenuContext& context) {
    std::vector<MenuApplication> shown;
    for (const auto& entry : entries.all()) {
        if (!shownInMenu(entry, context)) continue;
        // The name is chosen in this order: localized name, then Name, then the id when both are
        // empty.
        std::string name = entry.localizedName(context.locale).value_or(entry.name);
        shown.push_back({entry.id, name.empty() ? entry.id : std::move(name), entry.icon});
    }
    // Names compare ignoring ASCII case, and ties go to the exact id order, so "kate" and "Kate"
    // sort the same way on every run.
    std::stable_sort(shown.begin(), shown.end(), [](const MenuApplication& a, const MenuApplication& b) {
        if (lessIgnoringCase(a.name, b.name)) return true;
        if (lessIgnoringCase(b.name, a.name)) return false;
        return a.id < b.id;
    });
    return shown;
}

std::optional<std::string> bundleIdentifier(const WindowIdentity& window, const DesktopEntries& entries) {
    // Priority order: a non-empty GTK application id, then the matched entry's id, then the raw
    // class, then the instance. A window with none of these has no identifier.
    if (window.gtkApplicationId && !window.gtkApplicationId->empty()) return window.gtkApplicationId;
    if (const auto* entry = entries.byWindowClass(window.wmClassInstance, window.wmClassName)) return entry->id;
    if (!window.wmClassName.empty()) return window.wmClassName;
    if (!window.wmClassInstance.empty()) return window.wmClassInstance;
    return std::nullopt;
}

TerminalPaste terminalPasteFor(const WindowIdentity& window) {
    // WM_CLASS classes, instances and application ids of the terminal
    // emulators that desktops ship, with how each pastes as installed; one
    // table for every caller. xterm and the rxvt family paste PRIMARY with
    // Shift+Insert and have no clipboard chord; the rest take Ctrl+Shift+V.
    constexpr auto primary = TerminalPaste::primaryShiftInsert;
    constexpr auto clipboard = TerminalPaste::clipboardCtrlShiftV;
    static constexpr std::pair<std::string_view, TerminalPaste> kTerminals[] = {
        {"xterm", primary}, {"uxterm", primary}, {"urxvt", primary}, {"rxvt", primary},
        {"urxvt-unicode", primary}, {"aterm", primary}, {"eterm", primary},
        {"st", clipboard}, {"st-256color", clipboard},
        {"gnome-terminal", clipboard}, {"gnome-terminal-server", clipboard}, {"org.gnome.terminal", clipboard},
        {"org.gnome.console", clipboard}, {"kgx", clipboard}, {"org.gnome.ptyxis", clipboard},
        {"ptyxis", clipboard}, {"konsole", clipboard}, {"org.kde.konsole", clipboard}, {"yakuake", clipboard},
        {"xfce4-terminal", clipboard}, {"mate-terminal", clipboard}, {"lxterminal", clipboard},
        {"qterminal", clipboard}, {"terminator", clipboard}, {"tilix", clipboard}, {"com.gexperts.tilix", clipboard},
        {"guake", clipboard}, {"tilda", clipboard}, {"sakura", clipboard}, {"terminology", clipboard},
        {"kitty", clipboard}, {"alacritty", clipboard}, {"org.alacritty", clipboard}, {"foot", clipboard},
        {"footclient", clipboard}, {"wezterm", clipboard}, {"org.wezfurlong.wezterm", clipboard},
        {"termite", clipboard}, {"cool-retro-term", clipboard}, {"deepin-terminal", clipboard},
        {"com.raggesilver.blackbox", clipboard}, {"contour", clipboard}, {"rio", clipboard},
        {"extraterm", clipboard}, {"hyper", clipboard}, {"tabby", clipboard}, {"cosmic-term", clipboard},
        {"io.elementary.terminal", clipboard}, {"pantheon-terminal", clipboard}, {"roxterm", clipboard},
        {"lilyterm", clipboard}, {"evilvte", clipboard}, {"zutty", clipboard},
    };
    // Names are checked class first, then instance, then the GTK application id, each ignoring
    // ASCII case. For example, class "XTerm" matches "xterm" and gives PRIMARY with Shift+Insert.
    std::vector<std::string_view> names{window.wmClassName, window.wmClassInstance};
    if (window.gtkApplicationId) names.push_back(*window.gtkApplicationId);
    for (std::string_view name : names) {
        if (name.empty()) continue;
        for (const auto& [terminal, paste] : kTerminals)
            if (equalsIgnoringCase(terminal, name)) return paste;
    }
    return TerminalPaste::none;
}

bool isTerminalWindowClass(const WindowIdentity& window) { return terminalPasteFor(window) != TerminalPaste::none; }

std::shared_ptr<const DesktopEntries> InstalledApplications::entries() {
    std::string stamp;
    // A folder's time changes when files are added, removed or renamed directly in it. An edit to
    // an existing file, or a change in a subfolder, leaves the stamp as it was. A missing folder
    // contributes "-", so its appearance also triggers a rescan.
    for (const auto& folder : DesktopEntries::applicationFolders(env_)) {
        std::error_code ec;
        auto t = std::filesystem::last_write_time(folder, ec);
        stamp += ec ? "-" : std::to_string(t.time_since_epoch().count());
        stamp += ';';
    }
    // The stamp is computed before locking, but the scan runs under the lock, so concurrent
    // callers that find a change wait for one scan.
    std::lock_guard lock(mutex_);
    if (!entries_ || stamp != stamp_) {
        entries_ = std::make_shared<const DesktopEntries>(DesktopEntries::scan(env_));
        stamp_ = stamp;
    }
    // Callers keep a shared snapshot, so a later rescan replaces entries_ without invalidating
    // entry pointers they still hold from it.
    return entries_;
}

}  // namespace platform

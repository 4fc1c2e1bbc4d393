/*
 * Sends a URL to the desktop by kind: the keychain URL starts seahorse, settings-scheme URLs start
 * gnome-control-center with the panel that settingsPanelForURL picks, and anything else goes to
 * QDesktopServices after a strict parse. Helpers are looked up with
 * QStandardPaths::findExecutable, either in the given folders or on the PATH. Every failure is
 * logged and returns false. Helpers are started detached, so true means the program started, not
 * that it showed anything.
 */
#include "platform/workspace/QtUrlOpener.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "platform/log/Log.h"
#include "platform/workspace/Workspace.h"

namespace platform {

namespace {
// Used both to recognise settings URLs and, by its length, to cut the scheme off before matching
// panes.
constexpr std::string_view kSettingsScheme = "x-apple.systempreferences:";

const Logger& workspaceLog() {
    static const Logger log("com.kelvatrum.Parlowen", "workspace");
    return log;
}
}  // namespace

std::optional<std::string> settingsPanelForURL(const std::string& url) {
    if (!url.starts_with(kSettingsScheme)) return std::nullopt;
    std::string_view rest = std::string_view(url).substr(kSettingsScheme.size());
    struct Mapping {
        std::string_view pane;
        const char* panel;
    };
    // Panes without a desktop counterpart (speech recognition, login items) are absent.
    static constexpr Mapping kPanels[] = {
        {"com.apple.preference.security?Privacy_Microphone", "microphone"},
        {"com.apple.preference.security?Privacy_Accessibility", "universal-access"},
        {"com.apple.preference.security?Privacy_ListenEvent", "keyboard"},
        {"com.apple.preference.keyboard", "keyboard"},
    };
    // A prefix match on what follows the scheme, first hit in table order:
    // "com.apple.preference.keyboard?Dictation" still maps to "keyboard", while the security pane
    // needs one full entry per privacy query.
    for (const auto& m : kPanels)
        if (rest.starts_with(m.pane)) return std::string(m.panel);
    return std::nullopt;
}

bool openURLOnDesktop(const std::string& url) { return openURLOnDesktopUsing(url, {}); }

bool openURLOnDesktopUsing(const std::string& url, const std::vector<std::string>& programFolders) {
    QStringList folders;
    for (const auto& folder : programFolders) folders << QString::fromStdString(folder);
    // An empty list searches the PATH.
    auto findProgram = [&](const char* name) { return QStandardPaths::findExecutable(QString::fromLatin1(name), folders); };
    // An exact string match; seahorse is started without arguments.
    if (url == kKeychainAccessURL) {
        QString program = findProgram("seahorse");
        if (program.isEmpty()) {
            workspaceLog().info("openURL: no Secret Service manager (seahorse) installed for {}", url);
            return false;
        }
        return QProcess::startDetached(program, {});
    }
    // Settings URLs never fall through to QDesktopServices, even when no panel maps.
    if (url.starts_with(kSettingsScheme)) {
        auto panel = settingsPanelForURL(url);
        QString program = findProgram("gnome-control-center");
        // An unmapped pane and a missing gnome-control-center give the same log line and false.
        if (!panel || program.isEmpty()) {
            workspaceLog().info("openURL: no desktop settings panel for {}", url);
            return false;
        }
        return QProcess::startDetached(program, {QString::fromStdString(*panel)});
    }
    // StrictMode makes malformed input fail isValid() instead of being repaired into a different
    // URL.
    QUrl qurl(QString::fromStdString(url), QUrl::StrictMode);
    if (!qurl.isValid()) {
        workspaceLog().error("openURL: not a URL: {}", url);
        return false;
    }
    // QDesktopServices' answer is passed on unchanged as the caller's result.
    bool opened = QDesktopServices::openUrl(qurl);
    if (!opened) workspaceLog().error("openURL: the desktop did not open {}", url);
    return opened;
}

}  // namespace platform

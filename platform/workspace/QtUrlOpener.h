#pragma once

// Opening URLs on the desktop (Qt's desktop services). Kept apart from the
// X11 workspace so that only programs with a Qt application link Qt here.

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The desktop settings panel closest to a System Settings URL
// ("x-apple.systempreferences:..."), as a GNOME Settings panel name; none
// when no panel comes close.
std::optional<std::string> settingsPanelForURL(const std::string& url);

// Opens `url` with the desktop's handler. System Settings URLs open their
// panel in GNOME Settings when it is installed, and are otherwise logged and
// left alone. The Keychain Access URL (kKeychainAccessURL) starts seahorse
// when it is installed and is otherwise left alone too. Needs a
// QGuiApplication. True when something took the URL.
bool openURLOnDesktop(const std::string& url);
// The same, looking for those helper programs only in `programFolders`
// (the PATH's folders above).
bool openURLOnDesktopUsing(const std::string& url, const std::vector<std::string>& programFolders);

}  // namespace platform

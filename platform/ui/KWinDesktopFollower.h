#pragma once

// Windows on every desktop on KDE Plasma's Wayland: KWin runs window
// management scripts that any program of the session hands it over the
// session bus (org.kde.kwin.Scripting). One small script per title sets
// "on all desktops" on this process's windows with that title, those shown
// already and each one mapped later (a window hidden and shown again is a
// new one to KWin). A script is loaded once per session under a name of its
// own, replacing one that an earlier run left loaded (a crash unloads
// nothing), and unloaded when the follower ends, at quit. The user may take
// such a window off every desktop from its window menu; another script,
// run on request, brings it to the current desktop when it is elsewhere.
// KWin activates every new window on Wayland: for one to be shown without
// the keyboard, a script run just before hands the keyboard back. KWin
// answers a script's "run" only once it has run the script, so the window
// is shown after that answer. The bus calls run
// on a thread of the follower's own. Where no KWin answers, nothing follows
// and the windows keep their fallback (see AllDesktops.h).

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/runtime/Environment.h"
#include "platform/ui/DesktopFollower.h"

namespace platform::ui {

std::unique_ptr<DesktopFollower> makeKWinDesktopFollower(const Environment& env);

// The script that keeps the windows of process `pid` titled `title` on every desktop.
std::string kwinFollowScript(pid_t pid, const std::string& title);
// The name KWin knows that script by.
std::string kwinFollowScriptName(const std::string& title);
// The script that brings the windows of process `pid` titled `title` that
// are on other desktops only to the current desktop, and its name.
std::string kwinBringScript(pid_t pid, const std::string& title);
std::string kwinBringScriptName(const std::string& title);
// The script that hands the keyboard back to the window that has it as it
// runs when the next window of process `pid` titled `title` appears and
// KWin makes it the active one; and its name.
std::string kwinKeepKeyboardScript(pid_t pid, const std::string& title);
std::string kwinKeepKeyboardScriptName(const std::string& title);

}  // namespace platform::ui

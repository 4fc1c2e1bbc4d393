/*
 * Implements the Wayland workspace as a layer over another Workspace. Every question about a
 * process goes to `processes` first. The accessibility bus is consulted only when that answer has
 * no bundle identifier, and the name it gives is matched against the installed desktop entries.
 * Activation is refused outright, while URL and file requests pass straight through.
 */
#include "platform/workspace/AtspiWorkspace.h"

#include <unistd.h>

#include <filesystem>

#include "platform/log/Log.h"

namespace platform {

namespace {
const Logger& workspaceLog() {
    static const Logger log("com.kelvatrum.Parlowen", "workspace");
    return log;
}
}  // namespace

// env_ is declared before applications_, so the default InstalledApplications reads the already
// moved-in env_ and not the moved-from parameter.
AtspiWorkspace::AtspiWorkspace(Environment env, AtspiAccessibility& accessibility, Workspace& processes,
                               OwnWindowActive ownWindowActive, std::shared_ptr<InstalledApplications> applications)
    : env_(std::move(env)),
      accessibility_(accessibility),
      processes_(processes),
      ownWindowActive_(std::move(ownWindowActive)),
      applications_(applications ? std::move(applications) : std::make_shared<InstalledApplications>(env_)) {}

RunningApplication AtspiWorkspace::completed(RunningApplication app, const std::string& busName,
                                             const DesktopEntries& entries) {
    // An identifier the window system already gave wins, and an empty bus name has nothing to
    // match, so both return the record untouched.
    if (app.bundleIdentifier || busName.empty()) return app;
    // The toolkit's application name stands where an X11 window's class would.
    const WindowIdentity identity{.wmClassInstance = busName, .wmClassName = busName};
    // For example, "kate" matches an entry whose StartupWMClass is "kate", and the identifier
    // becomes that entry's id. A name with no entry becomes the identifier itself.
    app.bundleIdentifier = bundleIdentifier(identity, entries);
    app.terminalPaste = terminalPasteFor(identity);
    const DesktopEntry* entry = app.bundleIdentifier ? entries.byId(*app.bundleIdentifier) : nullptr;
    // Without a matching entry, or with an entry lacking a Name, the process name already in `app`
    // stays.
    if (entry && !entry->name.empty()) app.localizedName = entry->name;
    return app;
}

std::optional<RunningApplication> AtspiWorkspace::describe(pid_t pid, std::optional<std::string> busName) {
    auto app = processes_.runningApplication(pid);
    if (!app || app->bundleIdentifier) return app;
    // This process is never looked up on the bus, so its own record can only be completed from a
    // bus name the caller passes in.
    if (!busName && pid != ::getpid()) busName = accessibility_.applicationName(pid);
    if (!busName) return app;
    // entries() rescans the desktop folders only when one of them has changed since the last call.
    return completed(std::move(*app), *busName, *applications_->entries());
}

std::optional<RunningApplication> AtspiWorkspace::frontmostApplication() {
    // Checked first because the bus never reports this program as active.
    if (ownWindowActive_ && ownWindowActive_()) return describe(::getpid(), std::nullopt);
    // An XWayland window: the compositor, as XWayland's window manager, names
    // it active on XWayland's root while it is, and no window there once a
    // Wayland one is. Its program may not be on the accessibility bus at all
    // (xterm), which then names nothing in front.
    if (auto x11 = processes_.frontmostApplication()) return x11;
    auto active = accessibility_.activeApplication();
    // A failed bus query is logged and treated like nothing in front, not passed to the caller.
    if (!active) {
        workspaceLog().debug("frontmost: {}", active.error().description);
        return std::nullopt;
    }
    // The query worked but no application is active.
    if (!*active) return std::nullopt;
    return describe((*active)->processIdentifier, (*active)->name);
}

std::optional<RunningApplication> AtspiWorkspace::runningApplication(pid_t pid) {
    return describe(pid, std::nullopt);
}

bool AtspiWorkspace::sameApplicationInstance(pid_t a, pid_t b) { return processes_.sameApplicationInstance(a, b); }

bool AtspiWorkspace::activate(pid_t pid) {
    workspaceLog().info("activate: pid={} not asked: only the Wayland compositor brings a window to the front", pid);
    return false;
}

bool AtspiWorkspace::openURL(const std::string& url) { return processes_.openURL(url); }

bool AtspiWorkspace::selectFile(const std::string& path, const std::string& rootFolder) {
    return processes_.selectFile(path, rootFolder);
}

}  // namespace platform

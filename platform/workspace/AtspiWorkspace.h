#pragma once

// The workspace on a Wayland desktop, where no program sees the others'
// Wayland windows: the frontmost application is the one whose XWayland
// window `processes` reports active (the compositor tells XWayland's
// programs which of their windows is), else the one whose window the
// accessibility bus reports active; facts about a process come from
// `processes` (the /proc facts, and an XWayland program's window class where
// the session has XWayland), with the name an application gives itself on
// the accessibility bus matched to its desktop entry where no window class
// tells it. Only the compositor activates windows there: activate() asks
// nothing and says so. URLs and files go to `processes`.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/accessibility/AtspiAccessibility.h"
#include "platform/runtime/Environment.h"
#include "platform/workspace/DesktopEntries.h"
#include "platform/workspace/Workspace.h"

namespace platform {

class AtspiWorkspace : public Workspace {
public:
    // Whether one of this program's own windows has the keyboard focus (the
    // accessibility bus never asks this program about itself).
    using OwnWindowActive = std::function<bool()>;

    // `applications`: the session's desktop entries (without: its own).
    AtspiWorkspace(Environment env, AtspiAccessibility& accessibility, Workspace& processes,
                   OwnWindowActive ownWindowActive = {}, std::shared_ptr<InstalledApplications> applications = nullptr);

    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> runningApplication(pid_t pid) override;
    bool sameApplicationInstance(pid_t a, pid_t b) override;
    bool activate(pid_t pid) override;
    bool openURL(const std::string& url) override;
    bool selectFile(const std::string& path, const std::string& rootFolder) override;

    // The record of `pid`, completed from the name its application gives
    // itself (`busName`) where the window system told nothing.
    static RunningApplication completed(RunningApplication app, const std::string& busName,
                                        const DesktopEntries& entries);

private:
    std::optional<RunningApplication> describe(pid_t pid, std::optional<std::string> busName);

    Environment env_;
    AtspiAccessibility& accessibility_;
    Workspace& processes_;
    OwnWindowActive ownWindowActive_;
    std::shared_ptr<InstalledApplications> applications_;
};

}  // namespace platform

/*
 * Routes a permission's "open settings" action: accessibility is requested directly unless already
 * granted, a desktop obstacle either triggers a fresh request or nothing, and only a kind with no
 * obstacle opens its settings URL through the workspace.
 */
#include "Parlowen/preferences/PermissionSettings.h"

#include "platform/runtime/Task.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

void openPermissionSettings(PermissionKind kind, PermissionsManager& permissions, platform::Workspace& workspace,
                            platform::Executor& main) {
    if (kind == PermissionKind::accessibility) {
        if (permissions.currentState(kind) != PermissionState::granted)
            platform::spawn(main, permissions.request(kind));
        return;
    }
    // Only `none` falls through to opening the settings pane.
    switch (permissions.obstacle(kind)) {
        case PermissionObstacle::none: break;
        case PermissionObstacle::noGlobalShortcutsPortal: return;
        case PermissionObstacle::shortcutServiceRefused: platform::spawn(main, permissions.request(kind)); return;
    }
    workspace.openURL(PermissionsManager::settingsURL(kind));
}

}  // namespace parlowen

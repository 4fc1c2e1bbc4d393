#pragma once

// What the Permissions tab and the permission pre-screen say about each
// permission, in this desktop's terms: what it asks, where its settings are.

#include <optional>
#include <string>

#include "Parlowen/services/PermissionsManager.h"

namespace parlowen {

// "Microphone", "Speech Recognition", "Accessibility", "Input Monitoring".
std::string title(PermissionKind kind);
// The Permissions tab's line under the title.
std::string permissionExplanation(PermissionKind kind);

// Where the desktop itself stands in the way of a permission: what the user
// is told instead of where to grant it, and the label of the one action that
// helps (none where nothing Parlowen can do helps).
struct PermissionObstacleText {
    std::string note;
    std::optional<std::string> actionLabel;
};
std::optional<PermissionObstacleText> obstacleText(PermissionObstacle obstacle);

// The pre-screen's texts.
struct PermissionPreScreenText {
    static std::string headerSymbol(PermissionKind kind);
    // "<title> — heads up".
    static std::string heading(PermissionKind kind);
    static std::string subtitle();
    static std::string whyText(PermissionKind kind);
    static std::string doesntText(PermissionKind kind);
    // The body of "What you'll see"; with an obstacle, what stands in the way.
    static std::string expectationText(PermissionKind kind, PermissionState state,
                                       PermissionObstacle obstacle = PermissionObstacle::none);
    // The primary button: "Got it", "Open Settings" or "Show me the prompt";
    // with an obstacle, its action ("Got it" where nothing helps).
    static std::string primaryLabel(PermissionState state, PermissionObstacle obstacle = PermissionObstacle::none);
};

}  // namespace parlowen

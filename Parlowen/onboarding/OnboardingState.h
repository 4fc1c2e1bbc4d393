#pragma once

// The first-run walkthrough's steps and the one state that walks them: the
// step shown, the steps the user moved past and whether the permission steps
// were put off. It decides where "next", "back" and "resume" lead, and
// watches the permissions so that the microphone and accessibility steps move
// on by themselves a moment after access is granted.
//
// Main thread only. Nothing of it is saved: the only trace of onboarding that
// survives a restart is the setting `hasCompletedFirstRun`.

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "Parlowen/services/PermissionsManager.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"

namespace parlowen {

class DictationMode;
class PreferencesStore;

// The walkthrough's steps in their order; the raw value is the position.
enum class OnboardingStep {
    welcome,
    permissionsOverview,
    microphone,
    accessibility,
    engineHotkey,
    tryItNow,
    notepadTour,
    readAloudTour,
    tonesTour,
    aiRefinement,
    done,
};

// Every step, in order.
const std::array<OnboardingStep, 11>& allOnboardingSteps();
int rawValue(OnboardingStep step);
// Nothing outside 0 to 10.
std::optional<OnboardingStep> onboardingStepFromRawValue(int raw);
// The progress strip's short name ("Welcome", ..., "Setup", "Dictate", ..., "Privacy", "Done").
std::string_view label(OnboardingStep step);

class OnboardingState {
public:
    // How long a permission step waits after its permissions arrive before it moves on.
    static constexpr platform::Duration kPermissionAdvanceDelay = std::chrono::milliseconds(1200);

    OnboardingState(PreferencesStore& preferences, PermissionsManager& permissions, DictationMode& dictation,
                    platform::Executor& main);
    OnboardingState(const OnboardingState&) = delete;
    OnboardingState& operator=(const OnboardingState&) = delete;

    platform::Observable<OnboardingStep> step{OnboardingStep::welcome};
    PreferencesStore& preferences;
    PermissionsManager& permissions;
    // Held for the window's lifetime; read by no onboarding operation.
    DictationMode& dictation;
    // What runs when the walkthrough goes past its last step.
    std::function<void()> onFinished;
    // The subscription to the permission states; releasing it ends it.
    std::optional<platform::Subscription> permissionObservation;
    platform::Observable<bool> permissionsDeferred{false};
    platform::Observable<std::set<OnboardingStep>> acknowledgedSteps{{}};

    // The accessibility step is also complete once the user moved on from it
    // with accessibility granted where gestures are unavailable.
    bool isComplete(OnboardingStep step) const;
    // Both kinds hold `granted` in the permission map (a missing entry is not granted).
    bool bothGranted(PermissionKind first, PermissionKind second) const;
    // No gesture can reach Parlowen on this desktop and nothing the user does
    // here changes that (it has no GlobalShortcuts portal): the pages say so
    // instead of asking for keys, and key monitoring is not waited for. Asks
    // the desktop: read it once per page, not per frame.
    bool gesturesUnavailable() const;
    void resumeAtFirstIncompleteStep();
    // To the next later step that is not complete; past the last one, `onFinished`.
    // Never sets `done`.
    void advance();
    // One step earlier, complete or not; nothing on `welcome`. A complete
    // permission step reached this way is not moved on by permission reads.
    void goBack();
    void acknowledgeAndAdvance(OnboardingStep step);
    // A delivery of the permission states: on a complete permission step, the
    // step is acknowledged 1.2 s later if it is still shown.
    void handlePermissionChange();

    // Subscribes to the permission states; each delivery reaches
    // `handlePermissionChange` through a post on the main executor, which
    // does nothing once this state is gone. Stored in `permissionObservation`.
    void observePermissions();
    // "Replay onboarding": nothing acknowledged, back at `welcome`; the
    // deferral stays as it is.
    void replay();

private:
    bool granted(PermissionKind kind) const;

    platform::Executor& main_;
    // The step reached with Back while complete, until the walkthrough moves forward.
    std::optional<OnboardingStep> heldStep_;
    platform::Lifetime lifetime_;
};

}  // namespace parlowen

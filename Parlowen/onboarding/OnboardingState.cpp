/*
 * Defines the walkthrough's step order, labels and raw-value conversions, and the rules by which
 * OnboardingState picks the next step. A permission step's completion is read from the live
 * permission map on every call. Any other step counts as complete only once it is in
 * `acknowledgedSteps`. Each permission delivery is posted to the main executor. After
 * `kPermissionAdvanceDelay`, it acknowledges the shown permission step, if that step is still
 * shown and not held. `heldStep_` is set only by goBack. advance, resume and replay clear it.
 */
#include "Parlowen/onboarding/OnboardingState.h"

#include <cassert>

#include "Parlowen/onboarding/OnboardingTexts.h"

namespace parlowen {

const std::array<OnboardingStep, 11>& allOnboardingSteps() {
    using S = OnboardingStep;
    static const std::array<OnboardingStep, 11> steps = {
        S::welcome,     S::permissionsOverview, S::microphone, S::accessibility, S::engineHotkey, S::tryItNow,
        S::notepadTour, S::readAloudTour,       S::tonesTour,  S::aiRefinement,  S::done};
    return steps;
}

int rawValue(OnboardingStep step) { return static_cast<int>(step); }

std::optional<OnboardingStep> onboardingStepFromRawValue(int raw) {
    // The bound works because `done` is the last enumerator, so the valid range is 0 to 10.
    if (raw < 0 || raw > rawValue(OnboardingStep::done)) return std::nullopt;
    return static_cast<OnboardingStep>(raw);
}

std::string_view label(OnboardingStep step) {
    switch (step) {
        case OnboardingStep::welcome: return "Welcome";
        case OnboardingStep::permissionsOverview: return "Permissions";
        case OnboardingStep::microphone: return "Microphone";
        case OnboardingStep::accessibility: return "Accessibility";
        case OnboardingStep::engineHotkey: return "Setup";
        case OnboardingStep::tryItNow: return "Dictate";
        case OnboardingStep::notepadTour: return "Notepad";
        case OnboardingStep::readAloudTour: return "Read aloud";
        case OnboardingStep::tonesTour: return "Tones";
        case OnboardingStep::aiRefinement: return "Privacy";
        case OnboardingStep::done: return "Done";
    }
    // Reached only for a value outside the enumerators, such as an out-of-range cast.
    return "";
}

OnboardingState::OnboardingState(PreferencesStore& preferences, PermissionsManager& permissions,
                                 DictationMode& dictation, platform::Executor& main)
    : preferences(preferences), permissions(permissions), dictation(dictation), main_(main) {}

bool OnboardingState::granted(PermissionKind kind) const { return isGranted(permissions.states.get(), kind); }

bool OnboardingState::bothGranted(PermissionKind first, PermissionKind second) const {
    return granted(first) && granted(second);
}

bool OnboardingState::isComplete(OnboardingStep s) const {
    switch (s) {
        case OnboardingStep::microphone:
            // Deferring permissions completes this step without any grant. Otherwise both
            // microphone and speech must be granted.
            return permissionsDeferred.get() || bothGranted(PermissionKind::microphone, PermissionKind::speech);
        case OnboardingStep::accessibility:
            if (permissionsDeferred.get() || bothGranted(PermissionKind::accessibility, PermissionKind::inputMonitoring))
                return true;
            // Example: accessibility granted, input monitoring not, no portal, and the step
            // acknowledged gives complete. The same without the acknowledgement gives not
            // complete.
            return acknowledgedSteps.get().count(s) != 0 && granted(PermissionKind::accessibility) &&
                   gesturesUnavailable();
        // Because `done` is never complete, resuming always lands on some step.
        case OnboardingStep::done: return false;
        default: return acknowledgedSteps.get().count(s) != 0;
    }
}

bool OnboardingState::gesturesUnavailable() const {
    return !granted(PermissionKind::inputMonitoring) &&
           permissions.obstacle(PermissionKind::inputMonitoring) == PermissionObstacle::noGlobalShortcutsPortal;
}

void OnboardingState::resumeAtFirstIncompleteStep() {
    heldStep_.reset();
    for (OnboardingStep s : allOnboardingSteps()) {
        if (!isComplete(s)) {
            step.set(s);
            return;
        }
    }
}

void OnboardingState::advance() {
    heldStep_.reset();
    const OnboardingStep current = step.get();
    for (OnboardingStep s : allOnboardingSteps()) {
        // Example: on tryItNow (5), with notepadTour acknowledged and readAloudTour not, the step
        // becomes readAloudTour (7).
        if (rawValue(s) <= rawValue(current) || isComplete(s)) continue;
        // If only `done` remains, the loop breaks and `onFinished` runs, while the current step
        // stays shown.
        if (s == OnboardingStep::done) break;
        step.set(s);
        return;
    }
    // Past the last real step: the walkthrough ends, the step stays on screen.
    if (onFinished) onFinished();
}

void OnboardingState::goBack() {
    const int raw = rawValue(step.get());
    if (raw == 0) return;
    // This is safe to dereference, since `raw` is between 1 and 10 here, so `raw - 1` is valid.
    const OnboardingStep target = *onboardingStepFromRawValue(raw - 1);
    // A permission page the user comes back to with its access already there
    // stays until the user leaves it: the next permission read must not send
    // them forward again.
    if (isComplete(target)) heldStep_ = target;
    else heldStep_.reset();
    step.set(target);
}

void OnboardingState::acknowledgeAndAdvance(OnboardingStep s) {
    auto acknowledged = acknowledgedSteps.get();
    acknowledged.insert(s);
    // The whole set is replaced so observers see one change. A step already present leaves the set
    // unchanged, but advance still runs.
    acknowledgedSteps.set(std::move(acknowledged));
    advance();
}

void OnboardingState::handlePermissionChange() {
    assert(main_.isCurrent());
    const OnboardingStep seen = step.get();
    // Only the two permission steps react to permission changes.
    if (seen != OnboardingStep::microphone && seen != OnboardingStep::accessibility) return;
    if (!isComplete(seen)) {
        // Access lost on a page held after Back: granting it again moves on as usual.
        if (heldStep_ == seen) heldStep_.reset();
        return;
    }
    // Access is present but the user came back here with Back, so the step stays.
    if (heldStep_ == seen) return;
    // Every delivery schedules its own run; only one that still finds the step moves on.
    main_.postAfter(kPermissionAdvanceDelay, lifetime_.guard([this, seen] {
        // The checks are repeated when the post runs, because the user may have moved or gone Back
        // meanwhile. Of several queued runs, the first to fire advances, and the rest find a
        // different step.
        if (step.get() == seen && heldStep_ != seen) acknowledgeAndAdvance(seen);
    }));
}

void OnboardingState::observePermissions() {
    permissionObservation = permissions.states.stream().subscribe(
        [this](const PermissionStates&) {
            // Handled after the manager has stored the new map.
            main_.post(lifetime_.guard([this] { handlePermissionChange(); }));
        });
}

void OnboardingState::replay() {
    heldStep_.reset();
    // `permissionsDeferred` is left untouched, so deferred permission steps stay complete after a
    // replay.
    acknowledgedSteps.set({});
    step.set(OnboardingStep::welcome);
}

}  // namespace parlowen

#pragma once

// What the microphone and accessibility pages of the walkthrough do, apart
// from drawing: when the level meter runs, when the permissions are re-read
// and how "Grant access" asks for them. One value per visit of a page, made
// with the page and ended with it. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Parlowen/onboarding/MicMeter.h"
#include "Parlowen/onboarding/OnboardingState.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/Task.h"

namespace platform {
class Workspace;
}

namespace parlowen {

class MicrophoneStepModel {
public:
    MicrophoneStepModel(OnboardingState& state, MicMeter::CaptureFactory makeCapture, platform::Executor& main);
    // Leaving the page stops the meter.
    ~MicrophoneStepModel();
    MicrophoneStepModel(const MicrophoneStepModel&) = delete;
    MicrophoneStepModel& operator=(const MicrophoneStepModel&) = delete;

    platform::Observable<bool> requestInProgress{false};

    // Both the microphone and speech recognition are granted.
    bool ready() const;
    // The permission map holds `granted` for `kind`.
    bool granted(PermissionKind kind) const;
    std::string primaryLabel() const;
    // "Continue" acknowledges the step; otherwise "Grant access" starts the
    // request. Nothing while a request runs.
    void primaryAction();

    // The page is shown: the permissions are read again and the meter starts when ready.
    void appear();
    // The page draws again: the meter follows a change of `ready`.
    void redraw();
    // The page is no longer shown: the meter stops.
    void disappear();
    // The microphone, then speech recognition, each only when not granted.
    void requestAccess();

    MicMeter& meter() { return meter_; }
    bool shown() const { return shown_; }

private:
    static platform::Task<void> requestAccessTask(PermissionsManager* permissions, MicrophoneStepModel* self,
                                                  std::weak_ptr<void> alive);

    OnboardingState& state_;
    platform::Executor& main_;
    MicMeter meter_;
    bool shown_ = false;
    // `ready` at the latest redraw while shown; the meter follows its changes.
    std::optional<bool> lastReady_;
    platform::Lifetime lifetime_;
};

class AccessibilityStepModel {
public:
    static constexpr platform::Duration kPollInterval = std::chrono::milliseconds(500);

    AccessibilityStepModel(OnboardingState& state, platform::Workspace& workspace, platform::Executor& main);
    ~AccessibilityStepModel();
    AccessibilityStepModel(const AccessibilityStepModel&) = delete;
    AccessibilityStepModel& operator=(const AccessibilityStepModel&) = delete;

    platform::Observable<bool> requestInProgress{false};

    // Accessibility and input monitoring are both granted.
    bool ready() const;
    // Ready, or accessibility is granted where gestures are unavailable:
    // nothing more to grant here, and the page says why the keys stay silent.
    bool canContinue() const;
    bool granted(PermissionKind kind) const;
    // "Continue" or "Grant access"; a running request changes only whether it can be pressed.
    std::string primaryLabel() const;
    // "Continue" acknowledges the step; otherwise "Grant access" starts the request.
    void primaryAction();
    // What the desktop lacks for key monitoring, as the Permissions tab says
    // it; none while it is granted or nothing stands in the way.
    std::optional<std::string> desktopNote() const;

    void appear() { startPolling(); }
    void disappear() { stopPolling(); }
    // Re-reads the permissions every 0.5 s from now on; the first read comes after one interval.
    void startPolling();
    void stopPolling();
    bool polling() const { return pollTimer_.has_value(); }
    void pollTick();
    // Where the user grants `kind` by hand; asks nothing first.
    void openSettings(PermissionKind kind);
    // The label of that action for a kind that is not granted: "Open
    // Settings", or what helps where the desktop itself stands in the way;
    // none where nothing does.
    std::optional<std::string> settingsLabel(PermissionKind kind) const;
    // Accessibility, then input monitoring, each with its settings.
    void requestAccess();

private:
    static platform::Task<void> requestAccessTask(OnboardingState* state, platform::Workspace* workspace,
                                                  platform::Executor* main, AccessibilityStepModel* self,
                                                  std::weak_ptr<void> alive);

    OnboardingState& state_;
    platform::Workspace& workspace_;
    platform::Executor& main_;
    std::optional<platform::TimerHandle> pollTimer_;
    platform::Lifetime lifetime_;
};

}  // namespace parlowen

#pragma once

// The onboarding window: a floating 660 x 700 window titled "Welcome to
// Parlowen" whose content is the root view, `OnboardingView`: the themed
// background, the progress strip along the top and the current step's page
// below it, cross-fading from one step to the next. Built once with its
// state by the application coordinator's factory and kept; closing only
// hides it.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "Parlowen/model/AppPorts.h"
#include "Parlowen/model/Theme.h"
#include "Parlowen/onboarding/OnboardingState.h"
#include "Parlowen/onboarding/views/OnboardingPages.h"
#include "Parlowen/services/PermissionsManager.h"
#include "platform/log/Log.h"
#include "platform/runtime/Observable.h"
#include "platform/ui/Surfaces.h"

class QLabel;

namespace platform::ui {
class PageHost;
class WindowHost;
}  // namespace platform::ui

namespace parlowen {

// Ten markers with connectors between them, then "Step n of 10 · Label".
// Children: "marker0" .. "marker9", "connector0" .. "connector8", "stepCount", "dot", "stepLabel".
class ProgressStrip : public QWidget {
public:
    enum class Marker { current, passed, ahead };

    explicit ProgressStrip(OnboardingStep currentStep, QWidget* parent = nullptr);
    void setCurrentStep(OnboardingStep step);
    OnboardingStep currentStep() const { return current_; }

    // The ten steps the strip shows: every step but `done`.
    static const std::vector<OnboardingStep>& stripSteps();
    Marker marker(int index) const;
    // Whether marker `index` is still springing into its new look.
    bool markerIsAnimating(int index) const;
    // Whether connector `index` (after marker `index`) is drawn in the accent.
    bool connectorIsAccent(int index) const;

private:
    void refresh();
    OnboardingStep current_;
    std::vector<QWidget*> markers_;
    std::vector<QWidget*> connectors_;
    QWidget* captionRow_ = nullptr;
    QLabel* count_;
    QLabel* label_;
};

class OnboardingView : public platform::ui::ThemedBackground {
public:
    static constexpr std::chrono::milliseconds kCrossFade{220};
    static constexpr std::chrono::milliseconds kThemeChange{250};

    OnboardingView(OnboardingState& state, OnboardingPageServices services, QWidget* parent = nullptr);

    ProgressStrip* progressStrip() const { return strip_; }
    platform::ui::PageHost* pageHost() const { return pages_; }

private:
    // A change of the state: the theme is read again, then the step shown.
    void redraw(OnboardingStep step);

    OnboardingState& state_;
    OnboardingPageServices services_;
    ProgressStrip* strip_;
    platform::ui::PageHost* pages_;
    std::optional<Theme> shownTheme_;
    platform::SubscriptionSet subscriptions_;
};

class OnboardingWindowController : public OnboardingWindow {
public:
    static constexpr int kWidth = 660;
    static constexpr int kHeight = 700;

    struct Dependencies {
        PreferencesStore& preferences;
        PermissionsManager& permissions;
        DictationMode& dictation;
        platform::Executor& main;
        // Where "Open Settings" goes.
        platform::Workspace& workspace;
        // A capture of its own for each microphone page's level meter.
        MicMeter::CaptureFactory makeMeterCapture;
    };

    // Builds the state, its subscription to the permissions and the window
    // (centred, not shown).
    explicit OnboardingWindowController(Dependencies dependencies);
    ~OnboardingWindowController() override;

    void resumeAtFirstIncompleteStep() override;
    void showAndActivate() override;
    void replay() override;

    // The end of the walkthrough: the first run is recorded and the window hidden.
    void finish();

    OnboardingState& state() { return *state_; }
    platform::ui::WindowHost* window() const { return window_.get(); }
    OnboardingView* view() const { return view_; }

private:
    PreferencesStore& preferences_;
    std::unique_ptr<OnboardingState> state_;
    std::unique_ptr<platform::ui::WindowHost> window_;
    OnboardingView* view_;
    platform::Logger log_{"com.kelvatrum.Parlowen", "onboarding"};
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
